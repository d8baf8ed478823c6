/*
 * Connects a command-line client to a gRPC directory or authorizer service and turns transport
 * failures into messages a user can act on. Flags, environment variables and expanded defaults
 * become a client configuration. ConnectChecked uses it to probe the server through the reflection
 * service before it opens the channel that calls run on. When the probe fails, raw OpenSSL
 * handshakes against the same address help tell apart plain text, TLS, an expired certificate and
 * an untrusted one. Both generic JSON-driven calls and the manifest client go through that probe,
 * and each call is bound to the caller's Context by BindCall.
 */
#include "ostrel/dsc/dsc.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "brevane/directory/pkg/validator/validator.h"
#include "errors/errors.h"
#include "errors/grpc_status.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "internal/certs/certs.h"
#include "internal/core/format.h"
#include "internal/core/json_scan.h"
#include "internal/core/text.h"
#include "internal/core/timetext.h"
#include "internal/xdg/xdg.h"
#include "ostrel/cc/context.h"
#include "ostrel/configgen/configgen.h"
#include "ostrel/dsc/call.h"
#include "ostrel/editor/editor.h"
#include "ostreld/version/version.h"

namespace ostrel::dsc {

namespace gpb = google::protobuf;
namespace refl = grpc::reflection::v1;

std::string UserAgent() { return "ostrel/" + version::GetInfo().Version; }

// The returned option owns its own copy of the list and appends to what is already there, so
// several of these can be combined on one connection.
client::ConnectionOption WithDialOptions(std::vector<client::DialOption> opts) {
  return [opts = std::move(opts)](client::ConnectionOptions& o) -> Status {
    o.DialOptions.insert(o.DialOptions.end(), opts.begin(), opts.end());
    return OkStatus();
  };
}

namespace {

// ProbeOnce stores the transport's original text under this key when it replaces the message with
// a clearer one, and TLSDetail reads it back.
constexpr std::string_view kTLSDetailKey = "tls_detail";

bool Contains(const std::string& text, std::string_view a, std::string_view b) {
  return text.find(a) != std::string::npos || text.find(b) != std::string::npos;
}

// The one-line account of a failed TLS handshake, from the transport library's text (it offers no
// other form of the reason); nullopt for any other failure.
std::optional<Error> TLSFailure(const client::Config& cc, const ConfigSource& cfg, const std::string& text) {
  // With TLS off there is no handshake to explain. The opposite mismatch, plain text sent to a TLS
  // server, is diagnosed in ProbeOnce through SpeaksTLS.
  if (cc.NoTLS) return std::nullopt;
  // Tested ahead of Insecure, because skipping verification does not help against a server that
  // answers in plain text.
  if (Contains(text, "WRONG_VERSION_NUMBER", "wrong version number")) {
    return Errorf("the server at %s speaks plain text; use -P / --plaintext", cc.Address);
  }
  if (cc.Insecure || !Contains(text, "CERTIFICATE_VERIFY_FAILED", "certificate verify failed")) return std::nullopt;
  const std::string dev = cfg.DevelopmentCAPath();
  // A certificate that has run out is no question of trust.
  const std::string ca = cc.CACertPath.empty() ? dev : cc.CACertPath;
  // This opens a new connection to read the server's certificate. The last argument is true only
  // when the CA being used is the development one, which selects the advice to regenerate
  // certificates.
  if (auto expired = ExpiredCertificate(cc.Address, ca, !dev.empty() && ca == dev)) return expired;
  // The usual case for a local address, where ClientConfig has filled in the development CA by
  // itself.
  if (!cc.CACertPath.empty() && cc.CACertPath == dev) {
    return Errorf("the server's certificate is not trusted by the development CA at %s: use --ca-cert-path or -i", dev);
  }
  if (!cc.CACertPath.empty()) {
    return Errorf("the server's certificate is not trusted by %s: use --ca-cert-path or -i", cc.CACertPath);
  }
  // Here no CA path was set, so the system's roots were used although a development CA exists on
  // disk. The message points to it.
  if (!dev.empty()) {
    return Errorf("the server's certificate is not trusted; the development CA is at %s: use --ca-cert-path or -i",
                  dev);
  }
  return Error("the server's certificate is not trusted: use --ca-cert-path or -i");
}

}  // namespace

namespace {

// A TCP connection to `address` with two-second send and receive bounds; -1 when none can be made.
int ConnectBounded(const std::string& address) {
  // On success the caller owns the returned descriptor and must close it.
  auto hp = configgen::SplitHostPort(address);
  if (!hp) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  // The bounds are set before connect because on Linux the send timeout limits connect as well.
  // Set afterwards, they would let an unresponsive address hold the caller for the system's much
  // longer default.
  const bool connected = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
                         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
                         ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A TLS handshake with `address` that verifies nothing; `done` sees the connection once the handshake
// ended (whether it succeeded). False when no connection could be made.
bool HandshakeWith(const std::string& address, const std::function<void(SSL*, bool)>& done) {
  // `done` runs synchronously and may use the SSL object only until it returns, since the object
  // is freed right after. Callers set their result to a default beforehand, because `done` does
  // not run when there is no connection.
  const int fd = ConnectBounded(address);
  if (fd < 0) return false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl != nullptr) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    // ALPN's wire format puts a length byte before each protocol name, so 2 is the length of "h2",
    // the HTTP/2 name that gRPC uses.
    static const unsigned char kALPN[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl, kALPN, sizeof kALPN);
    SSL_set_fd(ssl, fd);
    // OpenSSL's error queue belongs to the thread and outlives a connection. SpeaksTLS reads it
    // after the handshake, and an entry left from earlier work could pass for this server's alert.
    ERR_clear_error();
    done(ssl, SSL_connect(ssl) == 1);
    SSL_free(ssl);
  }
  if (ctx != nullptr) SSL_CTX_free(ctx);
  ::close(fd);
  return true;
}

// The expiry as Unix seconds. The broken-down time is UTC, hence timegm and not mktime, which
// would shift it by the local zone. X509_get0_notAfter lends its result, so nothing is freed here.
std::optional<int64_t> NotAfterOf(const X509* cert) {
  struct tm tm {};
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace

// False covers both an unreachable server and one whose handshake failed without an alert, as when
// a plain-text reply is reported as a wrong version number.
bool SpeaksTLS(const std::string& address) {
  bool tls = false;
  HandshakeWith(address, [&](SSL*, bool ok) {
    if (ok) {
      tls = true;
      return;
    }
    // A handshake the server ended with an alert (no client certificate, say) is TLS all the same.
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
      const char* reason = ERR_reason_error_string(e);
      if (reason != nullptr && std::string_view(reason).find("alert") != std::string_view::npos) tls = true;
    }
  });
  return tls;
}

// The handshake's outcome is ignored on purpose: the certificate can already have arrived when a
// later step fails. Since HandshakeWith verifies nothing, an expired certificate can be read too.
std::optional<int64_t> PeerCertificateNotAfter(const std::string& address) {
  std::optional<int64_t> out;
  HandshakeWith(address, [&](SSL* ssl, bool) {
    // The get1 form hands over a reference, which X509_free below releases. Both that call and
    // NotAfterOf accept null, the result when the server sent no certificate.
    X509* cert = SSL_get1_peer_certificate(ssl);
    out = NotAfterOf(cert);
    X509_free(cert);
  });
  return out;
}

// The server's own certificate is checked first, then the CA file if one is named. An end date
// that cannot be read counts as not expired, so the caller goes on to its message about trust.
std::optional<Error> ExpiredCertificate(const std::string& address, const std::string& ca, bool development) {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const std::string remedy = development ? "make new development certificates with 'ostrel certs generate -f', then "
                                           "restart the server ('ostrel restart')"
                                         : "the server needs a new certificate";
  if (auto end = PeerCertificateNotAfter(address); end && *end <= now) {
    return Errorf("the server's certificate expired on %s: %s", timetext::FormatRFC3339(*end), remedy);
  }
  if (!ca.empty()) {
    if (auto end = certs::CertificateNotAfter(ca); end && *end <= now) {
      return Errorf("the %sCA at %s expired on %s: %s", development ? "development " : "", ca,
                    timetext::FormatRFC3339(*end), remedy);
    }
  }
  return std::nullopt;
}

std::optional<std::string> TLSDetail(const Error& err) {
  std::optional<std::string> out;
  WalkChain(err, [&](const ErrorRep& rep) {
    for (const auto& [k, v] : rep.data()) {
      if (k == kTLSDetailKey) out = v;
    }
    return out.has_value();
  });
  return out;
}

// The CA configured for the service wins over the default file in the certificates directory. The
// existence check comes last and covers either one: a configured path that is not a regular file
// gives an empty result, with no second try at the default.
std::string DevelopmentCA(const std::string& service) {
  std::string ca;
  if (auto c = cc::GetConfig(); c && !(*c)->Active.ConfigFile.empty()) {
    auto cur = configgen::GetConfig((*c)->Active.ConfigFile);
    if (cur.ok()) {
      const auto& services = cur.loader->Configuration.APIConfig.Services;
      if (auto it = services.find(service); it != services.end() && it->second.GRPC.Certs.HasCA()) {
        ca = it->second.GRPC.Certs.CA;
      }
    }
  }
  if (ca.empty()) ca = xdg::JoinPath({xdg::GetOstrelCertsDir(), "grpc-ca.crt"});
  struct stat sb {};
  return ::stat(ca.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) ? ca : std::string();
}

// Compares names only and resolves nothing: localhost, ::1, anything that starts with "127.", or
// this machine's own host name in any case. An address that does not split into host and port is
// not local.
bool IsLocalAddress(const std::string& address) {
  auto hp = configgen::SplitHostPort(address);
  if (!hp) return false;
  const std::string host = ASCIILower(hp->first);
  if (host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0) return true;
  // The zeroed buffer is passed one byte short, so the name stays terminated even when gethostname
  // has to cut it.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 && host == ASCIILower(name);
}

namespace {

// One probe on a fresh connection; `refused` tells a connection that could not be made at all.
Result<bool> ProbeOnce(const Context& tctx, const ConfigSource& cfg, bool* refused) {
  *refused = false;
  const client::Config cc = cfg.ClientConfig();
  const std::string agent = UserAgent();
  OSTREL_ASSIGN_OR_RETURN(
      auto conn, cc.Connect({WithDialOptions({[agent](grpc::ChannelArguments& a) { a.SetUserAgentPrefix(agent); }})}));
  grpc::ClientContext call;
  // Declared after `call` and so destroyed before it, which keeps the binding from outliving the
  // ClientContext it was given. A ClientContext serves a single RPC, so each probe and each call
  // in this namespace makes its own.
  auto reg = BindCall(tctx, &call);
  std::unique_ptr<grpc::ClientReaderWriter<refl::ServerReflectionRequest, refl::ServerReflectionResponse>> stream(
      grpc::internal::ClientReaderWriterFactory<refl::ServerReflectionRequest, refl::ServerReflectionResponse>::Create(
          conn.get(),
          grpc::internal::RpcMethod("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          &call));
  refl::ServerReflectionRequest req;
  req.set_host(cc.Address);
  req.set_list_services("");
  // The receiver: the first answer decides; the end of the stream is success.
  Status received = OkStatus();
  // Reading happens on its own thread while this one writes. It drains the stream to its end, as
  // gRPC expects before Finish. `received` needs no lock, because it is read only after the join.
  std::thread receiver([&] {
    refl::ServerReflectionResponse resp;
    bool first = true;
    while (stream->Read(&resp)) {
      if (first) {
        first = false;
        if (resp.valid_host().empty()) {
          received = Unexpected(GRPCError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no valid host")));
          // Cancelling ends the stream without waiting for the server. Finish then reports a
          // cancelled call, so `received` is looked at before that status to keep the real reason.
          call.TryCancel();
          return;
        }
      }
    }
  });
  const bool sent = stream->Write(req) && stream->WritesDone();
  receiver.join();
  grpc::Status st = stream->Finish();
  if (!received) return Unexpected(received.error());
  if (!st.ok()) {
    Error raw = Errorf("%s: %s", errors::GRPCCodeName(static_cast<uint32_t>(st.error_code())), st.error_message());
    // The clear message replaces the transport's, whose wording travels along as data. Returning
    // here leaves `refused` false, so Validate does not repeat a probe that failed over TLS.
    if (auto clear = TLSFailure(cc, cfg, st.error_message())) {
      return Unexpected(clear->WithData(std::string(kTLSDetailKey), raw.message()));
    }
    // SpeaksTLS costs another connection, so it is the last condition and runs only for a
    // plain-text client that found the server unavailable.
    if (cc.NoTLS && st.error_code() == grpc::StatusCode::UNAVAILABLE && SpeaksTLS(cc.Address)) {
      return Unexpected(Errorf("the server at %s speaks TLS; drop -P / --plaintext", cc.Address)
                            .WithData(std::string(kTLSDetailKey), raw.message()));
    }
    // The transport's words for a connection it could not open (the only text it offers).
    *refused = st.error_code() == grpc::StatusCode::UNAVAILABLE &&
               st.error_message().find("failed to connect to all addresses") != std::string::npos;
    return Unexpected(raw);
  }
  if (!sent) return Unexpected(Error("failed to send the reflection request"));
  return true;
}

}  // namespace

Result<bool> Validate(const Context& ctx, const ConfigSource& cfg) {
  // The ten seconds cover all attempts together, not each one.
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  // A server that was just started may not accept connections yet: a connection that cannot be made
  // is tried again for a second before its failure is the answer.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The pause doubles from 25 ms. If each probe is refused at once, attempts start at about 0, 25,
  // 75, 175, 375 and 775 ms. The next pause of 800 ms would pass the one-second mark, so the sixth
  // failure is returned. Any failure other than a refused connection is returned immediately.
  for (auto pause = std::chrono::milliseconds(25);; pause *= 2) {
    bool refused = false;
    auto r = ProbeOnce(tctx, cfg, &refused);
    if (r || !refused || tctx.Done() || std::chrono::steady_clock::now() + pause > give_up) return r;
    std::this_thread::sleep_for(pause);
  }
}

// The probe runs on a connection of its own, and the channel returned is a new one made after it
// passed. The empty host is caught first, before any network work.
Result<std::shared_ptr<grpc::Channel>> ConnectChecked(const Context& ctx, const ConfigSource& cfg) {
  const client::Config cc = cfg.ClientConfig();
  if (cc.Address.empty()) return Unexpected(Error("no host specified"));
  OSTREL_ASSIGN_OR_RETURN(bool ok, Validate(ctx, cfg));
  (void)ok;
  return cc.Connect();
}

Status InvokeChecked(const Context& ctx, const ConfigSource& cfg, const std::string& method, const gpb::Message& req,
                     gpb::Message* resp) {
  // The command's timeout bounds the probe and the call together (none when it is zero or negative):
  // a call the server takes long over ends at the deadline instead of holding the command.
  const auto limit = cfg.CommandTimeout();
  auto [bounded, cancel] = limit > std::chrono::nanoseconds::zero() ? WithTimeout(ctx, limit) : WithCancel(ctx);
  auto conn = ConnectChecked(bounded, cfg);
  if (!conn) return Unexpected(Wrap(conn.error(), "failed to get gRPC client connection"));
  grpc::ClientContext call;
  auto reg = BindCall(bounded, &call);
  // Naming the base Message type for both sides lets one function call any unary method whose
  // types are known only at run time. `method` is the full path, "/package.Service/Method", and
  // `resp` must already have the type that method returns.
  grpc::Status st = grpc::internal::BlockingUnaryCall<gpb::Message, gpb::Message>(
      conn->get(), grpc::internal::RpcMethod(method.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &call, req, resp);
  // At the timeout the transport's deadline and the context's cancellation race: say deadline either way.
  if (const Status ended = bounded.Err(); !st.ok() && !ended && Is(ended.error(), ErrDeadlineExceeded())) {
    st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, ErrDeadlineExceeded().message());
  }
  if (!st.ok()) return Unexpected(Wrap(GRPCError(st), "invoke method %s failed", method));
  return OkStatus();
}

// ---- request argument ----

void RequestArgs::AddFlags(CLI::App* app) {
  // CLI11 keeps references to these members and writes to them while parsing, so this object must
  // outlive the parse and stay where it is.
  app->add_option("request", Request, "read the JSON request from the stringified argument, file path, or stdin '-'");
  app->add_flag("-t,--template", Template, "print request template to stdout");
  // An empty group name hides the option from the help text, yet it still parses.
  app->add_flag("-e,--edit", Editor, "open request in editor")->group("");
}

// A given request takes precedence over the editor. `tmpl` is called only when the editor really
// opens, and the edited text is stored in Request, then decoded like a typed argument. With
// `editor_feature` off, the edit flag has no effect and an empty request is an error.
Status RequestArgs::Process(gpb::Message* msg, const std::function<std::unique_ptr<gpb::Message>()>& tmpl,
                            bool editor_feature) {
  if (Request.empty() && Editor && editor_feature) {
    auto t = tmpl();
    OSTREL_ASSIGN_OR_RETURN(Request, editor::Msg(*t));
  }
  if (!Request.empty()) return UnmarshalRequest(Request, msg);
  return Unexpected(Error("request argument is required"));
}

// Two scans separate depth from bad syntax. A well-formed document nested 40 levels fails the
// first and passes the second, so it gets the depth message. A malformed one fails both and gives
// nullopt, leaving the explanation to the decoder's own error.
std::optional<std::string> TooDeepToDecode(std::string_view json) {
  constexpr int kLevels = 32;
  auto within = CheckJSONDocument(json, kLevels);
  if (within || !CheckJSONDocument(json, std::numeric_limits<int>::max())) return std::nullopt;
  return Format("%s (an object's properties nest at most %d levels)", within.error().message(),
                directory::validator::kMaxPropertiesDepth);
}

namespace {
Status Decode(const std::string& text, gpb::Message* msg) {
  gpb::util::JsonParseOptions opts;  // unknown members are errors
  auto st = gpb::util::JsonStringToMessage(text, msg, opts);
  if (st.ok()) return OkStatus();
  if (auto deep = TooDeepToDecode(text)) return Unexpected(Error("invalid request: " + *deep));
  return Unexpected(Error(std::string(st.message())));
}
}  // namespace

// The argument is tried as "-" for stdin, then as the path of something that exists and is not a
// directory, and otherwise is taken as the JSON itself. A name that matches no file is therefore
// decoded as text, and the error is then one about JSON.
Status UnmarshalRequest(const std::string& text, gpb::Message* msg) {
  if (text == "-") {
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return Unexpected(Wrap(Error("read error"), "failed to read from stdin"));
    return Decode(in, msg);
  }
  struct stat sb {};
  if (::stat(text.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) return Decode(text, msg);
  std::ifstream f(text, std::ios::binary);
  if (!f) return Unexpected(Wrap(Error(std::strerror(errno)), "opening file [%s]", text));
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Unexpected(Wrap(Error("read error"), "opening file [%s]", text));
  return Decode(data, msg);
}

// ---- connection flags ----

Result<std::map<std::string, std::string>> ParseHeaders(const std::vector<std::string>& entries) {
  // "a=1;b=x=y;" gives a → "1" and b → "x=y": only the first '=' splits, and empty items are
  // skipped, so a trailing ';' does no harm. A value cannot contain ';'. A repeated key keeps its
  // last value, across entries as well.
  std::map<std::string, std::string> out;
  for (const std::string& entry : entries) {
    size_t pos = 0;
    // `pos` ends at size + 1, because the last item's end is the size itself. The <= admits one
    // last empty item after a trailing ';', which is skipped.
    while (pos <= entry.size()) {
      size_t end = entry.find(';', pos);
      if (end == std::string::npos) end = entry.size();
      std::string item = entry.substr(pos, end - pos);
      pos = end + 1;
      if (item.empty()) continue;
      const size_t eq = item.find('=');
      if (eq == std::string::npos) return Unexpected(Errorf("%s must be formatted as key=value", item));
      out[item.substr(0, eq)] = item.substr(eq + 1);
    }
  }
  return out;
}

// Kind must be set before this call, since it selects the placeholders, the variable names and the
// help text. The host, key, token and header variables are separate for each service, while the
// insecure, plaintext and timeout ones are shared.
void Config::AddFlags(CLI::App* app, const std::function<std::string(const std::string&)>& expand) {
  const bool az = Kind == Service::kAuthorizer;
  const std::string svc = az ? "authorizer" : "directory";
  const std::string env = az ? "OSTREL_AUTHORIZER_" : "OSTREL_DIRECTORY_";
  // The expanded values are stored first, so they act as defaults: CLI11 overwrites a member only
  // when the flag or its environment variable is given, and the flag wins over the variable.
  Host = expand("${" + svc + "_svc}");
  APIKey = expand("${" + svc + "_key}");
  Token = expand("${" + svc + "_token}");
  Insecure = expand("${insecure}") == "true";
  Plaintext = expand("${plaintext}") == "true";
  Timeout = expand("${timeout}");
  app->add_option("-H,--host", Host, svc + " service address")->envname(env + "SVC")->capture_default_str();
  // Unlike the host and timeout, the key and token do not call capture_default_str, so the help
  // output does not print their current values.
  app->add_option("-k,--api-key", APIKey, svc + " API key")->envname(env + "KEY");
  app->add_option("--token", Token, svc + " OAuth2.0 token")->envname(env + "TOKEN")->group("");
  app->add_flag("-i,--insecure", Insecure, "skip TLS verification")->envname("OSTREL_INSECURE");
  app->add_flag("-P,--plaintext", Plaintext, "use plain-text HTTP/2 (no TLS)")->envname("OSTREL_PLAINTEXT");
  app->add_option("--ca-cert-path", CACertPath,
                  "CA certificate (PEM) that verifies the " + svc +
                      " service (default: the active configuration's development CA for a local address)");
  app->add_option("--headers", HeaderEntries, "additional headers to send to the " + svc + " service")
      ->envname(env + "HEADERS")
      ->check(CLI::Validator(
          [](std::string& entry) {
            // In a CLI11 validator an empty string means the entry is accepted. The entries stay
            // as raw text here and are parsed again in ClientConfig.
            auto h = ParseHeaders({entry});
            return h ? std::string() : h.error().message();
          },
          "key=value"));
  app->add_option("-T,--timeout", Timeout, "command timeout")->envname("OSTREL_TIMEOUT")->capture_default_str();
}

client::Config Config::ClientConfig() const {
  client::Config c;
  c.Address = Host;
  c.Insecure = Insecure;
  c.NoTLS = Plaintext;
  c.CACertPath = CACertPath;
  // A server on this machine is most likely one the client started with its development certificates:
  // trust their CA by default. Other addresses keep the system's roots.
  if (c.CACertPath.empty() && !Insecure && !Plaintext && IsLocalAddress(Host)) c.CACertPath = DevelopmentCAPath();
  c.APIKey = APIKey;
  c.Token = Token;
  c.Headers = Headers;
  // A parse failure would drop the entries without a word. Those given through the flag have
  // already passed the same parser in its validator.
  if (auto h = ParseHeaders(HeaderEntries)) c.Headers.insert(h->begin(), h->end());
  return c;
}

std::string Config::DevelopmentCAPath() const {
  // The directory service's CA is looked up in the configuration under "reader", not under
  // "directory".
  return DevelopmentCA(Kind == Service::kAuthorizer ? "authorizer" : "reader");
}

std::chrono::nanoseconds Config::CommandTimeout() const {
  // Text that is not a duration becomes zero, which InvokeChecked takes as no limit.
  return cc::ParseDuration(Timeout).value_or(std::chrono::nanoseconds(0));
}

// ---- client ----

Client::Client(std::shared_ptr<grpc::Channel> conn) : conn_(std::move(conn)) {}
Client::~Client() = default;

// Because the server is probed here, a wrong address or TLS setting shows up when the client is
// made and not in its first call.
Result<std::unique_ptr<Client>> Client::New(const Context& ctx, const ConfigSource& cfg) {
  OSTREL_ASSIGN_OR_RETURN(auto conn, ConnectChecked(ctx, cfg));
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

namespace mv3 = brevane::directory::model::v3;

Result<std::string> Client::GetManifest(const Context& ctx) {
  auto stub = mv3::Model::NewStub(conn_);
  grpc::ClientContext call;
  auto reg = BindCall(ctx, &call);
  mv3::GetManifestRequest req;
  // The field has no content, but touching it marks it as present in the request.
  req.mutable_empty();
  auto reader = stub->GetManifest(&call, req);
  std::string buf;
  mv3::GetManifestResponse resp;
  // The manifest arrives in pieces that are joined in order, and messages without a body are
  // passed over. If the stream ends in an error, the part collected so far is dropped.
  while (reader->Read(&resp)) {
    if (resp.has_body()) buf += resp.body().data();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return Unexpected(GRPCError(st));
  return buf;
}

// Reads from the descriptor's current position to its end and leaves it open for the caller. A
// regular file of 150000 bytes goes out as messages of 65536, 65536 and 18928 bytes, while a pipe
// may give smaller ones. Empty input sends no message, only the end of the stream.
Status Client::SetManifest(const Context& ctx, int fd) {
  auto stub = mv3::Model::NewStub(conn_);
  grpc::ClientContext call;
  auto reg = BindCall(ctx, &call);
  mv3::SetManifestResponse resp;
  auto writer = stub->SetManifest(&call, &resp);
  std::string chunk(65536, '\0');
  bool write_failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal interrupted the read before any data came, so nothing was lost and it is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because the gRPC calls below may change it. The cancel keeps the
      // server from taking the part already sent for a complete manifest, and Finish closes the
      // call before the writer goes away.
      const int err = errno;
      call.TryCancel();
      (void)writer->Finish();
      return Unexpected(Error(std::strerror(err)));
    }
    if (n == 0) break;
    mv3::SetManifestRequest req;
    req.mutable_body()->set_data(chunk.data(), static_cast<size_t>(n));
    // A failed Write only says that the stream is broken. The reason comes from Finish, and
    // WritesDone is skipped because nothing more can be sent.
    if (!writer->Write(req)) {
      write_failed = true;
      break;
    }
  }
  if (!write_failed) writer->WritesDone();
  grpc::Status st = writer->Finish();
  if (!st.ok()) return Unexpected(GRPCError(st));
  return OkStatus();
}

namespace {
// Plain JSON of a structured value, members sorted by key (nlohmann's objects are ordered maps).
nlohmann::json ToJSON(const gpb::Value& v) {
  switch (v.kind_case()) {
    case gpb::Value::kNullValue:
      return nullptr;
    case gpb::Value::kBoolValue:
      return v.bool_value();
    // A protobuf Value holds numbers as doubles only. Converting whole ones makes 3.0 print as 3,
    // while 2.5 stays as it is.
    case gpb::Value::kNumberValue: {
      const double d = v.number_value();
      if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.0e15 && d < 9.0e15) {
        return static_cast<int64_t>(d);
      }
      return d;
    }
    case gpb::Value::kStringValue:
      return v.string_value();
    case gpb::Value::kListValue: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : v.list_value().values()) arr.push_back(ToJSON(e));
      return arr;
    }
    case gpb::Value::kStructValue: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, e] : v.struct_value().fields()) obj[k] = ToJSON(e);
      return obj;
    }
    // A Value whose kind was never set also becomes null.
    default:
      return nullptr;
  }
}
}  // namespace

Result<std::string> Client::GetModel(const Context& ctx) {
  auto stub = mv3::Model::NewStub(conn_);
  grpc::ClientContext call;
  // Request metadata must be added before the call starts, because it is sent with the opening
  // headers.
  call.AddMetadata("brevane-manifest-request", "model-only");
  auto reg = BindCall(ctx, &call);
  mv3::GetManifestRequest req;
  req.mutable_empty();
  auto reader = stub->GetManifest(&call, req);
  std::string buf;
  mv3::GetManifestResponse resp;
  while (reader->Read(&resp)) {
    // Only messages that carry a model count here; body pieces, which GetManifest collects, are
    // ignored. The model is a Struct, so it is wrapped in a Value to let ToJSON handle it like any
    // nested object.
    if (!resp.has_model()) continue;
    gpb::Value v;
    *v.mutable_struct_value() = resp.model();
    buf += ToJSON(v).dump(2);
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return Unexpected(GRPCError(st));
  return buf;
}

Status Client::DeleteManifest(const Context& ctx) {
  auto stub = mv3::Model::NewStub(conn_);
  grpc::ClientContext call;
  auto reg = BindCall(ctx, &call);
  mv3::DeleteManifestRequest req;
  req.mutable_empty();
  mv3::DeleteManifestResponse resp;
  grpc::Status st = stub->DeleteManifest(&call, req, &resp);
  if (!st.ok()) return Unexpected(GRPCError(st));
  return OkStatus();
}

}  // namespace ostrel::dsc
