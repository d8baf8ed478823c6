/*
 * Checks the registry's gathering order and its refusal of duplicates, and a histogram family's
 * text before and after a reset. Most checks compare the exposition text itself, so a change of
 * format shows up here.
 */
#include "internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Name and text are independent, so a test can claim a name without writing any sample for it.
class FixedCollector final : public Collector {
 public:
  FixedCollector(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  std::vector<std::string> Describe() const override { return {name_}; }
  void Collect(std::string& out) const override { out += text_; }

 private:
  std::string name_, text_;
};

TEST(RegistryTest, RegisteredCollectorsAreGatheredInNameOrderAndRefusedTwice) {
  Registry r;
  // Created first but expected second: families and registered collectors are sorted together by
  // name.
  r.Counter("b_total", "B.", {}).Add({}, 2);
  auto a = std::make_shared<FixedCollector>("a_metric", "a_metric 1\n");
  auto c = std::make_shared<Family>("c_gauge", "C.", Family::Type::kGauge, std::vector<std::string>{"name"},
                                    std::vector<double>{});
  c->Set({"x"}, 5);
  // Set replaces the value, so the text below shows 3 and not 8.
  c->Set({"x"}, 3);
  ASSERT_TRUE(r.Register(a).has_value());
  ASSERT_TRUE(r.Register(c).has_value());
  EXPECT_EQ(r.Gather(),
            "a_metric 1\n# HELP b_total B.\n# TYPE b_total counter\nb_total 2\n"
            "# HELP c_gauge C.\n# TYPE c_gauge gauge\nc_gauge{name=\"x\"} 3\n");

  // The same collector again, another with a taken name, and a family name made through the registry.
  EXPECT_FALSE(r.Register(a).has_value());
  // The name alone causes the refusal; the collector's text is empty.
  EXPECT_FALSE(r.Register(std::make_shared<FixedCollector>("c_gauge", "")).has_value());
  EXPECT_FALSE(r.Register(std::make_shared<FixedCollector>("b_total", "")).has_value());

  EXPECT_TRUE(r.Unregister(a));
  EXPECT_FALSE(r.Unregister(a));
  EXPECT_THAT(r.Gather(), Not(HasSubstr("a_metric")));
  // Unregistering freed the name, so the same object is accepted again.
  ASSERT_TRUE(r.Register(a).has_value());
}

TEST(FamilyTest, ResetDropsEverySeries) {
  Family f("h", "H.", Family::Type::kHistogram, {"stage"}, {});
  f.Observe({"read"}, 0.02);
  // 20 lies above the last default bound, so even the "10" bucket stays at 0.
  f.Observe({"parse"}, 20);
  EXPECT_EQ(f.SeriesCountForTesting(), 2u);
  std::string text;
  f.AppendText(text);
  // No buckets given: the default ones, up to 10.
  EXPECT_THAT(text, HasSubstr("h_bucket{stage=\"read\",le=\"0.025\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("h_bucket{stage=\"parse\",le=\"10\"} 0\n"));
  f.Reset();
  EXPECT_EQ(f.SeriesCountForTesting(), 0u);
  text.clear();
  f.AppendText(text);
  // The HELP and TYPE lines do not depend on any series and remain.
  EXPECT_EQ(text, "# HELP h H.\n# TYPE h histogram\n");
}

}  // namespace
}  // namespace ostrel::metrics
