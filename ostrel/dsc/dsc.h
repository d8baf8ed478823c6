#pragma once
// The client's handle on the directory: the connection settings every directory, access and template
// command carries as flags, the reachability probe run before a connection is used, one-method calls
// by full method name, the request argument shared by the request commands, and the stubs of the
// directory services on one connection with the manifest and model streams on top.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "client/client.h"
#include "internal/core/context.h"
#include "internal/core/result.h"

namespace CLI {
class App;
}  // namespace CLI

namespace grpc {
class Channel;
}  // namespace grpc

namespace brevane::directory {
namespace model::v3 {
class Model;
}  // namespace model::v3
namespace importer::v3 {
class ImportRequest;
}  // namespace importer::v3
}  // namespace brevane::directory

namespace ostrel::dsc {

// "ostrel/" and the version: the user agent of service connections.
std::string UserAgent();

class ProgressLine;
struct ImportCounts;

// What the probe needs of a command's connection flags.
class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  virtual client::Config ClientConfig() const = 0;
  virtual std::chrono::nanoseconds CommandTimeout() const = 0;
  // The development CA that signed the active configuration's certificates, when its file exists
  // (DevelopmentCA); empty otherwise. Named in the message of an untrusted certificate.
  virtual std::string DevelopmentCAPath() const { return ""; }
};

// Lists the server's services by reflection within 10 seconds on a connection of its own, which is
// closed again: true when the server answers with a valid host, else the error that says why. A
// failure of transport security is told in one line that says what to do ("the server at ADDR speaks
// plain text; use -P / --plaintext", "the server's certificate is not trusted; ..."); the library's own
// text stays with the error as its TLSDetail.
[[nodiscard]] Result<bool> Validate(const Context& ctx, const ConfigSource& cfg);
// The transport library's text behind a one-line TLS failure of Validate, anywhere in err's chain.
std::optional<std::string> TLSDetail(const Error& err);

// The development CA of the active configuration: the CA file its `service` ("reader", "authorizer")
// names for its gRPC listener, else "grpc-ca.crt" in the certificates directory, when that file
// exists; empty otherwise.
std::string DevelopmentCA(const std::string& service);
// Whether the server at `address` ("host:port") answers a TLS handshake, within two seconds; its
// certificate is not checked, only the protocol. Asked when a plain-text exchange came to nothing, as a
// TLS server ends one that does not speak TLS.
bool SpeaksTLS(const std::string& address);
// The end of validity (seconds since the epoch) of the certificate the TLS server at `address` shows,
// unverified; nullopt when none can be had.
std::optional<int64_t> PeerCertificateNotAfter(const std::string& address);
// Why a certificate check against the server at `address` failed when the cause is time: its
// certificate, or the CA file `ca` (when given) that should verify it, has expired. The remedy
// is to make new certificates and restart the server when they are the development ones.
std::optional<Error> ExpiredCertificate(const std::string& address, const std::string& ca, bool development);
// Whether a dial address ("host:port") names this machine: a loopback address, "localhost" or this
// host's name, where the servers the client starts listen and its development certificates hold.
bool IsLocalAddress(const std::string& address);

// The request of a request command: JSON text, a file path or "-" for standard input; or the command's
// template, printed (Template) or edited (Editor, with the editor feature on).
struct RequestArgs {
  std::string Request;
  bool Template = false;
  bool Editor = false;

  void AddFlags(CLI::App* app);
  // Fills msg from the argument; `tmpl` makes the template handed to the editor, which opens only when
  // `editor_feature` (the client's editor feature flag) is on.
  [[nodiscard]] Status Process(google::protobuf::Message* msg,
                               const std::function<std::unique_ptr<google::protobuf::Message>()>& tmpl,
                               bool editor_feature);
};
// Decodes a request given as "-", a file path or JSON text into msg (protobuf JSON, unknown members
// rejected).
[[nodiscard]] Status UnmarshalRequest(const std::string& text, google::protobuf::Message* msg);

// For JSON text that did not decode: why, when it is well formed but nested deeper than a request
// of the directory can be (the gateway's 32 levels, an object's properties taking at most 30 of
// them), which the protobuf library's decoder cannot read and reports only obscurely; else nothing.
std::optional<std::string> TooDeepToDecode(std::string_view json);

// Opens a connection with cfg after the probe; "no host specified" when no address is set.
[[nodiscard]] Result<std::shared_ptr<grpc::Channel>> ConnectChecked(const Context& ctx, const ConfigSource& cfg);
// One unary call of `method` ("/package.Service/Method") on a fresh, probed connection.
[[nodiscard]] Status InvokeChecked(const Context& ctx, const ConfigSource& cfg, const std::string& method,
                                   const google::protobuf::Message& req, google::protobuf::Message* resp);

// The connection flags of the directory (the default) or of the authorizer.
struct Config : ConfigSource {
  enum class Service { kDirectory, kAuthorizer };
  Service Kind = Service::kDirectory;

  std::string Host;
  std::string APIKey;
  std::string Token;
  bool Insecure = false;
  bool Plaintext = false;
  // The certificates that verify the server (PEM), flag "--ca-cert-path"; empty for the default: the
  // development CA of the active configuration when the address is on this machine (IsLocalAddress)
  // and that CA exists, else the system's trusted roots.
  std::string CACertPath;
  std::map<std::string, std::string> Headers;
  std::vector<std::string> HeaderEntries;  // "key=value" entries as given, ';'-separated
  std::string Timeout;                     // a duration text such as "5s"

  // The flags with their defaults: the parser variables named (directory_svc or authorizer_svc and
  // their keys and tokens, insecure, plaintext, timeout), expanded by `expand`.
  void AddFlags(CLI::App* app, const std::function<std::string(const std::string&)>& expand);

  client::Config ClientConfig() const override;
  std::chrono::nanoseconds CommandTimeout() const override;
  std::string DevelopmentCAPath() const override;
  [[nodiscard]] Result<std::shared_ptr<grpc::Channel>> Connect(const Context& ctx) const {
    return ConnectChecked(ctx, *this);
  }
  [[nodiscard]] Status Invoke(const Context& ctx, const std::string& method, const google::protobuf::Message& req,
                              google::protobuf::Message* resp) const {
    return InvokeChecked(ctx, *this, method, req, resp);
  }
};

// Parses "key=value" entries separated by ';' (and repeated flags) into headers.
[[nodiscard]] Result<std::map<std::string, std::string>> ParseHeaders(const std::vector<std::string>& entries);

// A connected directory client.
class Client {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Client>> New(const Context& ctx, const ConfigSource& cfg);
  ~Client();

  std::shared_ptr<grpc::Channel> channel() const { return conn_; }

  // The manifest text as the server streams it.
  [[nodiscard]] Result<std::string> GetManifest(const Context& ctx);
  // Streams what the file descriptor delivers to the server, one message per read of at most 64 KiB.
  [[nodiscard]] Status SetManifest(const Context& ctx, int fd);
  // The built model as JSON, members sorted by key, indented by two spaces.
  [[nodiscard]] Result<std::string> GetModel(const Context& ctx);
  [[nodiscard]] Status DeleteManifest(const Context& ctx);

  // JSON Lines: one object or relation per line (options: 8 objects, 16 relations, 24 both).
  // `progress`, when given, counts the records written and shows them on a terminal.
  [[nodiscard]] Status ExportToFile(const Context& ctx, std::ostream& out, uint32_t options,
                                    ProgressLine* progress = nullptr);
  // Streams JSON Lines of objects and relations to the importer. `progress` counts the records sent;
  // `counts` receives what the service reported as set and refused (its closing counters).
  [[nodiscard]] Status ImportFromFile(const Context& ctx, std::istream& in, ProgressLine* progress = nullptr,
                                      ImportCounts* counts = nullptr);
  // The backup archive: "manifest.yaml", "objects.jsonl" and "relations.jsonl" in a gzip-compressed
  // tar stream. A restore reads and checks the whole archive before it sends anything.
  [[nodiscard]] Status BackupToFile(const Context& ctx, int fd);
  [[nodiscard]] Status RestoreFromFile(const Context& ctx, int fd);

  // Compatibility files: JSON array stream files with the root keys "objects" and "relations".
  // Export writes both from one export of the service, with progress lines and the final counts.
  [[nodiscard]] Status Export(const Context& ctx, const std::string& objects_path, const std::string& relations_path);
  // Imports the files in order. Every file is read through before anything is sent, so a broken one
  // fails the import with nothing sent; foreign files and elements with undeclared members are
  // reported and skipped. Per-record failures of the service are printed and fail the import at its end.
  [[nodiscard]] Status Import(const Context& ctx, const std::vector<std::string>& paths);
  // The compatibility archive: "objects.json" and "relations.json" in a gzip-compressed tar stream,
  // written next to `path` and moved there once complete.
  [[nodiscard]] Status Backup(const Context& ctx, const std::string& path);
  // Reads and checks the whole compatibility archive, then imports its "objects.json" and
  // "relations.json" entries in archive order.
  [[nodiscard]] Status Restore(const Context& ctx, const std::string& path);

 private:
  explicit Client(std::shared_ptr<grpc::Channel> conn);
  std::shared_ptr<grpc::Channel> conn_;
};

// The lines of an input (without "\n" and a "\r" before it), as an import reads them: the bytes are
// taken from the stream's buffer a block at a time and split where a newline is. A line of 16 MiB or
// more is refused ("bufio.Scanner: token too long").
class LineReader {
 public:
  static constexpr size_t kMaxLine = size_t{16} << 20;
  // The next line; false at the end of input.
  [[nodiscard]] Result<bool> Next(std::istream& in, std::string* line);

 private:
  Result<bool> Fill(std::istream& in);
  static constexpr long kBlock = 1 << 16;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;  // the block's bytes not yet taken
};

// Decodes one JSON Lines record, strictly, into a set request of an object or else a relation; false
// when the line is neither. What `req` held before is replaced (its buffers may be used again).
bool DecodeRecordLine(std::string_view line, brevane::directory::importer::v3::ImportRequest* req);

// The set request of one JSON Lines record as it goes on the wire: the protocol's encoding of what
// DecodeRecordLine decodes, `object` telling the kind; false when the line is no record. Lines of the
// exported shape are encoded straight from the text; `scratch` serves the others.
bool EncodeRecordLine(std::string_view line, std::string* out, bool* object,
                      brevane::directory::importer::v3::ImportRequest* scratch);

// Appends the JSON Lines record of an exported object or relation (without its newline) to *out, as
// the export writes it: protocol field names, every field present, the etag last.
[[nodiscard]] Status AppendRecordLine(const google::protobuf::Message& record, std::string* out);
// The same line written by the general JSON encoder alone: what AppendRecordLine's shortcut for the
// common records must match byte for byte.
Result<std::string> GeneralRecordLine(const google::protobuf::Message& record);

// The connection option that appends gRPC channel settings after the library's own.
client::ConnectionOption WithDialOptions(std::vector<client::DialOption> opts);

}  // namespace ostrel::dsc
