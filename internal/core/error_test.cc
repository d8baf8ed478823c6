/*
 * Checks how errors behave when wrapped, formatted, joined and tagged: the original stays
 * reachable through Is and As, while the outer message gains context. Matching goes by identity,
 * so two errors with equal text stay distinct. A death test covers the one path that ends the
 * process instead of returning an error.
 */
#include "internal/core/error.h"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/core/fatal.h"
#include "internal/core/testing.h"

namespace ostrel {
namespace {

// Gives As a distinct type to look for; the constructor fills the inherited code and text
// directly.
class CodedRep : public ErrorRep {
 public:
  explicit CodedRep(std::string code) {
    code_ = std::move(code);
    text_ = "coded " + code_;
  }
};

TEST(Error, WrapKeepsCauseReachable) {
  const Error base("key missing");
  const Error wrapped = Wrap(base, "failed to open database file (%s)", "x.db");
  EXPECT_EQ(wrapped.message(), "failed to open database file (x.db): key missing");
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(base, wrapped));
  EXPECT_FALSE(Is(wrapped, Error("key missing"))) << "identity, not text, decides";
}

TEST(Error, ErrorfWithW) {
  const Error inner("boom");
  const Error e = Errorf("step %d: %w", 3, inner);
  EXPECT_EQ(e.message(), "step 3: boom");
  EXPECT_TRUE(Is(e, inner));
  EXPECT_FALSE(Errorf("%v", inner).HasCause()) << "%v renders the text only";
}

TEST(Error, AsFindsKindInChain) {
  const Error coded(std::make_shared<CodedRep>("E20002"));
  // Two wraps bury the coded error two levels down, so As has to walk the chain rather than look
  // at the outermost error alone.
  const Error e = Wrap(Wrap(coded, "inner"), "outer");
  const CodedRep* rep = As<CodedRep>(e);
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->code(), "E20002");
  EXPECT_EQ(As<CodedRep>(Error("plain")), nullptr);
}

TEST(Error, JoinErrorsText) {
  const Error a("a"), b("b");
  EXPECT_EQ(JoinErrors({a}).message(), "1 error occurred:\n\t* a\n\n");
  const Error both = JoinErrors({a, b});
  EXPECT_EQ(both.message(), "2 errors occurred:\n\t* a\n\t* b\n\n");
  EXPECT_TRUE(Is(both, b));
}

TEST(Error, WithCodeAndData) {
  const Error base("bad");
  // The second value for "k" replaces the first, which is why one entry holding "w" remains.
  const Error e = base.WithCode("E1").WithData("k", "v").WithData("k", "w");
  EXPECT_EQ(e.message(), "bad");
  EXPECT_EQ(e.code(), "E1");
  ASSERT_EQ(e.data().size(), 1u);
  EXPECT_EQ(e.data()[0].second, "w");
  EXPECT_TRUE(Is(e, base));
  EXPECT_THAT(e, HasCode("E1"));
}

// The message is written as given, up to its end and no further, on a line of its own.
TEST(FatalDeathTest, WritesTheMessageItIsGivenAndStops) {
  // The view ends inside a longer literal, so printing up to the terminating null would also show
  // " and the rest".
  const std::string_view first_word("boom and the rest", 4);
  EXPECT_DEATH(Fatal(first_word), "^boom\n$");
}

}  // namespace
}  // namespace ostrel
