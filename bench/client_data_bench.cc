// The client's data paths against a real server: JSON Lines import and export through the importer
// and exporter streams of an ostreld child process on loopback, beside the client-side work alone.
//   BM_ImportJSONL    ImportFromFile of CLIENT_BENCH_RECORDS records (default 20000; a fifth objects,
//                     the rest relations), every one a set, into a directory that already holds them
//                     (they are loaded once before timing, so each iteration does the same work)
//   BM_ExportJSONL    ExportToFile of all of them (objects and relations) into memory
//   BM_RawRead        the reference of the import: the same lines split and decoded into import
//                     requests as the import decodes them (DecodeRecordLine), nothing sent
//   BM_RawWrite       the reference of the export: the same records encoded as the export encodes them
//                     (AppendRecordLine) and written to memory
// Items per second is records per second. Run with --benchmark_repetitions=3 and compare the medians
// of each pair in the same run. CLIENT_BENCH_OSTRELD names another server binary to run (the one
// built with the bench by default), e.g. an earlier build to compare with.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "brevane/directory/common/v3/common.pb.h"
#include "brevane/directory/importer/v3/importer.pb.h"
#include "internal/core/context.h"
#include "ostrel/dsc/dsc.h"

extern char** environ;

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
namespace gpb = google::protobuf;
namespace cv3 = brevane::directory::common::v3;

const int kRecords = [] {
  const char* n = std::getenv("CLIENT_BENCH_RECORDS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 20000;
}();

constexpr const char* kManifest = R"(model:
  version: 3
types:
  user: {}
  doc:
    relations:
      owner: user
      viewer: user
    permissions:
      can_view: viewer | owner
)";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string Line(const gpb::Message& m) {
  gpb::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.always_print_primitive_fields = true;
  std::string out;
  (void)gpb::util::MessageToJsonString(m, &out, o);
  return out;
}

// The records as the export writes them, one per line.
const std::string& Data() {
  static const std::string data = [] {
    std::string out;
    const int objects = kRecords / 5;
    for (int i = 0; i < objects; ++i) {
      cv3::Object o;
      o.set_type(i % 2 == 0 ? "user" : "doc");
      o.set_id((i % 2 == 0 ? "user-" : "doc-") + std::to_string(i / 2));
      o.mutable_properties();
      out += Line(o) + "\n";
    }
    for (int i = 0; i < kRecords - objects; ++i) {
      cv3::Relation r;
      r.set_object_type("doc");
      r.set_object_id("doc-" + std::to_string(i % (objects / 2)));
      r.set_relation(i % 4 == 0 ? "owner" : "viewer");
      r.set_subject_type("user");
      r.set_subject_id("user-" + std::to_string(i / (objects / 2)));
      out += Line(r) + "\n";
    }
    return out;
  }();
  return data;
}

// One ostreld serving the directory from a fresh database, stopped when the program ends.
class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    addr_ = "127.0.0.1:" + std::to_string(FreePort());
    const std::string gw = "127.0.0.1:" + std::to_string(FreePort());
    const fs::path cfg = dir_ / "ostrel.yaml";
    std::ofstream(cfg) << "version: 2\nlogging:\n  prod: true\n  log_level: error\ndirectory:\n  db_path: "
                       << (dir_ / "directory.db").string() << "\nremote_directory:\n  address: \"" << addr_
                       << "\"\n  no_tls: true\napi:\n  services:\n";
    for (const char* svc : {"reader", "writer", "model", "importer", "exporter"}) {
      std::ofstream(cfg, std::ios::app) << "    " << svc << ":\n      grpc:\n        listen_address: \"" << addr_
                                        << "\"\n      gateway:\n        listen_address: \"" << gw
                                        << "\"\n        http: true\n";
    }
    const char* env = std::getenv("CLIENT_BENCH_OSTRELD");
    const std::string binary = env != nullptr && *env != '\0' ? env : OSTRELD_BINARY;
    std::vector<std::string> args = {binary, "run", "-c", cfg.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    auto ch = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
    ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30));
    conn_.Host = addr_;
    conn_.Plaintext = true;
    auto c = dsc::Client::New(Context::Background(), conn_);
    if (!c) {
      std::fprintf(stderr, "client: %s\n", c.error().message().c_str());
      std::exit(1);
    }
    client_ = std::move(*c);
    const fs::path manifest = dir_ / "manifest.yaml";
    std::ofstream(manifest) << kManifest;
    const int fd = ::open(manifest.c_str(), O_RDONLY);
    auto st = client_->SetManifest(Context::Background(), fd);
    ::close(fd);
    if (!st) {
      std::fprintf(stderr, "manifest: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
  ~Server() {
    client_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  dsc::Client& client() { return *client_; }

  static Server& Get() {
    static Server s;
    return s;
  }

 private:
  fs::path dir_;
  std::string addr_;
  pid_t pid_ = -1;
  dsc::Config conn_;
  std::unique_ptr<dsc::Client> client_;
};

void BM_ImportJSONL(benchmark::State& state) {
  Server& s = Server::Get();
  const std::string& data = Data();
  // The records are loaded once before timing, so that every timed import sets existing records.
  static const bool loaded = [&] {
    std::istringstream in(data);
    return s.client().ImportFromFile(Context::Background(), in).has_value();
  }();
  if (!loaded) {
    state.SkipWithError("the first import failed");
    return;
  }
  for (auto _ : state) {
    std::istringstream in(data);
    if (auto st = s.client().ImportFromFile(Context::Background(), in); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ExportJSONL(benchmark::State& state) {
  Server& s = Server::Get();
  {
    std::istringstream in(Data());
    if (auto st = s.client().ImportFromFile(Context::Background(), in); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    if (auto st = s.client().ExportToFile(Context::Background(), out, 24); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    bytes = out.str().size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RawRead(benchmark::State& state) {
  const std::string& data = Data();
  for (auto _ : state) {
    std::istringstream in(data);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      brevane::directory::importer::v3::ImportRequest req;
      n += dsc::DecodeRecordLine(line, &req) ? 1 : 0;
      benchmark::DoNotOptimize(req);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RawWrite(benchmark::State& state) {
  // The records decoded once, outside the timed part.
  std::vector<std::unique_ptr<gpb::Message>> records;
  std::istringstream in(Data());
  for (std::string line; std::getline(in, line);) {
    auto obj = std::make_unique<cv3::Object>();
    if (gpb::util::JsonStringToMessage(line, obj.get()).ok()) {
      records.push_back(std::move(obj));
    } else {
      auto rel = std::make_unique<cv3::Relation>();
      (void)gpb::util::JsonStringToMessage(line, rel.get());
      records.push_back(std::move(rel));
    }
  }
  std::string line;
  for (auto _ : state) {
    std::ostringstream out;
    for (const auto& r : records) {
      line.clear();
      if (!dsc::AppendRecordLine(*r, &line)) {
        state.SkipWithError("a record did not encode");
        return;
      }
      line.push_back('\n');
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    benchmark::DoNotOptimize(out.str().size());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_ImportJSONL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportJSONL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
