/*
 * Turns the files a loader hands out into a Bundle. Read first drains the loader, decoding
 * signatures and patch and listing the files; a second pass checks the listed files against the
 * signatures and sorts them by name into modules, wasm, plans, data and manifest. Modules are
 * parsed after that, on several threads, because their versions can depend on a manifest that
 * comes late in the list. Closing steps reject leftovers and link wasm entrypoints. Options have
 * to be set before Read. files_ and totalBytes_ carry state between steps, so two Reads must not
 * overlap on one Reader.
 */
#include "pexo/bundle/reader.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "internal/core/mutex.h"
#include "internal/core/stack_runner.h"
#include "pexo/ast/engine_stack.h"
#include "pexo/ast/ref.h"
#include "pexo/ast/term.h"
#include "pexo/bundle/proto.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::bundle {

namespace {

std::string_view lastElement(std::string_view p) { return SlashBase(p); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string stripOneSlash(const std::string& p) { return !p.empty() && p[0] == '/' ? p.substr(1) : p; }

// The first JSON value of the bytes (what follows it is ignored).
ostrel::Status decodeFirstJSON(std::string_view bytes, util::Native* out) {
  util::JSONDecoder d(bytes);
  return d.Decode(out);
}

ostrel::Result<SignaturesConfig> signaturesFromNative(const util::Native& v) {
  SignaturesConfig sc;
  // A null document means no signatures. In an object, a missing or null list leaves sc.Signatures
  // as constructed, while an empty array assigns an empty list. A plugin that is not a string is
  // passed over without an error.
  if (v.is_null()) return sc;
  if (!v.is_map() || !v.map())
    return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal signatures: expected object"));
  if (const util::Native* s = v.map()->Find("signatures"); s && !s->is_null()) {
    if (!s->is_list()) return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal signatures: expected array"));
    std::vector<std::string> list;
    if (s->list()) {
      for (const auto& x : *s->list()) {
        if (!x.is_string())
          return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal signatures: expected string"));
        list.push_back(x.text());
      }
    }
    sc.Signatures = std::move(list);
  }
  if (const util::Native* p = v.map()->Find("plugin"); p && p->is_string()) sc.Plugin = p->text();
  return sc;
}

ostrel::Result<Patch> patchFromNative(const util::Native& v) {
  Patch p;
  if (v.is_null()) return p;
  if (!v.is_map() || !v.map())
    return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal patch: expected object"));
  const util::Native* d = v.map()->Find("data");
  if (d == nullptr || d->is_null()) return p;
  if (!d->is_list()) return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal patch data: expected array"));
  if (d->list()) {
    for (const auto& x : *d->list()) {
      if (!x.is_map() || !x.map())
        return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal patch operation: expected object"));
      PatchOperation op;
      // An op or path of the wrong type is passed over and the field keeps its default; an
      // operation that is no object has already failed the decode.
      if (const util::Native* o = x.map()->Find("op"); o && o->is_string()) op.Op = o->text();
      if (const util::Native* o = x.map()->Find("path"); o && o->is_string()) op.Path = o->text();
      if (const util::Native* o = x.map()->Find("value")) op.Value = *o;
      p.Data.push_back(std::move(op));
    }
  }
  return p;
}

// Exclusion patterns: a star and a question mark do not match "/"; a malformed pattern matches nothing.
bool excluded(const std::vector<std::string>& patterns, const std::string& name) {
  for (const auto& p : patterns) {
    if (fnmatch(p.c_str(), name.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

// Stops the timer on scope exit, so an early return or an error inside the timed block is covered
// too. The timer must not be null.
struct TimerScope {
  std::shared_ptr<metrics::Timer> t;
  explicit TimerScope(std::shared_ptr<metrics::Timer> timer) : t(std::move(timer)) { t->Start(); }
  ~TimerScope() { t->Stop(); }
};

// What parsed data takes in memory: its compact document's bytes, or for data that is no array or
// object, about its text's.
int64_t ParsedBytes(const util::Native& value, size_t text_bytes) {
  if (const util::DocValue* d = util::AsDocValue(value)) return static_cast<int64_t>(d->doc()->bytes());
  return static_cast<int64_t>(text_bytes);
}

}  // namespace

// metrics_ starts as a no-op, so Read can use it without a null check; WithMetrics keeps that rule
// by replacing null with a no-op. The loader has no such fallback and must be given.
Reader::Reader(std::unique_ptr<DirectoryLoader> loader)
    : loader_(std::move(loader)), metrics_(metrics::NoOp()), lazyLoadingMode_(HasExtension()) {}

Reader& Reader::WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  metrics_ = m ? std::move(m) : metrics::NoOp();
  return *this;
}
Reader& Reader::WithBaseDir(std::string dir) {
  baseDir_ = std::move(dir);
  return *this;
}
Reader& Reader::WithBundleVerificationConfig(std::shared_ptr<const VerificationConfig> c) {
  verificationConfig_ = std::move(c);
  return *this;
}
Reader& Reader::WithSkipBundleVerification(bool skip) {
  skipVerify_ = skip;
  return *this;
}
Reader& Reader::WithProcessAnnotations(bool yes) {
  processAnnotations_ = yes;
  return *this;
}
Reader& Reader::WithCapabilities(std::shared_ptr<const ast::Capabilities> caps) {
  capabilities_ = std::move(caps);
  return *this;
}
Reader& Reader::WithSizeLimitBytes(int64_t limit) {
  // Stored as an exclusive bound, one above the limit. With a limit of 10 the field is 11: a file
  // of 10 bytes passes the >= test in readFile, one of 11 fails, and the message prints 11 - 1.
  sizeLimitBytes_ = limit + 1;
  return *this;
}
Reader& Reader::WithTotalSizeLimitBytes(int64_t limit) {
  // Zero or a negative limit selects the default, not an unlimited bundle. WithDataSizeLimitBytes
  // follows the same rule.
  totalLimitBytes_ = limit > 0 ? limit : kDefaultTotalSizeLimitBytes;
  return *this;
}
Reader& Reader::WithDataSizeLimitBytes(int64_t limit) {
  dataLimitBytes_ = limit > 0 ? limit : kDefaultDataSizeLimitBytes;
  return *this;
}
Reader& Reader::WithBundleEtag(std::string etag) {
  etag_ = std::move(etag);
  return *this;
}
Reader& Reader::WithBundleName(std::string name) {
  name_ = std::move(name);
  return *this;
}
Reader& Reader::WithLazyLoadingMode(bool yes) {
  lazyLoadingMode_ = yes;
  return *this;
}
Reader& Reader::WithBundlePersistence(bool yes) {
  persist_ = yes;
  return *this;
}
Reader& Reader::WithLirraVersion(ast::LirraVersion v) {
  lirraVersion_ = v;
  return *this;
}
Reader& Reader::WithFollowSymlinks(bool yes) {
  followSymlinks_ = yes;
  return *this;
}
Reader& Reader::IncludeManifestInData(bool yes) {
  includeManifestInData_ = yes;
  return *this;
}

ast::ParserOptions Reader::ParserOptions() const {
  // These are the options common to the modules. Read replaces the version, first with the
  // bundle's and then with each file's own.
  ast::ParserOptions o;
  o.ProcessAnnotation = processAnnotations_;
  o.capabilities = capabilities_;
  o.lirraVersion = lirraVersion_;
  return o;
}

std::string Reader::fullPath(const std::string& p) const {
  // Without a base directory the path comes back exactly as given, uncleaned.
  if (baseDir_.empty()) return p;
  return SlashClean(baseDir_ + "/" + p);
}

ostrel::Status Reader::count(const Descriptor& d, int64_t size) {
  // Compares with what is left instead of adding first, so a huge size cannot overflow the sum.
  // With a limit of 100 and 90 counted, 10 more bytes fit and 11 do not. A refused file leaves the
  // total unchanged, which keeps it at or below the limit.
  if (size <= totalLimitBytes_ - totalBytes_) {
    totalBytes_ += size;
    return ostrel::OkStatus();
  }
  return ostrel::Unexpected(ostrel::Errorf("bundle file %s: bundle exceeds the total size limit of %d bytes",
                                           stripOneSlash(d.Path()), totalLimitBytes_));
}

ostrel::Result<std::shared_ptr<const std::string>> Reader::readFile(Descriptor& d) {
  const int64_t L = sizeLimitBytes_;
  // Content already held gets the per-file check but is not counted again: Read's first pass or an
  // earlier readFile has done that. This matters for patch.json, which both passes read.
  if (d.Bytes()) {
    const auto& b = d.Bytes();
    if (static_cast<int64_t>(b->size()) >= L) {
      return ostrel::Unexpected(ostrel::Errorf("bundle file '%v' size (%d bytes) exceeded max size (%v bytes)",
                                               stripOneSlash(d.Path()), static_cast<int64_t>(b->size()), L - 1));
    }
    return b;
  }
  const std::string& fp = d.FilePath();
  int fd = ::open(fp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ostrel::Unexpected(ostrel::Errorf("failed to open file %s: %w", fp,
                                             ostrel::Errorf("open %s: %s", fp, std::string(std::strerror(errno)))));
  }
  struct stat st;
  // The size comes from the open descriptor, so it belongs to the file being read even if the path
  // is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return ostrel::Unexpected(ostrel::Errorf("stat %s: %s", fp, std::string(std::strerror(e))));
  }
  if (static_cast<int64_t>(st.st_size) >= L) {
    ::close(fd);
    return ostrel::Unexpected(
        ostrel::Errorf("bundle file %s size (%d bytes) exceeds configured size_limit_bytes (%d bytes)",
                       stripOneSlash(d.Path()), static_cast<int64_t>(st.st_size), L - 1));
  }
  // Counted before the buffer is allocated, so a file that breaks the total limit costs no memory
  // for its content.
  if (auto counted = count(d, static_cast<int64_t>(st.st_size)); !counted) {
    ::close(fd);
    return ostrel::Unexpected(counted.error());
  }
  auto buf = std::make_shared<std::string>();
  buf->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // Reads the size that fstat gave and no more. A file that shrank in between fails with
  // unexpected EOF, and bytes appended later are not picked up. A signal just repeats the read.
  while (got < buf->size()) {
    ssize_t n = ::read(fd, buf->data() + got, buf->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return ostrel::Unexpected(
          ostrel::Errorf("read %s: %s", fp, n == 0 ? std::string("unexpected EOF") : std::string(std::strerror(e))));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  d.SetBytes(buf);
  return std::shared_ptr<const std::string>(buf);
}

ostrel::Result<Bundle> Reader::Read() {
  Bundle b;
  b.lazyLoadingMode = lazyLoadingMode_;
  // The bundle carries the data limit with it, because in lazy mode Read keeps data files as raw
  // bytes and does not apply the limit itself.
  b.dataLimitBytes = dataLimitBytes_;
  // The loader must know both limits before the first NextFile call. The per-file one is passed in
  // its exclusive form, the total as it is.
  loader_->SetReadLimit(sizeLimitBytes_);
  loader_->SetTotalReadLimit(totalLimitBytes_);
  totalBytes_ = 0;

  // First pass: the signatures and patch files, and the list of all other files.
  std::vector<Descriptor> descriptors;
  std::string signaturesPath;
  bool haveSignatures = false;
  while (true) {
    auto d = loader_->NextFile();
    if (!d) {
      // End of input is reported as an error value and is the normal way out of this loop; another
      // error fails the whole read.
      if (ostrel::Is(d.error(), util::ErrEOF())) break;
      return ostrel::Unexpected(ostrel::Errorf("bundle read failed: %w", d.error()));
    }
    // Content a source holds already counts now; files read from disk count as they are read.
    if (d->Bytes()) OSTREL_RETURN_IF_ERROR(count(*d, static_cast<int64_t>(d->Bytes()->size())));
    std::string slash = d->Path();
    std::string_view base = lastElement(slash);
    if (base == ".signatures.json") {
      // Dropped undecoded, so b.Signatures stays as constructed and a second signatures file goes
      // unreported.
      if (skipVerify_) continue;
      if (haveSignatures) {
        return ostrel::Unexpected(
            ostrel::Errorf("bundle contains multiple signatures files: %q and %q", signaturesPath, d->Path()));
      }
      haveSignatures = true;
      signaturesPath = d->Path();
      OSTREL_ASSIGN_OR_RETURN(auto bytes, readFile(*d));
      util::Native v;
      auto st = decodeFirstJSON(*bytes, &v);
      ostrel::Result<SignaturesConfig> sc =
          st ? signaturesFromNative(v) : ostrel::Result<SignaturesConfig>(ostrel::Unexpected(st.error()));
      if (!sc) return ostrel::Unexpected(ostrel::Errorf("bundle load failed on signatures decode: %w", sc.error()));
      // The signatures file is not put on the list, so the main pass does not look for a signature
      // of the signatures themselves.
      b.Signatures = std::move(*sc);
      continue;
    }
    if (base == "patch.json") {
      OSTREL_ASSIGN_OR_RETURN(auto bytes, readFile(*d));
      util::Native v;
      auto st = decodeFirstJSON(*bytes, &v);
      ostrel::Result<Patch> p = st ? patchFromNative(v) : ostrel::Result<Patch>(ostrel::Unexpected(st.error()));
      if (!p) return ostrel::Unexpected(ostrel::Errorf("bundle load failed on patch decode: %w", p.error()));
      // Unlike the signatures file, patch.json also goes on the list below, so in a signed
      // snapshot its bytes are verified like those of other files.
      b.Patch = std::move(*p);
    }
    descriptors.push_back(std::move(*d));
  }
  // Asked once the first pass has filled b.Patch. The answer selects the signature rules, which
  // must be settled before the main pass handles content.
  const bool delta = b.Type() == kDeltaBundleType;

  // Signature rules.
  bool signedSnapshot = false;
  if (!delta) {
    if (!skipVerify_) {
      if (!b.Signatures.isEmpty()) {
        if (!verificationConfig_) return ostrel::Unexpected(ostrel::Error("verification key not provided"));
        // files_ now holds the entries the signatures vouch for. The main pass checks files
        // against it, and entries still there at the end count as files missing from the bundle.
        OSTREL_ASSIGN_OR_RETURN(files_, VerifyBundleSignature(b.Signatures, *verificationConfig_));
        signedSnapshot = true;
      } else if (verificationConfig_ && SignatureRequired(verificationConfig_.get())) {
        return ostrel::Unexpected(ostrel::Error("bundle missing .signatures.json file"));
      }
    }
    b.Data = util::Native::EmptyMap();
  } else if (!skipVerify_) {
    // A delta's content is not checked against signatures in the main pass. Where the config
    // requires signatures, a delta is therefore refused unless the config also allows unsigned
    // ones.
    if (verificationConfig_ && SignatureRequired(verificationConfig_.get()) &&
        !UnsignedDeltaBundlesAllowed(verificationConfig_.get())) {
      return ostrel::Unexpected(ostrel::Error("delta bundles do not support signature verification"));
    }
  }

  // Main pass.
  size_t lirraCount = 0;
  for (const auto& d : descriptors) {
    if (endsWith(d.Path(), ".lirra")) ++lirraCount;
  }
  std::vector<ModuleFile> modules;
  modules.reserve(lirraCount);
  std::string manifestPath;
  bool haveManifest = false;
  auto dataTimer = metrics_->Timer("lirra_data_parse");
  int64_t dataBytes = 0;  // what the data files parsed so far take in memory
  for (auto& d : descriptors) {
    OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<const std::string> bytes, readFile(d));
    if (signedSnapshot) {
      // Signed names are paths inside the bundle, wherever the bundle was loaded from.
      std::string name = stripOneSlash(d.Path());
      // Verification comes before the main pass parses or stores the bytes. An excluded file skips
      // it, and its entry is erased so that the leftover check does not report the file as
      // missing.
      if (excluded(verificationConfig_->Exclude, name)) {
        files_.erase(name);
      } else {
        OSTREL_RETURN_IF_ERROR(VerifyBundleFile(name, *bytes, files_));
      }
    }
    std::string slash = d.Path();
    std::string_view base = lastElement(slash);
    if (endsWith(slash, ".lirra")) {
      ModuleFile mf;
      mf.URL = d.URL();
      mf.Path = fullPath(slash);
      mf.RelativePath = slash;
      // The text moves into the module, so that it is not held twice.
      bytes.reset();
      // bytes was released first so that it no longer shares the text with the descriptor. It is
      // null from here on, and this branch must not read it again.
      mf.Raw = d.TakeBytes();
      if (b.lazyLoadingMode) {
        std::string p = name_.empty() ? mf.Path : modulePathWithPrefix(name_, mf.PathInBundle());
        // modules.size() is the index the module gets from the push_back below, so this entry has
        // to be made before that call. The first module gets 0; data files are marked with -1.
        b.Raw.push_back(Raw{std::move(p), mf.Raw, static_cast<int64_t>(modules.size())});
      }
      modules.push_back(std::move(mf));
    } else if (base == "policy.wasm") {
      // The empty braces are the entrypoints, filled in from the manifest's resolvers near the end
      // of Read.
      b.WasmModules.push_back(WasmModuleFile{d.URL(), fullPath(slash), {}, *bytes});
    } else if (base == "plan.json" || base == "plan.pb") {
      b.PlanModules.push_back(PlanModuleFile{d.URL(), fullPath(slash), *bytes});
    } else if (base == "data.json" || base == "data.yaml" || base == "data.yml") {
      if (b.lazyLoadingMode) {
        // As a module's text: moved, not held twice.
        bytes.reset();
        b.Raw.push_back(Raw{slash, d.TakeBytes(), -1});
        continue;
      }
      util::Native value;
      ostrel::Status st = ostrel::OkStatus();
      {
        // What the data read so far leaves of the bound is all this file may build.
        TimerScope ts(dataTimer);
        // With a limit of 100 and 60 already used, this file may build 40. The difference cannot
        // be negative, because the check after each parse ends the read once the total is over the
        // limit; a negative one would turn into a huge unsigned bound.
        st = util::UnmarshalBounded(*bytes, &value, static_cast<size_t>(dataLimitBytes_ - dataBytes),
                                    base != "data.json");
      }
      if (!st && ostrel::Is(st.error(), util::ErrDataTooLarge())) {
        return ostrel::Unexpected(ostrel::Errorf(
            "bundle load failed on %v: the bundle's data would take more than data_size_limit_bytes (%d bytes) in "
            "memory once parsed",
            fullPath(slash), dataLimitBytes_));
      }
      if (!st) return ostrel::Unexpected(ostrel::Errorf("bundle load failed on %v: %w", fullPath(slash), st.error()));
      dataBytes += ParsedBytes(value, bytes->size());
      // Checks the total again with the measure of ParsedBytes, which for a plain scalar is the
      // length of its text and not what the bounded parse worked with.
      if (dataBytes > dataLimitBytes_) {
        return ostrel::Unexpected(ostrel::Errorf(
            "bundle load failed on %v: the bundle's data would take more than data_size_limit_bytes (%d bytes) in "
            "memory once parsed",
            fullPath(slash), dataLimitBytes_));
      }
      auto ins = b.insertData(getNormalizedPath(slash), std::move(value));
      if (!ins) return ostrel::Unexpected(ostrel::Errorf("bundle load failed on %v: %w", slash, ins.error()));
    } else if (endsWith(slash, ".manifest.pb") || endsWith(slash, ".manifest")) {
      // Both manifest forms share this check, so .manifest beside .manifest.pb is an error just
      // like two files of the same form.
      if (haveManifest) {
        return ostrel::Unexpected(
            ostrel::Errorf("bundle contains multiple manifest files: %q and %q", manifestPath, slash));
      }
      haveManifest = true;
      manifestPath = slash;
      ostrel::Result<Manifest> m = Manifest{};
      if (endsWith(slash, ".manifest.pb")) {
        m = DecodeManifestProto(*bytes);
        b.manifestProto = true;
      } else {
        util::Native v;
        auto st = decodeFirstJSON(*bytes, &v);
        m = st ? Manifest::FromNative(v) : ostrel::Result<Manifest>(ostrel::Unexpected(st.error()));
      }
      if (!m) return ostrel::Unexpected(ostrel::Errorf("bundle load failed on manifest decode: %w", m.error()));
      b.Manifest = std::move(*m);
    }
  }

  // Parse modules: versions worked out here, then one parse task per file on a bounded pool.
  {
    // This waits until the main pass is over because the manifest may be listed after the modules
    // it concerns. An undefined reader version falls back to kV1, and the bundle's answer then
    // serves as the default for each file.
    ast::ParserOptions base = ParserOptions();
    ast::LirraVersion def = lirraVersion_ == ast::LirraVersion::kUndefined ? ast::LirraVersion::kV1 : lirraVersion_;
    base.lirraVersion = b.LirraVersion(def);
    std::vector<ast::ParserOptions> opts(modules.size(), base);
    for (size_t i = 0; i < modules.size(); ++i) {
      // Resolved on the calling thread, so a bad version ends the read before a worker starts.
      // Lookup uses the path without the base directory.
      auto [v, err] = b.LirraVersionForFile(modules[i].RelativePath, base.lirraVersion);
      if (err) return ostrel::Unexpected(*err);
      opts[i].lirraVersion = v;
    }
    TimerScope ts(metrics_->Timer("lirra_module_parse"));
    // The counter hands each index to one worker. Workers write to different elements of a vector
    // that does not grow, so just firstErr needs the mutex.
    std::atomic<size_t> next{0};
    ostrel::Mutex mu;
    std::optional<ostrel::Error> firstErr;
    auto work = [&] {
      while (true) {
        size_t i = next.fetch_add(1);
        if (i >= modules.size()) return;
        auto m = ast::ParseModuleWithOpts(modules[i].Path, modules[i].Raw, opts[i]);
        if (!m) {
          ostrel::MutexLock lock(mu);
          if (!firstErr) firstErr = m.error();
          // A failure does not stop the other parses. With several bad modules, the error kept is
          // the first to take the lock, which need not be the first in bundle order.
          continue;
        }
        modules[i].Parsed = std::move(*m);
        modules[i].ParsedWith = opts[i];
      }
    };
    // Three modules on eight cores give three workers. hardware_concurrency may return 0, hence
    // the floor of 1. With no modules the count is 0, and work returns at once on the calling
    // thread.
    size_t workers = std::min<size_t>(modules.size(), std::max(1u, std::thread::hardware_concurrency()));
    if (workers <= 1) {
      work();
    } else {
      std::vector<std::thread> threads;
      threads.reserve(workers);
      for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
          // Each worker runs the loop on a stack of the size the engine asks for. If that cannot
          // be had, the read fails even when other workers parse all modules.
          if (!ostrel::RunWithStack(ast::EngineStackBytes(), work)) {
            ostrel::MutexLock lock(mu);
            if (!firstErr) firstErr = ostrel::Error(std::string(ast::kEngineThreadUnavailable));
          }
        });
      }
      for (auto& t : threads) t.join();
    }
    // The workers have been joined, so no lock is needed to read firstErr.
    if (firstErr) return ostrel::Unexpected(*firstErr);
  }
  b.Modules = std::move(modules);

  // Names still in files_ were signed but did not turn up among the bundle's files, so a bundle
  // with a file removed is refused.
  if (signedSnapshot && !files_.empty()) {
    std::vector<std::string> names;
    for (const auto& [n, _] : files_) names.push_back(n);
    return ostrel::Unexpected(ostrel::Errorf(
        "file(s) %v specified in bundle signatures but not found in the target bundle", FormatList(names)));
  }

  if (delta) {
    // An empty object in a data file is let through, since it adds no members. In lazy mode data
    // files sit in b.Raw and this test does not apply.
    if (!b.lazyLoadingMode && util::IsObject(b.Data) && util::MemberCount(b.Data) != 0) {
      return ostrel::Unexpected(ostrel::Error("delta bundle expected to contain only patch file but data files found"));
    }
    if (!b.Modules.empty()) {
      return ostrel::Unexpected(
          ostrel::Error("delta bundle expected to contain only patch file but policy files found"));
    }
    if (!b.WasmModules.empty()) {
      return ostrel::Unexpected(ostrel::Error("delta bundle expected to contain only patch file but wasm files found"));
    }
    if (persist_) {
      return ostrel::Unexpected(
          ostrel::Error("'persist' property is true in config. persisting delta bundle to disk is not supported"));
    }
  }

  if (!baseDir_.empty()) {
    std::set<std::string> paths;
    for (const auto& w : b.WasmModules) paths.insert(w.Path);
    // Wasm modules are stored under their full path, while a resolver may name one relative to the
    // bundle. With base directory /b, a resolver for /policy.wasm is rewritten to /b/policy.wasm
    // if such a module exists. A name that already matches, or matches neither way, stays as it
    // is.
    for (auto& r : b.Manifest.WasmResolvers) {
      if (paths.count(r.Module) == 0) {
        std::string joined = SlashClean(baseDir_ + "/" + r.Module);
        if (paths.count(joined) != 0) r.Module = joined;
      }
    }
  }
  // Placed after the rewrite above, so that it sees the adjusted module paths, and before the
  // resolvers and the manifest are used below.
  OSTREL_RETURN_IF_ERROR(validateAndInjectDefaults(b.Manifest, b));

  // Several resolvers may name the same module, so entrypoints are grouped by module path and keep
  // the manifest's order. A module without a resolver keeps an empty list.
  std::map<std::string, std::vector<std::string>> byModule;
  for (const auto& r : b.Manifest.WasmResolvers) byModule[r.Module].push_back(r.Entrypoint);
  for (auto& w : b.WasmModules) {
    auto it = byModule.find(w.Path);
    if (it == byModule.end()) continue;
    for (const std::string& ep : it->second) {
      // The entrypoint text becomes a ref that starts at data; a text that cannot be converted
      // fails the read.
      auto ref = ast::PtrRef(ast::VarTerm("data"), ep);
      if (!ref) {
        return ostrel::Unexpected(
            ostrel::Errorf("failed to parse wasm module entrypoint '%s': %s", ep, ref.error().message()));
      }
      w.Entrypoints.push_back(ast::NewTerm(*ref));
    }
  }

  if (includeManifestInData_) {
    // Goes through JSON text to get a plain value for insertData. It runs after defaults were
    // injected, so the stored copy includes them, and after the delta checks, which would
    // otherwise take these members for data files.
    auto text = b.Manifest.MarshalJSON();
    if (!text) return ostrel::Unexpected(ostrel::Errorf("bundle load failed on manifest marshal: %w", text.error()));
    util::Native v;
    auto st = util::UnmarshalJSON(*text, &v);
    if (!st) return ostrel::Unexpected(ostrel::Errorf("bundle load failed on manifest unmarshal: %w", st.error()));
    auto ins = b.insertData({"system", "bundle", "manifest"}, std::move(v));
    if (!ins) {
      return ostrel::Unexpected(
          ostrel::Errorf("bundle load failed on %v: %w", LegacyManifestStoragePath().String(), ins.error()));
    }
  }
  b.Etag = etag_;
  return b;
}

std::unique_ptr<Reader> NewCustomReader(std::unique_ptr<DirectoryLoader> loader) {
  return std::make_unique<Reader>(std::move(loader));
}

std::unique_ptr<Reader> NewReader(std::shared_ptr<std::istream> compressed) {
  return NewCustomReader(NewTarballLoader(std::move(compressed)));
}

}  // namespace pexo::bundle
