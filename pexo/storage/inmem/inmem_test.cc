/*
 * Drives the in-memory store through its public interface with small JSON documents and compares
 * what comes back: pending writes, commit and abort, triggers, policies, locking, truncation,
 * compact documents, policy-value mode and the read cache. The fixture's helpers open transactions
 * and parse paths and JSON, so a test reads as a list of writes followed by comparisons. Reads on
 * a write transaction see its own pending changes, while Committed opens a reader of its own, and
 * setting the two side by side shows what is pending against what is published. A second writer
 * waits for the first to end, so a test must commit, abort or drop one write transaction before it
 * begins another on the same thread. Errors are matched by their message text, so rewording a
 * message in the store means changing it here too.
 */
#include "pexo/storage/inmem/inmem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "internal/core/testing.h"
#include "pexo/util/doc.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::storage::inmem {
namespace {

using ostrel::HasMessage;
using ostrel::IsOk;
using util::Native;

// A parse failure is recorded together with the text but does not stop the test; the caller goes
// on with whatever the failed parse left in `v`.
Native J(std::string_view text) {
  Native v;
  EXPECT_TRUE(util::Unmarshal(text, &v).has_value()) << text;
  return v;
}
Path P(std::string_view text) { return MustParsePath(text); }

// googletest builds a new fixture object for each test, so every test starts with an empty store,
// and transaction numbers, triggers and policies do not carry over from one test to the next.
class InmemTest : public ::testing::Test {
 protected:
  // Replaces the whole store, not just its data: triggers and policies registered before are gone,
  // and transactions begun earlier belong to the old store.
  void Load(std::string_view json) { store_ = NewFromObject(J(json)); }
  // Gives a writer unless told otherwise. Asking for a writer blocks while another is open, so
  // calling this twice on one thread without ending the first never returns.
  std::unique_ptr<Transaction> Begin(bool write = true) {
    auto t = write ? store_->NewTransaction(ctx_, WriteTransactionParams()) : store_->NewTransaction(ctx_);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // The default value serves removes, which have nothing to store. Tests that mean to store a null
  // pass it explicitly.
  ostrel::Status Write(Transaction& t, PatchOp op, std::string_view path, std::string_view json = "null") {
    return store_->Write(ctx_, t, op, P(path), J(json));
  }
  // A failed read fails the test and yields a default value, so tests that expect an error call
  // the store's own Read instead.
  Native Read(Transaction& t, std::string_view path) {
    auto v = store_->Read(ctx_, t, P(path));
    EXPECT_THAT(v, IsOk()) << path;
    return v ? v->native : Native();
  }
  // The committed document, read in a fresh read transaction.
  Native Committed(std::string_view path = "/") {
    // Works while a writer is open, because readers do not wait for it, and then leaves out what
    // that writer has pending.
    auto t = Begin(false);
    Native v = Read(*t, path);
    store_->Abort(ctx_, *t);
    return v;
  }
  ostrel::Context ctx_;
  std::unique_ptr<Store> store_ = New();
};

// Numbers are given per store and start at 1, so the exact values hold only because no transaction
// was opened on this store before. Both readers are open at the same time.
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

// The writer must see its own change at once, a reader beside it must not, and the trigger must be
// told of exactly the path that was written.
TEST_F(InmemTest, ReadThroughPendingWriteAndEvent) {
  Load(R"({"a": {}})");
  std::vector<DataEvent> events;
  {
    auto t = Begin();
    // The callback assigns and does not append, so `events` holds what the last commit reported.
    // The commit of the registering transaction wrote no data and leaves nothing behind that could
    // disturb the count below.
    ASSERT_THAT(store_->Register(ctx_, *t,
                                 TriggerConfig{false, [&](const ostrel::Context&, Transaction&,
                                                          const TriggerEvent& e) { events = e.Data; }}),
                IsOk());
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  }
  auto t = Begin();
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b", "1"), IsOk());
  EXPECT_EQ(Read(*t, "/a"), J(R"({"b": 1})"));
  // The pending /a/b is laid over the committed document for the writer alone; a reader still
  // finds the empty object.
  EXPECT_EQ(Committed("/a"), J("{}"));
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, P("/a/b"));
  EXPECT_EQ(events[0].Data, J("1"));
  EXPECT_EQ(Committed(), J(R"({"a": {"b": 1}})"));
}

// /a/c/d lies below the pending value of /a, so the 5 goes into that value and does not become an
// update of its own.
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
  // Two writes, one event: had the second been kept as a separate update, the trigger would have
  // been told of both /a and /a/c/d.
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
  // The new array still shares its first element with the committed one, so this write has to copy
  // that element before changing it; otherwise the reader on the next line would see 10 where it
  // expects 1.
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/arr/0/k", "10"), IsOk());
  EXPECT_EQ(Committed("/arr"), J(R"([{"k": 1}, {"k": 2}])"));
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/o", R"({"x": {"y": 1}})"), IsOk());
  // Holding this value while the writes below go into the same map is the point: the map must be
  // parted from `before` at the first write, or n0 would show up in it.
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

// An update at /a/b makes the earlier one at /a/b/c meaningless. If it stayed in the list, the
// read would still find the 2, and a commit would put it below the new empty object.
TEST_F(InmemTest, WriteAbovePendingUpdateDropsIt) {
  Load(R"({"a": {"b": {"c": 1}}})");
  auto t = Begin();
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b/c", "2"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b", "{}"), IsOk());
  EXPECT_THAT(store_->Read(ctx_, *t, P("/a/b/c")), HasMessage("storage_not_found_error: document does not exist"));
  store_->Abort(ctx_, *t);
  EXPECT_EQ(Committed(), J(R"({"a": {"b": {"c": 1}}})"));
}

// A pending removal hides everything below its path, so reading or replacing /a/b/x fails as if it
// had never existed, while an add at /a/b itself takes the removal's place.
TEST_F(InmemTest, RemoveThenWrites) {
  Load(R"({"a": {"b": {"x": 1}}})");
  auto t = Begin();
  ASSERT_THAT(Write(*t, PatchOp::PatchRemove, "/a/b"), IsOk());
  EXPECT_THAT(store_->Read(ctx_, *t, P("/a/b/x")), HasMessage("storage_not_found_error: document does not exist"));
  EXPECT_THAT(Write(*t, PatchOp::PatchReplace, "/a/b/x", "2"),
              HasMessage("storage_not_found_error: document does not exist"));
  // The refused replace above leaves the transaction usable: this write and the commit after it go
  // through.
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/b", "7"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"a": {"b": 7}})"));
}

TEST_F(InmemTest, ArrayPatches) {
  // One patch applied to the array [1, 2, 3], with `want` read as JSON or as error text depending
  // on `ok`.
  struct Case {
    PatchOp op;
    const char* path;
    const char* value;
    const char* want;  // the new array, or the error text
    bool ok;
  };
  // For an add, index 3 is one past the end and appends, just as "-" does. A replace needs an
  // existing element, so 3 is an invalid patch path for it, and 5 lies out of range even for a
  // remove. "01" is read as index 1, and the last case tries to go below a string.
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
                                                   // The registering commit also calls the trigger,
                                                   // with no data in the event, so the list has to be
                                                   // checked before its first element is taken.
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
    // A change to one element is reported as a change of the whole array: adding at /x/3 gives an
    // event for /x. The elements behind an insert or a remove move, so a path to a single element
    // would not describe the change.
    EXPECT_EQ(event_path, P("/x"));
  }
}

// The root has to stay an object, so a list and a remove are both refused. The accepted root write
// then drops the pending /z, and /a/b merges into the new root; that is why neither z nor the old
// k is in the result.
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

// Missing objects are created along the whole path, here three levels below an empty root.
TEST_F(InmemTest, MakeDir) {
  auto t = Begin();
  ASSERT_THAT(storage::MakeDir(ctx_, *store_, *t, P("/a/b/c")), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"a": {"b": {"c": {}}}})"));
  Load(R"({"a": 1})");
  auto t2 = Begin();
  // The number at /a stands where an object is needed. The error names /a, the place of the
  // conflict, and not the path that was asked for.
  EXPECT_THAT(storage::MakeDir(ctx_, *store_, *t2, P("/a/b")), HasMessage("storage_write_conflict_error: /a"));
  store_->Abort(ctx_, *t2);
}

// The check answers whether something is in the way of the path. The 1 at /a blocks everything
// below it, so a/b/c is true; o is an object without b, so o/b/c is free; x is missing, so x/y is
// free; and o itself exists, so it counts although it is empty.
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
  // A pending null is a value and must not be confused with a pending removal, or the remove on
  // the next line would report that nothing is there.
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/n2", "null"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchRemove, "/a/n2"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/n3", "1"), IsOk());
  // A replace needs an existing value, and one that is only pending counts.
  ASSERT_THAT(Write(*t, PatchOp::PatchReplace, "/a/n3", "2"), IsOk());
  // Here the null covers a committed value, so the remove after it must take away the committed
  // one too and not merely undo the null.
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/a/old", "null"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchRemove, "/a/old"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"a": {"n3": 2}})"));

  auto t2 = Begin();
  ASSERT_THAT(Write(*t2, PatchOp::PatchRemove, "/a/n3"), IsOk());
  ASSERT_THAT(Write(*t2, PatchOp::PatchAdd, "/a/n3", "null"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t2), IsOk());
  // The null has to be stored as a member: an empty object here would mean that the earlier
  // removal had won.
  EXPECT_EQ(Committed(), J(R"({"a": {"n3": null}})"));
}

// Policies follow the same rules as data: pending changes show inside the transaction, a read
// transaction may not write, and ids deleted before the commit are no longer listed.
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
  // An unknown id is reported as not found even in a read transaction, so the lookup comes before
  // the check for a write transaction; p1 exists and therefore gets the other error.
  EXPECT_THAT(store_->DeletePolicy(ctx_, *r, "nope"), HasMessage("storage_not_found_error: policy id \"nope\""));
  EXPECT_THAT(store_->Register(ctx_, *r, TriggerConfig{}),
              HasMessage("storage_invalid_txn_error: triggers must be registered with a write transaction"));
  store_->Abort(ctx_, *r);
  auto t = Begin();
  ASSERT_THAT(store_->DeletePolicy(ctx_, *t, "p1"), IsOk());
  ASSERT_THAT(store_->UpsertPolicy(ctx_, *t, "p3", "x"), IsOk());
  // p3 was never committed, so deleting it must drop the pending insert. Only p2 is left once p1
  // is hidden as well.
  ASSERT_THAT(store_->DeletePolicy(ctx_, *t, "p3"), IsOk());
  EXPECT_THAT(store_->GetPolicy(ctx_, *t, "p1"), HasMessage("storage_not_found_error: policy id \"p1\""));
  auto ids = *store_->ListPolicies(ctx_, *t);
  EXPECT_EQ(ids, std::vector<std::string>{"p2"});
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
}

// A transaction can be used only while it is open and only with the store that made it. Trigger
// registration is not part of what an abort undoes.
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
  // Only t2 was committed, and the trigger registered by the aborted transaction ran for it. That
  // commit changed nothing, so its event is the zero one.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(zero);
  auto r = other->NewTransaction(ctx_);
  EXPECT_THAT(store_->Read(ctx_, **r, P("/")), HasMessage("storage_invalid_txn_error: unknown transaction"));
  other->Abort(ctx_, **r);
}

// The value is written through the store directly, because the Write helper parses a fresh one and
// would leave the test nothing to change afterwards. Changing `obj` after the commit must not
// reach the stored copy.
TEST_F(InmemTest, RoundTripOnWriteCopies) {
  auto t = Begin();
  Native obj = J(R"({"k": 1})");
  ASSERT_THAT(store_->Write(ctx_, *t, PatchOp::PatchAdd, P("/a"), obj), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  obj.mutable_map()->Set("k", J("2"));
  EXPECT_EQ(Committed("/a"), J(R"({"k": 1})"));
}

// One writer at a time; readers and writers wait for each other no more. A reader open across a
// commit keeps reading the state it began with (data and policies), a long reader does not hold the
// commit back, and a reader begun after the commit sees it. A reader that begins while the commit's
// triggers run gets the state they were told of, once they are done (what they make, such as the
// compiler, goes with it).
TEST_F(InmemTest, WriterBlocksWriterAndReadersKeepTheirState) {
  Load(R"({"a": {"b": 1}, "c": [1, 2]})");
  {
    auto w = Begin();
    ASSERT_THAT(store_->UpsertPolicy(ctx_, *w, "p.lirra", "package p"), IsOk());
    ASSERT_THAT(store_->Commit(ctx_, *w), IsOk());
  }
  auto w = Begin();
  // Atomic because the second writer's thread sets it while this thread reads it.
  std::atomic<bool> second{false};
  std::thread th([&] {
    auto w2 = store_->NewTransaction(ctx_, WriteTransactionParams());
    second = true;
    // Ending with an abort matters: this writer may get its turn before `late` is joined, and a
    // commit would run the trigger again and assign to a std::thread that is still joinable, which
    // terminates the process.
    store_->Abort(ctx_, **w2);
  });
  auto r = Begin(false);  // a reader starts while a writer is open
  // A second writer that was not held back would get through meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The pause can only let a wrong store slip through, never fail a right one: a writer that is
  // properly held back stays so however long the wait.
  EXPECT_FALSE(second.load());
  ASSERT_THAT(Write(*w, PatchOp::PatchReplace, "/a/b", "2"), IsOk());
  ASSERT_THAT(Write(*w, PatchOp::PatchAdd, "/c/-", "3"), IsOk());
  ASSERT_THAT(store_->UpsertPolicy(ctx_, *w, "p.lirra", "package q"), IsOk());
  ASSERT_THAT(store_->UpsertPolicy(ctx_, *w, "r.lirra", "package r"), IsOk());
  // These plain variables are shared with `late` without a lock of their own. It reads the flag
  // only after its transaction has begun, which the store delays until the triggers are done, and
  // this thread looks at the results after the join.
  bool triggered_done = false;
  Native seen_during_triggers;
  bool seen_after_triggers = false;
  std::thread late;
  ASSERT_THAT(store_->Register(ctx_, *w,
                               TriggerConfig{false,
                                             [&](const ostrel::Context&, Transaction&, const TriggerEvent&) {
                                               // The reader needs a thread of its own, since it
                                               // waits for the commit that is running this
                                               // callback. Joining it here would never end, so the
                                               // join comes after Commit.
                                               late = std::thread([&] {
                                                 auto t = Begin(false);
                                                 seen_after_triggers = triggered_done;
                                                 seen_during_triggers = Read(*t, "/a");
                                                 store_->Abort(ctx_, *t);
                                               });
                                               // Gives `late` time to ask for its transaction while
                                               // the trigger is still running; the flag is set
                                               // after the pause so that a reader let through early
                                               // would find it false.
                                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                               triggered_done = true;
                                             }}),
              IsOk());
  // The commit ends while the reader is still open.
  ASSERT_THAT(store_->Commit(ctx_, *w), IsOk());
  late.join();
  EXPECT_TRUE(seen_after_triggers);
  EXPECT_EQ(seen_during_triggers, J(R"({"b": 2})"));
  // `r` began before the writes and still gives the old data, the old policy text and the old list
  // of ids after the commit.
  EXPECT_EQ(Read(*r, "/"), J(R"({"a": {"b": 1}, "c": [1, 2]})"));
  EXPECT_EQ(*store_->GetPolicy(ctx_, *r, "p.lirra"), "package p");
  EXPECT_THAT(*store_->ListPolicies(ctx_, *r), ::testing::ElementsAre("p.lirra"));
  EXPECT_EQ(Committed(), J(R"({"a": {"b": 2}, "c": [1, 2, 3]})"));
  auto now = Begin(false);
  EXPECT_EQ(*store_->GetPolicy(ctx_, *now, "p.lirra"), "package q");
  EXPECT_THAT(*store_->ListPolicies(ctx_, *now), ::testing::UnorderedElementsAre("p.lirra", "r.lirra"));
  store_->Abort(ctx_, *now);
  store_->Abort(ctx_, *r);
  th.join();
  EXPECT_TRUE(second.load());
}

// A transaction dropped without its commit or abort (its holder unwound by an exception) releases
// its lock and its writes: a writer and a commit after it go through, and nothing it wrote shows.
TEST_F(InmemTest, DroppedTransactionsReleaseTheirLocks) {
  Load(R"({"a": 1})");
  // Destroying a reader must release what it holds, just as destroying the writer in the block
  // below must.
  Begin(false).reset();
  {
    auto w = Begin();
    ASSERT_THAT(Write(*w, PatchOp::PatchReplace, "/a", "2"), IsOk());
  }
  // The result comes through a promise so that the wait for it can have a time limit; a plain join
  // would hang the whole test run if the lock were still held.
  std::promise<Native> after;
  std::thread th([&] {
    auto w = Begin();
    EXPECT_THAT(Write(*w, PatchOp::PatchAdd, "/b", "3"), IsOk());
    EXPECT_THAT(store_->Commit(ctx_, *w), IsOk());
    after.set_value(Committed());
  });
  auto done = after.get_future();
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The thread waits for good on the lock a dropped transaction holds: leave it and its store be.
    th.detach();
    (void)store_.release();
    FAIL() << "a writer still waits on the lock of a dropped transaction";
  }
  th.join();
  // a is still 1, so the dropped writer's 2 is gone, and b shows that the writer after it got
  // through.
  EXPECT_EQ(done.get(), J(R"({"a": 1, "b": 3})"));
}

class Items : public Iterator {
 public:
  explicit Items(std::vector<Update> items) : items_(std::move(items)) {}
  // The end of the list is reported as the EOF error, which Truncate takes as the normal end of
  // its input. The position only moves forward, so an object serves one call.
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
  // Base paths are written without a leading slash. One that does not exist in the document must
  // not make the call fail.
  params.BasePaths = {"a", "missing"};
  {
    auto t = Begin();
    // The last field marks a policy, whose id is its path without the leading slash: /p/q becomes
    // p/q.
    Items it(
        {{P("/a/b"), "1", false}, {P("/a/c"), "2", false}, {P("/x"), "null", false}, {P("/p/q"), "package p", true}});
    ASSERT_THAT(store_->Truncate(ctx_, *t, params, it), IsOk());
    EXPECT_EQ(*store_->GetPolicy(ctx_, *t, "p/q"), "package p");
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  }
  // Everything under the base path a was replaced, so old is gone, while keep lies outside and
  // stays. The null given for /x leaves no member in the document.
  EXPECT_EQ(Committed(), J(R"({"a": {"b": 1, "c": 2}, "keep": 1})"));
  auto t = Begin();
  // The first item makes /a the number 1, so there is no object for the second to go into. The
  // error names the path of the item that failed.
  Items bad({{P("/a"), "1", false}, {P("/a/b"), "2", false}});
  EXPECT_THAT(store_->Truncate(ctx_, *t, params, bad), HasMessage("failed to insert data file from path a/b"));
  Items root({{P("/"), "[1]", false}});
  EXPECT_THAT(store_->Truncate(ctx_, *t, params, root), HasMessage("storage_invalid_patch_error: root must be object"));
  TransactionParams whole;
  // An empty base path stands for the whole document, so a, keep and anything else from before is
  // dropped, and z alone remains.
  whole.BasePaths = {""};
  Items all({{P("/z"), "1", false}});
  ASSERT_THAT(store_->Truncate(ctx_, *t, whole, all), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed(), J(R"({"z": 1})"));
}

// Compact documents, as the bundle reader makes them.
Native C(std::string_view text) {
  Native v;
  EXPECT_TRUE(util::UnmarshalJSONCompact(text, &v).has_value()) << text;
  return v;
}

// Has an object, a list with an object inside, a string and a number with a trailing zero, so
// comparing text also shows whether both forms spell numbers alike.
constexpr std::string_view kDoc = R"({"a": {"x": 1, "y": [1, 2, {"z": true}]}, "b": {"k": "v"}, "n": 1.50})";

// The document {"c": kDoc, "p": 1}, with "c" compact or plain.
Native Root(bool compact) {
  Native root = J(R"({"p": 1})");
  root.mutable_map()->Set("c", compact ? C(kDoc) : J(kDoc));
  return root;
}

// Success and failure both become text, so a whole run can be compared as a list of strings, error
// wording included.
std::string Outcome(const ostrel::Status& st) { return st ? "ok" : st.error().message(); }

std::string Outcome(const ostrel::Result<Document>& d) {
  // Compact values are turned into plain ones first, so that a difference in text means a
  // difference in content and not in form.
  return d ? util::MustMarshalJSON(util::Plain(d->native)) : d.error().message();
}

// Writes at, below and beside a compact subtree give what the same writes give over the plain
// document, errors and reads included, in the transaction, after an abort and after the commit; the
// parts they do not touch stay compact, and values handed out before a write do not change.
TEST_F(InmemTest, WritesOverCompactDocuments) {
  struct Op {
    PatchOp op;
    std::string path, json = "null";
  };
  constexpr PatchOp kAdd = PatchOp::PatchAdd, kRemove = PatchOp::PatchRemove, kReplace = PatchOp::PatchReplace;
  struct Case {
    std::vector<Op> ops;
    std::vector<std::string> compact;  // paths that stay compact
  };
  // Opening a node leaves its untouched children compact: writing /c/a/x opens c and a, while y
  // and b stay as they were. In the list case y goes from [1, 2, {z}] to [1, 2, {z}, 3], then [2,
  // {z}, 3], then [0, 2, {z}, 3], so the untouched object is at index 2. The long case consists of
  // failing writes alone and must open neither a nor b.
  const std::vector<Case> cases = {
      {{{kAdd, "/c/a/x", "2"}}, {"/c/a/y", "/c/b"}},
      {{{kAdd, "/c/a/y/2/z", "false"}}, {"/c/b"}},
      {{{kAdd, "/c/q", R"({"r": 1})"}}, {"/c/a", "/c/b"}},
      {{{kRemove, "/c/a/x"}}, {"/c/a/y", "/c/b"}},
      {{{kReplace, "/c/b", R"("s")"}}, {"/c/a"}},
      {{{kAdd, "/c/a/y/-", "3"}, {kRemove, "/c/a/y/0"}, {kAdd, "/c/a/y/0", "0"}}, {"/c/a/y/2", "/c/b"}},
      {{{kAdd, "/c/a/x", "2"}, {kAdd, "/c/a/w", "3"}, {kRemove, "/c/b/k"}, {kReplace, "/c/a/y/1", "{}"}}, {"/c/a/y/2"}},
      {{{kRemove, "/c/a"}, {kAdd, "/c/a", "{}"}, {kAdd, "/c/a/x", "4"}}, {"/c/b"}},
      {{{kAdd, "/c/b/k2", "1"}, {kAdd, "/c", R"({"plain": 1})"}, {kAdd, "/c/more", "2"}}, {}},
      {{{kAdd, "/c/a/x/q", "1"},
        {kRemove, "/c/missing"},
        {kReplace, "/c/a/y/-", "1"},
        {kAdd, "/c/a/y/9", "1"},
        {kAdd, "/c/a/y/x", "1"},
        {kAdd, "/c/b/k/0", "1"},
        {kAdd, "/c/missing/q", "1"},
        {kReplace, "/c/zz", "1"}},
       {"/c/a", "/c/b"}},
      {{{kRemove, "/c/a/x"}, {kRemove, "/c/a/x"}, {kAdd, "/c/a/x", "5"}, {kReplace, "/c/a/x", "6"}}, {"/c/b"}},
  };
  // Mixes paths that exist in some cases with missing members, bad indexes and steps below a
  // number or a string, so that read errors are compared as well.
  const std::vector<std::string> reads = {"/",        "/c/a/y/2/z", "/c/a/y/x", "/c/a/y/5", "/c/a/y/-1",
                                          "/c/a/x/q", "/c/zz",      "/c/n",     "/c/b/k/0"};
  // Everything the writes and reads give, for one store.
  auto run = [&](const Case& c, bool compact) {
    std::vector<std::string> out;
    store_ = NewFromObject(Root(compact));
    // The same writes run twice on one store, first aborted and then committed, so anything an
    // abort left behind would meet the second pass.
    for (bool commit : {false, true}) {
      auto t = Begin();
      std::vector<std::pair<Native, Native>> handed;  // values read, and their content then
      for (const Op& op : c.ops) {
        out.push_back(Outcome(Write(*t, op.op, op.path, op.json)));
        auto v = store_->ReadCompact(ctx_, *t, P("/c"));
        // The deep copy is made before the conversion so that the remembered content shares
        // nothing with the value handed out; otherwise a change to that value could alter both and
        // go unseen.
        if (v) handed.emplace_back(v->native, util::Plain(util::DeepCopy(v->native)));
      }
      for (const std::string& r : reads) out.push_back(Outcome(store_->Read(ctx_, *t, P(r))));
      // Taken while the writer is still open, so it must show none of the pending writes; the same
      // read after the commit or abort shows the outcome.
      out.push_back(util::MustMarshalJSON(Committed()));
      if (commit) {
        EXPECT_THAT(store_->Commit(ctx_, *t), IsOk());
      } else {
        store_->Abort(ctx_, *t);
      }
      out.push_back(util::MustMarshalJSON(Committed()));
      for (const auto& [v, then] : handed) EXPECT_EQ(util::Plain(v), then);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops.front().path);
    EXPECT_EQ(run(c, true), run(c, false));
    auto t = Begin(false);
    for (const std::string& path : c.compact) {
      auto v = store_->ReadCompact(ctx_, *t, P(path));
      ASSERT_THAT(v, IsOk()) << path;
      // AsDocValue gives null for a value that is no longer compact, which would mean that a write
      // had opened a node it did not need to touch.
      EXPECT_NE(util::AsDocValue(v->native), nullptr) << path;
    }
    store_->Abort(ctx_, *t);
  }
}

TEST_F(InmemTest, ReadersKeepTheCompactDocumentWhileAWriterCommits) {
  store_ = NewFromObject(Root(true));
  auto r = Begin(false);
  Native before = store_->ReadCompact(ctx_, *r, P("/c"))->native;
  auto w = Begin();
  ASSERT_THAT(Write(*w, PatchOp::PatchAdd, "/c/a/x", "2"), IsOk());
  // The commit runs on its own thread so that a store which made it wait for the reader would
  // still finish, once the reader is aborted below.
  std::thread c([&] { EXPECT_THAT(store_->Commit(ctx_, *w), IsOk()); });
  // Time for a commit that did not wait for the reader to change what it reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Read(*r, "/c"), J(kDoc));
  store_->Abort(ctx_, *r);
  c.join();
  // The value outlives the transaction it was read in and the state it came from, and still has x
  // as 1.
  EXPECT_EQ(util::Plain(before), J(kDoc));
  EXPECT_EQ(Committed("/c/a"), J(R"({"x": 2, "y": [1, 2, {"z": true}]})"));
}

TEST_F(InmemTest, CompactRootAndTruncate) {
  {
    auto t = Begin();
    // Goes to the store directly because the Write helper would parse the text into a plain value.
    // The next write then adds a member to a pending root that is compact.
    ASSERT_THAT(store_->Write(ctx_, *t, PatchOp::PatchAdd, P("/"), C(R"({"fresh": 1})")), IsOk());
    ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/system", R"({"v": 1})"), IsOk());
    EXPECT_EQ(Read(*t, "/"), J(R"({"fresh": 1, "system": {"v": 1}})"));
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  }
  EXPECT_EQ(Committed(), J(R"({"fresh": 1, "system": {"v": 1}})"));
  auto t = Begin();
  TransactionParams params;
  params.BasePaths = {"a"};
  // The second item goes into the value the first one brought, so a has to be opened to take e,
  // while b and d should stay compact.
  Items it({{P("/a"), R"({"b": {"c": 1}, "d": [1]})", false}, {P("/a/e"), R"({"f": 2})", false}});
  ASSERT_THAT(store_->Truncate(ctx_, *t, params, it), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  EXPECT_EQ(Committed("/a"), J(R"({"b": {"c": 1}, "d": [1], "e": {"f": 2}})"));
  auto r = Begin(false);
  for (const char* path : {"/a/b", "/a/d", "/a/e"}) {
    EXPECT_NE(util::AsDocValue(store_->ReadCompact(ctx_, *r, P(path))->native), nullptr) << path;
  }
  store_->Abort(ctx_, *r);
}

// Policy-value mode: written values are converted as policy values are, reads give policy values,
// and triggers get policy values when they skip the data conversion, plain values otherwise.
TEST_F(InmemTest, PolicyValueMode) {
  store_ = NewWithOpts({OptReturnASTValuesOnRead(true)});
  // A result without a policy value gives a fixed text, so a store that answered with plain data
  // would fail the comparison instead of passing unnoticed.
  auto text = [&](Transaction& t, std::string_view path) {
    auto d = store_->Read(ctx_, t, P(path));
    if (!d) return d.error().message();
    return d->ast ? d->ast->String() : "no policy value";
  };
  std::vector<DataEvent> asPolicy, asPlain;
  std::vector<std::shared_ptr<TriggerHandle>> handles;
  {
    auto t = Begin();
    EXPECT_EQ(text(*t, "/"), "{}");
    // One trigger for each setting, both told of the same commit. The pointer is captured by value
    // because `into` ends with each pass, while the lists it points to live as long as the test.
    for (bool skip : {true, false}) {
      std::vector<DataEvent>* into = skip ? &asPolicy : &asPlain;
      auto on = [into](const ostrel::Context&, Transaction&, const TriggerEvent& e) { *into = e.Data; };
      auto h = store_->Register(ctx_, *t, TriggerConfig{skip, on});
      ASSERT_THAT(h, IsOk());
      handles.push_back(*h);
    }
    ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  }
  auto t = Begin();
  Native doc = J(R"({"b": [1, 2.50], "a": {"c": null}})");
  doc.mutable_map()->Set("f", Native::Float64(1000000));
  ASSERT_THAT(store_->Write(ctx_, *t, PatchOp::PatchAdd, P("/x"), doc), IsOk());
  doc.mutable_map()->Set("g", Native::Int(1));  // the store holds its own converted form
  // NaN has no policy value, so the conversion fails and with it the write; the transaction goes
  // on without a /y.
  EXPECT_THAT(store_->Write(ctx_, *t, PatchOp::PatchAdd, P("/y"), Native::Float64(std::nan(""))),
              HasMessage("invalid number: NaN is not a number"));
  EXPECT_THAT(Write(*t, PatchOp::PatchAdd, "/", "[1]"), HasMessage("storage_invalid_patch_error: root must be object"));
  ASSERT_THAT(Write(*t, PatchOp::PatchAdd, "/x/b/-", R"({"d": true})"), IsOk());
  ASSERT_THAT(Write(*t, PatchOp::PatchRemove, "/x/a/c"), IsOk());
  // The object was appended to b, c was removed and left a empty, and the float 1000000 is spelled
  // 1e+06. The g set after the write is missing, as it should be, and members come out in sorted
  // order although b was given before a.
  const std::string want = R"({"a": {}, "b": [1, 2.50, {"d": true}], "f": 1e+06})";
  EXPECT_EQ(text(*t, "/x"), want);
  EXPECT_EQ(text(*t, "/x/b/1"), "2.50");
  EXPECT_EQ(text(*t, "/x/b/5"), "storage_not_found_error: /x/b/5: array index out of range");
  ASSERT_THAT(store_->Commit(ctx_, *t), IsOk());
  auto r = Begin(false);
  EXPECT_EQ(text(*r, "/"), R"({"x": )" + want + "}");
  store_->Abort(ctx_, *r);
  std::vector<std::string> seen;
  for (const DataEvent& e : asPolicy) seen.push_back(e.path.String() + " " + (e.ASTData ? e.ASTData->String() : "-"));
  for (const DataEvent& e : asPlain) seen.push_back(e.path.String() + " " + util::MustMarshalJSON(util::Plain(e.Data)));
  // Each trigger got a single event for /x, because the later writes lie below the pending one and
  // merged into it. The refused writes left no event.
  EXPECT_THAT(seen, testing::ElementsAre("/x " + want, R"(/x {"a":{},"b":[1,2.50,{"d":true}],"f":1e+06})"));
}

// What readers of one state of the data made is kept for the readers after them until a write of data
// commits; a writer, who may see changes of its own, gets no cache.
TEST_F(InmemTest, ReadCacheLastsUntilTheDataChanges) {
  Load(R"({"a": 1})");
  const ast::TermPtr one = ast::IntNumberTerm(1);
  auto r = Begin(false);
  ReadCache* cache = store_->ReadCacheOf(*r);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->Find("k"), nullptr);
  EXPECT_EQ(cache->Add("k", one), one);
  // Add returns the value that is kept, not the one passed in, so readers that work out the same
  // key end up sharing one term.
  EXPECT_EQ(cache->Add("k", ast::IntNumberTerm(2)), one) << "the value kept first stays";
  store_->Abort(ctx_, *r);

  auto w = Begin();
  EXPECT_EQ(store_->ReadCacheOf(*w), nullptr);
  ASSERT_THAT(store_->UpsertPolicy(ctx_, *w, "p.lirra", "package p"), IsOk());
  ASSERT_THAT(store_->Commit(ctx_, *w), IsOk());
  r = Begin(false);
  ASSERT_NE(store_->ReadCacheOf(*r)->Find("k"), nullptr) << "a policy change leaves the data as it was";
  store_->Abort(ctx_, *r);

  // A reader that began before a write waits for nothing and keeps its state's cache to its end.
  r = Begin(false);
  w = Begin();
  ASSERT_THAT(Write(*w, PatchOp::PatchReplace, "/a", "2"), IsOk());
  // The pending write does not touch this cache, since the reader's data is unchanged; the new
  // state gets its own cache at the commit.
  EXPECT_NE(store_->ReadCacheOf(*r)->Find("k"), nullptr);
  store_->Abort(ctx_, *r);
  ASSERT_THAT(store_->Commit(ctx_, *w), IsOk());
  r = Begin(false);
  ReadCache* fresh = store_->ReadCacheOf(*r);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Find("k"), nullptr) << "a data write drops what was kept";
  for (size_t i = 0; i < ReadCache::kMax; ++i) fresh->Add("k" + std::to_string(i), one);
  // A full cache still hands back the value it was given, so a caller can use the result of Add
  // without knowing whether it was kept.
  EXPECT_EQ(fresh->Add("more", ast::IntNumberTerm(2))->String(), "2");
  EXPECT_EQ(fresh->Find("more"), nullptr) << "a full cache keeps nothing more";
  // Comparing addresses shows that the cache returns the very term that was added and not an equal
  // copy.
  EXPECT_EQ(fresh->Find("k0")->get(), one.get());
  store_->Abort(ctx_, *r);
}

}  // namespace
}  // namespace pexo::storage::inmem
