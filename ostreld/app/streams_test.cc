// How a directory stream (an import, a manifest upload) ends, against ostreld as a process: only a
// stream its client closes is applied. An import the client cancels, lets its deadline pass on or
// loses its connection in keeps nothing, whether the server still kept its requests in memory or had
// taken the directory's writer for it, and a manifest upload broken off changes nothing. Imports
// that keep their requests in memory at once take no more than the process's memory budget.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "brevane/directory/exporter/v3/exporter.grpc.pb.h"
#include "brevane/directory/importer/v3/importer.grpc.pb.h"
#include "brevane/directory/model/v3/model.grpc.pb.h"
#include "internal/core/testing_os.h"

namespace {

using ostrel::testutil::ListenOnLoopback;
using ostrel::testutil::ReservePort;
namespace exporter = brevane::directory::exporter::v3;
namespace importer = brevane::directory::importer::v3;
namespace model = brevane::directory::model::v3;

// One TCP connection passed through between a client and a loopback port, which the test can reset:
// both sockets are closed with a zero linger time, so the server sees its connection reset as it
// would when its client's host went away.
class ResettingProxy {
 public:
  explicit ResettingProxy(int target) : target_(target), port_(ReservePort()) {
    listen_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ResettingProxy() {
    Reset();
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  void Reset() { reset_ = true; }

 private:
  void Run() {
    pollfd l{listen_, POLLIN, 0};
    while (!reset_ && ::poll(&l, 1, 20) <= 0) {
    }
    if (reset_) return;
    const int client = ::accept(listen_, nullptr, nullptr);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(target_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[65536];
    while (!reset_) {
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) reset_ = true;
        for (ssize_t at = 0; n > 0 && at < n;) {
          const ssize_t sent = ::send(fds[1 - i].fd, buf + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
          if (sent <= 0) break;
          at += sent;
        }
      }
    }
    const linger hard{1, 0};
    for (int fd : {client, server}) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
    }
  }

  const int target_;
  const int port_;
  int listen_ = -1;
  std::atomic<bool> reset_{false};
  std::thread thread_;
};

class StreamEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostreld-import-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  // `memory`: max_memory_bytes (0: the machine's).
  void Start(size_t stage_bytes, size_t memory = 0) {
    grpc_ = ReservePort();
    const std::string addr = "127.0.0.1:" + std::to_string(grpc_);
    const std::string cfg = (dir_ / "ostrel.yaml").string();
    std::ofstream(cfg) << "version: 2\nlogging: {prod: true, log_level: error}\n"
                       << (memory != 0 ? "max_memory_bytes: " + std::to_string(memory) + "\n" : "")
                       << "directory: {db_path: \"" << (dir_ / ("db" + std::to_string(grpc_)) / "directory.db").string()
                       << "\", import_stage_bytes: " << stage_bytes << "}\n"
                       << "remote_directory: {address: \"" << addr << "\", no_tls: true}\n"
                       << "api:\n  services:\n";
    std::ofstream(cfg, std::ios::app) << "    reader: {grpc: {listen_address: \"" << addr
                                      << "\"}, gateway: {listen_address: \"127.0.0.1:" << ReservePort()
                                      << "\", http: true}}\n"
                                      << "    model: {grpc: {listen_address: \"" << addr << "\"}}\n"
                                      << "    importer: {grpc: {listen_address: \"" << addr << "\"}}\n"
                                      << "    exporter: {grpc: {listen_address: \"" << addr << "\"}}\n";
    pid_ = ostrel::testutil::SpawnWithOutput({OSTRELD_BINARY, "run", "-c", cfg});
    ASSERT_GT(pid_, 0);
    channel_ = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)));
    model::SetManifestResponse resp;
    grpc::ClientContext ctx;
    auto w = model::Model::NewStub(channel_)->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(
        "model:\n  version: 3\ntypes:\n  user: {}\n  doc:\n    relations:\n      viewer: user\n");
    ASSERT_TRUE(w->Write(req) && w->WritesDone());
    ASSERT_TRUE(w->Finish().ok());
  }
  void Stop() {
    if (pid_ <= 0) return;
    channel_.reset();
    kill(pid_, SIGTERM);
    ostrel::testutil::WaitChild(pid_, std::chrono::seconds(120));
    pid_ = -1;
  }
  // The relations stored, by an export.
  int Stored() {
    auto stub = exporter::Exporter::NewStub(channel_);
    grpc::ClientContext ctx;
    exporter::ExportRequest req;
    req.set_options(16);
    auto r = stub->Export(&ctx, req);
    exporter::ExportResponse resp;
    int n = 0;
    while (r->Read(&resp)) n += resp.has_relation() ? 1 : 0;
    EXPECT_TRUE(r->Finish().ok());
    return n;
  }
  // Sends `n` relations on the stream, named after `tag`.
  static void Send(grpc::ClientReaderWriter<importer::ImportRequest, importer::ImportResponse>& stream,
                   const std::string& tag, int n) {
    importer::ImportRequest req;
    req.set_op_code(importer::OPCODE_SET);
    auto* r = req.mutable_relation();
    r->set_object_type("doc");
    r->set_relation("viewer");
    r->set_subject_type("user");
    r->set_subject_id("u1");
    for (int i = 0; i < n; ++i) {
      r->set_object_id(tag + std::to_string(i));
      if (!stream.Write(req)) return;
    }
  }

  std::filesystem::path dir_;
  int grpc_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(StreamEndings, OnlyAStreamItsClientClosesIsApplied) {
  enum class End { kClose, kCancel, kDeadline, kReset };
  const struct {
    const char* name;
    End end;
    grpc::StatusCode told;
  } cases[] = {
      {"closed", End::kClose, grpc::StatusCode::OK},
      {"cancelled", End::kCancel, grpc::StatusCode::CANCELLED},
      {"deadline passed", End::kDeadline, grpc::StatusCode::DEADLINE_EXCEEDED},
      {"connection reset", End::kReset, grpc::StatusCode::UNAVAILABLE},  // or another failure
  };
  constexpr int kRelations = 2000;
  // In memory until the end, and past the bound (the writer taken after a few hundred relations).
  for (size_t stage_bytes : {size_t{64} << 20, size_t{64} << 10}) {
    ASSERT_NO_FATAL_FAILURE(Start(stage_bytes));
    int expected = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", stage bound " + std::to_string(stage_bytes));
      const std::string tag = "e" + std::to_string(static_cast<int>(c.end)) + "-";
      std::unique_ptr<ResettingProxy> proxy;
      std::shared_ptr<grpc::Channel> channel = channel_;
      if (c.end == End::kReset) {
        proxy = std::make_unique<ResettingProxy>(grpc_);
        channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(proxy->port()), grpc::InsecureChannelCredentials());
      }
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() +
                       (c.end == End::kDeadline ? std::chrono::seconds(1) : std::chrono::seconds(60)));
      auto stream = importer::Importer::NewStub(channel)->Import(&ctx);
      Send(*stream, tag, kRelations);
      // The server has read what was sent (the writer taken past the bound) when the stream ends.
      std::this_thread::sleep_for(c.end == End::kDeadline ? std::chrono::milliseconds(1300)
                                                          : std::chrono::milliseconds(300));
      switch (c.end) {
        case End::kClose:
          stream->WritesDone();
          expected += kRelations;
          break;
        case End::kCancel:
          ctx.TryCancel();
          break;
        case End::kDeadline:
          break;
        case End::kReset:
          proxy->Reset();
          break;
      }
      importer::ImportResponse resp;
      while (stream->Read(&resp)) {
      }
      const grpc::StatusCode told = stream->Finish().error_code();
      if (c.end == End::kReset) {
        EXPECT_NE(told, grpc::StatusCode::OK);
      } else {
        EXPECT_EQ(told, c.told);
      }
      // An aborted stream's rollback has ended once another import can be committed.
      if (c.end != End::kClose) {
        grpc::ClientContext after;
        auto probe = importer::Importer::NewStub(channel_)->Import(&after);
        Send(*probe, "probe-" + tag, 1);
        probe->WritesDone();
        while (probe->Read(&resp)) {
        }
        EXPECT_TRUE(probe->Finish().ok());
        ++expected;
      }
      EXPECT_EQ(Stored(), expected);
    }
    Stop();
  }
}

// Twelve streams that would keep their requests in memory at once (each about 8 MiB of it, all sent
// before any is closed) under a memory budget of 24 MiB: those the budget cannot give to keep no
// more and store as they come once their turn comes, one after another, so every one is applied
// whole, none refused, and the server goes on.
TEST_F(StreamEndings, StreamsPastTheMemoryBudgetStoreAsTheyCome) {
  ASSERT_NO_FATAL_FAILURE(Start(size_t{64} << 20, size_t{24} << 20));
  constexpr int kStreams = 12, kRelations = 4000;
  std::vector<grpc::StatusCode> told(kStreams);
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kStreams; ++k) {
    clients.emplace_back([&, k] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      auto stream = importer::Importer::NewStub(channel_)->Import(&ctx);
      Send(*stream, "m" + std::to_string(k) + "-", kRelations);
      // Closed only once every stream has sent all it has.
      ++sent;
      while (sent.load() < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stream->WritesDone();
      importer::ImportResponse resp;
      while (stream->Read(&resp)) {
      }
      told[static_cast<size_t>(k)] = stream->Finish().error_code();
    });
  }
  for (auto& t : clients) t.join();
  int applied = 0;
  for (grpc::StatusCode c : told) applied += c == grpc::StatusCode::OK;
  EXPECT_EQ(applied, kStreams);
  EXPECT_EQ(Stored(), kStreams * kRelations);
}

// A manifest upload (a stream of chunks) its client breaks off changes nothing, whatever the chunks
// sent so far say: here the first chunk alone is a manifest without the type "doc". A closed upload
// of the same chunks is stored.
TEST_F(StreamEndings, AManifestUploadItsClientBreaksOffChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start(size_t{64} << 20));
  auto doc_is_a_type = [&](int n) {
    grpc::ClientContext ctx;
    auto stream = importer::Importer::NewStub(channel_)->Import(&ctx);
    Send(*stream, "t" + std::to_string(n) + "-", 1);
    stream->WritesDone();
    importer::ImportResponse resp;
    bool refused = false;
    while (stream->Read(&resp)) refused = refused || resp.has_status();
    EXPECT_TRUE(stream->Finish().ok());
    return !refused;
  };
  const std::string first = "model:\n  version: 3\ntypes:\n  user: {}\n";
  const std::string second = "  doc:\n    relations:\n      viewer: user\n      owner: user\n";
  const struct {
    const char* name;
    bool cancel;  // else the deadline passes
  } cases[] = {{"cancelled", true}, {"deadline passed", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(c.cancel ? 60000 : 500));
    model::SetManifestResponse resp;
    auto w = model::Model::NewStub(channel_)->SetManifest(&ctx, &resp);
    model::SetManifestRequest req;
    req.mutable_body()->set_data(first);
    ASSERT_TRUE(w->Write(req));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.cancel ? 200 : 800));
    if (c.cancel) ctx.TryCancel();
    EXPECT_FALSE(w->Finish().ok());
    EXPECT_TRUE(doc_is_a_type(n++));
  }
  grpc::ClientContext ctx;
  model::SetManifestResponse resp;
  auto w = model::Model::NewStub(channel_)->SetManifest(&ctx, &resp);
  model::SetManifestRequest req;
  for (const std::string* chunk : {&first, &second}) {
    req.mutable_body()->set_data(*chunk);
    ASSERT_TRUE(w->Write(req));
  }
  ASSERT_TRUE(w->WritesDone());
  EXPECT_TRUE(w->Finish().ok());
  EXPECT_TRUE(doc_is_a_type(n++));
}

}  // namespace
