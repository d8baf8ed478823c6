/*
 * Runs chunkEncoder end to end: events go in through Encode and Flush, and the finished chunks are
 * read back with chunkDecoder. Helpers build events from seeded noise or repetitive text, so a
 * test can choose whether the compressed or the uncompressed size matters first. The checks
 * compare decision IDs, chunk sizes, counters and the current soft limit. A chunk can come out of
 * either call, so a test that wants all its events must collect both results, with those of Flush
 * last.
 */
#include "pexo/plugins/logs/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/core/testing.h"
#include "pexo/plugins/logs/test_helpers.h"

namespace pexo::plugins::logs {
namespace {

using ::ostrel::IsOk;
using testing::JSON;
using testing::MakeEvent;

// Text that gzip cannot shrink much.
std::string Noise(size_t n, uint32_t seed) {
  // The fixed seed gives the same text on each run. The 62 letters and digits need no JSON
  // escaping, so callers can splice the result between quotes. Each character carries just under 6
  // bits, so 2000 characters still need nearly 1500 bytes compressed.
  std::mt19937 rng(seed);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(n, 'x');
  for (auto& c : s) c = kAlphabet[rng() % 62];
  return s;
}

// The index doubles as the seed, so events with different indexes carry different blobs and gzip
// can't shrink one by pointing back at another.
EventV1 NoisyEvent(int i, size_t bytes) {
  return MakeEvent("d" + std::to_string(i), R"({"blob":")" + Noise(bytes, static_cast<uint32_t>(i)) + R"("})");
}

std::vector<std::string> Encode(chunkEncoder& enc, const EventV1& e) {
  auto bytes = e.MarshalJSON();
  EXPECT_THAT(bytes, IsOk());
  auto chunks = enc.Encode(*bytes, e);
  EXPECT_THAT(chunks, IsOk());
  // A failed Encode yields an empty list, which looks the same as "no chunk finished yet"; the
  // expectation above is what tells them apart.
  return chunks ? *chunks : std::vector<std::string>{};
}

// Joins the IDs across chunks in order, so a single comparison reveals lost, repeated and
// reordered events.
std::vector<std::string> IDs(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    auto events = chunkDecoder::decode(c);
    EXPECT_THAT(events, IsOk());
    if (!events) continue;
    for (const auto& e : *events) out.push_back(e.DecisionID);
  }
  return out;
}

uint64_t Count(metrics::Metrics& m, const std::string& name) {
  // The map must stay in a named local because v points into it. A counter that was never touched
  // reads as 0, and so does a misspelt name.
  const util::NativeMap all = m.All();
  const util::Native* v = all.Find("counter_" + name);
  return v == nullptr ? 0 : std::stoull(v->String());
}

TEST(ChunkEncoder, FlushGivesOneGzipArrayOfEverythingWritten) {
  chunkEncoder enc(32768);
  auto none = enc.Flush();
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Encode(enc, MakeEvent("d" + std::to_string(i))).empty());
  auto chunks = enc.Flush();
  ASSERT_THAT(chunks, IsOk());
  ASSERT_EQ(chunks->size(), 1u);
  auto text = Gunzip((*chunks)[0], 1 << 20);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(text->front(), '[');
  EXPECT_EQ(text->back(), ']');
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 0);
  EXPECT_THAT(IDs(*chunks), ::testing::ElementsAre("d0", "d1", "d2"));
  // The encoder starts afresh.
  EXPECT_TRUE(enc.Flush()->empty());
}

// Many events of mixed compressibility: every chunk stays below the limit and no event is lost or
// reordered, whatever the soft limit does meanwhile.
TEST(ChunkEncoder, ChunksStayBelowTheLimitAndKeepEveryEvent) {
  for (int64_t limit : {int64_t{1024}, int64_t{4096}, int64_t{32768}}) {
    SCOPED_TRACE(limit);
    auto m = std::make_shared<metrics::Registry>();
    chunkEncoder enc(limit);
    enc.WithMetrics(m);
    std::vector<std::string> chunks, want;
    for (int i = 0; i < 400; ++i) {
      // Every third event is noise of 200 to 380 characters; i = 9 gives 200 + 2 * 30 = 260. Even
      // the largest fits alone under the smallest limit, 1024, so no event should be dropped.
      EventV1 e = i % 3 == 0 ? NoisyEvent(i, 200 + (i % 7) * 30) : MakeEvent("d" + std::to_string(i));
      e.DecisionID = "d" + std::to_string(i);
      want.push_back(e.DecisionID);
      for (auto& c : Encode(enc, e)) chunks.push_back(std::move(c));
    }
    auto rest = enc.Flush();
    ASSERT_THAT(rest, IsOk());
    for (auto& c : *rest) chunks.push_back(std::move(c));
    for (const auto& c : chunks) EXPECT_LT(static_cast<int64_t>(c.size()), limit);
    EXPECT_EQ(IDs(chunks), want);
    EXPECT_GT(Count(*m, "enc_soft_limit_scale_up"), 0u);
  }
}

TEST(ChunkEncoder, UnderFilledChunkRaisesTheSoftLimit) {
  chunkEncoder enc(32768);
  EXPECT_EQ(enc.uncompressedLimit(), 32768);
  // Compressible events fill 32768 uncompressed bytes long before the compressed chunk nears 29491.
  std::vector<std::string> chunks;
  int i = 0;
  while (chunks.empty()) chunks = Encode(enc, MakeEvent("d" + std::to_string(i++), R"({"a":"aaaaaaaaaaaaaaaa"})"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_LT(static_cast<int64_t>(chunks[0].size()), 29491);
  EXPECT_EQ(enc.uncompressedLimit(), 65536);
  EXPECT_DOUBLE_EQ(enc.scaleUpExponent(), 0.2);
}

TEST(ChunkEncoder, LargeSingleEventGetsAChunkOfItsOwn) {
  chunkEncoder enc(1000);
  // Larger than the soft limit uncompressed, well below the limit compressed.
  EventV1 e = MakeEvent("big", R"({"a":")" + std::string(3000, 'a') + R"("})");
  auto L = static_cast<int64_t>(e.MarshalJSON()->size());
  auto chunks = Encode(enc, e);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_THAT(IDs(chunks), ::testing::ElementsAre("big"));
  // The new limit follows the event, not the old limit: L is above 3000, so more than 6000 is
  // expected, where doubling 1000 would give 2000.
  EXPECT_EQ(enc.uncompressedLimit(), L * 2);
}

TEST(ChunkEncoder, OversizedEventsAreDroppedOrLoseTheirCache) {
  auto m = std::make_shared<metrics::Registry>();
  auto log = std::make_shared<logging::RecordingLogger>();
  chunkEncoder enc(500);
  enc.WithMetrics(m).WithLogger(log);

  // No cache to drop: the event is dropped, and later ones at least as large skip the compression.
  EventV1 big = NoisyEvent(1, 2000);
  EXPECT_TRUE(Encode(enc, big).empty());
  EXPECT_EQ(Count(*m, "decision_logs_encoding_failure"), 1u);
  EXPECT_EQ(Count(*m, "enc_log_exceeded_upload_size_limit_bytes"), 1u);
  // The failure counter rises again while the size counter stays at 1, which shows that the
  // 2100-character event was turned away on another path than the first.
  EXPECT_TRUE(Encode(enc, NoisyEvent(2, 2100)).empty());
  EXPECT_EQ(Count(*m, "decision_logs_encoding_failure"), 2u);
  EXPECT_EQ(Count(*m, "enc_log_exceeded_upload_size_limit_bytes"), 1u);
  EXPECT_THAT(log->Dump(),
              ::testing::HasSubstr("that exceeded the upload_size_limit_bytes (500). No ND cache to drop."));

  // A large cache alone: removed, and the event opens the next chunk.
  chunkEncoder enc2(500);
  enc2.WithMetrics(m);
  EventV1 cached = MakeEvent("cached");
  cached.NDBuiltinCache = JSON(R"({"rand.intn":")" + Noise(2000, 9) + R"("})");
  // The stripped event waits in the open chunk, so Encode returns nothing and Flush has to deliver
  // it.
  EXPECT_TRUE(Encode(enc2, cached).empty());
  EXPECT_EQ(Count(*m, "decision_logs_nd_builtin_cache_dropped"), 1u);
  auto rest = enc2.Flush();
  ASSERT_THAT(rest, IsOk());
  ASSERT_EQ(rest->size(), 1u);
  auto events = chunkDecoder::decode((*rest)[0]);
  ASSERT_THAT(events, IsOk());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].DecisionID, "cached");
  EXPECT_FALSE((*events)[0].NDBuiltinCache.has_value());
}

// The inputs fail at different stages: no gzip data, an object in place of an array, and a stream
// cut after 10 bytes, the length of a plain gzip header. An empty array is still a valid chunk.
TEST(ChunkDecoder, RejectsWhatIsNoChunk) {
  EXPECT_FALSE(chunkDecoder::decode("not gzip").has_value());
  EXPECT_FALSE(chunkDecoder::decode(*Gzip(R"({"a":1})")).has_value());
  EXPECT_FALSE(chunkDecoder::decode(Gzip("[{}]")->substr(0, 10)).has_value());
  EXPECT_TRUE(chunkDecoder::decode(*Gzip("[]")).has_value());
}

}  // namespace
}  // namespace pexo::plugins::logs
