#include "pexo/storage/inmem/inmem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/core/testing.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::storage::inmem {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;
using util::Native;

Native J(std::string_view text) {
  Native v;
  EXPECT_TRUE(util::Unmarshal(text, &v).has_value()) << text;
  return v;
}
Path P(std::string_view text) { return MustParsePath(text); }

class InmemTest : public ::testing::Test {
 protected:
  void Load(std::string_view json) { store_ = NewFromObject(J(json)); }
  std::unique_ptr<Transaction> Begin(bool write = true) {
    auto t = write ? store_->NewTransaction(ctx_, WriteTransactionParams()) : store_->NewTransaction(ctx_);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  ostrel::Status Write(Transaction& t, PatchOp op, std::string_view path, std::string_view json = "null") {
    return store_->Write(ctx_, t, op, P(path), J(json));
  }
  Native Read(Transaction& t, std::string_view path) {
    auto v = store_->Read(ctx_, t, P(path));
    EXPECT_THAT(v, IsOk()) << path;
    return v ? v->native : Native();
  }
  // The committed document, read in a fresh read transaction.
  Native Committed(std::string_view path = "/") {
    auto t = Begin(false);
    Native v = Read(*t, path);
    store_->Abort(ctx_, *t);
    return v;
  }
  ostrel::Context ctx_;
  std::unique_ptr<Store> store_ = New();
};

TEST_F(InmemTest, NewStore) {
  auto t1 = Begin(false);
  EXPECT_EQ(t1->ID(), 1u);
  EXPECT_EQ(Read(*t1, "/"), Native::EmptyMap());
  EXPECT_TRUE(store_->ListPolicies(ctx_, *t1)->empty());
  auto t2 = Begin(false);
  EXPECT_EQ(t2->ID(), 2u);
  store_->Abort(ctx_, *t1);
  store_->Abort(ctx_, *t2);
}

TEST_F(InmemTest, ReadThroughPendingWriteAndEvent) {
  Load(R"({"a": {}})");
  std::vector<DataEvent> events;
  {
    auto t = Begin();
    ASSERT_THAT(store_->Register(ctx_, *t,
                                 TriggerConfig{false, [&](const ostrel::Context&, Transaction&,
                                                          const TriggerEvent& e) { events = e.Data; }}),
                IsOk());
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  }
  auto t = Begin();
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b", "1"), IsOk());
  EXPECT_EQ(Read(*t, "/a"), J(R"({"b": 1})"));
  EXPECT_EQ(Committed("/a"), J("{}"));
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, P("/a/b"));
  EXPECT_EQ(events[0].Data, J("1"));
  EXPECT_EQ(Committed(), J(R"({"a": {"b": 1}})"));
}

TEST_F(InmemTest, WritesBelowPendingUpdateMergeIntoIt) {
  Load(R"({"a": {"c": {}}})");
  int data_events = 0;
  {
    auto t = Begin();
    ASSERT_THAT(store_->Register(ctx_, *t,
                                 TriggerConfig{false,
                                               [&](const ostrel::Context&, Transaction&, const TriggerEvent& e) {
                                                 data_events = static_cast<int>(e.Data.size());
                                               }}),
                IsOk());
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  }
  auto t = Begin();
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a", R"({"c": {}})"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/c/d", "5"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(data_events, 1);
  EXPECT_EQ(Committed(), J(R"({"a": {"c": {"d": 5}}})"));
}

// Writes below a pending update change it in place only where nobody else holds the nodes: values
// read earlier in the transaction and the committed document keep what they had.
TEST_F(InmemTest, WritesBelowPendingUpdateLeaveValuesHandedOutAlone) {
  Load(R"({"arr": [{"k": 1}, {"k": 2}], "o": {}})");
  auto t = Begin();
  // An array change makes a pending update whose elements are shared with the committed document.
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/arr/-", R"({"k": 3})"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/arr/0/k", "10"), IsOk());
  EXPECT_EQ(Committed("/arr"), J(R"([{"k": 1}, {"k": 2}])"));
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/o", R"({"x": {"y": 1}})"), IsOk());
  Native before = Read(*t, "/o/x");
  for (int i = 0; i < 100; ++i) {
    ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/o/x/n" + std::to_string(i), "1"), IsOk());
  }
  EXPECT_EQ(before, J(R"({"y": 1})"));
  EXPECT_EQ(Read(*t, "/o/x/n99"), J("1"));
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed("/arr"), J(R"([{"k": 10}, {"k": 2}, {"k": 3}])"));
  EXPECT_EQ(Committed("/o/x/y"), J("1"));
}

TEST_F(InmemTest, WriteAbovePendingUpdateDropsIt) {
  Load(R"({"a": {"b": {"c": 1}}})");
  auto t = Begin();
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b/c", "2"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b", "{}"), IsOk());
  EXPECT_THAT(store_->Read(ctx_, *t, P("/a/b/c")), HasMessage("storage_not_found_error: document does not exist"));
  store_->Abort(ctx_, *t);
  EXPECT_EQ(Committed(), J(R"({"a": {"b": {"c": 1}}})"));
}

TEST_F(InmemTest, RemoveThenWrites) {
  Load(R"({"a": {"b": {"x": 1}}})");
  auto t = Begin();
  ASSERT_THAT(Write(*t, PatchOp::PatchRemove, "/a/b"), IsOk());
  EXPECT_THAT(store_->Read(ctx_, *t, P("/a/b/x")), HasMessage("storage_not_found_error: document does not exist"));
  EXPECT_THAT(Write(*t, PatchOp::PatchReplace, "/a/b/x", "2"),
              HasMessage("storage_not_found_error: document does not exist"));
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b", "7"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"a": {"b": 7}})"));
}

TEST_F(InmemTest, ArrayPatches) {
  struct Case {
    PatchOp op;
    const char* path;
    const char* value;
    const char* want;  // the new array, or the error text
    bool ok;
  };
  const Case cases[] = {
      {PatchOp::PatchAdd, "/x/-", "4", "[1,2,3,4]", true},
      {PatchOp::PatchAdd, "/x/3", "4", "[1,2,3,4]", true},
      {PatchOp::PatchAdd, "/x/0", "0", "[0,1,2,3]", true},
      {PatchOp::PatchRemove, "/x/1", "null", "[1,3]", true},
      {PatchOp::PatchReplace, "/x/01", "9", "[1,9,3]", true},
      {PatchOp::PatchRemove, "/x/-", "null", "storage_invalid_patch_error: /x/-: invalid patch path", false},
      {PatchOp::PatchReplace, "/x/3", "1", "storage_invalid_patch_error: /x/3: invalid patch path", false},
      {PatchOp::PatchRemove, "/x/5", "null", "storage_not_found_error: /x/5: array index out of range", false},
      {PatchOp::PatchAdd, "/x/a", "1", "storage_not_found_error: /x/a: array index must be integer", false},
      {PatchOp::PatchAdd, "/s/k", "1", "storage_not_found_error: document does not exist", false},
  };
  for (const Case& c : cases) {
    Load(R"({"x": [1, 2, 3], "s": "str"})");
    Path event_path;
    {
      auto t = Begin();
      ASSERT_THAT(store_->Register(ctx_, *t,
                                   TriggerConfig{false,
                                                 [&](const ostrel::Context&, Transaction&, const TriggerEvent& e) {
                                                   if (!e.Data.empty()) event_path = e.Data[0].path;
                                                 }}),
                  IsOk());
      ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
    }
    auto t = Begin();
    ostrel::Status st = Write(*t, c.op, c.path, c.value);
    if (!c.ok) {
      EXPECT_THAT(st, HasMessage(c.want)) << c.path;
      store_->Abort(ctx_, *t);
      continue;
    }
    ASSERT_THAT(st, IsOk()) << c.path;
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
    EXPECT_EQ(Committed("/x"), J(c.want)) << c.path;
    EXPECT_EQ(event_path, P("/x"));
  }
}

TEST_F(InmemTest, RootWrites) {
  Load(R"({"a": {"k": 1}})");
  auto t = Begin();
  EXPECT_THAT(Write(*t, PatchOp::PatchAdd, "/", "[]"), HasMessage("storage_invalid_patch_error: root must be object"));
  EXPECT_THAT(Write(*t, PatchOp::PatchRemove, "/"), HasMessage("storage_invalid_patch_error: root cannot be removed"));
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/z", "1"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/", R"({"a": {}})"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b", "2"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"a": {"b": 2}})"));
}

TEST_F(InmemTest, MakeDir) {
  auto t = Begin();
  ASSERT_THAT(storage::MakeDir(ctx_, *store_, *t, P("/a/b/c")), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"a": {"b": {"c": {}}}})"));
  Load(R"({"a": 1})");
  auto t2 = Begin();
  EXPECT_THAT(storage::MakeDir(ctx_, *store_, *t2, P("/a/b")), HasMessage("storage_write_conflict_error: /a"));
  store_->Abort(ctx_, *t2);
}

TEST_F(InmemTest, NonEmpty) {
  Load(R"({"a": 1, "o": {}})");
  auto t = Begin(false);
  auto f = storage::NonEmpty(ctx_, *store_, *t);
  EXPECT_EQ(*f({"a", "b", "c"}), true);
  EXPECT_EQ(*f({"o", "b", "c"}), false);
  EXPECT_EQ(*f({"x", "y"}), false);
  EXPECT_EQ(*f({"o"}), true);
  store_->Abort(ctx_, *t);
}

// A remove after a pending add of the same path takes effect, also when only the transaction put
// the value there; an add after a pending removal puts the value back.
TEST_F(InmemTest, PendingWriteThenRemoveOrReplace) {
  Load(R"({"a": {"old": 1}})");
  auto t = Begin();
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/new", "1"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchRemove, "/a/new"), IsOk());
  EXPECT_THAT(store_->Read(ctx_, *t, P("/a/new")), HasMessage("storage_not_found_error: document does not exist"));
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/n2", "null"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchRemove, "/a/n2"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/n3", "1"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchReplace, "/a/n3", "2"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/old", "null"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchRemove, "/a/old"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"a": {"n3": 2}})"));

  auto t2 = Begin();
  ASSERT_THAT(Write(*t2, PatchOp::PatchRemove, "/a/n3"), IsOk());
  ASSERT_THAT(Write(*t2, PatchOp::PatchAdd, "/a/n3", "null"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t2), IsOk());
  EXPECT_EQ(Committed(), J(R"({"a": {"n3": null}})"));
}

TEST_F(InmemTest, Policies) {
  {
    auto t = Begin();
    ASSERT_THAT(store_->UpsertPolicy(ctx_, *t, "p1", "package a"), IsOk());
    ASSERT_THAT(store_->UpsertPolicy(ctx_, *t, "p2", "package b"), IsOk());
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  }
  auto r = Begin(false);
  EXPECT_THAT(store_->DeletePolicy(ctx_, *r, "p1"),
              HasMessage("storage_invalid_txn_error: policy write during read transaction"));
  EXPECT_THAT(store_->DeletePolicy(ctx_, *r, "nope"), HasMessage("storage_not_found_error: policy id \"nope\""));
  EXPECT_THAT(store_->Register(ctx_, *r, TriggerConfig{}),
              HasMessage("storage_invalid_txn_error: triggers must be registered with a write transaction"));
  store_->Abort(ctx_, *r);
  auto t = Begin();
  ASSERT_THAT(store_->DeletePolicy(ctx_, *t, "p1"), IsOk());
  ASSERT_THAT(store_->UpsertPolicy(ctx_, *t, "p3", "x"), IsOk());
  ASSERT_THAT(store_->DeletePolicy(ctx_, *t, "p3"), IsOk());
  EXPECT_THAT(store_->GetPolicy(ctx_, *t, "p1"), HasMessage("storage_not_found_error: policy id \"p1\""));
  auto ids = *store_->ListPolicies(ctx_, *t);
  EXPECT_EQ(ids, std::vector<std::string>{"p2"});
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
}

TEST_F(InmemTest, StaleForeignAndTriggerAfterAbort) {
  auto other = New();
  auto t = Begin();
  int calls = 0;
  bool zero = false;
  ASSERT_THAT(store_->Register(ctx_, *t,
                               TriggerConfig{false,
                                             [&](const ostrel::Context&, Transaction&, const TriggerEvent& e) {
                                               ++calls;
                                               zero = e.IsZero();
                                             }}),
              IsOk());
  store_->Abort(ctx_, *t);
  EXPECT_THAT(store_->Read(ctx_, *t, P("/")), HasMessage("storage_invalid_txn_error: stale transaction"));
  auto t2 = Begin();
  ASSERT_THAT(store_->Commit(ctx_, *t2), IsOk());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(zero);
  auto r = other->NewTransaction(ctx_);
  EXPECT_THAT(store_->Read(ctx_, **r, P("/")), HasMessage("storage_invalid_txn_error: unknown transaction"));
  other->Abort(ctx_, **r);
}

TEST_F(InmemTest, RoundTripOnWriteCopies) {
  auto t = Begin();
  Native obj = J(R"({"k": 1})");
  ASSERT_THAT(store_->Write(ctx_, *t, PatchOp::PatchAdd, P("/a"), obj), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  obj.mutable_map()->Set("k", J("2"));
  EXPECT_EQ(Committed("/a"), J(R"({"k": 1})"));
}

TEST_F(InmemTest, WriterBlocksWriterAndCommitWaitsForReaders) {
  auto w = Begin();
  std::atomic<bool> second{false};
  std::thread th([&] {
    auto w2 = store_->NewTransaction(ctx_, WriteTransactionParams());
    second = true;
    store_->Abort(ctx_, **w2);
  });
  auto r = Begin(false);  // a reader starts while a writer is open
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.load());
  std::atomic<bool> committed{false};
  std::thread c([&] {
    ASSERT_THAT(store_->Commit(ctx_, *w), IsOk());
    committed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(committed.load());
  store_->Abort(ctx_, *r);
  c.join();
  th.join();
  EXPECT_TRUE(second.load());
}

class Items : public Iterator {
 public:
  explicit Items(std::vector<Update> items) : items_(std::move(items)) {}
  ostrel::Result<Update> Next() override {
    if (i_ == items_.size()) return ostrel::Unexpected(util::ErrEOF());
    return items_[i_++];
  }

 private:
  std::vector<Update> items_;
  size_t i_ = 0;
};

TEST_F(InmemTest, Truncate) {
  Load(R"({"a": {"old": 1}, "keep": 1})");
  TransactionParams params;
  params.BasePaths = {"a", "missing"};
  {
    auto t = Begin();
    Items it(
        {{P("/a/b"), "1", false}, {P("/a/c"), "2", false}, {P("/x"), "null", false}, {P("/p/q"), "package p", true}});
    ASSERT_THAT(store_->Truncate(ctx_, *t, params, it), IsOk());
    EXPECT_EQ(*store_->GetPolicy(ctx_, *t, "p/q"), "package p");
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  }
  EXPECT_EQ(Committed(), J(R"({"a": {"b": 1, "c": 2}, "keep": 1})"));
  auto t = Begin();
  Items bad({{P("/a"), "1", false}, {P("/a/b"), "2", false}});
  EXPECT_THAT(store_->Truncate(ctx_, *t, params, bad), HasMessage("failed to insert data file from path a/b"));
  Items root({{P("/"), "[1]", false}});
  EXPECT_THAT(store_->Truncate(ctx_, *t, params, root), HasMessage("storage_invalid_patch_error: root must be object"));
  TransactionParams whole;
  whole.BasePaths = {""};
  Items all({{P("/z"), "1", false}});
  ASSERT_THAT(store_->Truncate(ctx_, *t, whole, all), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"z": 1})"));
}

}  // namespace
}  // namespace pexo::storage::inmem
