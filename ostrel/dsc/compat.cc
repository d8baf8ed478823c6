// The compatibility data files: JSON array stream files of objects and relations, exported and
// imported directly or through the compatibility archive, with progress lines on a terminal.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>

#include "brevane/directory/exporter/v3/exporter.grpc.pb.h"
#include "brevane/directory/importer/v3/importer.grpc.pb.h"
#include "errors/errors.h"
#include "internal/core/format.h"
#include "ostrel/dsc/archive.h"
#include "ostrel/dsc/call.h"
#include "ostrel/dsc/dsc.h"
#include "ostrel/dsc/progress.h"
#include "ostrel/jsonstream/jsonstream.h"

namespace ostrel::dsc {

namespace fs = std::filesystem;
namespace ex = brevane::directory::exporter::v3;
namespace im = brevane::directory::importer::v3;
namespace cv3 = brevane::directory::common::v3;

// ---- progress ----

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

ProgressLine::ProgressLine(std::string verb, std::ostream& out, bool terminal, std::chrono::milliseconds interval)
    : verb_(std::move(verb)),
      out_(out),
      terminal_(terminal),
      interval_(interval),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void ProgressLine::Tick(int64_t* count) {
  ++*count;
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < interval_) return;
  last_ = now;
  shown_ = true;
  const double secs = std::chrono::duration<double>(now - start_).count();
  const auto rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(objects_ + relations_) / secs) : 0;
  out_ << Format("\33[2K\r%s %d objects, %d relations (%d/s)", verb_, objects_, relations_, rate);
  out_.flush();
}

void ProgressLine::Done() {
  if (!shown_) return;
  out_ << "\33[2K\r";
  out_.flush();
  shown_ = false;
}

std::string ExportSummary(int64_t objects, int64_t relations) {
  return Format(">>> exported %d objects and %d relations", objects, relations);
}

std::string ImportSummary(const ImportCounts& c) {
  return Format(">>> imported %d objects and %d relations, %d rejected", c.objects, c.relations, c.rejected);
}

void Item::Print(std::ostream& out) {
  if (!terminal_) return;
  constexpr auto kInterval = std::chrono::milliseconds(100);
  auto now = std::chrono::steady_clock::now();
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < kInterval) return;
  last_ = now;
  out << Format("\33[2K\r%15s: %d", name_, Value());
  out.flush();
}

void Counter::Print(std::ostream& out) const {
  if (terminal_) out << "\33[2K\r";
  for (const Item* i : {&objects_, &relations_}) out << Format("%-9s : %d\n", i->Name(), i->Value());
  out.flush();
}

std::string StatusLine(const std::string& msg, uint32_t code) {
  return Format("%-9s : %s - %s (%d)\n", "error", msg, errors::GRPCCodeName(code), code);
}

std::string CounterLine(const std::string& type, uint64_t recv, uint64_t set, uint64_t del, uint64_t error) {
  return Format("%-9s : %d (set:%d delete:%d error:%d)\n", type, recv, set, del, error);
}

namespace {

enum class Kind { kObjects, kRelations };

// One file to import: where it is, how messages name it, and what it holds.
struct CompatFile {
  std::string path;
  std::string shown;
  Kind kind = Kind::kObjects;
};

std::unique_ptr<google::protobuf::Message> NewRecord(Kind kind) {
  if (kind == Kind::kObjects) return std::make_unique<cv3::Object>();
  return std::make_unique<cv3::Relation>();
}

bool IsUnknownField(const Error& e) { return Is(e, jsonstream::ErrUnknownField()); }

// Reads a file through before anything of it is sent. The kind is the given one, or else the file's
// root key; nothing is returned for a file that is reported and skipped. A file that is not a JSON
// array stream file is skipped, or refused when `must_open`.
Result<std::optional<Kind>> CheckFile(const std::string& path, const std::string& shown, std::optional<Kind> kind,
                                      bool must_open) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("failed to open file: [%s]: %s", shown, std::strerror(errno)));
  auto reader = jsonstream::NewReader(in);
  if (!reader) {
    if (must_open) return Unexpected(Errorf("%s: %s", shown, reader.error().message()));
    std::cerr << Format("Skipping file [%s]: [%s]\n", shown, reader.error().message());
    return std::optional<Kind>();
  }
  if (!kind) {
    const std::string& key = (*reader)->GetObjectType();
    if (key == "objects") {
      kind = Kind::kObjects;
    } else if (key == "relations") {
      kind = Kind::kRelations;
    } else {
      std::cerr << Format("skipping file [%s] with object type [%s]\n", shown, key);
      return std::optional<Kind>();
    }
  }
  auto rec = NewRecord(*kind);
  for (;;) {
    Status st = (*reader)->Read(rec.get());
    if (st) continue;
    if (Is(st.error(), jsonstream::ErrEOF())) break;
    if (IsUnknownField(st.error())) {
      std::cerr << Format("Skipping element %d of file [%s]: [%s]\n", (*reader)->Index(), shown, st.error().message());
      continue;
    }
    return Unexpected(Errorf("file [%s]: %s", shown, st.error().message()));
  }
  if (in.bad()) return Unexpected(Errorf("file [%s]: read error", shown));
  return kind;
}

using ImportStream = grpc::ClientReaderWriter<im::ImportRequest, im::ImportResponse>;

// A write on a stream that the service has ended.
const Error& ErrSendFailed() {
  static const Error* e = new Error("failed to send the import request");
  return *e;
}

// Sends every element of a checked file; elements with undeclared members are passed over.
Status SendFile(ImportStream* stream, const CompatFile& f) {
  std::ifstream in(f.path, std::ios::binary);
  if (!in) return Unexpected(Errorf("failed to open file: [%s]: %s", f.shown, std::strerror(errno)));
  OSTREL_ASSIGN_OR_RETURN(auto reader, jsonstream::NewReader(in));
  auto rec = NewRecord(f.kind);
  for (;;) {
    Status st = reader->Read(rec.get());
    if (!st) {
      if (Is(st.error(), jsonstream::ErrEOF())) return OkStatus();
      if (IsUnknownField(st.error())) continue;
      return Unexpected(Errorf("file [%s]: %s", f.shown, st.error().message()));
    }
    im::ImportRequest req;
    req.set_op_code(im::OPCODE_SET);
    if (f.kind == Kind::kObjects) {
      *req.mutable_object() = static_cast<const cv3::Object&>(*rec);
    } else {
      *req.mutable_relation() = static_cast<const cv3::Relation&>(*rec);
    }
    if (!stream->Write(req)) return Unexpected(ErrSendFailed());
  }
}

// The receiving side: failed records are printed as they come, the counters when the stream ends.
// Returns the number of failed records.
int64_t Receive(ImportStream* stream) {
  im::ImportCounter objects, relations;
  objects.set_type("objects");
  relations.set_type("relations");
  int64_t failed = 0;
  im::ImportResponse resp;
  while (stream->Read(&resp)) {
    if (resp.has_status()) {
      std::cerr << StatusLine(resp.status().msg(), resp.status().code());
      ++failed;
    } else if (resp.has_counter()) {
      // The service names the kinds in the singular; older ones in the plural.
      const std::string& t = resp.counter().type();
      if (t == "objects" || t == "object") {
        objects = resp.counter();
        objects.set_type("objects");
      } else if (t == "relations" || t == "relation") {
        relations = resp.counter();
        relations.set_type("relations");
      }
    } else {
      // The older pair of counters, which the service still sends last.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      objects = resp.object();
      relations = resp.relation();
#pragma GCC diagnostic pop
      objects.set_type("objects");
      relations.set_type("relations");
    }
  }
  for (const auto* c : {&objects, &relations}) {
    std::cerr << CounterLine(c->type(), c->recv(), c->set(), c->delete_(), c->error());
  }
  std::cerr.flush();
  return failed;
}

// One import stream for the checked files, on a call of its own: an interrupt of the process does not
// end it half-way through a file.
Status SendAll(const std::shared_ptr<grpc::Channel>& conn, const std::vector<CompatFile>& files) {
  auto stub = im::Importer::NewStub(conn);
  grpc::ClientContext call;
  auto stream = stub->Import(&call);
  int64_t failed = 0;
  std::thread recv([&] { failed = Receive(stream.get()); });
  bool stream_broke = false;
  Status sent = [&]() -> Status {
    for (const CompatFile& f : files) {
      Status st = SendFile(stream.get(), f);
      if (!st) {
        stream_broke = Is(st.error(), ErrSendFailed());
        return st;
      }
    }
    return OkStatus();
  }();
  if (!sent && !stream_broke) call.TryCancel();
  stream->WritesDone();
  recv.join();
  grpc::Status st = stream->Finish();
  // A stream the service ended is reported with the service's reason.
  if (stream_broke && !st.ok()) return Unexpected(GRPCError(st));
  if (!sent) return sent;
  if (!st.ok()) return Unexpected(GRPCError(st));
  if (failed > 0) return Unexpected(Errorf("%d records could not be imported", failed));
  return OkStatus();
}

// Receives one full export into the two writers, counting and showing progress. The first write
// error ends the transfer: a file with records missing is no export.
Status ExportInto(const Context& ctx, const std::shared_ptr<grpc::Channel>& conn, jsonstream::Writer& objects,
                  jsonstream::Writer& relations, std::ostream& unknown_out, const char* unknown_msg) {
  auto stub = ex::Exporter::NewStub(conn);
  grpc::ClientContext call;
  auto reg = BindCall(ctx, &call);
  ex::ExportRequest req;
  req.set_options(24);
  *req.mutable_start_from() = google::protobuf::util::TimeUtil::SecondsToTimestamp(0);
  auto reader = stub->Export(&call, req);
  Counter counter;
  Status failed = OkStatus();
  ex::ExportResponse resp;
  while (reader->Read(&resp)) {
    if (resp.has_object()) {
      failed = objects.Write(resp.object());
      if (!failed) break;
      counter.Objects().Add();
      counter.Objects().Print(std::cout);
    } else if (resp.has_relation()) {
      failed = relations.Write(resp.relation());
      if (!failed) break;
      counter.Relations().Add();
      counter.Relations().Print(std::cout);
    } else {
      unknown_out << unknown_msg;
    }
  }
  if (!failed) {
    call.TryCancel();
    (void)reader->Finish();
    return failed;
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return Unexpected(GRPCError(st));
  counter.Print(std::cout);
  return OkStatus();
}

Status CloseBoth(jsonstream::Writer& a, jsonstream::Writer& b, const std::string& pa, const std::string& pb) {
  Status ca = a.Close();
  Status cb = b.Close();
  if (!ca) return Unexpected(Wrap(ca.error(), pa));
  if (!cb) return Unexpected(Wrap(cb.error(), pb));
  return OkStatus();
}

// A stream over the data of the archive's current entry.
class EntryBuf : public std::streambuf {
 public:
  explicit EntryBuf(struct archive* a) : a_(a) {}

 protected:
  int_type underflow() override {
    const la_ssize_t n = archive_read_data(a_, buf_, sizeof buf_);
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  struct archive* a_;
  char buf_[65536];
};

}  // namespace

Status Client::Export(const Context& ctx, const std::string& objects_path, const std::string& relations_path) {
  OSTREL_ASSIGN_OR_RETURN(auto objects, jsonstream::NewWriter(objects_path, "objects"));
  auto relations = jsonstream::NewWriter(relations_path, "relations");
  if (!relations) {
    (void)objects->Close();
    return Unexpected(relations.error());
  }
  Status st = ExportInto(ctx, conn_, *objects, **relations, std::cerr, "unknown message type\n");
  Status closed = CloseBoth(*objects, **relations, objects_path, relations_path);
  OSTREL_RETURN_IF_ERROR(st);
  return closed;
}

Status Client::Import(const Context& ctx, const std::vector<std::string>& paths) {
  (void)ctx;  // the import runs to its end once started (see SendAll)
  std::vector<CompatFile> files;
  for (const std::string& p : paths) {
    OSTREL_ASSIGN_OR_RETURN(auto kind, CheckFile(p, p, std::nullopt, false));
    if (kind) files.push_back({p, p, *kind});
  }
  return SendAll(conn_, files);
}

Status Client::Backup(const Context& ctx, const std::string& path) {
  OSTREL_ASSIGN_OR_RETURN(auto staging, archive::MakeStaging("backup"));
  const fs::path objects_path = staging->dir / "objects.json";
  const fs::path relations_path = staging->dir / "relations.json";
  {
    OSTREL_ASSIGN_OR_RETURN(auto objects, jsonstream::NewWriter(objects_path, "objects"));
    OSTREL_ASSIGN_OR_RETURN(auto relations, jsonstream::NewWriter(relations_path, "relations"));
    Status st = ExportInto(ctx, conn_, *objects, *relations, std::cout, "Unknown message type\n");
    Status closed = CloseBoth(*objects, *relations, objects_path, relations_path);
    OSTREL_RETURN_IF_ERROR(st);
    OSTREL_RETURN_IF_ERROR(closed);
  }
  return archive::WriteArchiveFile(path, [&](int fd) {
    return archive::CreateTar(fd, {objects_path, relations_path});
  });
}

Status Client::Restore(const Context& ctx, const std::string& path) {
  (void)ctx;  // as Import: once the archive is accepted, the import runs to its end
  OSTREL_ASSIGN_OR_RETURN(auto staging, archive::MakeStaging("restore"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  std::vector<CompatFile> files;
  Status read = [&]() -> Status {
    if (archive_read_open_fd(a, fd, 65536) != ARCHIVE_OK) return Unexpected(archive::ArchiveError(a, "gzip"));
    for (;;) {
      struct archive_entry* e = nullptr;
      const int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        return Unexpected(Wrap(archive::ArchiveError(a, "tar"), "failed reading tar header"));
      }
      if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
      const std::string name = archive_entry_pathname(e) != nullptr ? archive_entry_pathname(e) : "";
      const std::string clean = fs::path(name).lexically_normal().generic_string();
      if (clean == "objects.json" || clean == "relations.json") {
        // Staged under a name of our own, in archive order.
        const fs::path staged = staging->dir / Format("%06d-%s", files.size(), clean);
        if (Status st = archive::WriteStreamToDisk(a, staged, int64_t{4} << 30); !st) {
          return Unexpected(Errorf("failed writing %s to disk: %s", clean, st.error().message()));
        }
        files.push_back({staged.string(), name, clean == "objects.json" ? Kind::kObjects : Kind::kRelations});
        continue;
      }
      // Any other file must still be a JSON array stream file; it is then passed over.
      EntryBuf buf(a);
      std::istream in(&buf);
      if (auto r2 = jsonstream::NewReader(in); !r2) {
        return Unexpected(Errorf("%s: %s", name, r2.error().message()));
      }
    }
    if (archive_filter_count(a) < 2) return Unexpected(Error("gzip: invalid header"));
    return OkStatus();
  }();
  archive_read_free(a);
  ::close(fd);
  OSTREL_RETURN_IF_ERROR(read);
  for (const CompatFile& f : files) OSTREL_RETURN_IF_ERROR(CheckFile(f.path, f.shown, f.kind, true));
  return SendAll(conn_, files);
}

}  // namespace ostrel::dsc
