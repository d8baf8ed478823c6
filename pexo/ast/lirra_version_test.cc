/*
 * Checks the number and text conversions, the validation and raising of spans, and which features
 * a capability set reports at a given version. Expected spans are mostly built with Unchecked, so
 * they do not depend on the validation being tested. Failures are matched by message, which ties
 * these tests to the exact wording of the errors.
 */
#include "pexo/ast/lirra_version.h"

#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/capabilities.h"

namespace pexo::ast {
namespace {

using ostrel::HasMessage;
using ostrel::IsOkAndHolds;
using V = LirraVersion;

TEST(LirraVersion, IntsAndTexts) {
  EXPECT_EQ(Int(V::kV0), 0);
  EXPECT_EQ(Int(V::kV0V1), 0);
  EXPECT_EQ(Int(V::kV1), 1);
  EXPECT_EQ(Int(V::kV2), 2);
  EXPECT_EQ(String(V::kUndefined), "unknown");
  // One past kV2, the highest enumerator; the enum's fixed uint8_t type makes the cast well
  // defined, and the value lands in the default case.
  EXPECT_EQ(String(static_cast<V>(5)), "unknown");
  EXPECT_THAT(LirraVersionFromIntStrict(0), IsOkAndHolds(V::kV0));
  EXPECT_THAT(LirraVersionFromIntStrict(1), IsOkAndHolds(V::kV1));
  EXPECT_THAT(LirraVersionFromIntStrict(2), IsOkAndHolds(V::kV2));
  EXPECT_THAT(LirraVersionFromIntStrict(3), HasMessage("unknown lirra-version 3"));
  EXPECT_THAT(LirraVersionFromIntStrict(-1), HasMessage("unknown lirra-version -1"));
}

TEST(LirraVersionSpan, NewValidates) {
  EXPECT_THAT(LirraVersionSpan::New(V::kUndefined, V::kUndefined), IsOkAndHolds(LirraVersionSpan()));
  // An undefined maximum is filled in from the minimum, while an undefined minimum with a defined
  // maximum fails.
  EXPECT_THAT(LirraVersionSpan::New(V::kV1, V::kUndefined), IsOkAndHolds(LirraVersionSpan::Unchecked(V::kV1, V::kV1)));
  EXPECT_THAT(LirraVersionSpan::New(V::kUndefined, V::kV1),
              HasMessage("invalid lirra-version span [unknown, v1]: undefined min"));
  // Refused even though v0v1 is stored below v1 (2 against 3), since the bounds check runs before
  // the order check.
  EXPECT_THAT(LirraVersionSpan::New(V::kV0V1, V::kV1),
              HasMessage("invalid lirra-version span [v0v1, v1]: bounds must be v0, v1 or v2"));
  EXPECT_THAT(LirraVersionSpan::New(V::kV2, V::kV1), HasMessage("invalid lirra-version span [v2, v1]: min > max"));
}

TEST(LirraVersionSpan, RaisedTo) {
  auto span = [](V a, V b) { return LirraVersionSpan::Unchecked(a, b); };
  struct Case {
    LirraVersionSpan from;
    V to;
    LirraVersionSpan want;
  };
  // Targets below the upper bound leave the span as it is, as with [v1, v2] to v1. An undefined
  // span takes the target as both bounds, except that v0v1 opens it to [v0, v1].
  const Case kCases[] = {
      {span(V::kV0, V::kV0), V::kV1, span(V::kV0, V::kV1)},
      {span(V::kV1, V::kV1), V::kV2, span(V::kV1, V::kV2)},
      {span(V::kV1, V::kV2), V::kV1, span(V::kV1, V::kV2)},
      {span(V::kV2, V::kV2), V::kV1, span(V::kV2, V::kV2)},
      {LirraVersionSpan(), V::kV1, span(V::kV1, V::kV1)},
      {LirraVersionSpan(), V::kV0V1, span(V::kV0, V::kV1)},
      {span(V::kV0, V::kV0), V::kV0V1, span(V::kV0, V::kV1)},
      {span(V::kV1, V::kV1), V::kUndefined, span(V::kV1, V::kV1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from.String() + " to " + std::string(String(c.to)));
    EXPECT_THAT(c.from.RaisedTo(c.to), IsOkAndHolds(c.want));
  }
  // The minimum is v1, so v0v1 is not reduced to v1 and shows up in the message as the refused
  // upper bound.
  EXPECT_THAT(span(V::kV1, V::kV1).RaisedTo(V::kV0V1),
              HasMessage("invalid lirra-version span [v1, v0v1]: bounds must be v0, v1 or v2"));
}

TEST(LirraVersionSpan, TextsAndVersion) {
  EXPECT_EQ(LirraVersionSpan::Unchecked(V::kV1, V::kV1).String(), "v1");
  EXPECT_EQ(LirraVersionSpan::Unchecked(V::kV0, V::kV1).String(), "v0v1");
  EXPECT_EQ(LirraVersionSpan::Unchecked(V::kV1, V::kV2).String(), "v1v2");
  EXPECT_EQ(LirraVersionSpan().String(), "unknown");
  // Only the minimum decides this, so a span that New would refuse still counts as undefined.
  EXPECT_TRUE(LirraVersionSpan::Unchecked(V::kUndefined, V::kV1).IsUndefined());
  // The widest span gives the same answer as [v0, v1], so Version cannot be used to restore a
  // span.
  EXPECT_EQ(LirraVersionSpan::Unchecked(V::kV0, V::kV2).Version(), V::kV0V1);
  EXPECT_EQ(LirraVersionSpan::Unchecked(V::kV1, V::kV2).Version(), V::kV1);
  EXPECT_EQ(LirraVersionSpan::FromVersion(V::kV0V1), LirraVersionSpan::Unchecked(V::kV0, V::kV1));
}

TEST(Capabilities, FeaturesPerVersion) {
  Capabilities v2 = CapabilitiesForThisVersion({.CapabilitiesLirraVersion = V::kV2});
  EXPECT_TRUE(v2.FutureKeywords.empty());
  EXPECT_TRUE(v2.ContainsFeatureAt(kFeatureTemplateStrings, V::kV2));
  Capabilities v0 = CapabilitiesForThisVersion({.CapabilitiesLirraVersion = V::kV0});
  EXPECT_EQ(v0.FutureKeywords.size(), 7u);
  EXPECT_FALSE(v0.ContainsFeatureAt(kFeatureTemplateStrings, V::kV0));
  // A set holding the single feature lirra_v2 answers for keywords in refs at v2 but not at v1,
  // and does not report the v1 feature even at v2.
  Capabilities only_v2;
  only_v2.Features = {"lirra_v2"};
  EXPECT_TRUE(only_v2.ContainsFeatureAt(kFeatureKeywordsInRefs, V::kV2));
  EXPECT_FALSE(only_v2.ContainsFeatureAt(kFeatureKeywordsInRefs, V::kV1));
  EXPECT_FALSE(only_v2.ContainsFeatureAt(kFeatureLirraV1, V::kV2));
}

}  // namespace
}  // namespace pexo::ast
