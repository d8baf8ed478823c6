#include "internal/grpc/server.h"

#include <unistd.h>

#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "internal/core/mutex.h"
#include "internal/core/testing.h"
#include "internal/core/thread_annotations.h"
#include "internal/grpc/middlewares.h"
#include "internal/grpc/request_id.h"
#include "internal/grpc/testutil.h"
#include "logger/testutil.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/rpc/error_details.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "google/rpc/status.pb.h"
#include "ostrel/testing/v1/echo.grpc.pb.h"

namespace ostrel::rpc {
namespace {

namespace tv1 = ::ostrel::testing::v1;

ServiceDef EchoService() {
  ServiceDef svc("ostrel.testing.v1.Echo");
  AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
      svc, "Say", [](const Context& ctx, const tv1::SayRequest& req, tv1::SayReply* resp) -> Status {
        resp->set_user_id(req.user_id());
        resp->set_echoed_text(req.message_text());
        resp->set_char_count(static_cast<int64_t>(req.message_text().size()));
        resp->set_request_id(std::string(RequestIDFrom(ctx)));
        return OkStatus();
      });
  AddUnaryMethod<tv1::FailRequest, tv1::SayReply>(
      svc, "Fail", [](const Context&, const tv1::FailRequest& req, tv1::SayReply*) -> Status {
        if (!req.plain().empty()) return Unexpected(Error(req.plain()));
        return Unexpected(NewStatusError(req.code(), req.message()));
      });
  AddServerStreamMethod<tv1::CountRequest, tv1::CountReply>(
      svc, "Count", [](const Context&, const tv1::CountRequest& req, auto& stream) -> Status {
        for (int i = 1; i <= req.up_to(); ++i) {
          tv1::CountReply r;
          r.set_current_value(i);
          OSTREL_RETURN_IF_ERROR(stream.Write(r));
        }
        return OkStatus();
      });
  AddBidiStreamMethod<tv1::SayRequest, tv1::SayReply>(svc, "Chat", [](const Context&, auto& stream) -> Status {
    tv1::SayRequest req;
    while (stream.Read(&req)) {
      tv1::SayReply r;
      r.set_echoed_text(req.message_text());
      OSTREL_RETURN_IF_ERROR(stream.Write(r));
    }
    return stream.status();
  });
  return svc;
}

// What the interceptors of a test saw, in order. An interceptor runs on the server's threads and can
// still be writing when the client already has its answer (a stream the client left), so the record
// is locked and lives as long as the server.
class CallLog {
 public:
  void Add(std::string line) {
    MutexLock l(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    MutexLock l(mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

struct Recorder final : Middleware {
  explicit Recorder(std::string name, CallLog* log) : name(std::move(name)), log(log) {}
  Interceptor Unary() override {
    return [this](const Context& ctx, ServerCall& call, const Handler& next) {
      log->Add(name + ">" + std::string(call.Info().full_method));
      Status st = next(ctx);
      log->Add(name + "<");
      return st;
    };
  }
  Interceptor Stream() override { return Unary(); }
  std::string name;
  CallLog* log;
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Middlewares mws, bool start = true) {
    ServerConfig cfg;
    cfg.listen_address = "127.0.0.1:0";
    cfg.options = AsGRPCOptions(mws);
    cfg.services.push_back(EchoService());
    auto s = Server::New(std::move(cfg));
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
    if (start) server_->Start();
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
    stub_ = tv1::Echo::NewStub(ch);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(5));
  }
  CallLog calls_;  // before the server: outlives it
  std::unique_ptr<Server> server_;
  std::unique_ptr<tv1::Echo::Stub> stub_;
};

TEST_F(ServerTest, UnaryThroughChainInOrder) {
  StartServer({std::make_shared<Recorder>("a", &calls_), nullptr, std::make_shared<RequestIDMiddleware>(),
               std::make_shared<Recorder>("b", &calls_)});
  grpc::ClientContext ctx;
  tv1::SayRequest req;
  req.set_user_id("u7");
  req.set_message_text("héllo");
  tv1::SayReply rep;
  grpc::Status st = stub_->Say(&ctx, req, &rep);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(rep.user_id(), "u7");
  EXPECT_EQ(rep.char_count(), 6);
  EXPECT_EQ(calls_.Lines(),
            (std::vector<std::string>{"a>/ostrel.testing.v1.Echo/Say", "b>/ostrel.testing.v1.Echo/Say", "b<", "a<"}));
  // The request id reached the handler and went back as header metadata.
  auto md = ctx.GetServerInitialMetadata();
  auto it = md.find("brevane-request-id");
  ASSERT_NE(it, md.end());
  EXPECT_EQ(std::string(it->second.data(), it->second.size()), rep.request_id());
  EXPECT_TRUE(IsValidUUID(rep.request_id()));
}

TEST_F(ServerTest, CallerRequestIdKeepsRoot) {
  StartServer({std::make_shared<RequestIDMiddleware>()});
  grpc::ClientContext ctx;
  const std::string root = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ctx.AddMetadata("brevane-request-id", root + ".older.parts");
  tv1::SayReply rep;
  ASSERT_TRUE(stub_->Say(&ctx, tv1::SayRequest(), &rep).ok());
  ASSERT_EQ(rep.request_id().size(), root.size() + 1 + 36);
  EXPECT_EQ(rep.request_id().substr(0, root.size() + 1), root + ".");
}

TEST_F(ServerTest, ErrorsBecomeStatuses) {
  StartServer({});
  struct Case {
    std::string plain;
    int code;
    grpc::StatusCode want;
    std::string want_message;
  };
  const Case cases[] = {
      {"", 5, grpc::StatusCode::NOT_FOUND, "gone"},
      {"boom", 0, grpc::StatusCode::UNKNOWN, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_message);
    grpc::ClientContext ctx;
    tv1::FailRequest req;
    req.set_plain(c.plain);
    req.set_code(c.code);
    req.set_message("gone");
    tv1::SayReply rep;
    grpc::Status st = stub_->Fail(&ctx, req, &rep);
    EXPECT_EQ(st.error_code(), c.want);
    EXPECT_EQ(st.error_message(), c.want_message);
  }
}

// Chats one message at a time, each answered before the next is sent.
void ChatsInTurn(tv1::Echo::Stub& stub, std::initializer_list<const char*> texts) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto rw = stub.Chat(&ctx);
  for (std::string s : texts) {
    tv1::SayRequest q;
    q.set_message_text(s);
    ASSERT_TRUE(rw->Write(q));
    tv1::SayReply a;
    ASSERT_TRUE(rw->Read(&a));
    EXPECT_EQ(a.echoed_text(), s);
  }
  rw->WritesDone();
  const grpc::Status st = rw->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(ServerTest, Streams) {
  StartServer({std::make_shared<Recorder>("s", &calls_)});
  {
    grpc::ClientContext ctx;
    tv1::CountRequest req;
    req.set_up_to(3);
    auto reader = stub_->Count(&ctx, req);
    std::vector<int> got;
    tv1::CountReply r;
    while (reader->Read(&r)) got.push_back(r.current_value());
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }
  ChatsInTurn(*stub_, {"x", "y"});
  EXPECT_EQ(calls_.Lines().front(), "s>/ostrel.testing.v1.Echo/Count");
}

// Sends 3 000 messages on one Chat, some of 300 KB and most buffered, while a thread reads the
// echoes: every message must come back once and in order, and the call must end OK.
void ChatsInOrder(tv1::Echo::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto rw = stub.Chat(&ctx);
  constexpr int kMessages = 3000;
  auto text = [](int i) { return std::to_string(i) + std::string(i % 97 == 0 ? 300000 : i % 7, 'x'); };
  std::vector<std::string> got;
  std::thread reader([&] {
    tv1::SayReply a;
    while (rw->Read(&a)) got.push_back(a.echoed_text());
  });
  for (int i = 0; i < kMessages; ++i) {
    tv1::SayRequest q;
    q.set_message_text(text(i));
    grpc::WriteOptions opts;
    if (i % 50 != 49) opts.set_buffer_hint();
    if (!rw->Write(q, opts)) break;
  }
  rw->WritesDone();
  reader.join();
  const grpc::Status st = rw->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(got.size(), size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) {
    if (got[i] != text(i)) FAIL() << "message " << i << " differs";
  }
}

// A client that sends faster than the handler takes messages: every message arrives once and in
// order, also when the handler's queue of messages read ahead fills by count or by size and reading
// pauses and resumes, and the end of the requests still ends the handler's reads.
TEST_F(ServerTest, StreamMessagesArriveInOrderWhileReadingAhead) {
  StartServer({});
  ChatsInOrder(*stub_);
}

// Proves that a call arriving before Start waits and is answered once the server starts.
TEST_F(ServerTest, CallsWaitForStart) {
  StartServer({}, /*start=*/false);
  std::atomic<bool> done{false};
  std::thread caller([&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    tv1::SayReply rep;
    EXPECT_TRUE(stub_->Say(&ctx, tv1::SayRequest(), &rep).ok());
    done = true;
  });
  EXPECT_FALSE(done.load());
  server_->Start();
  caller.join();
  EXPECT_TRUE(done.load());
}

// A local call runs the method on the caller's thread through the same chain as a network call: the
// interceptors see it, its response header metadata comes back, errors keep their codes, an unknown
// method is UNIMPLEMENTED, it waits for Start, and a server shutting down refuses it.
TEST_F(ServerTest, LocalUnaryCallsPassTheChain) {
  StartServer({std::make_shared<Recorder>("a", &calls_), std::make_shared<RequestIDMiddleware>()}, /*start=*/false);
  EXPECT_TRUE(server_->HasUnaryMethod("/ostrel.testing.v1.Echo/Say"));
  EXPECT_FALSE(server_->HasUnaryMethod("/ostrel.testing.v1.Echo/Count"));
  tv1::SayRequest req;
  req.set_user_id("u7");
  req.set_message_text("hi");
  LocalCall call;
  call.full_method = "/ostrel.testing.v1.Echo/Say";
  call.metadata.emplace("brevane-request-id", "0f8fad5b-d9cb-469f-a165-70867728950e");
  std::future<LocalCallResult> pending =
      std::async(std::launch::async, [&] { return server_->CallUnary(call, req.SerializeAsString()); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  server_->Start();
  LocalCallResult res = pending.get();
  ASSERT_EQ(res.code, 0) << res.message;
  tv1::SayReply rep;
  ASSERT_TRUE(rep.ParseFromString(res.response));
  EXPECT_EQ(rep.echoed_text(), "hi");
  EXPECT_EQ(rep.request_id().rfind("0f8fad5b-d9cb-469f-a165-70867728950e.", 0), 0u);
  EXPECT_EQ(calls_.Lines(), (std::vector<std::string>{"a>/ostrel.testing.v1.Echo/Say", "a<"}));
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].first, "brevane-request-id");
  EXPECT_EQ(res.headers[0].second, rep.request_id());

  tv1::FailRequest fail;
  fail.set_code(5);
  fail.set_message("gone");
  call.full_method = "/ostrel.testing.v1.Echo/Fail";
  res = server_->CallUnary(call, fail.SerializeAsString());
  EXPECT_EQ(res.code, 5);
  EXPECT_EQ(res.message, "gone");
  call.full_method = "/ostrel.testing.v1.Echo/Nope";
  EXPECT_EQ(server_->CallUnary(call, "").code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));

  // The same calls on messages: the handler reads the request and fills the response as they are.
  call.full_method = "/ostrel.testing.v1.Echo/Say";
  tv1::SayReply direct;
  res = server_->CallUnaryMessage(call, req, &direct);
  ASSERT_EQ(res.code, 0) << res.message;
  EXPECT_TRUE(res.response.empty());
  EXPECT_EQ(direct.echoed_text(), "hi");
  EXPECT_EQ(direct.request_id().rfind("0f8fad5b-d9cb-469f-a165-70867728950e.", 0), 0u);
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].second, direct.request_id());
  call.full_method = "/ostrel.testing.v1.Echo/Fail";
  res = server_->CallUnaryMessage(call, fail, &direct);
  EXPECT_EQ(res.code, 5);
  EXPECT_EQ(res.message, "gone");
  // A response of another type than the method's goes through the encoded form.
  call.full_method = "/ostrel.testing.v1.Echo/Say";
  tv1::SayRequest echoed_as_request;
  res = server_->CallUnaryMessage(call, req, &echoed_as_request);
  ASSERT_EQ(res.code, 0) << res.message;
  EXPECT_EQ(echoed_as_request.user_id(), "u7");
  call.full_method = "/ostrel.testing.v1.Echo/Nope";
  EXPECT_EQ(server_->CallUnaryMessage(call, req, &direct).code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));

  server_->Shutdown(std::chrono::seconds(1));
  call.full_method = "/ostrel.testing.v1.Echo/Say";
  EXPECT_EQ(server_->CallUnary(call, "").code, static_cast<int>(grpc::StatusCode::UNAVAILABLE));
}

// A client that installs the request-id client interceptors passes the id of the context it calls
// in on to the server, which keeps it as the root; without such a context nothing is sent.
TEST_F(ServerTest, ClientInterceptorsPassTheOutgoingRequestIdOn) {
  StartServer({std::make_shared<RequestIDMiddleware>()});
  RequestIDMiddleware mw;
  client::ConnectionOptions o;
  o.Address = "127.0.0.1:" + std::to_string(server_->port());
  o.NoTLS = true;
  o.UnaryClientInterceptors.push_back(mw.UnaryClient());
  o.StreamClientInterceptors.push_back(mw.StreamClient());
  auto ch = client::Connect(o);
  ASSERT_THAT(ch, IsOk());
  auto stub = tv1::Echo::NewStub(*ch);
  const std::string root = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Context with_id = WithRequestID(Context::Background(), root + ".5e1f8c3a-2b7d-4e9f-8a6c-1d2e3f4a5b6c");

  auto unary_id = [&]() {
    grpc::ClientContext ctx;
    tv1::SayReply rep;
    EXPECT_TRUE(stub->Say(&ctx, tv1::SayRequest(), &rep).ok());
    return rep.request_id();
  };
  auto stream_id = [&]() {
    grpc::ClientContext ctx;
    tv1::CountRequest req;
    req.set_up_to(1);
    auto reader = stub->Count(&ctx, req);
    tv1::CountReply r;
    while (reader->Read(&r)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
    auto md = ctx.GetServerInitialMetadata();
    auto it = md.find("brevane-request-id");
    return it == md.end() ? std::string() : std::string(it->second.data(), it->second.size());
  };
  {
    OutgoingContextScope scope(with_id);
    EXPECT_EQ(unary_id().substr(0, root.size() + 1), root + ".");
    EXPECT_EQ(stream_id().substr(0, root.size() + 1), root + ".");
    {
      OutgoingContextScope inner(Context::Background());  // the innermost scope holds no id
      EXPECT_TRUE(IsValidUUID(unary_id()));
    }
    EXPECT_EQ(unary_id().substr(0, root.size() + 1), root + ".");
  }
  // Outside any scope the server makes a fresh id without a root.
  EXPECT_TRUE(IsValidUUID(unary_id()));
  EXPECT_TRUE(IsValidUUID(stream_id()));
}

TEST_F(ServerTest, ReflectionListsTheServicesAndHandsOutDescriptors) {
  StartServer({std::make_shared<Recorder>("chain", &calls_)});
  auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
  auto names = testutil::ListServices(ch);
  ASSERT_THAT(names, IsOk());
  EXPECT_THAT(*names,
              ::testing::UnorderedElementsAre("ostrel.testing.v1.Echo", "grpc.reflection.v1alpha.ServerReflection",
                                              "grpc.reflection.v1.ServerReflection"));
  // Reflection calls pass the interceptor chain like any other.
  EXPECT_EQ(calls_.Lines().front(), "chain>/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");

  namespace rv1 = ::grpc::reflection::v1;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<rv1::ServerReflectionRequest, rv1::ServerReflectionResponse>> stream(
      grpc::internal::ClientReaderWriterFactory<rv1::ServerReflectionRequest, rv1::ServerReflectionResponse>::Create(
          ch.get(),
          grpc::internal::RpcMethod("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          &ctx));
  auto ask = [&](const rv1::ServerReflectionRequest& req) {
    rv1::ServerReflectionResponse resp;
    EXPECT_TRUE(stream->Write(req));
    EXPECT_TRUE(stream->Read(&resp));
    return resp;
  };
  auto file_names = [](const rv1::ServerReflectionResponse& resp) {
    std::vector<std::string> out;
    for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto f;
      EXPECT_TRUE(f.ParseFromString(bytes));
      out.push_back(f.name());
    }
    return out;
  };
  rv1::ServerReflectionRequest req;
  req.set_host("h");
  req.set_file_containing_symbol("ostrel.testing.v1.Echo.Say");
  rv1::ServerReflectionResponse first = ask(req);
  EXPECT_EQ(first.valid_host(), "h");
  EXPECT_THAT(file_names(first),
              ::testing::IsSupersetOf({"ostrel/testing/v1/echo.proto", "google/api/annotations.proto"}));
  // On the same stream the imports already sent are not sent again.
  req.set_file_containing_symbol("ostrel.testing.v1.SayRequest");
  EXPECT_THAT(file_names(ask(req)), ::testing::ElementsAre("ostrel/testing/v1/echo.proto"));
  req.set_file_containing_symbol("no.such.Symbol");
  rv1::ServerReflectionResponse missing = ask(req);
  EXPECT_EQ(missing.error_response().error_code(), 5);
  EXPECT_EQ(missing.error_response().error_message(), "Symbol not found.");
  req.set_all_extension_numbers_of_type("google.protobuf.MethodOptions");
  EXPECT_THAT(ask(req).all_extension_numbers_response().extension_number(), ::testing::Contains(72295728));
  req.set_list_services("");
  EXPECT_EQ(ask(req).list_services_response().service_size(), 3);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// A started server on a free loopback port, with the one service when given.
std::unique_ptr<Server> StartedServer(std::optional<ServiceDef> svc) {
  ServerConfig cfg;
  cfg.listen_address = "127.0.0.1:0";
  if (svc) cfg.services.push_back(std::move(*svc));
  auto server = Server::New(std::move(cfg));
  EXPECT_THAT(server, IsOk());
  if (!server) return nullptr;
  (*server)->Start();
  return std::move(*server);
}

// A handler that takes its requests several at a time (ReadSome, at most `max` per call) echoing each.
ServiceDef BatchEchoService(size_t max) {
  ServiceDef svc("ostrel.testing.v1.Echo");
  MethodDef m;
  m.name = "Chat";
  m.kind = MethodKind::kBidiStreaming;
  m.stream = [max](const Context&, ServerStream& raw) -> Status {
    std::vector<std::string> batch;
    for (;;) {
      const size_t n = raw.ReadSome(&batch, max);
      if (n == 0) return OkStatus();
      if (n > max) return Unexpected(Error("more messages than asked for"));
      for (size_t i = 0; i < n; ++i) {
        tv1::SayRequest q;
        if (!q.ParseFromString(batch[i])) return Unexpected(Error("bad message"));
        tv1::SayReply r;
        r.set_echoed_text(q.message_text());
        OSTREL_RETURN_IF_ERROR(raw.Write(r.SerializeAsString()));
      }
    }
  };
  svc.methods.push_back(std::move(m));
  return svc;
}

// Messages taken several at a time arrive once each and in order, also while the queue read ahead
// fills by count or by size and reading pauses and resumes; and a client that sends one message and
// waits for its answer before the next is answered, although fewer messages than asked for come.
TEST(Server, StreamMessagesTakenSeveralAtATime) {
  for (size_t max : {size_t{1}, size_t{7}, size_t{1000}}) {
    SCOPED_TRACE(max);
    auto server = StartedServer(BatchEchoService(max));
    ASSERT_NE(server, nullptr);
    auto stub = tv1::Echo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
    ChatsInOrder(*stub);
    ChatsInTurn(*stub, {"a", "b", "c"});
    EXPECT_TRUE(server->Shutdown(std::chrono::seconds(30)));
  }
}

// A Count whose handler writes its replies `per_batch` at a time with WriteMany, every 97th with 300 KB
// more in a field the reply does not declare.
ServiceDef BatchCountService(size_t per_batch) {
  ServiceDef svc("ostrel.testing.v1.Echo");
  MethodDef m;
  m.name = "Count";
  m.kind = MethodKind::kServerStreaming;
  m.stream = [per_batch](const Context&, ServerStream& raw) -> Status {
    std::string first;
    tv1::CountRequest req;
    if (!raw.Read(&first) || !req.ParseFromString(first)) return Unexpected(Error("no request"));
    std::string bytes;
    std::vector<size_t> ends;
    for (int i = 1; i <= req.up_to(); ++i) {
      tv1::CountReply r;
      r.set_current_value(i);
      r.AppendToString(&bytes);
      // Field 15, length-delimited: 0x7a, then the length 300000 as a varint.
      if (i % 97 == 0) bytes += std::string("\x7a\xe0\xa7\x12", 4) + std::string(300000, 'x');
      ends.push_back(bytes.size());
      if (ends.size() == per_batch || i == req.up_to()) {
        OSTREL_RETURN_IF_ERROR(raw.WriteMany(bytes, ends));
        bytes.clear();
        ends.clear();
      }
    }
    return OkStatus();
  };
  svc.methods.push_back(std::move(m));
  return svc;
}

// Replies written several at a time arrive once each and in order, also when a batch is larger than
// the queue of replies waiting to be written, by count or by size, and the handler waits for room.
TEST(Server, StreamRepliesWrittenSeveralAtATime) {
  for (size_t per_batch : {size_t{1}, size_t{7}, size_t{300}, size_t{3000}}) {
    SCOPED_TRACE(per_batch);
    auto server = StartedServer(BatchCountService(per_batch));
    ASSERT_NE(server, nullptr);
    auto stub = tv1::Echo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    tv1::CountRequest req;
    req.set_up_to(3000);
    auto reader = stub->Count(&ctx, req);
    int next = 1;
    tv1::CountReply r;
    while (reader->Read(&r)) {
      if (r.current_value() != next || (r.ByteSizeLong() > 300000) != (next % 97 == 0)) {
        FAIL() << "reply " << next << " differs";
      }
      ++next;
    }
    const grpc::Status st = reader->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(next, 3001);
    EXPECT_TRUE(server->Shutdown(std::chrono::seconds(30)));
  }
}

// A call still running when the grace runs out is cut off: its caller gets CANCELLED (or UNAVAILABLE
// when the closed connection is noticed first) and the handler's context ends, so a handler that waits on it returns
// and the server can stop.
TEST(Server, ForcedStopEndsRunningCalls) {
  std::promise<void> entered;
  std::atomic<bool> saw_cancel{false};
  ServiceDef svc("ostrel.testing.v1.Echo");
  AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
      svc, "Say", [&](const Context& ctx, const tv1::SayRequest&, tv1::SayReply*) -> Status {
        entered.set_value();
        saw_cancel = ctx.WaitFor(std::chrono::seconds(60));
        return OkStatus();
      });
  auto server = StartedServer(std::move(svc));
  ASSERT_NE(server, nullptr);
  auto stub = tv1::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::thread caller([&] {
    grpc::ClientContext ctx;
    tv1::SayReply rep;
    code = stub->Say(&ctx, tv1::SayRequest(), &rep).error_code();
  });
  entered.get_future().wait();
  EXPECT_FALSE(server->Shutdown(std::chrono::milliseconds(100)));
  caller.join();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_THAT(code, ::testing::AnyOf(grpc::StatusCode::CANCELLED, grpc::StatusCode::UNAVAILABLE));
}

// A call running when the stop begins is let finish within the grace: its caller gets its answer and
// the stop counts as graceful, while new connections are already refused.
TEST(Server, RunningCallFinishesWithinTheGrace) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  ServiceDef svc("ostrel.testing.v1.Echo");
  AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
      svc, "Say", [&](const Context&, const tv1::SayRequest& req, tv1::SayReply* resp) -> Status {
        entered.set_value();
        released.wait();
        resp->set_echoed_text(req.message_text());
        return OkStatus();
      });
  auto server = StartedServer(std::move(svc));
  ASSERT_NE(server, nullptr);
  const std::string target = "127.0.0.1:" + std::to_string(server->port());
  auto stub = tv1::Echo::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::Status st;
  tv1::SayReply rep;
  std::thread caller([&] {
    grpc::ClientContext ctx;
    tv1::SayRequest req;
    req.set_message_text("finished");
    st = stub->Say(&ctx, req, &rep);
  });
  entered.get_future().wait();
  std::future<bool> graceful =
      std::async(std::launch::async, [&] { return server->Shutdown(std::chrono::seconds(30)); });
  // The stop has begun once a new connection no longer gets through.
  for (bool refused = false; !refused;) {
    auto ch = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    refused = !ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  }
  release.set_value();
  caller.join();
  EXPECT_TRUE(graceful.get());
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(rep.echoed_text(), "finished");
}

// Unary handlers that wait, more of them than the server has threads taking calls, hold up no call
// behind them: calls that wait for a later call of the same server are all answered once it comes,
// over one connection (so on the same queues) and over new ones, and a call that waits for nothing
// is answered meanwhile.
TEST(Server, WaitingHandlersHoldUpNoLaterCall) {
  constexpr int kWaiting = 24;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> entered{0};
  ServiceDef svc("ostrel.testing.v1.Echo");
  AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
      svc, "Say", [&](const Context& ctx, const tv1::SayRequest& req, tv1::SayReply* resp) -> Status {
        if (req.message_text() == "wait") {
          entered.fetch_add(1);
          if (released.wait_for(std::chrono::seconds(30)) != std::future_status::ready || ctx.Done())
            return Unexpected(NewStatusError(Code::kDeadlineExceeded, "never released"));
        } else if (req.message_text() == "release") {
          go.set_value();
        }
        resp->set_echoed_text(req.message_text());
        return OkStatus();
      });
  auto server = StartedServer(std::move(svc));
  ASSERT_NE(server, nullptr);
  const std::string target = "127.0.0.1:" + std::to_string(server->port());
  auto shared = tv1::Echo::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  auto call = [](tv1::Echo::Stub& stub, const std::string& text) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    tv1::SayRequest req;
    req.set_message_text(text);
    tv1::SayReply rep;
    grpc::Status st = stub.Say(&ctx, req, &rep);
    return st.ok() ? rep.echoed_text() : "failed: " + st.error_message();
  };
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] {
      if (i % 2 == 0) return call(*shared, "wait");
      grpc::ChannelArguments args;
      args.SetInt("ostrel.test.channel", i);  // a connection of its own
      auto own = tv1::Echo::NewStub(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
      return call(*own, "wait");
    }));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (entered.load() < kWaiting && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(entered.load(), kWaiting) << "calls held up behind waiting handlers";
  EXPECT_EQ(call(*shared, "meanwhile"), "meanwhile");
  EXPECT_EQ(call(*shared, "release"), "release");
  for (auto& f : waiting) EXPECT_EQ(f.get(), "wait");
  EXPECT_TRUE(server->Shutdown(std::chrono::seconds(30)));
}

// The threads lent to a wave of slow handlers serve the next wave that comes soon after, rather than
// ending as the wave drains and being started anew (a thread start waits for the address-space lock,
// which large evaluations hold often): the handlers of a second, smaller wave run on threads of the
// first (the calls spread over the server's queues, each with threads of its own, a little
// differently each time, so the first wave is the larger; threads started for each call of the second
// wave would be most of it).
TEST(Server, ThreadsLentToSlowCallsServeTheNextOnes) {
  constexpr int kWaves[2] = {36, 12};
  std::promise<void> go[2];
  std::shared_future<void> released[2] = {go[0].get_future().share(), go[1].get_future().share()};
  ostrel::Mutex mu;
  std::vector<pid_t> tids[2];
  ServiceDef svc("ostrel.testing.v1.Echo");
  AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
      svc, "Say", [&](const Context&, const tv1::SayRequest& req, tv1::SayReply* resp) -> Status {
        const int wave = req.message_text() == "wave1" ? 1 : 0;
        {
          ostrel::MutexLock lock(mu);
          tids[wave].push_back(static_cast<pid_t>(::gettid()));
        }
        if (released[wave].wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
          return Unexpected(NewStatusError(Code::kDeadlineExceeded, "never released"));
        }
        resp->set_echoed_text(req.message_text());
        return OkStatus();
      });
  auto server = StartedServer(std::move(svc));
  ASSERT_NE(server, nullptr);
  auto stub = tv1::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  auto wave = [&](int w) {
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < kWaves[w]; ++i) {
      calls.push_back(std::async(std::launch::async, [&, w] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        tv1::SayRequest req;
        req.set_message_text("wave" + std::to_string(w));
        tv1::SayReply rep;
        return stub->Say(&ctx, req, &rep).ok();
      }));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        ostrel::MutexLock lock(mu);
        if (static_cast<int>(tids[w].size()) == kWaves[w] || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    go[w].set_value();
    for (auto& c : calls) EXPECT_TRUE(c.get());
  };
  wave(0);
  wave(1);
  {
    ostrel::MutexLock lock(mu);
    ASSERT_EQ(tids[1].size(), static_cast<size_t>(kWaves[1]));
    const std::set<pid_t> first(tids[0].begin(), tids[0].end());
    const auto started = std::count_if(tids[1].begin(), tids[1].end(), [&](pid_t t) { return !first.count(t); });
    EXPECT_LE(started, kWaves[1] / 2) << "threads started anew for the second wave of slow calls";
  }
  EXPECT_TRUE(server->Shutdown(std::chrono::seconds(30)));
}

// An exception thrown by a handler (unary or streaming) fails that call with INTERNAL and nothing
// else: the server answers the next call.
TEST(Server, HandlerExceptionFailsOnlyItsCall) {
  ServiceDef svc("ostrel.testing.v1.Echo");
  AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
      svc, "Say", [](const Context&, const tv1::SayRequest& req, tv1::SayReply* resp) -> Status {
        if (req.message_text() == "throw") throw std::length_error("field value too large");
        resp->set_echoed_text(req.message_text());
        return OkStatus();
      });
  AddServerStreamMethod<tv1::CountRequest, tv1::CountReply>(
      svc, "Count",
      [](const Context&, const tv1::CountRequest&, auto&) -> Status { throw std::runtime_error("broken stream"); });
  auto server = StartedServer(std::move(svc));
  ASSERT_NE(server, nullptr);
  auto stub = tv1::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
  for (int round = 0; round < 2; ++round) {
    grpc::ClientContext c1;
    tv1::SayRequest req;
    req.set_message_text("throw");
    tv1::SayReply rep;
    EXPECT_EQ(stub->Say(&c1, req, &rep).error_code(), grpc::StatusCode::INTERNAL);
    grpc::ClientContext c2;
    auto reader = stub->Count(&c2, tv1::CountRequest());
    tv1::CountReply r;
    EXPECT_FALSE(reader->Read(&r));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::INTERNAL);
    grpc::ClientContext c3;
    req.set_message_text("fine");
    ASSERT_TRUE(stub->Say(&c3, req, &rep).ok());
    EXPECT_EQ(rep.echoed_text(), "fine");
  }
  EXPECT_TRUE(server->Shutdown(std::chrono::seconds(30)));
}

// A call whose caller goes away ends its handler's context, so a handler that waits for it (or
// evaluates under it) returns: a streaming call (the health service's Watch waits so), and a unary call
// whose handler has not answered yet.
TEST(Server, CancelledCallEndsItsContext) {
  for (const bool unary : {true, false}) {
    SCOPED_TRACE(unary ? "unary" : "stream");
    std::promise<void> entered;
    std::promise<bool> ended;
    auto wait = [&](const Context& ctx) {
      entered.set_value();
      ended.set_value(ctx.WaitFor(std::chrono::seconds(30)));
    };
    ServiceDef svc("ostrel.testing.v1.Echo");
    AddUnaryMethod<tv1::SayRequest, tv1::SayReply>(
        svc, "Say", [&](const Context& ctx, const tv1::SayRequest&, tv1::SayReply*) -> Status {
          wait(ctx);
          return OkStatus();
        });
    AddServerStreamMethod<tv1::CountRequest, tv1::CountReply>(
        svc, "Count", [&](const Context& ctx, const tv1::CountRequest&, auto&) -> Status {
          wait(ctx);
          return OkStatus();
        });
    auto server = StartedServer(std::move(svc));
    ASSERT_NE(server, nullptr);
    auto stub = tv1::Echo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<tv1::CountReply>> reader;
    std::thread caller;
    if (unary) {
      caller = std::thread([&] {
        tv1::SayReply rep;
        EXPECT_EQ(stub->Say(&ctx, tv1::SayRequest(), &rep).error_code(), grpc::StatusCode::CANCELLED);
      });
    } else {
      reader = stub->Count(&ctx, tv1::CountRequest());
    }
    entered.get_future().wait();
    ctx.TryCancel();
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(f.get());
    if (caller.joinable()) caller.join();
    if (reader != nullptr) (void)reader->Finish();
    EXPECT_TRUE(server->Shutdown(std::chrono::seconds(30)));
  }
}

// A stream lasts for as long as its client keeps it open, so the stop ends the streams as it begins
// rather than at the forced stop: a handler waiting for a request the client never sends, and one
// writing responses the client never takes, both return at once with their contexts ended by
// ErrServerStopped; the callers are told that the server stopped, and the stop is graceful.
TEST(Server, StopEndsTheStreamsAtOnce) {
  using Stream = TypedStream<tv1::SayRequest, tv1::SayReply>;
  const struct {
    const char* name;
    std::function<Status(Stream&)> handle;
    // What the caller is told; a write the client does not take is cancelled, without a message.
    const char* message;
  } cases[] = {
      {"waits for a request",
       [](Stream& stream) -> Status {
         tv1::SayRequest req;
         if (stream.Read(&req)) return OkStatus();
         return Unexpected(Error("no request"));
       },
       "server stopped"},
      {"writes what the client does not take",
       [](Stream& stream) -> Status {
         tv1::SayReply rep;
         rep.set_echoed_text(std::string(size_t{1} << 20, 'x'));
         for (;;) OSTREL_RETURN_IF_ERROR(stream.Write(rep));
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> entered;
    std::optional<Error> cause;
    ServiceDef svc("ostrel.testing.v1.Echo");
    AddBidiStreamMethod<tv1::SayRequest, tv1::SayReply>(svc, "Chat", [&](const Context& ctx, Stream& stream) {
      entered.set_value();
      Status st = c.handle(stream);
      cause = ctx.Cause();
      return st;
    });
    auto server = StartedServer(std::move(svc));
    ASSERT_NE(server, nullptr);
    auto stub = tv1::Echo::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    auto rw = stub->Chat(&ctx);
    entered.get_future().wait();
    EXPECT_TRUE(server->Shutdown(std::chrono::seconds(30)));
    ASSERT_TRUE(cause.has_value());
    EXPECT_TRUE(Is(*cause, ErrServerStopped())) << cause->message();
    // The responses that reached the client come first; then the call's end.
    for (tv1::SayReply rep; rw->Read(&rep);) {
    }
    const grpc::Status st = rw->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
    if (c.message != nullptr) {
      EXPECT_EQ(st.error_message(), c.message);
    }
  }
}

TEST(Server, IdleServerStopsGracefully) {
  auto server = StartedServer(std::nullopt);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->Shutdown(std::chrono::seconds(30)));
}

// The records of the tracing and error members: a successful unary call writes its two trace records,
// a stream one, a failing call one warning whose "error-id" is the reason of the status's detail; the
// records written through the per-call logger carry the request id and the method.
TEST(Server, TracingAndErrorRecords) {
  auto w = std::make_shared<logger::CaptureWriter>();
  logger::Config lc;
  lc.Prod = true;
  lc.LogLevelParsed = logger::Level::kTrace;
  const logger::Logger log = logger::NewLogger(w, w, lc);
  ServerConfig cfg;
  cfg.listen_address = "127.0.0.1:0";
  cfg.options = AsGRPCOptions({std::make_shared<RequestIDMiddleware>(), std::make_shared<TracingMiddleware>(log),
                               std::make_shared<ErrorMiddleware>()});
  ServiceDef svc = EchoService();
  AddUnaryMethod<tv1::GetRequest, tv1::SayReply>(
      svc, "Get", [](const Context& ctx, const tv1::GetRequest&, tv1::SayReply* resp) -> Status {
        CallLogger(ctx).Info().Msg("inside the method");
        resp->set_request_id(std::string(RequestIDFrom(ctx)));
        return OkStatus();
      });
  cfg.services.push_back(std::move(svc));
  auto server = Server::New(std::move(cfg));
  ASSERT_THAT(server, IsOk());
  (*server)->Start();
  auto stub = tv1::Echo::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->port()), grpc::InsecureChannelCredentials()));
  // The records written since the last call, with the messages of each.
  auto messages = [&w]() {
    std::vector<std::string> lines = w->lines();
    w->Clear();
    return lines;
  };
  auto has = [](const std::vector<std::string>& lines, std::string_view text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  messages();  // the logger's own start-up record

  {
    grpc::ClientContext ctx;
    tv1::SayReply rep;
    ASSERT_TRUE(stub->Get(&ctx, tv1::GetRequest(), &rep).ok());
    auto lines = messages();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("message":"inside the method")"));
    EXPECT_THAT(lines[1], ::testing::HasSubstr("\"Brevane-Request-Id\":\"" + rep.request_id() + "\""));
    EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("method":"/ostrel.testing.v1.Echo/Get")"));
  }
  {
    grpc::ClientContext ctx;
    tv1::SayReply rep;
    ASSERT_TRUE(stub->Say(&ctx, tv1::SayRequest(), &rep).ok());
    auto lines = messages();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(has(lines, R"("message":"grpc call start")"), 1);
    EXPECT_EQ(has(lines, R"("message":"grpc call end")"), 1);
    EXPECT_EQ(has(lines, R"("duration-ms":)"), 1);
    EXPECT_EQ(has(lines, "\"Brevane-Request-Id\":\"" + rep.request_id() + "\""), 2);
    EXPECT_EQ(has(lines, R"("method":"/ostrel.testing.v1.Echo/Say")"), 2);
    EXPECT_EQ(has(lines, R"("level":"warn")"), 0);
  }
  {
    grpc::ClientContext ctx;
    tv1::CountRequest req;
    req.set_up_to(2);
    auto reader = stub->Count(&ctx, req);
    tv1::CountReply r;
    while (reader->Read(&r)) {
    }
    ASSERT_TRUE(reader->Finish().ok());
    auto lines = messages();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(has(lines, R"("message":"grpc stream call")"), 1);
  }
  {
    // A unary call whose request message never comes: its client closes its side at once, as the
    // client of a call whose deadline ends before the request is sent cancels it. The method does
    // not run on an empty request, the call ends CANCELLED, and no record calls it a fault.
    grpc::GenericStub generic(
        grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->port()), grpc::InsecureChannelCredentials()));
    class NoRequest final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
     public:
      void OnReadDone(bool ok) override { got_message = ok; }
      void OnDone(const grpc::Status& s) override { done.set_value(s); }
      grpc::ByteBuffer answer;
      bool got_message = false;
      std::promise<grpc::Status> done;
    } call;
    grpc::ClientContext ctx;
    generic.PrepareBidiStreamingCall(&ctx, "/ostrel.testing.v1.Echo/Get", grpc::StubOptions(), &call);
    call.StartRead(&call.answer);
    call.StartWritesDone();
    call.StartCall();
    grpc::Status st = call.done.get_future().get();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
    EXPECT_FALSE(call.got_message);
    auto lines = messages();
    EXPECT_EQ(has(lines, "inside the method"), 0);
    EXPECT_EQ(has(lines, R"("level":"warn")"), 0);
    EXPECT_EQ(has(lines, R"("message":"grpc call end")"), 1);  // the chain saw the call end
  }
  {
    grpc::ClientContext ctx;
    tv1::FailRequest req;
    req.set_plain("disk on fire");
    tv1::SayReply rep;
    grpc::Status st = stub->Fail(&ctx, req, &rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(st.error_details()));
    google::rpc::ErrorInfo info;
    ASSERT_TRUE(details.details(0).UnpackTo(&info));
    auto lines = messages();
    ASSERT_EQ(has(lines, R"("level":"warn")"), 1);
    EXPECT_EQ(has(lines, "\"error-id\":\"" + info.reason() + "\""), 1);
    EXPECT_EQ(has(lines, R"("error-code":"E00000")"), 1);
    EXPECT_EQ(has(lines, R"("status-code":13)"), 1);
    EXPECT_EQ(has(lines, R"("brevane-http-statuscode":"500")"), 1);
    EXPECT_EQ(has(lines, "disk on fire"), 1);  // the failure itself is logged, and its text sent after the code's
    EXPECT_EQ(st.error_message(), "E00000 an unknown error has occurred: disk on fire");
  }
  (*server)->Shutdown(std::chrono::seconds(5));
}

TEST(Server, BindFailureIsAnError) {
  ServerConfig a;
  a.listen_address = "127.0.0.1:0";
  auto first = Server::New(std::move(a));
  ASSERT_THAT(first, IsOk());
  ServerConfig b;
  b.listen_address = "127.0.0.1:" + std::to_string((*first)->port());
  EXPECT_THAT(
      Server::New(std::move(b)),
      HasMessage("failed to listen on 127.0.0.1:" + std::to_string((*first)->port()) + ": address already in use"));
}

TEST(Server, MissingTlsFilesFail) {
  ServerConfig cfg;
  cfg.listen_address = "127.0.0.1:0";
  cfg.tls_cert_path = "/nonexistent/cert.pem";
  cfg.tls_key_path = "/nonexistent/key.pem";
  EXPECT_THAT(Server::New(std::move(cfg)), HasMessage(::testing::StartsWith("failed to get TLS credentials: ")));
}

}  // namespace
}  // namespace ostrel::rpc
