// The directory commands: objects and relations read, written, listed and searched; the manifest and
// the model; checks and statistics.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "brevane/directory/exporter/v3/exporter.grpc.pb.h"
#include "brevane/directory/reader/v3/reader.pb.h"
#include "brevane/directory/writer/v3/writer.pb.h"
#include "errors/errors.h"
#include "errors/grpc_status.h"
#include "internal/azm/manifest.h"
#include "internal/core/format.h"
#include "ostrel/cmd/cmd.h"
#include "ostrel/cmd/request.h"
#include "ostrel/dsc/archive.h"
#include "ostrel/dsc/dsc.h"
#include "ostrel/dsc/progress.h"
#include "ostrel/dsc/runner.h"
#include "ostrel/editor/editor.h"
#include "ostrel/table/table.h"

namespace ostrel::cmd {

namespace gpb = google::protobuf;
namespace rd = brevane::directory::reader::v3;
namespace wr = brevane::directory::writer::v3;
namespace ex = brevane::directory::exporter::v3;

namespace {

// The probe, then a client on a connection of its own (which probes again as it connects).
Result<std::unique_ptr<dsc::Client>> ProbedClient(const Context& ctx, const dsc::Config& conn) {
  // The macro returns a failed probe to the caller, so no client is built after one. The bool is
  // there because the macro needs a variable to assign to.
  OSTREL_ASSIGN_OR_RETURN(bool ok, dsc::Validate(ctx, conn));
  (void)ok;
  return dsc::Client::New(ctx, conn);
}

// Works through reflection so that one function serves both list requests, which share no typed
// base with a page. The message must have a "page" field holding an int32 "size" and a string
// "token"; for another message FindFieldByName() returns null and the calls below would crash.
void PageOf100(gpb::Message& m) {
  const auto* f = m.GetDescriptor()->FindFieldByName("page");
  auto* page = m.GetReflection()->MutableMessage(&m, f);
  page->GetReflection()->SetInt32(page, page->GetDescriptor()->FindFieldByName("size"), 100);
  page->GetReflection()->SetString(page, page->GetDescriptor()->FindFieldByName("token"), "");
}

// ---- manifest and model ----

struct GetManifestCmd {
  dsc::Config Conn;
  std::string File;
  bool Stdout = false;
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto client, ProbedClient(ctx, Conn));
    cc::ConMsg::Con().Info().Msg(Format(">>> get manifest to %s", File));
    // The whole manifest is fetched before WriteOut() opens the target, so a failed request leaves
    // an existing file as it was.
    OSTREL_ASSIGN_OR_RETURN(std::string text, client->GetManifest(ctx));
    return WriteOut(File, text);
  }
  // Writes the text to the file, or to standard output when the name is empty. GetModelCmd uses it
  // too, so a change here affects both commands.
  static Status WriteOut(const std::string& file, const std::string& text) {
    if (file.empty()) {
      std::cout << text;
      // Without the flush, the text could still sit in the buffer and a closed pipe or full disk
      // would go unnoticed by the test below.
      std::cout.flush();
      if (!std::cout) return Unexpected(Error("failed to write to standard output"));
      return OkStatus();
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Unexpected(Errorf("open %s: %s", file, std::strerror(errno)));
    size_t off = 0;
    // write() may accept fewer bytes than asked: if 10 of 25 are taken, off becomes 10 and the
    // next call offers the remaining 15. An empty text skips the loop and leaves an empty file.
    while (off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      // A signal that arrives before data was written is no failure; the same piece is tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because close() may overwrite errno, and the message would then give the
        // wrong reason.
        const int err = errno;
        ::close(fd);
        return Unexpected(Errorf("write %s: %s", file, std::strerror(err)));
      }
      off += static_cast<size_t>(n);
    }
    // Some file systems, network ones above all, report a failed write as late as close(), so its
    // result decides whether the file counts as written.
    if (::close(fd) != 0) return Unexpected(Errorf("close %s: %s", file, std::strerror(errno)));
    return OkStatus();
  }
};

struct SetManifestCmd {
  dsc::Config Conn;
  std::string File;
  bool Stdin = false;
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto client, ProbedClient(ctx, Conn));
    // Descriptor 0 is standard input and serves as the source when no file is given.
    int fd = 0;
    if (!File.empty()) {
      fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Unexpected(Errorf("open %s: %s", File, std::strerror(errno)));
    }
    cc::ConMsg::Con().Info().Msg(Format(">>> set manifest to %s\n", File));
    Status st = client->SetManifest(ctx, fd);
    // Closes the descriptor opened above; standard input belongs to the process and stays open.
    if (fd != 0) ::close(fd);
    return st;
  }
};

// Connects before it asks, so an unreachable directory is reported without first putting the
// question to the user. DeleteManifestForced() uses the same record with Force set.
struct DeleteManifestCmd {
  dsc::Config Conn;
  bool Force = false;
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto client, ProbedClient(ctx, Conn));
    cc::ConMsg::Con().Warn().Msg(
        "WARNING: delete manifest resets all directory state, including relation and object data");
    // A refusal is a normal outcome: the command ends with success and the manifest stays. Force
    // skips the question altogether.
    if (!Force && !cc::PromptYesNo("Do you want to continue?", false)) return OkStatus();
    cc::ConMsg::Con().Info().Msg(">>> delete manifest");
    return client->DeleteManifest(ctx);
  }
};

// Prints the model as JSON from one of two sources: a local manifest file, which is compiled here
// without a connection, or the directory service. Both end in the same azm::Model, so inversion
// and output are shared.
struct GetModelCmd {
  dsc::Config Conn;
  std::string File;
  // On by default, so a file is written just when the user gives --stdout=false together with
  // --file.
  bool Stdout = true;
  std::string Manifest;
  bool Invert = false;
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    std::optional<azm::Model> model;
    if (!Manifest.empty()) {
      auto exists = cc::FileExistsEx(Manifest);
      struct stat sb {};
      // The order matters: *exists may be read only after exists is known to hold a value. The
      // directory test is needed because opening a directory as a stream can succeed on Linux and
      // fail later, on reading. A failed lookup, a missing file and a directory get the same
      // INVALID_ARGUMENT answer.
      if (!exists || !*exists || ::stat(Manifest.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) {
        return Unexpected(
            errors::StatusToError(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid or missing argument(s)"))
                .value());
      }
      std::ifstream in(Manifest, std::ios::binary);
      if (!in) return Unexpected(Errorf("open %s: %s", Manifest, std::strerror(errno)));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto loaded = azm::Load(text);
      // Load() hands back an error and a model side by side, so the error is looked at before the
      // model is taken.
      if (loaded.error) return Unexpected(*loaded.error);
      model = std::move(loaded.model);
    } else {
      OSTREL_ASSIGN_OR_RETURN(auto client, ProbedClient(ctx, Conn));
      OSTREL_ASSIGN_OR_RETURN(std::string json, client->GetModel(ctx));
      OSTREL_ASSIGN_OR_RETURN(auto m, azm::Model::FromJSON(json));
      model = std::move(m);
    }
    // Guards the dereference on the next line.
    if (!model) return Unexpected(Error("no model"));
    // A pointer avoids copying the model and lets the inverted form take its place below. It
    // refers to the local model, which therefore has to stay alive and unmoved until the JSON is
    // made.
    const azm::Model* out = &*model;
    if (Invert) {
      // A model read from a local manifest builds its inverted form here.
      if (!Manifest.empty()) std::cerr << "load inverted model\n";
      out = &model->Invert();
    }
    // Two-space indentation in the record's own member order.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(out->JSON(), nullptr, false);
    // Parsing runs with exceptions switched off, so bad JSON arrives as a discarded value and has
    // to be tested for.
    if (doc.is_discarded()) return Unexpected(Error("model: unreadable JSON"));
    std::string text = doc.dump(2);
    if (Stdout) {
      std::cout << text;
      std::cout.flush();
      return OkStatus();
    }
    // WriteOut() takes an empty name to mean standard output, which is just what --stdout=false
    // has ruled out, so the case is refused here.
    if (File.empty()) return Unexpected(Error("no output file given: use --file with --stdout=false"));
    return GetManifestCmd::WriteOut(File, text);
  }
};

// ---- statistics ----

struct StatsCmd {
  dsc::Config Conn;
  std::string Output = "table";
  // Requests the statistics as an export stream, keeps the statistics message and prints it as
  // JSON, or flattens its nested maps into table rows. The JSON goes to standard output, the table
  // to standard error.
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    auto client = dsc::Client::New(ctx, Conn);
    if (!client) return Unexpected(Wrap(client.error(), "failed to get directory client"));
    auto stub = ex::Exporter::NewStub((*client)->channel());
    grpc::ClientContext call;
    // Passes an interruption of the process on to the call: TryCancel() makes the blocked Read()
    // return false, and Finish() then reports the cancellation. The callback refers to call, so
    // reg is declared after it and destroyed before it.
    auto reg = ctx.OnDone([&call] { call.TryCancel(); });
    ex::ExportRequest req;
    req.set_options(88);
    auto reader = stub->Export(&call, req);
    gpb::Struct stats;
    ex::ExportResponse resp;
    // Read until the stream ends, as Finish() expects. Messages without statistics are skipped,
    // and if several carry them the last one is kept.
    while (reader->Read(&resp)) {
      if (resp.has_stats()) stats = resp.stats();
    }
    // Read() returns false both at the end of the stream and on a failure; the status from
    // Finish() tells which it was.
    grpc::Status st = reader->Finish();
    if (!st.ok()) return Unexpected(errors::StatusToError(st).value());
    if (Output == "json") return editor::OutputJSONPB(std::cout, stats);
    std::string json;
    if (auto s = gpb::util::MessageToJsonString(stats, &json); !s.ok())
      return Unexpected(Error(std::string(s.message())));
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) return Unexpected(Error("statistics: unreadable JSON"));
    auto table = table::New(std::cerr);
    table.Header({"ObjType", "Count", "Rel", "Count", "SubType", "Count", "SubRel", "Count"});
    // Gives the "_count" of a node as text, with "0" for a node that is no object or lacks a
    // numeric count. A protobuf Struct stores numbers as doubles, so the test is for a number in
    // general and the value is then converted to an integer.
    auto count = [](const nlohmann::json& j) {
      const int64_t n =
          j.is_object() && j.contains("_count") && j["_count"].is_number() ? j["_count"].get<int64_t>() : 0;
      return Format("%d", n);
    };
    std::vector<std::vector<std::string>> rows;
    // Kept in a named variable because items() refers to the object it is called on; calling it on
    // the temporary from value() would leave the loop with a dangling reference. The same holds
    // for rels, sts and srs below.
    const nlohmann::json types = doc.value("object_types", nlohmann::json::object());
    for (const auto& [ot, oe] : types.items()) {
      const int64_t obj_count = oe.is_object() && oe.contains("_obj_count") && oe["_obj_count"].is_number()
                                    ? oe["_obj_count"].get<int64_t>()
                                    : 0;
      const nlohmann::json rels =
          oe.is_object() ? oe.value("relations", nlohmann::json::object()) : nlohmann::json::object();
      for (const auto& [rn, re] : rels.items()) {
        const nlohmann::json sts =
            re.is_object() ? re.value("subject_types", nlohmann::json::object()) : nlohmann::json::object();
        for (const auto& [stn, ste] : sts.items()) {
          // A subject type first gets a row of its own with an empty relation and "0", then one
          // row per subject relation. For object type "doc", relation "viewer", subject type
          // "group" and subject relation "member" that makes two rows: one ending in "group", its
          // count, "", "0", the other in "group", its count, "member" and the count of "member".
          rows.push_back({ot, Format("%d", obj_count), rn, count(re), stn, count(ste), "", "0"});
          const nlohmann::json srs =
              ste.is_object() ? ste.value("subject_relations", nlohmann::json::object()) : nlohmann::json::object();
          for (const auto& [srn, sre] : srs.items()) {
            rows.push_back({ot, Format("%d", obj_count), rn, count(re), stn, count(ste), srn, count(sre)});
          }
        }
      }
    }
    table.AppendBulk(std::move(rows));
    table.Render();
    return OkStatus();
  }
};

// ---- data ----

Status NotFound(const std::string& msg) {
  return Unexpected(errors::StatusToError(grpc::Status(grpc::StatusCode::NOT_FOUND, msg)).value());
}
// For a path test that itself failed, a denied permission for example, while NotFound() is for a
// path that is not there. Both wrap a gRPC status, so local errors have the same form as those of
// the service.
Status UnknownStatus(const std::string& msg) {
  return Unexpected(errors::StatusToError(grpc::Status(grpc::StatusCode::UNKNOWN, msg)).value());
}

// Loads objects and relations from a file or standard input through one stream call. The path is
// checked before the connection is made, so a mistyped name fails without network traffic.
struct ImportCmd {
  dsc::Config Conn;
  std::string File;
  bool Stdin = false;
  // Has side effects that Run() relies on: without a file it switches to standard input and sets
  // File to "stdin", which from then on is a label for the message and not a path.
  Status checkPath() {
    if (File.empty()) {
      Stdin = true;
      File = "stdin";
    }
    if (Stdin) return OkStatus();
    auto exists = cc::FileExistsEx(File);
    if (!exists) return UnknownStatus(exists.error().message());
    struct stat sb {};
    // A directory is reported as not found, since it cannot be read as a data file.
    if (!*exists || (::stat(File.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))) {
      return NotFound(Format("file %q not found", File));
    }
    return OkStatus();
  }
  Status Run() {
    OSTREL_RETURN_IF_ERROR(checkPath());
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto client, ProbedClient(ctx, Conn));
    cc::ConMsg::Con().Info().Msg(Format(">>> importing data from %q", File));
    // Declared outside the condition because the stream must still be open when the import reads
    // from it; for standard input it stays unopened.
    std::ifstream file;
    if (!Stdin) {
      file.open(File, std::ios::binary);
      if (!file) return Unexpected(Errorf("open %s: %s", File, std::strerror(errno)));
    }
    dsc::ProgressLine progress(">>> importing", std::cerr, dsc::StderrIsTerminal());
    dsc::ImportCounts counts;
    // The status is kept rather than returned at once, so that the summary can be printed before a
    // failure is passed on.
    Status st = client->ImportFromFile(ctx, Stdin ? std::cin : file, &progress, &counts);
    // The counts also after refused records: they say how much of the file did go in.
    if (st || counts.objects + counts.relations + counts.rejected > 0) {
      cc::ConMsg::Con().Info().Msg("%s", dsc::ImportSummary(counts));
    }
    return st;
  }
};

// The counterpart of ImportCmd: writes objects, relations or both to a file or standard output,
// with progress and messages kept apart from the data.
struct ExportCmd {
  dsc::Config Conn;
  std::string File;
  bool Stdout = false;
  std::string Export = "all";
  // The target file need not exist, but its directory must. As in ImportCmd, a missing name
  // switches to the standard stream and File becomes a label.
  Status checkPath() {
    if (File.empty()) {
      Stdout = true;
      File = "stdout";
    }
    if (Stdout) return OkStatus();
    std::string dir = std::filesystem::path(File).parent_path().string();
    // A bare file name has no parent path: "data/out.json" gives "data", but "out.json" gives an
    // empty string, which stands for the current directory.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    const bool is_dir = std::filesystem::is_directory(dir, ec);
    // A missing directory may also be reported through ec. It is let through here so that it gets
    // the clearer "not found" answer on the next line.
    if (ec && ec != std::errc::no_such_file_or_directory) return UnknownStatus(ec.message());
    if (!is_dir) return NotFound(Format("directory %q not found", dir));
    return OkStatus();
  }
  Status Run() {
    OSTREL_RETURN_IF_ERROR(checkPath());
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto client, ProbedClient(ctx, Conn));
    cc::ConMsg::Con().Info().Msg(Format(">>> exporting data to %q", File));
    // The values are bits: 8 selects objects, 16 relations, and 24 is 8 + 16, both. The last
    // branch covers "all", as the option accepts no other word.
    const uint32_t opts = Export == "obj" ? 8 : Export == "rel" ? 16 : 24;
    dsc::ProgressLine progress(">>> exporting", std::cerr, dsc::StderrIsTerminal());
    if (Stdout) {
      OSTREL_RETURN_IF_ERROR(client->ExportToFile(ctx, std::cout, opts, &progress));
    } else {
      std::ofstream out(File, std::ios::binary | std::ios::trunc);
      if (!out) return Unexpected(Errorf("open %s: %s", File, std::strerror(errno)));
      OSTREL_RETURN_IF_ERROR(client->ExportToFile(ctx, out, opts, &progress));
      // The buffer is written out on close, so the stream is tested afterwards to catch a late
      // write error.
      out.close();
      if (!out) return Unexpected(Errorf("close %s: %s", File, std::strerror(errno)));
    }
    // The totals come from the progress object, which the export was given for counting as it
    // goes.
    cc::ConMsg::Con().Info().Msg("%s", dsc::ExportSummary(progress.objects(), progress.relations()));
    return OkStatus();
  }
};

// "backup.tar.gz" (the default) lives in the working directory.
Result<std::string> BackupPath(const std::string& file) {
  // Just the exact default name is expanded. Other names, relative ones included, are returned
  // unchanged; the system resolves those against the working directory anyway, but the message
  // then shows them as typed.
  if (file != "backup.tar.gz") return file;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Unexpected(Error(ec.message()));
  return (cwd / file).string();
}

// Serves two commands: AddDirectory() registers it once with Restore false as "backup" and once
// with Restore true as "restore". They share the default file name, so a plain "restore" looks for
// what a plain "backup" wrote in the same directory.
struct BackupCmd {
  dsc::Config Conn;
  std::string File = "backup.tar.gz";
  bool Restore = false;
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto client, ProbedClient(ctx, Conn));
    OSTREL_ASSIGN_OR_RETURN(std::string path, BackupPath(File));
    if (!Restore) {
      cc::ConMsg::Con().Info().Msg(Format(">>> backup to %q", path));
      // WriteArchiveFile() supplies the descriptor and the client fills it. The lambda captures
      // local variables by reference, so it may not be kept beyond this call.
      return dsc::archive::WriteArchiveFile(path, [&](int fd) { return client->BackupToFile(ctx, fd); });
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
    cc::ConMsg::Con().Info().Msg(Format(">>> restore from %q", path));
    // The result is held until the descriptor is closed, so that it is released after a failed
    // restore too.
    Status st = client->RestoreFromFile(ctx, fd);
    ::close(fd);
    return st;
  }
};

// ---- compatibility data commands ----

std::string WorkingDir() {
  // Used as a member default, where an error could not be returned, so an unreadable working
  // directory falls back to ".".
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

// Imports a directory of JSON files. The server is probed first, then the directory is checked,
// and the client for the import is made last, when the list of files is known.
struct DataImportCmd {
  dsc::Config Conn;
  std::string Directory = WorkingDir();
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(bool ok, dsc::Validate(ctx, Conn));
    (void)ok;
    cc::ConMsg::Con().Info().Msg(Format(">>> importing data from %s", Directory));
    std::error_code ec;
    const auto st = std::filesystem::status(Directory, ec);
    // A missing path is let through to the next test, where it gets the message that names the
    // --directory argument.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Unexpected(Errorf("stat %s: %s", Directory, ec.message()));
    if (!std::filesystem::is_directory(st)) {
      return Unexpected(Errorf("--directory argument %q is not a directory", Directory));
    }
    // The entries matching "*.json" (hidden names excluded, as a glob would), in name order.
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(Directory, ec)) {
      const std::string name = e.path().filename().string();
      // The length must exceed 5, the length of ".json", which also makes the subtraction valid:
      // for "objects.json", 12 characters long, the comparison starts at position 7.
      if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".json") == 0) {
        files.push_back(e.path().string());
      }
    }
    if (ec) return Unexpected(Errorf("read %s: %s", Directory, ec.message()));
    // Iteration order is undefined, while the sorted list is the same each time. It also puts the
    // "objects.json" written by DataExportCmd before its "relations.json".
    std::sort(files.begin(), files.end());
    OSTREL_ASSIGN_OR_RETURN(auto client, dsc::Client::New(ctx, Conn));
    return client->Import(ctx, files);
  }
};

struct DataExportCmd {
  dsc::Config Conn;
  std::string Directory = WorkingDir();
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(bool ok, dsc::Validate(ctx, Conn));
    (void)ok;
    cc::ConMsg::Con().Info().Msg(Format(">>> exporting data to %s", Directory));
    const std::filesystem::path dir(Directory);
    OSTREL_ASSIGN_OR_RETURN(auto client, dsc::Client::New(ctx, Conn));
    // Both names end in ".json" and do not start with a dot, so DataImportCmd finds them again
    // when pointed at this directory.
    return client->Export(ctx, (dir / "objects.json").string(), (dir / "relations.json").string());
  }
};

// Follows BackupCmd in its two roles and its file name rule, but hands the client a path instead
// of an open descriptor, so this command opens no file itself.
struct DataBackupCmd {
  dsc::Config Conn;
  std::string File = "backup.tar.gz";
  bool Restore = false;
  Status Run() {
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto client, ProbedClient(ctx, Conn));
    OSTREL_ASSIGN_OR_RETURN(std::string path, BackupPath(File));
    if (!Restore) {
      cc::ConMsg::Con().Info().Msg(Format(">>> backup to %s", path));
      return client->Backup(ctx, path);
    }
    cc::ConMsg::Con().Info().Msg(Format(">>> restore from %s", path));
    return client->Restore(ctx, path);
  }
};

// ---- assertion template ----

constexpr const char* kAssertionTemplate =
    "{\n"
    "  \"assertions\": [\n"
    "  \t{\"check\": {\"object_type\": \"\", \"object_id\": \"\", \"relation\": \"\", \"subject_type\": \"\", "
    "\"subject_id\": \"\"}, \"expected\": true, \"description\": \"\"}\n"
    "  ]\n"
    "}";

struct TestExecCmd {
  dsc::TestExecCmd Settings;
  dsc::Config Conn;
  Status Run() {
    // Works on a copy because the runner takes the settings over by move, while the flags stay
    // bound to the fields of Settings.
    dsc::TestExecCmd s = Settings;
    s.Files = dsc::ExpandFiles(Settings.Files);
    const Context& ctx = cc::ProcessContext();
    OSTREL_ASSIGN_OR_RETURN(auto runner, dsc::TestRunner::NewDirectoryTestRunner(ctx, std::move(s), Conn));
    return runner->Run(ctx);
  }
};

struct TestTemplateCmd {
  bool Pretty = false;
  Status Run() {
    // The plain form prints the template text as it stands in the source, tab and field order
    // included.
    if (!Pretty) {
      cc::ConMsg::Out().Msg(std::string(kAssertionTemplate) + "\n");
      return OkStatus();
    }
    nlohmann::json doc = nlohmann::json::parse(kAssertionTemplate, nullptr, false);
    if (doc.is_discarded()) return Unexpected(Error("assertion template: unreadable JSON"));
    // nlohmann::json keeps object keys sorted, so the pretty form differs in order as well as in
    // layout: "object_id" comes before "object_type", and "description" before "expected".
    std::cout << doc.dump(2) << "\n";
    return OkStatus();
  }
};

// The templates show the time stamps that the API marks as deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void FillObjectTemplate(wr::SetObjectRequest& r) {
  auto* o = r.mutable_object();
  // The mutable_ calls are made for their side effect: touching a sub-message marks it as present,
  // so it can appear in the template although it holds no values.
  o->mutable_properties();
  o->mutable_created_at();
  o->mutable_updated_at();
  o->set_etag("");
}
void FillRelationTemplate(wr::SetRelationRequest& r) {
  // Unlike in the object template, the time stamps get the current time instead of being left
  // empty.
  auto* rel = r.mutable_relation();
  *rel->mutable_created_at() = gpb::util::TimeUtil::GetCurrentTime();
  *rel->mutable_updated_at() = gpb::util::TimeUtil::GetCurrentTime();
  rel->set_etag("");
}
#pragma GCC diagnostic pop

}  // namespace

// Entry point for other code that has already settled the question with the user: Force suppresses
// the prompt, so the manifest and the data that depends on it go without a further warning.
Status DeleteManifestForced(const dsc::Config& conn) {
  DeleteManifestCmd c;
  c.Conn = conn;
  c.Force = true;
  return c.Run();
}

// The file name must not be empty: SetManifestCmd would then read the manifest from standard input
// and could wait there for data.
Status SetManifestFromFile(const dsc::Config& conn, const std::string& file) {
  SetManifestCmd c;
  c.Conn = conn;
  c.File = file;
  return c.Run();
}

// Runs the same steps as "directory data import". The given directory replaces the default, which
// is the working directory.
Status ImportDataDirectory(const dsc::Config& conn, const std::string& dir) {
  DataImportCmd c;
  c.Conn = conn;
  c.Directory = dir;
  return c.Run();
}

namespace {

// A check the server could not decide (a type or relation the model does not have, say) answers
// false with the reason in its context; the reason is said where the user reads, beside the answer.
void ReportCheckReason(const rd::CheckResponse& r, const std::string& which) {
  // A granted check needs no reason, and a plain "false" without a context is a complete answer,
  // so both stay silent.
  if (r.check() || !r.has_context()) return;
  const auto& fields = r.context().fields();
  auto it = fields.find("reason");
  // The context is a free-form Struct, so the field may be missing, of another kind or blank;
  // without usable text there is no message.
  if (it == fields.end() || !it->second.has_string_value() || it->second.string_value().empty()) return;
  // "which" carries its own trailing blank: "check 2 " gives "check 2 is false: ...", and an empty
  // one gives "the check is false: ...".
  cc::ConMsg::Con().Warn().Msg("%sfalse: %s", which.empty() ? "the check is " : which + "is ",
                               it->second.string_value());
}

}  // namespace

// Builds the "directory" tree in two styles. Commands that send one request message go through
// AddRequest() with the message types, the gRPC method and an optional function that fills the
// template; the others bind a command record and register a runner. That runner captures a
// reference, so the record has to outlive this function.
void AddDirectory(Tree& t) {
  auto* ds = t.root->add_subcommand("directory", "directory service commands");
  ds->alias("ds");
  ds->require_subcommand(1);

  AddRequest<rd::CheckRequest, rd::CheckResponse>(t, ds, "check", "check single permission",
                                                  "/brevane.directory.reader.v3.Reader/Check")
      .Report = [](const rd::CheckResponse& r) { ReportCheckReason(r, ""); };
  // The template gets a default block and one blank entry in the list, so the user sees the shape
  // of both instead of an empty request.
  AddRequest<rd::ChecksRequest, rd::ChecksResponse>(t, ds, "checks", "check multiple permissions",
                                                    "/brevane.directory.reader.v3.Reader/Checks",
                                                    [](rd::ChecksRequest& r) {
                                                      r.mutable_default_();
                                                      r.add_checks();
                                                    })
      .Report = [](const rd::ChecksResponse& r) {
    // Numbered from 1 for the reader: index 0 is reported as "check 1".
    for (int i = 0; i < r.checks_size(); ++i) ReportCheckReason(r.checks(i), Format("check %d ", i + 1));
  };
  AddRequest<rd::GetGraphRequest, rd::GetGraphResponse>(t, ds, "search", "search relation graph",
                                                        "/brevane.directory.reader.v3.Reader/GetGraph");

  auto* get = ds->add_subcommand("get", "get object|relation|manifest|model");
  get->require_subcommand(1);
  AddRequest<rd::GetObjectRequest, rd::GetObjectResponse>(
      t, get, "object", "get object", "/brevane.directory.reader.v3.Reader/GetObject", nullptr, true);
  AddRequest<rd::GetRelationRequest, rd::GetRelationResponse>(t, get, "relation", "get relation",
                                                              "/brevane.directory.reader.v3.Reader/GetRelation");
  {
    auto& c = t.Record<GetManifestCmd>();
    auto* app = get->add_subcommand("manifest", "get manifest");
    app->add_option("file", c.File, "file path to manifest target file");
    app->add_flag("--stdout", c.Stdout, "output manifest to --stdout");
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }
  {
    auto& c = t.Record<GetModelCmd>();
    auto* app = get->add_subcommand("model", "get model");
    app->add_option("--file", c.File, "file path to model target file");
    // Declared as an option and not as a flag, because the default is true and the user needs a
    // way to pass a value: --stdout=false.
    app->add_option("--stdout", c.Stdout, "output model to --stdout")->capture_default_str();
    app->add_option("--manifest", c.Manifest, "file path to manifest source file")->check(CLI::ExistingFile);
    // An empty group name keeps the flag out of the help text; it still works when given.
    app->add_flag("--invert", c.Invert, "return the inverted model representation")->group("");
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }

  auto* set = ds->add_subcommand("set", "set object|relation|manifest");
  set->require_subcommand(1);
  AddRequest<wr::SetObjectRequest, wr::SetObjectResponse>(
      t, set, "object", "set object", "/brevane.directory.writer.v3.Writer/SetObject", FillObjectTemplate, true);
  AddRequest<wr::SetRelationRequest, wr::SetRelationResponse>(
      t, set, "relation", "set relation", "/brevane.directory.writer.v3.Writer/SetRelation", FillRelationTemplate);
  {
    auto& c = t.Record<SetManifestCmd>();
    auto* app = set->add_subcommand("manifest", "set manifest");
    app->add_option("file", c.File, "file path to manifest source file");
    app->add_flag("--stdin", c.Stdin, "set manifest from --stdin");
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }

  auto* del = ds->add_subcommand("delete", "delete object|relation|manifest");
  del->require_subcommand(1);
  AddRequest<wr::DeleteObjectRequest, wr::DeleteObjectResponse>(
      t, del, "object", "delete object", "/brevane.directory.writer.v3.Writer/DeleteObject", nullptr, true);
  AddRequest<wr::DeleteRelationRequest, wr::DeleteRelationResponse>(
      t, del, "relation", "delete relation", "/brevane.directory.writer.v3.Writer/DeleteRelation");
  {
    auto& c = t.Record<DeleteManifestCmd>();
    auto* app = del->add_subcommand("manifest", "delete manifest");
    app->add_flag("-f,--force", c.Force, "do not ask for confirmation to delete the manifest");
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }

  auto* list = ds->add_subcommand("list", "list objects|relations");
  list->require_subcommand(1);
  // The template starts with a page size of 100, set by PageOf100(), which the user can change in
  // the request.
  AddRequest<rd::GetObjectsRequest, rd::GetObjectsResponse>(
      t, list, "objects", "list objects", "/brevane.directory.reader.v3.Reader/GetObjects",
      [](rd::GetObjectsRequest& r) { PageOf100(r); }, true);
  AddRequest<rd::GetRelationsRequest, rd::GetRelationsResponse>(t, list, "relations", "list relations",
                                                                "/brevane.directory.reader.v3.Reader/GetRelations",
                                                                [](rd::GetRelationsRequest& r) { PageOf100(r); });

  {
    auto& c = t.Record<ImportCmd>();
    auto* app = ds->add_subcommand("import", "import directory data");
    app->add_option("-f,--file", c.File, "path to source import file");
    app->add_flag("--stdin", c.Stdin, "import data from --stdin");
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }
  {
    auto& c = t.Record<ExportCmd>();
    auto* app = ds->add_subcommand("export", "export directory data");
    app->add_option("-f,--file", c.File, "path to target export file");
    app->add_flag("--stdout", c.Stdout, "output to stdout");
    // IsMember limits the value to these three words; ExportCmd::Run() depends on that, since it
    // treats whatever is not "obj" or "rel" as "all".
    app->add_option("-x,--export", c.Export, "export [obj|rel|all] types")
        ->check(CLI::IsMember({"obj", "rel", "all"}))
        ->capture_default_str();
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }
  // Each pass takes a new record from the tree, and c is a new reference each time, so the two
  // runners do not share the Restore setting or the file name.
  for (bool restore : {false, true}) {
    auto& c = t.Record<BackupCmd>();
    c.Restore = restore;
    auto* app = ds->add_subcommand(restore ? "restore" : "backup",
                                   restore ? "restore directory data" : "backup directory data");
    app->add_option("file", c.File, restore ? "path to source backup file" : "path to target backup file")
        ->capture_default_str();
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }
  {
    auto& c = t.Record<StatsCmd>();
    auto* app = ds->add_subcommand("stats", "directory statistics");
    app->add_option("-o,--output", c.Output, "output format")
        ->check(CLI::IsMember({"table", "json"}))
        ->capture_default_str();
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }

  auto* data = ds->add_subcommand("data", "backwards compatible [import|export|backup|restore] commands");
  data->require_subcommand(1);
  {
    auto& c = t.Record<DataImportCmd>();
    auto* app = data->add_subcommand("import", "import directory data (COMPAT)");
    app->add_option("-d,--directory", c.Directory, "directory containing .json data")->capture_default_str();
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }
  {
    auto& c = t.Record<DataExportCmd>();
    auto* app = data->add_subcommand("export", "export directory data (COMPAT)");
    app->add_option("-d,--directory", c.Directory, "directory to write .json data")->capture_default_str();
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }
  // Same scheme as the loop above, with DataBackupCmd records placed under "data".
  for (bool restore : {false, true}) {
    auto& c = t.Record<DataBackupCmd>();
    c.Restore = restore;
    auto* app = data->add_subcommand(restore ? "restore" : "backup",
                                     restore ? "restore directory data (COMPAT)" : "backup directory data (COMPAT)");
    app->add_option("file", c.File, restore ? "file path to source backup file" : "file path to target backup file")
        ->capture_default_str();
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }

  auto* test = ds->add_subcommand("test", "execute directory assertions");
  test->require_subcommand(1);
  {
    auto& c = t.Record<TestExecCmd>();
    auto* app = test->add_subcommand("exec", "execute assertions");
    // Two sets of flags end up on one command: the test settings here and the connection on the
    // next line, so their names must not collide.
    c.Settings.AddFlags(app);
    c.Conn.AddFlags(app, Expander(t));
    t.runners[app] = [&c] { return c.Run(); };
  }
  {
    auto& c = t.Record<TestTemplateCmd>();
    auto* app = test->add_subcommand("template", "output assertions template");
    app->add_flag("--pretty", c.Pretty, "pretty print JSON");
    // No connection flags are added here: the template is built in, and printing it needs no
    // server.
    t.runners[app] = [&c] { return c.Run(); };
  }
}

}  // namespace ostrel::cmd
