#include "internal/eds/importer.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <random>
#include <thread>

#include "brevane/directory/pkg/derr/derr.h"
#include "internal/core/format.h"
#include "internal/core/membudget.h"
#include "internal/eds/ds.h"
#include "internal/eds/importer_testutil.h"
#include "internal/grpc/service.h"
#include "vornkv/db_impl.h"

namespace ostrel::eds {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace ostrel::eds::access_testing;  // NOLINT
namespace iv3 = brevane::directory::importer::v3;
using directory::ImportRequest;
using directory::ImportResponse;

std::string JSONOf(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

ImportRequest Req(int op, const bdb::Object& o) {
  ImportRequest r;
  r.set_op_code(static_cast<iv3::Opcode>(op));
  *r.mutable_object() = o;
  return r;
}
ImportRequest Req(int op, const bdb::Relation& rel) {
  ImportRequest r;
  r.set_op_code(static_cast<iv3::Opcode>(op));
  *r.mutable_relation() = rel;
  return r;
}

class ImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("importer");
    store_ = OpenStore((dir_ / "directory.db").string());
    importer_ = std::make_unique<Importer>(logger::Logger(), store_);
  }
  void TearDown() override {
    store_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Runs one stream of the given requests; the responses it sent.
  std::vector<ImportResponse> Run(const std::vector<ImportRequest>& reqs, Status* result = nullptr,
                                  const Context& ctx = Context::Background(), FakeStream* raw = nullptr) {
    FakeStream own;
    FakeStream& s = raw != nullptr ? *raw : own;
    for (const auto& r : reqs) s.Push(r);
    directory::wire::Stream<ImportRequest, ImportResponse> stream(s);
    Status st = importer_->Import(ctx, stream);
    if (result != nullptr) {
      *result = st;
    } else {
      EXPECT_THAT(st, IsOk());
    }
    return s.Sent<ImportResponse>();
  }
  std::optional<bdb::Object> Stored(const std::string& type, const std::string& id) {
    std::optional<bdb::Object> out;
    EXPECT_THAT(store_->View([&](vornkv::Tx& tx) -> Status {
      auto o = bdb::Get<bdb::Object>(Context(), tx, bdb::ObjectsPath(), ds::ObjectKey(type, id));
      if (o) out = *o;
      return OkStatus();
    }),
                IsOk());
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<bdb::VornDB> store_;
  std::unique_ptr<Importer> importer_;
};

TEST_F(ImporterTest, CountersAtTheEndOfTheStream) {
  auto out =
      Run({Req(1, Obj("user", "ann")), Req(1, Obj("user", "bob")), Req(1, Rel("doc", "d1", "viewer", "user", "ann"))});
  ASSERT_EQ(out.size(), 3u);
  std::vector<std::string> kinds;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(out[i].has_counter());
    const auto& c = out[i].counter();
    kinds.push_back(c.type());
    if (c.type() == "object") {
      EXPECT_EQ(c.recv(), 2u);
      EXPECT_EQ(c.set(), 2u);
    } else {
      EXPECT_EQ(c.recv(), 1u);
      EXPECT_EQ(c.set(), 1u);
    }
  }
  EXPECT_THAT(kinds, UnorderedElementsAre("object", "relation"));
  EXPECT_FALSE(out[2].has_counter() || out[2].has_status());
  EXPECT_EQ(out[2].object().set(), 2u);
  EXPECT_EQ(out[2].relation().recv(), 1u);
  EXPECT_EQ(out[2].relation().type(), "relation");
  EXPECT_THAT(Keys(*store_, "objects"), ElementsAre("user:ann", "user:bob"));
  EXPECT_THAT(Keys(*store_, "relations_obj"), ElementsAre("doc:d1|viewer|user:ann"));
  EXPECT_THAT(Keys(*store_, "relations_sub"), ElementsAre("user:ann|viewer|doc:d1"));

  // An empty stream answers both counters at zero.
  auto empty = Run({});
  ASSERT_EQ(empty.size(), 3u);
  for (const auto* c : {&empty[2].object(), &empty[2].relation()}) {
    EXPECT_EQ(c->recv() + c->set() + c->delete_() + c->error(), 0u);
  }
  EXPECT_EQ(empty[2].object().type(), "object");
}

TEST_F(ImporterTest, FailedRequestsAnswerStatusesAndTheStreamGoesOn) {
  bdb::Object blank = Obj("us er", "x");
  bdb::Object unknown = Obj("folder", "f1");
  bdb::Object noid = Obj("user", "");
  ImportRequest nopayload;
  nopayload.set_op_code(iv3::OPCODE_SET);
  struct Case {
    ImportRequest req;
    uint32_t code;
    std::string msg;
    uint64_t object_recv, object_error, relation_recv, relation_error;
  } cases[] = {
      {Req(3, Rel("doc", "d1", "viewer", "user", "ann")), 3, "invalid import OpCode value", 0, 0, 0, 0},
      {Req(7, Obj("user", "ann")), 3, "unknown import OpCode value", 0, 0, 0, 0},
      {Req(0, Rel("doc", "d1", "viewer", "user", "ann")), 3, "unknown import OpCode value", 0, 0, 0, 0},
      {nopayload, 13, "an unknown error has occurred", 0, 0, 0, 0},
      // Format errors have no message of their own: their detail is the message.
      {Req(1, blank), 3,
       "\"type\": must start with a letter, can contain mixed case letters, digits, dots, underscores, and dashes, "
       "and must end with a letter or digit",
       1, 1, 0, 0},
      {Req(1, Obj("user", "a\" b")), 3, "\"id\": cannot contain any spaces or other whitespace characters", 1, 1, 0, 0},
      {Req(1, Rel("doc", "d 1", "viewer", "user", "ann")), 3,
       "\"object_id\": cannot contain any spaces or other whitespace characters", 0, 0, 1, 1},
      // Model errors carry their detail.
      {Req(1, unknown), 3, "\"folder\": object type not found", 1, 1, 0, 0},
      {Req(1, noid), 3, "invalid argument object identifier", 1, 1, 0, 0},
      {Req(1, Rel("doc", "d1", "reader", "user", "ann")), 3, "", 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.ShortDebugString());
    auto out = Run({c.req, Req(1, Obj("user", "after"))});
    ASSERT_EQ(out.size(), 4u);
    ASSERT_TRUE(out[0].has_status());
    EXPECT_EQ(out[0].status().code(), c.code);
    if (c.msg.empty() && c.relation_recv == 0) {
      EXPECT_EQ(out[0].status().msg(), "");
    } else if (!c.msg.empty()) {
      EXPECT_EQ(out[0].status().msg(), c.msg);
    }
    EXPECT_EQ(out[0].status().req().SerializeAsString(), c.req.SerializeAsString());
    EXPECT_EQ(out[3].object().recv(), c.object_recv + 1);  // the request after it was applied
    EXPECT_EQ(out[3].object().error(), c.object_error);
    EXPECT_EQ(out[3].relation().recv(), c.relation_recv);
    EXPECT_EQ(out[3].relation().error(), c.relation_error);
  }
  EXPECT_THAT(Keys(*store_, "objects"), ElementsAre("user:after"));
  EXPECT_TRUE(Keys(*store_, "relations_obj").empty());
}

TEST_F(ImporterTest, UnchangedRecordsAreNotRewrittenButChangesAlwaysAre) {
  bdb::Object o = Obj("user", "ann");
  (*o.mutable_properties()->mutable_fields())["n"].set_number_value(0);
  o.set_etag("123");  // a caller's etag never takes part
  Run({Req(1, o), Req(1, o)});
  auto first = Stored("user", "ann");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->created_at().SerializeAsString(), first->updated_at().SerializeAsString());
  EXPECT_NE(first->etag(), "123");

  // Same content again: nothing written, so the stored record keeps its times.
  auto out = Run({Req(1, o)});
  EXPECT_EQ(out[2].object().set(), 1u);
  auto second = Stored("user", "ann");
  EXPECT_EQ(second->SerializeAsString(), first->SerializeAsString());

  // 0 -> null hashes alike; the content still differs and is stored.
  (*o.mutable_properties()->mutable_fields())["n"].set_null_value({});
  Run({Req(1, o)});
  auto third = Stored("user", "ann");
  EXPECT_EQ(third->properties().fields().at("n").kind_case(), google::protobuf::Value::kNullValue);
  EXPECT_EQ(third->created_at().SerializeAsString(), first->created_at().SerializeAsString());
}

TEST_F(ImporterTest, DeleteAndDeleteWithRelations) {
  Run({Req(1, Obj("doc", "d1")), Req(1, Obj("doc", "d1x")), Req(1, Obj("group", "g1")),
       Req(1, Rel("doc", "d1", "viewer", "user", "ann")), Req(1, Rel("doc", "d1x", "viewer", "user", "ann")),
       Req(1, Rel("doc", "d1", "viewer", "group", "g1", "member")), Req(1, Rel("group", "g1", "member", "user", "bob")),
       // An id holding the separators names no other object's relations.
       Req(1, Rel("doc", "d1|viewer", "viewer", "user", "eve"))});
  // A plain delete removes the object only.
  Run({Req(2, Obj("group", "g1"))});
  EXPECT_THAT(Keys(*store_, "objects"), ElementsAre("doc:d1", "doc:d1x"));
  EXPECT_EQ(Keys(*store_, "relations_obj").size(), 5u);

  // With relations: every relation naming it as object or subject, in both buckets, and none of
  // "d1x" or "d1|viewer".
  auto out = Run({Req(3, Obj("doc", "d1")), Req(3, Obj("group", "g1"))});
  EXPECT_EQ(out[2].object().delete_(), 2u);
  EXPECT_THAT(Keys(*store_, "objects"), ElementsAre("doc:d1x"));
  EXPECT_THAT(Keys(*store_, "relations_obj"),
              ElementsAre("doc:d1\\|viewer|viewer|user:eve", "doc:d1x|viewer|user:ann"));
  EXPECT_THAT(Keys(*store_, "relations_sub"),
              ElementsAre("user:ann|viewer|doc:d1x", "user:eve|viewer|doc:d1\\|viewer"));

  // A relation delete removes both keys; a missing one is no error.
  out = Run({Req(2, Rel("doc", "d1x", "viewer", "user", "ann")), Req(2, Rel("doc", "d9", "viewer", "user", "ann"))});
  EXPECT_EQ(out[2].relation().delete_(), 2u);
  EXPECT_EQ(Keys(*store_, "relations_sub").size(), 1u);
}

// The call's context ends after two requests and the stream reads no more: a client that left keeps
// what was applied; a stream the server's stop ended keeps nothing and fails with the stop.
// Only a stream its client closes is applied. Every other ending keeps nothing, whether the stream's
// requests were kept in memory or it held the transaction already (a stage bound of none): the
// server's stop, a client that cancels, a call that breaks (its connection lost), a deadline that
// passes before the commit. Each stream sends three objects; its call ends at the second read.
TEST_F(ImporterTest, OnlyAStreamItsClientClosesIsApplied) {
  enum class End { kClose, kStop, kCancel, kBreak, kDeadline };
  const struct {
    const char* name;
    End end;
    rpc::Code code;  // when not applied
    const char* msg;
  } cases[] = {
      {"closed by its client", End::kClose, rpc::Code::kOk, ""},
      {"server stopped", End::kStop, rpc::Code::kCanceled, "server stopped"},
      {"cancelled by its client", End::kCancel, rpc::Code::kCanceled,
       "import stream broken off by its client; nothing of the stream was applied"},
      {"connection lost", End::kBreak, rpc::Code::kCanceled,
       "import stream broken off by its client; nothing of the stream was applied"},
      {"deadline passed", End::kDeadline, rpc::Code::kDeadlineExceeded,
       "import stream ended by its deadline before it could be committed; nothing of the stream was applied"},
  };
  for (size_t stage_bytes : {size_t{64} << 20, size_t{0}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(Format("%s, stage bound %d", c.name, stage_bytes));
      TearDown();
      SetUp();
      importer_ = std::make_unique<Importer>(logger::Logger(), store_, ImportLimits{{}, {}, stage_bytes});
      auto [cancellable, cancel] = WithCancelCause(Context::Background());
      Context ctx = cancellable;
      if (c.end == End::kDeadline) ctx = WithDeadline(ctx, Clock::now() + std::chrono::milliseconds(100)).first;
      FakeStream s;
      s.on_read = [&, end = cancel](int reads) {
        if (reads != 2) return;
        switch (c.end) {
          case End::kClose:
            return;
          case End::kStop:
            end(rpc::ErrServerStopped());
            break;
          case End::kCancel:
            end(ErrCanceled());
            break;
          case End::kBreak:
            s.broken = true;
            break;
          case End::kDeadline:
            // The client closes its side, but only once the deadline has passed.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            break;
        }
        s.in.erase(s.in.begin() + 1, s.in.end());
      };
      Status st = OkStatus();
      Run({Req(1, Obj("user", "a")), Req(1, Obj("user", "b")), Req(1, Obj("user", "c"))}, &st, ctx, &s);
      if (c.end == End::kClose) {
        EXPECT_THAT(st, IsOk());
        EXPECT_EQ(Keys(*store_, "objects"), (std::vector<std::string>{"user:a", "user:b", "user:c"}));
        EXPECT_EQ(s.out.size(), 3u);  // the counters
        continue;
      }
      EXPECT_TRUE(s.out.empty());
      EXPECT_TRUE(Keys(*store_, "objects").empty());
      ASSERT_FALSE(st);
      const auto* status = rpc::AsStatus(st.error());
      ASSERT_NE(status, nullptr) << st.error().message();
      EXPECT_EQ(status->GRPCCode(), static_cast<uint32_t>(c.code));
      EXPECT_EQ(status->StatusMessage(), c.msg);
      // The writer was given back.
      EXPECT_THAT(store_->Update([](vornkv::Tx&) { return OkStatus(); }), IsOk());
    }
  }
}

// The status a bounded stream ends with.
void ExpectStatus(const Status& st, rpc::Code code, const std::string& msg) {
  ASSERT_FALSE(st);
  const auto* status = rpc::AsStatus(st.error());
  ASSERT_NE(status, nullptr) << st.error().message();
  EXPECT_EQ(status->GRPCCode(), static_cast<uint32_t>(code));
  EXPECT_EQ(status->StatusMessage(), msg);
}

// A client that keeps its stream open and sends nothing is cut off once it has been silent for the
// idle timeout (measured from its last request, so a client that keeps sending is never cut off), and
// nothing of its stream is kept. The fake stream reports how long each silent read waited.
TEST_F(ImporterTest, SilentStreamEndsAfterTheIdleTimeoutWithNothingKept) {
  importer_ = std::make_unique<Importer>(logger::Logger(), store_, ImportLimits{std::chrono::milliseconds(300), {}});
  const std::string idle = "import stream idle for 300ms: no request came; nothing of the stream was applied";
  const struct {
    const char* name;
    std::vector<ImportRequest> reqs;
    int pushes;        // requests sent later, each at the third silent read (after 200 ms of silence)
    int silent_reads;  // the reads that found nothing at first, each waiting 100 ms
  } cases[] = {
      {"no request at all", {}, 0, 3},
      {"one request, then silence", {Req(1, Obj("user", "a"))}, 0, 3},
      {"requests now and then", {Req(1, Obj("user", "a"))}, 3, 3 * 3 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s;
    s.silent_from = 0;
    int pushed = 0;
    s.on_silent = [&](int n) {
      if (pushed < c.pushes && n % 3 == 0) s.Push(Req(1, Obj("user", "later" + std::to_string(pushed++))));
    };
    Status st = OkStatus();
    auto out = Run(c.reqs, &st, Context::Background(), &s);
    ExpectStatus(st, rpc::Code::kDeadlineExceeded, idle);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(s.silent_reads, c.silent_reads);
    EXPECT_TRUE(Keys(*store_, "objects").empty());
  }
}

// A stream past the bound of what it may keep (here none) holds the directory's one writable
// transaction from its first stored request to its end. While nobody else wants to write, a silent
// client costs nobody anything and is not refused; once another writer has waited longer than the
// bound, the import is refused with nothing of it kept, and the waiting writer goes on. The fake
// client sends a request that is answered with a status (so the test knows the import holds the
// transaction), one that is stored, then stays silent.
TEST_F(ImporterTest, ImportHoldingOtherWritesBackPastTheBoundIsRefused) {
  importer_ = std::make_unique<Importer>(logger::Logger(), store_, ImportLimits{{}, std::chrono::milliseconds(200), 0});
  FakeStream s;
  s.silent_from = 0;
  s.silent_sleeps = true;
  std::latch holding(1), quiet_long(1);
  s.on_write = [&](size_t n) {
    if (n == 0) holding.count_down();
  };
  // Each silent read waits 100 ms: five of them are 2.5 times the bound, with nobody waiting.
  s.on_silent = [&](int n) {
    if (n == 5) quiet_long.count_down();
  };
  Status st = OkStatus();
  std::vector<ImportResponse> out;
  std::thread import([&] {
    out = Run({Req(1, Obj("nosuchtype", "x")), Req(1, Obj("user", "imported"))}, &st, Context::Background(), &s);
  });
  holding.wait();
  quiet_long.wait();
  EXPECT_EQ(store_->WaitingWriters(), 0);
  // This write waits for the import until the import is refused.
  EXPECT_THAT(store_->Update([&](vornkv::Tx& tx) -> Status {
    return bdb::Set(Context(), tx, bdb::ObjectsPath(), "user:writer", Obj("user", "writer"));
  }),
              IsOk());
  import.join();
  ExpectStatus(st, rpc::Code::kDeadlineExceeded,
               "import refused: it held other directory writes back for more than 200ms; nothing of the stream "
               "was applied");
  ASSERT_EQ(out.size(), 1u);  // the refused request's status, no counters
  EXPECT_TRUE(out[0].has_status());
  EXPECT_THAT(Keys(*store_, "objects"), ElementsAre("user:writer"));
  EXPECT_EQ(store_->WaitingWriters(), 0);
}

// A write waits for the import that holds the transaction, never for imports waiting for their turn
// to store: behind a silent import past its stage bound (holding the transaction) and a second import
// waiting for its turn, a write goes on once it has waited about the bound, the holder refused; the
// second import then takes its turn and is applied. The waiting import is no waiting writer, so it
// does not make the holder refused either.
TEST_F(ImporterTest, AWriteWaitsOnlyForTheImportThatHoldsTheTransaction) {
  // Long enough that a loaded machine's scheduling delays stay well inside the half bound between
  // the right wait and one and a half times the bound.
  constexpr auto kBound = std::chrono::milliseconds(1000);
  importer_ = std::make_unique<Importer>(logger::Logger(), store_, ImportLimits{std::chrono::seconds(30), kBound, 0});
  FakeStream first, second;
  std::latch holding(1);
  first.on_write = [&](size_t n) {
    if (n == 0) holding.count_down();
  };
  first.silent_from = 0;
  first.silent_sleeps = true;
  Status st1 = OkStatus(), st2 = OkStatus();
  std::thread a([&] {
    Run({Req(1, Obj("nosuchtype", "x")), Req(1, Obj("user", "first"))}, &st1, Context::Background(), &first);
  });
  holding.wait();
  std::thread b([&] { Run({Req(1, Obj("user", "second"))}, &st2, Context::Background(), &second); });
  // The second import comes to its turn, behind the first, and waits without counting as a writer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(store_->WaitingWriters(), 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THAT(store_->Update([&](vornkv::Tx& tx) -> Status {
    return bdb::Set(Context(), tx, bdb::ObjectsPath(), "user:writer", Obj("user", "writer"));
  }),
              IsOk());
  const auto waited = std::chrono::steady_clock::now() - began;
  a.join();
  b.join();
  EXPECT_FALSE(st1);
  EXPECT_TRUE(st2) << st2.error().message();
  EXPECT_GE(waited, kBound - std::chrono::milliseconds(50));
  EXPECT_LT(waited, kBound * 3 / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_THAT(Keys(*store_, "objects"), ElementsAre("user:second", "user:writer"));
}

// What a stream keeps in memory is drawn from the process's memory budget, shared with every other
// holder: a stream the budget cannot give its requests to keeps none, stores them as they come in its
// own transaction instead, and is applied all the same; what it kept goes back once applied.
TEST_F(ImporterTest, KeptRequestsDrawOnTheProcessMemoryBudget) {
  MemoryBudget& budget = ProcessMemoryBudget();
  const int64_t was = budget.limit();
  budget.SetLimit(int64_t{4} << 20);
  std::vector<ImportRequest> reqs;
  for (int i = 0; i < 1000; ++i) reqs.push_back(Req(1, Obj("user", "u" + std::to_string(i))));
  for (const bool crowded : {true, false}) {
    SCOPED_TRACE(crowded ? "another holder has taken all but 256 KiB" : "the budget to itself");
    TearDown();
    SetUp();
    MemoryCharge other(&budget);
    if (crowded) {
      ASSERT_TRUE(other.Grow((int64_t{4} << 20) - (int64_t{256} << 10)));
    }
    Status st = OkStatus();
    Run(reqs, &st);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(Keys(*store_, "objects").size(), reqs.size());
    EXPECT_EQ(budget.charged(), other.reserved());
  }
  budget.SetLimit(was);
}

// A stream within the bound of what it may keep takes the directory's writable transaction only once
// it has ended: while its client is silent, another write goes on at once, and the stream then stores
// what it sent, whole. The same stream past the bound (none kept) holds the write back until the
// stream is refused, and keeps nothing. The fake client sends one request, stays silent until the
// other write is done, then sends one more and ends.
TEST_F(ImporterTest, KeptStreamHoldsNoWriteBackWhileItsClientIsSilent) {
  const struct {
    const char* name;
    size_t stage_bytes;
    bool import_ok;
    std::vector<std::string> kept;
  } cases[] = {
      {"kept", size_t{1} << 20, true, {"user:early", "user:late", "user:writer"}},
      {"past the bound", 0, false, {"user:writer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    importer_ = std::make_unique<Importer>(
        logger::Logger(), store_, ImportLimits{std::chrono::seconds(5), std::chrono::milliseconds(300), c.stage_bytes});
    FakeStream s;
    s.silent_from = 0;
    s.silent_sleeps = true;
    // Past the bound the write starts once the import holds the transaction: once it has answered
    // its first request, which is refused.
    std::atomic<bool> holding{c.stage_bytes != 0}, written{false};
    s.on_write = [&](size_t n) {
      if (n == 0) holding = true;
    };
    std::thread writer;
    s.on_silent = [&](int) {
      if (holding && !writer.joinable()) {
        writer = std::thread([&] {
          EXPECT_THAT(store_->Update([&](vornkv::Tx& tx) -> Status {
            return bdb::Set(Context(), tx, bdb::ObjectsPath(), "user:writer", Obj("user", "writer"));
          }),
                      IsOk());
          written = true;
        });
      } else if (written) {
        s.Push(Req(1, Obj("user", "late")));
        s.silent_from = -1;
      }
    };
    Status st = OkStatus();
    Run({Req(1, Obj("nosuchtype", "x")), Req(1, Obj("user", "early"))}, &st, Context::Background(), &s);
    writer.join();
    EXPECT_EQ(static_cast<bool>(st), c.import_ok) << (st ? "" : st.error().message());
    EXPECT_EQ(Keys(*store_, "objects"), c.kept);
  }
}

TEST_F(ImporterTest, CountersAreSentOnlyForCommittedData) {
  FakeStream s;
  bool seen_before_counters = false;
  s.on_write = [&](size_t) {
    // A reader of its own sees the stream's data as soon as the first counter goes out.
    seen_before_counters = Keys(*store_, "objects").size() == 1;
  };
  Run({Req(1, Obj("user", "a"))}, nullptr, Context::Background(), &s);
  EXPECT_TRUE(seen_before_counters);
}

TEST_F(ImporterTest, UndecodableRequestEndsTheCallWithoutCommit) {
  FakeStream s;
  s.Push(Req(1, Obj("user", "a")));
  s.in.push_back("\x0c");
  directory::wire::Stream<ImportRequest, ImportResponse> stream(s);
  EXPECT_FALSE(importer_->Import(Context(), stream));
  EXPECT_TRUE(Keys(*store_, "objects").empty());
  // The writer slot was given back.
  Run({Req(1, Obj("user", "b"))});
  EXPECT_THAT(Keys(*store_, "objects"), ElementsAre("user:b"));
}

// Requests are read and checked ahead of the transaction that stores them: over a stream far longer
// than the read-ahead, every failure is still answered in the order of the requests, each with its
// own request, the counters count every request, and the rest is stored. An undecodable request that
// comes late ends the call with nothing kept.
TEST_F(ImporterTest, ALongStreamAnswersItsFailuresInOrder) {
  std::vector<ImportRequest> reqs;
  std::vector<std::string> want_failed;  // object ids of the requests that must fail, in order
  for (int i = 0; i < 12000; ++i) {
    const std::string id = "d" + std::to_string(i);
    if (i % 997 == 5) {
      reqs.push_back(Req(1, Rel("doc", id, "viewer", "robot", "r1")));  // not a type of the model
      want_failed.push_back(id);
    } else if (i == 7001) {
      reqs.push_back(Req(7, Obj("user", id)));  // an opcode no request has: refused, not counted
      want_failed.push_back(id);
    } else {
      reqs.push_back(Req(1, Rel("doc", id, "viewer", "user", "ann")));
    }
  }
  // The requests read one at a time, and several at a time as a transport hands them over.
  for (size_t per_read : {size_t{1}, size_t{53}}) {
    SCOPED_TRACE(per_read);
    TearDown();
    SetUp();
    FakeStream raw;
    raw.per_read = per_read;
    const auto out = Run(reqs, nullptr, Context::Background(), &raw);
    std::vector<std::string> failed;
    for (const auto& r : out) {
      if (r.has_status())
        failed.push_back(r.status().req().has_relation() ? r.status().req().relation().object_id()
                                                         : r.status().req().object().id());
    }
    EXPECT_EQ(failed, want_failed);
    ASSERT_FALSE(out.empty());
    const auto& last = out.back();
    EXPECT_EQ(last.relation().recv(), 11999u);
    EXPECT_EQ(last.relation().error(), want_failed.size() - 1);
    EXPECT_EQ(last.relation().set(), 11999u - (want_failed.size() - 1));
    EXPECT_EQ(Keys(*store_, "relations_obj").size(), last.relation().set());

    // The same stream with one request that does not decode near its end (inside a read of
    // several) keeps nothing.
    TearDown();
    SetUp();
    FakeStream s;
    s.per_read = per_read;
    for (size_t i = 0; i < reqs.size(); ++i) {
      if (i == 11000) s.in.push_back("\x0c");
      s.Push(reqs[i]);
    }
    directory::wire::Stream<ImportRequest, ImportResponse> stream(s);
    EXPECT_FALSE(importer_->Import(Context(), stream));
    EXPECT_TRUE(Keys(*store_, "relations_obj").empty());
  }
}

// The importer stores the requests it has read in batches, each bucket's writes in key order. A long
// stream whose requests set, change and delete the same few objects and relations again and again
// (with refusals among them) must leave what the one-by-one handlers leave, and answer the same
// failures, in order.
// Run with the store's whole transaction in memory (0), and with a budget so small that the stream's
// transaction writes its changes to the file many times before its commit.
class ImporterBudgetTest : public ImporterTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ImporterBudgetTest, RepeatedKeysEndAsWhenStoredOneByOne) {
  if (GetParam() != 0) vornkv::detail::Impl(*store_->DB()).spillBytes_ = GetParam();
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto name = [&](const char* prefix, int n) { return prefix + std::to_string(pick(n)); };
  std::vector<ImportRequest> reqs;
  for (int i = 0; i < 6000; ++i) {
    const int r = pick(100);
    if (r < 15) {
      bdb::Object o = pick(2) == 0 ? Obj("doc", name("d", 6)) : Obj("group", name("g", 3));
      o.set_display_name(name("n", 3));  // a change of content, or none
      reqs.push_back(Req(1, o));
    } else if (r < 20) {
      reqs.push_back(Req(2, pick(2) == 0 ? Obj("doc", name("d", 6)) : Obj("group", name("g", 3))));
    } else if (r < 22) {
      reqs.push_back(Req(3, pick(3) == 0 ? Obj("group", name("g", 3)) : Obj("doc", name("d", 6))));
    } else if (r < 60) {
      reqs.push_back(Req(1, pick(3) == 0 ? Rel("doc", name("d", 6), "viewer", "group", name("g", 3), "member")
                                         : Rel("doc", name("d", 6), "viewer", "user", name("u", 4))));
    } else if (r < 70) {
      reqs.push_back(Req(1, Rel("group", name("g", 3), "member", "user", name("u", 4))));
    } else if (r < 90) {
      reqs.push_back(Req(2, Rel("doc", name("d", 6), "viewer", "user", name("u", 4))));
    } else if (r < 95) {
      reqs.push_back(Req(1, Rel("doc", name("d", 6), "viewer", "robot", name("r", 2))));  // no such type
    } else {
      reqs.push_back(Req(1, Obj("", name("x", 2))));  // no type
    }
  }
  // The first failure's answer waits until most of the stream is read, so that the storing thread
  // then takes thousands of requests at once.
  FakeStream raw;
  std::latch readAhead(1);
  raw.on_read = [&](int n) {
    if (n == 4000) readAhead.count_down();
  };
  raw.on_write = [&](size_t n) {
    if (n == 0) readAhead.wait();
  };
  const auto out = Run(reqs, nullptr, Context::Background(), &raw);
  std::vector<std::string> failed;
  for (const auto& r : out) {
    if (r.has_status())
      failed.push_back(Format("%d %s %s", r.status().code(), r.status().msg(), JSONOf(r.status().req())));
  }

  // The same requests through the handlers, one by one, in one transaction of another store.
  auto ref = OpenStore((dir_ / "ref.db").string());
  std::vector<std::string> want_failed;
  ASSERT_THAT(ref->Update([&](vornkv::Tx& tx) -> Status {
    using importer::ModelErrors;
    for (const auto& req : reqs) {
      ImportRequest copy = req;
      Status st;
      if (copy.has_object()) {
        auto* o = copy.mutable_object();
        st = copy.op_code() == 1
                 ? importer::ObjectSet(Context(), tx, logger::Logger(), ref->MC(), o, ModelErrors::kEnrich)
             : copy.op_code() == 2
                 ? importer::ObjectDelete(Context(), tx, logger::Logger(), ref->MC(), o, ModelErrors::kEnrich)
                 : importer::ObjectDeleteWithRelations(Context(), tx, logger::Logger(), ref->MC(), o,
                                                       ModelErrors::kEnrich);
      } else {
        auto* rel = copy.mutable_relation();
        st = copy.op_code() == 1
                 ? importer::RelationSet(Context(), tx, logger::Logger(), ref->MC(), rel, ModelErrors::kEnrich)
                 : importer::RelationDelete(Context(), tx, logger::Logger(), ref->MC(), rel, ModelErrors::kEnrich);
      }
      if (st) continue;
      auto rs = importer::StatusOf(st.error());
      if (rs) want_failed.push_back(Format("%d %s %s", rs->code, rs->msg, JSONOf(req)));
    }
    return OkStatus();
  }),
              IsOk());
  EXPECT_EQ(failed, want_failed);
  ASSERT_FALSE(want_failed.empty());

  // Every bucket holds the same keys with the same values, but for the times of the writes.
  for (const char* bucket : {"objects", "relations_obj", "relations_sub"}) {
    const auto keys = Keys(*store_, bucket);
    EXPECT_FALSE(keys.empty()) << bucket;
    if (keys != Keys(*ref, bucket)) {
      ADD_FAILURE() << bucket << ": the keys differ";
      continue;
    }
    auto values = [&](bdb::VornDB& db) {
      std::vector<std::string> v;
      EXPECT_THAT(db.View([&](vornkv::Tx& tx) -> Status {
        for (const auto& k : keys) {
          OSTREL_ASSIGN_OR_RETURN(std::string_view bytes, bdb::GetKey(tx, {bucket}, k));
          if (std::string_view(bucket) == "objects") {
            bdb::Object o;
            EXPECT_TRUE(o.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
            o.clear_created_at();
            o.clear_updated_at();
            v.push_back(JSONOf(o));
          } else {
            bdb::Relation r;
            EXPECT_TRUE(r.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
            r.clear_created_at();
            r.clear_updated_at();
            v.push_back(JSONOf(r));
          }
        }
        return OkStatus();
      }),
                  IsOk());
      return v;
    };
    EXPECT_EQ(values(*store_), values(*ref)) << bucket;
  }
  ref->Close();
}
INSTANTIATE_TEST_SUITE_P(InMemoryAndWrittenOut, ImporterBudgetTest, ::testing::Values(size_t{0}, size_t{32} << 10),
                         [](const auto& info) { return info.param == 0 ? "InMemory" : "WrittenOut"; });

// An import of many relations in shuffled order leaves the relation buckets' leaf pages nearly full,
// not half empty as pages split for later single writes are.
TEST_F(ImporterTest, AnImportFillsItsPages) {
  std::vector<ImportRequest> reqs;
  for (int i = 0; i < 20000; ++i) {
    const int d = (i * 7919) % 20000;
    reqs.push_back(Req(1, Rel("doc", "d" + std::to_string(d), "viewer", "user", "u" + std::to_string(d % 977))));
  }
  Run(reqs);
  ASSERT_THAT(store_->View([&](vornkv::Tx& tx) -> Status {
    for (const auto* path : {&bdb::RelationsObjPath(), &bdb::RelationsSubPath()}) {
      OSTREL_ASSIGN_OR_RETURN(vornkv::Bucket * b, bdb::SetBucket(tx, *path));
      const vornkv::BucketStats st = b->Stats();
      EXPECT_EQ(st.KeyN, 20000);
      EXPECT_GT(static_cast<double>(st.LeafInuse), 0.95 * static_cast<double>(st.LeafAlloc)) << bdb::PathString(*path);
    }
    return OkStatus();
  }),
              IsOk());
}

TEST(ImporterErrors, ModelValidateErrorAndStatusOf) {
  directory::derr::Register();
  const Error direct = directory::derr::ErrObjectTypeNotFound().Msg("folder");
  const Error enriched = importer::ModelValidateError(direct);
  EXPECT_EQ(enriched.code(), "E20026");
  auto st = importer::StatusOf(enriched);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3u);
  EXPECT_EQ(st->msg, "\"folder\": object type not found");
  // Without a detail nothing changes; with an empty message the detail is the message.
  const Error plain = directory::derr::ErrObjectTypeNotFound();
  EXPECT_EQ(importer::StatusOf(importer::ModelValidateError(plain))->msg, "object type not found");
  EXPECT_EQ(importer::StatusOf(importer::ModelValidateError(directory::derr::Get("E20101").Msg("x")))->msg, "x");
  // A wrapped coded error reports its code and the whole text; a plain error no status.
  const Error wrapped = Wrap(direct, "context");
  EXPECT_EQ(importer::StatusOf(wrapped)->msg, wrapped.message());
  EXPECT_EQ(importer::StatusOf(wrapped)->code, 3u);
  EXPECT_FALSE(importer::StatusOf(Error("plain")));
}

}  // namespace
}  // namespace ostrel::eds
