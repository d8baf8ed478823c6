/*
 * Tests the coded errors through their public interface: the error text, the copying done by
 * refinements, the registry, the merging of log fields, and the searches through wrapped errors.
 * The tests share one declared record, ErrNotFound, and the process-wide registry, so codes
 * declared by one test remain visible to the others. Those that check log output write to a
 * CaptureWriter and clear it just before the line they examine.
 */
#include "errors/errors.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "logger/testutil.h"

namespace ostrel::errors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Declares the code on the first call and returns the same handle afterwards; declaring it on each
// call would make new records and break the SameAs checks.
const CodedError& ErrNotFound() {
  static const auto* e = new CodedError(NewBrevaneError("E20002", 5, 404, "not found"));
  return *e;
}

// Each row gives a chain of refinements and its full text. The rows with empty text show the
// difference between Msg, which ignores it, and Msgf, which turns "a" into "a: ". An entry stored
// with Str reaches the text only under the key "msg".
TEST(BrevaneError, ErrorText) {
  struct Case {
    CodedError err;
    std::string want;
  };
  const Case cases[] = {
      {ErrNotFound(), "E20002 not found"},
      {ErrNotFound().Err(Error("x")), "E20002 not found: x"},
      {ErrNotFound().Msg("object a:b"), "E20002 not found: object a:b"},
      {ErrNotFound().Msg("object a:b").Err(Error("key missing")), "E20002 not found: object a:b: key missing"},
      {ErrNotFound().Msg("a").Msg("b"), "E20002 not found: a: b"},
      {ErrNotFound().Msg(""), "E20002 not found"},
      {ErrNotFound().Str("msg", "v"), "E20002 not found: v"},
      {ErrNotFound().Msgf("id %d", 7), "E20002 not found: id 7"},
      {ErrNotFound().Msg("a").Msgf("%s", ""), "E20002 not found: a: "},
      {ErrNotFound().Str("k", "v"), "E20002 not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want);
  // The conversion to Error must keep the text unchanged.
  EXPECT_EQ(ErrNotFound().Msg("x").error().message(), "E20002 not found: x");
}

TEST(BrevaneError, RefinementsCopyAndNeverTouchTheDeclaredRecord) {
  // Even a refinement that adds nothing returns a new record with the same fixed fields.
  CodedError m = ErrNotFound().Msg("");
  EXPECT_FALSE(m.SameAs(ErrNotFound()));
  EXPECT_EQ(m->Code(), "E20002");
  EXPECT_EQ(m->GRPCCode(), 5u);
  EXPECT_EQ(m->HTTPCode(), 404);
  EXPECT_EQ(m->Description(), "not found");
  EXPECT_TRUE(m->Data().empty());

  CodedError a = ErrNotFound().Msg("a");
  // The first check extends a copy and the second shows that `a` itself kept its old text.
  EXPECT_THAT(a.Msgf("%s", "")->Data(), ElementsAre(Pair("msg", "a: ")));
  EXPECT_THAT(a->Data(), ElementsAre(Pair("msg", "a")));
  EXPECT_TRUE(ErrNotFound()->Data().empty());
  EXPECT_FALSE(ErrNotFound()->Cause().has_value());

  // Err with no cause returns the receiver itself; with a cause it replaces the earlier one.
  EXPECT_TRUE(a.Err(std::optional<Error>()).SameAs(a));
  // Only the cause is replaced; the detail "a" stays, so the text ends in "a: second" with no
  // trace of "first".
  CodedError c = a.Err(Error("first")).Err(Error("second"));
  EXPECT_EQ(c.message(), "E20002 not found: a: second");
  EXPECT_EQ(c->Cause()->message(), "second");
}

TEST(BrevaneError, ReachableAsErrorKind) {
  Error inner = ErrNotFound().Msg("o");
  // Wrap puts a plain error around the coded one, so As has to search the chain to reach the
  // record.
  Error wrapped = Wrap(inner, "reading");
  const BrevaneError* b = As<BrevaneError>(wrapped);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code(), "E20002");
  EXPECT_EQ(wrapped.message(), "reading: E20002 not found: o");
  EXPECT_EQ(inner.code(), "E20002");
  // A cause inside a coded error stays reachable.
  Error root("disk on fire");
  // Holds because Err also records the cause in the list that chain searches follow, not just in
  // the text.
  EXPECT_TRUE(Is(ErrNotFound().Err(root), root));
}

// Uses codes of its own because the registry outlives the test; declaring E20002 again here would
// replace the shared record in it.
TEST(BrevaneError, RegistryLastDeclarationWins) {
  CodedError first = NewBrevaneError("E99001", 3, 400, "first");
  CodedError second = NewBrevaneError("E99001", 9, 412, "second");
  auto got = LookupBrevaneError("E99001");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->SameAs(second));
  EXPECT_EQ(first.message(), "E99001 first");  // the earlier record stays valid
  // A code that was never declared gives none, not the unknown error.
  EXPECT_FALSE(LookupBrevaneError("E99002").has_value());
  // Found even when this test runs alone, since the lookup itself makes sure that E00000 is
  // declared.
  ASSERT_TRUE(LookupBrevaneError("E00000").has_value());
  EXPECT_EQ(ErrUnknown().message(), "E00000 an unknown error has occurred");
  EXPECT_EQ(ErrUnknown()->GRPCCode(), 13u);
  EXPECT_EQ(ErrUnknown()->HTTPCode(), 500);
}

// The plain wrapper "ctx" sits between the two records and must be looked through. "object" comes
// only from the inner record and "msg" only from the outer one, while "shared" is set in both and
// takes the outer value.
TEST(BrevaneError, FieldsMergeInnerCodedErrors) {
  CodedError inner = ErrNotFound().Str("object", "a").Str("shared", "inner");
  CodedError outer = ErrUnknown().Str("shared", "outer").Msg("m").Err(Wrap(inner, "ctx"));
  EXPECT_THAT(outer->Fields(), UnorderedElementsAre(Pair("object", "a"), Pair("shared", "outer"), Pair("msg", "m")));
}

TEST(BrevaneError, LoggedAsNestedObject) {
  auto out = std::make_shared<logger::CaptureWriter>();
  logger::Config cfg;
  cfg.Prod = true;
  logger::Logger log = logger::NewLogger(out, out, cfg);
  out->Clear();
  log.Warn().Err(ErrNotFound().Msg("object a:b").Str("id", "7")).Msg("call failed");
  ASSERT_THAT(out->lines(), SizeIs(1));
  // The error is logged as an object: its full text comes first, then the data entries in key
  // order, so "id" precedes "msg" although it was set later.
  EXPECT_THAT(out->lines()[0],
              HasSubstr(R"("error":{"error":"E20002 not found: object a:b","id":"7","msg":"object a:b"})"));
}

TEST(UnwrapBrevaneError, FindsTheRecordItself) {
  CodedError e = ErrNotFound().Msg("x");
  EXPECT_FALSE(UnwrapBrevaneError(Error("plain")).has_value());
  EXPECT_FALSE(UnwrapBrevaneError(std::optional<Error>()).has_value());
  // SameAs checks identity, not equal content: neither a context nor a %w wrapper may cause the
  // record to be copied.
  auto via_ctx = UnwrapBrevaneError(e.Ctx(Context::Background()));
  ASSERT_TRUE(via_ctx.has_value());
  EXPECT_TRUE(via_ctx->SameAs(e));
  auto via_wrap = UnwrapBrevaneError(Errorf("outer: %w", Error(e)));
  ASSERT_TRUE(via_wrap.has_value());
  EXPECT_TRUE(via_wrap->SameAs(e));
}

TEST(UnwrapBrevaneError, ReceivedStatusWithoutDetailsIsUnknown) {
  // Code 14 with empty details: there is no declared code to recover, so the expected result is
  // E00000 with the peer's message as its detail.
  Error received(std::make_shared<StatusError>(14, "connection refused", ""));
  EXPECT_EQ(received.message(), "rpc error: code = Unavailable desc = connection refused");
  // The status lies beneath a wrapper, so it too has to be found by searching the chain.
  auto got = UnwrapBrevaneError(Wrap(received, "dialing"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), "E00000 an unknown error has occurred: connection refused");
}

TEST(ContextError, TextCauseAndLogger) {
  auto out = std::make_shared<logger::CaptureWriter>();
  logger::Config cfg;
  cfg.Prod = true;
  logger::Logger outer_log = logger::NewLogger(out, out, cfg).With().Str("who", "outer").Logger();
  logger::Logger inner_log = outer_log.With().Str("who", "inner").Logger();

  Error root("root cause");
  // The chain runs from the outer context through E00000, the inner context and E20002 down to the
  // root, so both searches have to pass through coded and context errors alike.
  Error inner = ErrNotFound().Err(root).Ctx(logger::WithContext(Context::Background(), inner_log));
  Error outer = ErrUnknown().Err(inner).Ctx(logger::WithContext(Context::Background(), outer_log));
  EXPECT_EQ(inner.message(), "E20002 not found: root cause");
  const auto* ce = As<ContextError>(inner);
  ASSERT_NE(ce, nullptr);
  // The coded error between the context and the root is skipped: the cause is the plain error at
  // the end, not E20002.
  ASSERT_TRUE(ce->Cause().has_value());
  EXPECT_EQ(ce->Cause()->message(), "root cause");
  // A coded error without a cause has no root cause.
  EXPECT_FALSE(As<ContextError>(ErrNotFound().Ctx(Context::Background()))->Cause().has_value());

  // Both contexts hold an enabled logger, so this shows which is preferred; the outer one is met
  // first and then overridden.
  auto log = Logger(outer);
  ASSERT_TRUE(log.has_value());
  out->Clear();
  log->Info().Msg("x");
  ASSERT_THAT(out->lines(), SizeIs(1));
  EXPECT_THAT(out->lines()[0], HasSubstr(R"("who":"inner")"));

  // A context without a logger, or with the disabled one, does not count.
  EXPECT_FALSE(Logger(ErrNotFound().Ctx(Context::Background())).has_value());
  EXPECT_FALSE(Logger(ErrNotFound().Ctx(logger::WithContext(Context::Background(), logger::Logger()))).has_value());
  // The inner context has no logger here, so it must not displace the one already found in the
  // outer context.
  auto only_outer = Logger(ErrUnknown()
                               .Err(ErrNotFound().Ctx(Context::Background()))
                               .Ctx(logger::WithContext(Context::Background(), outer_log)));
  ASSERT_TRUE(only_outer.has_value());
}

}  // namespace
}  // namespace ostrel::errors
