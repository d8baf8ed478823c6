/*
 * Runs the size buffer, the event buffer and the chunk list under them through their bounds, the
 * rate limit, failed uploads and the immediate mode. Buffers are built through Options, fed
 * events, then judged by what the fake receiver accepted, the drop counters in the metrics
 * registry and the recorded log text. Where chunks must close early, wide events are paired with
 * an upload limit of 200. A receiver is declared before the buffers that post to it, so that it is
 * destroyed after them.
 */
#include "pexo/plugins/logs/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/plugins/logs/status.h"
#include "pexo/plugins/logs/test_helpers.h"

namespace pexo::plugins::logs {
namespace {

using ::ostrel::ErrorIs;
using ::ostrel::HasMessage;
using ::ostrel::IsOk;
using ::testing::ElementsAre;
using testing::FakeReceiver;
using ::testing::HasSubstr;
using testing::MakeEvent;
using ::testing::Not;

// A counter that is not in the registry reads as 0, so a test can poll one before its first
// increment.
uint64_t Count(metrics::Metrics& m, const std::string& name) {
  const util::NativeMap all = m.All();
  const util::Native* v = all.Find("counter_" + name);
  return v == nullptr ? 0 : std::stoull(v->String());
}

// Events that each fill a chunk of their own under a small upload limit.
EventV1 Wide(const std::string& id) {
  // Letters step 7 places through the alphabet from an offset set by the id's last character: for
  // "i1" ('1' is 49) the blob starts x, e, l. Ids with the same last character share a blob, and
  // an empty id is not allowed because of back().
  std::string blob;
  for (int i = 0; i < 300; ++i) blob += static_cast<char>('a' + (i * 7 + static_cast<int>(id.back())) % 26);
  return MakeEvent(id, R"({"blob":")" + blob + R"("})");
}

// Without a receiver the client stays default-constructed, which suits tests that never upload.
// Everything not set here keeps its bufferOptions default, such as the periodic mode.
bufferOptions Options(const FakeReceiver* rx, std::shared_ptr<metrics::Metrics> m = nullptr,
                      logging::LoggerPtr log = nullptr) {
  bufferOptions o;
  if (rx != nullptr) o.client = rx->Client();
  o.metrics = std::move(m);
  o.logger = std::move(log);
  return o;
}

TEST(LogBuffer, BoundInBytes) {
  struct Case {
    int64_t limit;
    std::vector<size_t> chunks;
    std::vector<int> dropped;
    int64_t usage;
  };
  // The bound is inclusive and the oldest chunks go first. In the second case the third push would
  // make 300, so one chunk is dropped and 200 remain; in the last case both 100s must go before
  // 250 fits exactly.
  const Case kCases[] = {
      {0, {100, 100, 100}, {0, 0, 0}, 300},
      {250, {100, 100, 100}, {0, 0, 1}, 200},
      {250, {100, 300}, {0, 1}, 100},  // a chunk larger than the bound is refused
      {250, {100, 100, 250}, {0, 0, 2}, 250},
  };
  for (const Case& c : kCases) {
    logBuffer b(c.limit);
    std::vector<int> dropped;
    for (size_t n : c.chunks) dropped.push_back(b.Push(std::string(n, 'x')));
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(b.usage(), c.usage);
  }
}

TEST(SizeBuffer, EmptyUploadsAndOversizedChunks) {
  FakeReceiver rx;
  auto m = std::make_shared<metrics::Registry>();
  auto log = std::make_shared<logging::RecordingLogger>();
  sizeBuffer b(0, Options(&rx, m, log));
  EXPECT_THAT(b.Upload(ostrel::Context()), ErrorIs(ErrBufferEmpty()));

  // The buffers differ when there is nothing to send: the size buffer reports ErrBufferEmpty, the
  // event buffer returns OK.
  eventBuffer eb(10, Options(&rx));
  EXPECT_THAT(eb.Upload(ostrel::Context()), IsOk());

  // A chunk longer than the byte bound is refused when it is stored.
  sizeBuffer tiny(50, Options(&rx, m, log));
  // How many events it takes to finish a chunk depends on compression, so events are pushed until
  // the first drop is counted. The cap of 1000 only keeps a failing test from looping forever.
  for (int i = 0; i < 1000 && Count(*m, "decision_logs_dropped_buffer_size_limit_exceeded") == 0; ++i) {
    tiny.Push(MakeEvent("a" + std::to_string(i)));
  }
  EXPECT_EQ(tiny.Size(), 0);
  // One refused chunk raises both counters, the general one and the one for byte bounds.
  EXPECT_EQ(Count(*m, "decision_logs_dropped_buffer_size_limit_exceeded"), 1u);
  EXPECT_EQ(Count(*m, "decision_logs_dropped_buffer_size_limit_bytes_exceeded"), 1u);
  EXPECT_THAT(log->Dump(),
              HasSubstr("Dropped 1 chunks from buffer. Reduce reporting interval or increase buffer size."));
}

TEST(SizeBuffer, UnboundedByConfigurationIsStillBoundedInBytes) {
  auto m = std::make_shared<metrics::Registry>();
  bufferOptions o = Options(nullptr, m);
  // A limit of 0 leaves only the ceiling in force; small chunks let several fit under 2000 bytes
  // while 100 events still overflow it.
  o.uploadLimit = 200;
  o.bytesCeiling = 2000;
  sizeBuffer b(0, o);
  for (int i = 0; i < 100; ++i) b.Push(Wide("e" + std::to_string(i % 10)));
  EXPECT_GT(b.Size(), 0);
  EXPECT_LE(b.Size(), 2000);
  EXPECT_GT(Count(*m, "decision_logs_dropped_buffer_size_limit_bytes_exceeded"), 0u);
}

TEST(SizeBuffer, FailedUploadKeepsTheFailedChunkAndTheLaterOnes) {
  FakeReceiver rx;
  bufferOptions o = Options(&rx);
  o.uploadLimit = 200;
  sizeBuffer b(0, o);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back("c" + std::to_string(i));
    b.Push(Wide(ids.back()));
  }
  // The first chunk is accepted, the second refused: the upload stops there and reports it.
  rx.FailPost(2);
  auto st = b.Upload(ostrel::Context());
  EXPECT_THAT(st, HasMessage("log upload failed, server replied with HTTP 503 Service Unavailable"));
  // The error may only be read from a status that holds one, so the test must end here otherwise.
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(ostrel::As<status::HTTPError>(st.error()), nullptr);
  EXPECT_EQ(rx.Posts(), 2);
  auto first = rx.IDs();
  ASSERT_FALSE(first.empty());
  // Only events from the accepted first chunk have arrived, so some must still be in the buffer.
  EXPECT_LT(first.size(), ids.size());

  // The next upload sends the rest, in order, each event once.
  ASSERT_THAT(b.Upload(ostrel::Context()), IsOk());
  // The receiver's list spans both uploads; equality with ids shows that nothing was lost,
  // repeated or reordered.
  EXPECT_EQ(rx.IDs(), ids);
  EXPECT_THAT(b.Upload(ostrel::Context()), ErrorIs(ErrBufferEmpty()));
}

TEST(EventBuffer, BoundsDropTheOldest) {
  auto m = std::make_shared<metrics::Registry>();
  auto log = std::make_shared<logging::RecordingLogger>();
  eventBuffer b(1, Options(nullptr, m, log));
  b.Push(MakeEvent("e1"));
  b.Push(MakeEvent("e2"));
  EXPECT_EQ(b.Size(), 1);
  EXPECT_EQ(Count(*m, "decision_logs_dropped_buffer_size_limit_exceeded"), 1u);
  // Dropping the oldest event for lack of room is counted but not logged.
  EXPECT_TRUE(log->Entries().empty());
  auto held = b.Flush();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].DecisionID, "e2");

  // Many events under a byte bound: the bytes held never pass it.
  bufferOptions o = Options(nullptr, m);
  // Here the byte bound decides, not the 10000 events: with a blob of 300 letters in each event,
  // five of them already pass 1500 bytes.
  o.bytesCeiling = 1500;
  eventBuffer bytes(10000, o);
  for (int i = 0; i < 50; ++i) bytes.Push(Wide("w" + std::to_string(i % 10)));
  EXPECT_LE(bytes.Bytes(), 1500);
  EXPECT_GT(bytes.Size(), 0);
  EXPECT_LT(bytes.Size(), 50);
}

TEST(Buffers, RateLimit) {
  for (bool events : {false, true}) {
    auto m = std::make_shared<metrics::Registry>();
    auto log = std::make_shared<logging::RecordingLogger>();
    bufferOptions o = Options(nullptr, m, log);
    // The bucket holds max(1, 0.5) = 1 token, so r1 takes it and r2, pushed at once, finds none;
    // the next token is two seconds away. Unlike a full buffer, the rate limit drops the new event
    // and keeps the old one.
    o.rate = 0.5;
    std::unique_ptr<buffer> b;
    if (events) {
      b = std::make_unique<eventBuffer>(100, o);
    } else {
      b = std::make_unique<sizeBuffer>(0, o);
    }
    b->Push(MakeEvent("r1"));
    b->Push(MakeEvent("r2"));
    EXPECT_EQ(Count(*m, "decision_logs_dropped_rate_limit_exceeded"), 1u);
    EXPECT_THAT(log->Dump(), HasSubstr("Decision log dropped as rate limit exceeded. Reduce reporting interval or "
                                       "increase rate limit."));
    auto held = b->Flush();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].DecisionID, "r1");
  }
}

TEST(EventBuffer, UploadEncodesQueuedEventsAndRequeuesFailures) {
  FakeReceiver rx;
  eventBuffer b(100, Options(&rx));
  for (const char* id : {"q1", "q2", "q3"}) b.Push(MakeEvent(id));
  rx.SetStatus(500);
  EXPECT_THAT(b.Upload(ostrel::Context()), HasMessage(HasSubstr("HTTP 500")));
  // The three small events were encoded into one chunk, and that chunk counts as a single queue
  // item.
  EXPECT_EQ(b.Size(), 1);  // the chunk, queued again
  rx.SetStatus(200);
  ASSERT_THAT(b.Upload(ostrel::Context()), IsOk());
  EXPECT_THAT(rx.IDs(), ElementsAre("q1", "q2", "q3"));
  EXPECT_EQ(b.Size(), 0);
}

TEST(Buffers, ImmediateModeUploadsOnItsOwn) {
  FakeReceiver rx;
  bufferOptions o = Options(&rx);
  o.mode = "immediate";
  o.uploadLimit = 200;
  {
    eventBuffer b(100, o);
    b.Push(Wide("i1"));
    b.Push(Wide("i2"));  // closes the chunk of i1, which the reader sends
    ASSERT_TRUE(rx.WaitForEvents(1));
    // The reader does the uploading: periodic uploads return at once without sending.
    int posts = rx.Posts();
    EXPECT_THAT(b.Upload(ostrel::Context()), IsOk());
    EXPECT_EQ(rx.Posts(), posts);
    // Once stopped, the reader no longer does the sending, so the same Upload call now delivers
    // i2, whose chunk was still open.
    b.Stop(ostrel::Context());
    ASSERT_THAT(b.Upload(ostrel::Context()), IsOk());
    EXPECT_THAT(rx.IDs(), ElementsAre("i1", "i2"));
  }
  FakeReceiver rx2;
  o.client = rx2.Client();
  sizeBuffer s(0, o);
  for (const char* id : {"s1", "s2", "s3"}) s.Push(Wide(id));
  // s2 and s3 close the chunks before them, so two events arrive unasked; s3 waits in the open
  // chunk until the Upload after Stop.
  ASSERT_TRUE(rx2.WaitForEvents(2));
  s.Stop(ostrel::Context());
  ASSERT_THAT(s.Upload(ostrel::Context()), IsOk());
  EXPECT_THAT(rx2.IDs(), ElementsAre("s1", "s2", "s3"));
}

// A receiver that accepts connections and never answers: pushes return at once, the immediate-mode
// uploaders give way when stopped, and nothing is lost.
TEST(Buffers, StalledReceiverBlocksNeitherPushNorStop) {
  for (const char* kind : {"size", "event"}) {
    SCOPED_TRACE(kind);
    FakeReceiver rx;
    rx.SetStall(true);
    bufferOptions o = Options(&rx);
    o.mode = "immediate";
    o.uploadLimit = 200;
    std::unique_ptr<buffer> b;
    if (std::string(kind) == "size") {
      b = std::make_unique<sizeBuffer>(0, o);
    } else {
      b = std::make_unique<eventBuffer>(100, o);
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) b->Push(Wide("p" + std::to_string(i % 10)));
    // The uploader has begun to post (and stalls).
    const auto posting_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rx.Posts() == 0 && std::chrono::steady_clock::now() < posting_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(rx.Posts(), 0);
    // The context has no deadline, so it is kStopGrace that limits the wait for the stalled post.
    b->Stop(ostrel::Context());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The count includes the events of the chunk whose post was abandoned: it must return to the
    // buffer.
    EXPECT_EQ(b->Flush().size(), 50u);
  }
}

}  // namespace
}  // namespace pexo::plugins::logs
