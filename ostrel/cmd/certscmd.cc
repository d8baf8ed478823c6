// The "certs" commands: development certificates for the gateways and the gRPC listeners.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>

#include "internal/certs/certs.h"
#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/timetext.h"
#include "internal/xdg/xdg.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/table/table.h"

namespace ostrel::cmd {
namespace {

struct CertPaths {
  std::string Name;
  std::string Cert, CA, Key, Dir;

  std::vector<std::string> FindExisting() const {
    std::vector<std::string> out;
    for (const auto& p : {Cert, CA, Key}) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out.push_back(p);
    }
    return out;
  }
};

std::vector<CertPaths> Sets(const std::string& dir) {
  auto j = [&](const char* f) { return xdg::JoinPath({dir, f}); };
  return {CertPaths{"ostrel-gateway", j("gateway.crt"), j("gateway-ca.crt"), j("gateway.key"), dir},
          CertPaths{"ostrel-grpc", j("grpc.crt"), j("grpc-ca.crt"), j("grpc.key"), dir}};
}

struct fileListArgs {
  bool inclCACerts = false, inclCerts = false, inclKeys = false;
};
constexpr fileListArgs withCACerts{true, false, false};
constexpr fileListArgs withCerts{true, true, false};
constexpr fileListArgs withAll{true, true, true};

// The paths of the selected kinds that exist as files.
std::vector<std::string> getFileList(const std::string& dir, fileListArgs a) {
  std::vector<std::string> names;
  if (a.inclCACerts) names.insert(names.end(), {"grpc-ca.crt", "gateway-ca.crt"});
  if (a.inclCerts) names.insert(names.end(), {"grpc.crt", "gateway.crt"});
  if (a.inclKeys) names.insert(names.end(), {"grpc.key", "gateway.key"});
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string p = xdg::JoinPath({dir, n});
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out.push_back(p);
  }
  return out;
}

std::string Base(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

int g_key_bits = 0;
certs::Generator::Validity g_validity;

Status generate(const std::vector<std::string>& dns, const std::vector<CertPaths>& sets) {
  certs::Generator gen{logger::Logger()};
  if (g_key_bits > 0) gen.SetKeyBitsForTesting(g_key_bits);
  gen.SetValidityForTesting(g_validity);
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : sets) {
    // Each set takes two new RSA keys (its authority's and its own), which takes seconds: say so.
    cc::ConMsg::Con().Info().Msg(
        ">>> generating development certificate %q and its authority in %s (RSA keys, this takes a few seconds)...",
        s.Name, s.Dir);
    certs::CertGenConfig cfg;
    cfg.CommonName = s.Name;
    cfg.CertKeyPath = s.Key;
    cfg.CertPath = s.Cert;
    cfg.CertCAPath = s.CA;
    cfg.DNSNames = dns;
    if (Status st = gen.MakeDevCert(cfg); !st) return Unexpected(Wrap(st.error(), "failed to create dev certs"));
    rows.push_back({Base(s.CA), "generated"});
    rows.push_back({Base(s.Cert), "generated"});
    rows.push_back({Base(s.Key), "generated"});
  }
  auto tab = table::New(std::cerr);
  tab.Header({"File", "Action"});
  tab.AppendBulk(rows);
  tab.Render();
  return {};
}

Status CheckDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Unexpected(Errorf("directory %s not found", dir));
  cc::ConMsg::Con().Info().Msg("certs directory: %s", dir);
  return {};
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "";
  return timetext::FormatRFC3339(timetext::SecondsFromCivil(
      {tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}));
}

struct ListCertsCmd {
  std::string CertsDir;
  Status Run() {
    OSTREL_RETURN_IF_ERROR(CheckDir(CertsDir));
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& p : getFileList(CertsDir, withCerts)) {
      OSTREL_ASSIGN_OR_RETURN(std::string pem, ReadFile(p, 1 << 20));
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (cert == nullptr) return Unexpected(Errorf("%s: no PEM certificate found", p));
      std::string issuer_cn;
      X509_NAME* issuer = X509_get_issuer_name(cert);
      int idx = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
      if (idx >= 0) {
        ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, idx));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, s);
        if (n >= 0) issuer_cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
      }
      std::string dns;
      auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
      if (names != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
          const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
          if (gn->type != GEN_DNS) continue;
          if (!dns.empty()) dns += ",";
          dns += std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                             static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
        }
        GENERAL_NAMES_free(names);
      }
      bool valid = X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
      rows[Base(p)] = {Base(p),
                       TimeText(X509_get0_notBefore(cert)),
                       TimeText(X509_get0_notAfter(cert)),
                       valid ? "true" : "false",
                       issuer_cn,
                       dns};
      X509_free(cert);
    }
    auto tab = table::New(std::cout);
    tab.Header({"File", "Not Before", "Not After", "Valid", "CN", "DNS names"});
    for (auto& [name, row] : rows) tab.Append(row);
    tab.Render();
    return {};
  }
};

// `text` as one word of a POSIX shell: unchanged when it holds only safe characters, else in single
// quotes.
std::string ShellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "/._-+:=,@%") == std::string::npos) {
    return text;
  }
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The name a CA is trusted under by hand: its common name, "ostrel-" and the file name without its
// extension (the pattern the store operations match).
std::string TrustName(const std::string& ca_file) {
  const std::string base = Base(ca_file);
  return "ostrel-" + base.substr(0, base.find('.'));
}

// Where ostrel does not manage the trust store, what the user runs to add (or remove) the CA files
// `cas` by hand: Debian's system store, which curl, grpcurl and most programs read, and the NSS
// database in the home folder that Chromium reads (certutil is in Debian's package libnss3-tools).
void PrintManualTrustSteps(const std::vector<std::string>& cas, bool remove) {
  if (cas.empty()) return;
  const cc::ConMsg con = cc::ConMsg::Con();
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo ";
  const std::string system_dir = "/usr/local/share/ca-certificates";
  const std::string nssdb = xdg::JoinPath({xdg::Home(), ".pki", "nssdb"});
  std::string gateway_ca;
  for (const auto& p : cas) {
    if (Base(p) == "gateway-ca.crt") gateway_ca = p;
  }
  con.Warn().Msg(remove ? "ostrel does not change the trust stores of this system; to stop trusting the development "
                          "CAs, remove them by hand:"
                        : "ostrel does not change the trust stores of this system; to trust the development CAs, "
                          "add them by hand:");
  for (const auto& p : cas) {
    con.Msg(Format("  %s signs the certificates of the %s", p,
                   Base(p) == "gateway-ca.crt" ? "HTTP gateways (the console, the REST APIs)" : "gRPC listeners"));
  }
  con.Msg("Debian's system store (curl, grpcurl and most programs):");
  for (const auto& p : cas) {
    const std::string target = xdg::JoinPath({system_dir, TrustName(p) + ".crt"});
    con.Msg(remove ? Format("  %srm -f %s", sudo, ShellWord(target))
                   : Format("  %scp %s %s", sudo, ShellWord(p), ShellWord(target)));
  }
  con.Msg(Format("  %supdate-ca-certificates%s", sudo, remove ? " --fresh" : ""));
  if (gateway_ca.empty()) return;
  con.Msg(
      "Chromium, which keeps its own store in ~/.pki/nssdb (certutil is in Debian's package libnss3-tools); the "
      "browser needs the gateways' CA only:");
  const std::string db = ShellWord("sql:" + nssdb);
  if (remove) {
    con.Msg(Format("  certutil -d %s -D -n %s", db, TrustName(gateway_ca)));
    return;
  }
  struct stat st {};
  if (::stat(xdg::JoinPath({nssdb, "cert9.db"}).c_str(), &st) != 0) {
    con.Msg(Format("  mkdir -p %s && certutil -d %s -N --empty-password", ShellWord(nssdb), db));
  }
  con.Msg(Format("  certutil -d %s -A -t C,, -n %s -i %s", db, TrustName(gateway_ca), ShellWord(gateway_ca)));
  con.Msg("and restart the browser.");
}

struct TrustCertsCmd {
  std::string CertsDir;
  bool Remove = false;
  Status Run() {
    OSTREL_RETURN_IF_ERROR(CheckDir(CertsDir));
    TrustStore& store = GetTrustStore();
    if (!store.Supported()) PrintManualTrustSteps(getFileList(CertsDir, withCACerts), Remove);
    auto tab = table::New(std::cout);
    tab.Header({"File", "Action"});
    Status result;
    for (const auto& p : getFileList(CertsDir, withCACerts)) {
      if (!store.Supported()) {
        tab.Append(
            {Base(p), Remove ? "not removed, remove it by hand as shown" : "not added, add it by hand as shown"});
        continue;
      }
      std::string base = Base(p);
      if (Remove) {
        result = store.RemoveTrustedCert(p, "ostrel-" + base.substr(0, base.find('.')));
        if (!result) break;
        tab.Append({base, "removed from trust store"});
      } else {
        result = store.AddTrustedCert(p);
        if (!result) break;
        tab.Append({base, "added to trust store"});
      }
    }
    tab.Render();
    return result;
  }
};

struct GenerateCertsCmd {
  std::string CertsDir;
  bool Force = false, Trust = false;
  std::vector<std::string> DNSNames = {"localhost"};
  Status Run() {
    OSTREL_RETURN_IF_ERROR(cc::EnsureDir(CertsDir));
    cc::ConMsg::Con().Info().Msg("certs directory: %s", CertsDir);
    OSTREL_RETURN_IF_ERROR(GenerateCerts(CertsDir, Force, DNSNames));
    if (!Trust) return {};
    TrustCertsCmd t;
    t.CertsDir = CertsDir;
    return t.Run();
  }
};

struct RemoveCertFileCmd {
  std::string CertsDir;
  Status Run() {
    OSTREL_RETURN_IF_ERROR(CheckDir(CertsDir));
    TrustStore& store = GetTrustStore();
    // A CA that was trusted by hand stays trusted after its file is gone: the steps that undo it are
    // shown while the file names are still known.
    if (!store.Supported()) PrintManualTrustSteps(getFileList(CertsDir, withCACerts), true);
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : getFileList(CertsDir, withCACerts)) {
      std::string base = Base(p);
      if (!store.Supported()) {
        rows.push_back({base, "not removed from a trust store, remove it by hand as shown"});
        continue;
      }
      rows.push_back({base, "removed from trust store"});
      OSTREL_RETURN_IF_ERROR(store.RemoveTrustedCert(p, "ostrel-" + base.substr(0, base.find('.'))));
    }
    for (const auto& p : getFileList(CertsDir, withAll)) {
      if (::unlink(p.c_str()) != 0) return Unexpected(Errorf("remove %s: %s", p, std::strerror(errno)));
      rows.push_back({Base(p), "deleted"});
    }
    auto tab = table::New(std::cout);
    tab.Header({"File", "Action"});
    tab.AppendBulk(rows);
    tab.Render();
    return {};
  }
};

constexpr const char* kCertStore = "Cert:\\CurrentUser\\Root";

class PowerShellTrustStore : public TrustStore {
 public:
  explicit PowerShellTrustStore(CommandRunner run) : run_(std::move(run)) {}
  bool Supported() const override { return true; }
  // The path is passed as a quoted literal, so blanks and quotes in it neither break the command nor
  // add to it.
  Status AddTrustedCert(const std::string& path) override {
    std::string line =
        Format("Import-Certificate -Filepath %s -CertStoreLocation %s", PowerShellQuote(path), kCertStore);
    if (Status st = PowerShell(line); !st)
      return Unexpected(Wrap(st.error(), "failed to import dev certificate to %s", kCertStore));
    return OkStatus();
  }
  Status RemoveTrustedCert(const std::string&, const std::string& subject_pattern) override {
    std::string line = Format("Get-ChildItem %s | Where-Object -Property Subject -match %s | Remove-Item", kCertStore,
                              PowerShellQuote(subject_pattern));
    if (Status st = PowerShell(line); !st)
      return Unexpected(Wrap(st.error(), "failed to remove dev certificate from %s", kCertStore));
    return OkStatus();
  }

 private:
  Status PowerShell(const std::string& line) {
    if (run_({"powershell", "-Command", line})) return OkStatus();
    return run_({"pwsh", "-Command", line});
  }
  CommandRunner run_;
};

// Systems whose trust store ostrel does not manage: every operation is refused as unsupported, and the
// commands say so instead of reporting a change that did not happen.
class NoTrustStore : public TrustStore {
 public:
  bool Supported() const override { return false; }
  Status AddTrustedCert(const std::string& path) override {
    return Unexpected(Errorf("adding %s to the trust store is not supported on this system", path));
  }
  Status RemoveTrustedCert(const std::string& path, const std::string&) override {
    return Unexpected(Errorf("removing %s from the trust store is not supported on this system", path));
  }
};

}  // namespace

void SetCertKeyBitsForTesting(int bits) { g_key_bits = bits; }
void SetCertValidityForTesting(int64_t not_before, int64_t not_after) { g_validity = {not_before, not_after}; }

namespace {
TrustStore* g_test_store = nullptr;
}  // namespace

// The Windows store (NewPowerShellTrustStore) is the one a build for that system selects; this
// system's store is not managed.
TrustStore& GetTrustStore() {
  static NoTrustStore store;
  return g_test_store != nullptr ? *g_test_store : store;
}
void SetTrustStoreForTesting(TrustStore* store) { g_test_store = store; }

std::unique_ptr<TrustStore> NewPowerShellTrustStore(CommandRunner run) {
  return std::make_unique<PowerShellTrustStore>(std::move(run));
}

std::string PowerShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

Status RunQuiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return Unexpected(Error("no program to run"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Unexpected(Errorf("exec: %q: %s", argv[0], std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Unexpected(Errorf("wait for %s: %s", argv[0], std::strerror(errno)));
  }
  if (!WIFEXITED(status)) return Unexpected(Errorf("%s: ended by signal %d", argv[0], WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return Unexpected(Errorf("%s: exit status %d", argv[0], WEXITSTATUS(status)));
  return OkStatus();
}

Status GenerateCerts(const std::string& dir, bool force, const std::vector<std::string>& dns_names) {
  auto sets = Sets(dir);
  if (!force) {
    std::vector<std::string> existing;
    for (const auto& s : sets) {
      auto e = s.FindExisting();
      existing.insert(existing.end(), e.begin(), e.end());
    }
    if (!existing.empty()) {
      auto tab = table::New(std::cerr);
      tab.Header({"File", "Action"});
      for (const auto& p : existing) tab.Append({Base(p), "skipped, file already exists"});
      tab.Render();
      return {};
    }
  }
  return generate(dns_names, sets);
}

void AddCerts(Tree& t) {
  auto* group = t.root->add_subcommand("certs", "certificate management");
  group->require_subcommand(1);
  std::string dir = t.D("${ostrel_certs_dir}");
  {
    auto& s = t.Record<ListCertsCmd>();
    auto* app = group->add_subcommand("list", "list dev certs");
    s.CertsDir = dir;
    app->add_option("--certs-dir", s.CertsDir, "path to dev certs folder")->capture_default_str();
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<GenerateCertsCmd>();
    auto* app = group->add_subcommand("generate", "generate dev certs");
    s.CertsDir = dir;
    app->add_option("--certs-dir", s.CertsDir, "path to dev certs folder")->capture_default_str();
    app->add_flag("-f,--force", s.Force, "force generation of dev certs, overwriting existing cert files");
    app->add_flag("--trust", s.Trust, "add generated certs to trust store");
    app->add_option("--dns-names", s.DNSNames, "list of DNS names used to generate dev certs")
        ->delimiter(',')
        ->capture_default_str();
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<TrustCertsCmd>();
    auto* app = group->add_subcommand("trust", "trust/untrust dev certs");
    s.CertsDir = dir;
    app->add_option("--certs-dir", s.CertsDir, "path to dev certs folder")->capture_default_str();
    app->add_flag("--remove", s.Remove, "remove dev cert from trust store");
    t.runners[app] = [&s] { return s.Run(); };
  }
  {
    auto& s = t.Record<RemoveCertFileCmd>();
    auto* app = group->add_subcommand("remove", "remove dev certs");
    s.CertsDir = dir;
    app->add_option("--certs-dir", s.CertsDir, "path to dev certs folder")->capture_default_str();
    t.runners[app] = [&s] { return s.Run(); };
  }
}

}  // namespace ostrel::cmd
