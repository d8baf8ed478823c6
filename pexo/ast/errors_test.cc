/*
 * Pins down the exact texts, JSON, sort order and equality of front-end errors, so a change of
 * wording or punctuation in ErrorText fails here. Loc builds locations from a file, row and
 * column, and TwoLines supplies fixed detail lines; the tests combine these with NewError.
 */
#include "pexo/ast/errors.h"

#include <gtest/gtest.h>

#include "internal/core/testing.h"

namespace pexo::ast {
namespace {

// The two fixed lines show where the line breaks and tabs of a detailed error fall.
class TwoLines final : public ErrorDetails {
 public:
  std::vector<std::string> Lines() const override { return {"a", "b"}; }
  void MarshalJSONTo(std::string& out) const override { out += "{}"; }
};

LocationPtr Loc(std::string file, int row, int col) {
  auto l = NewLocation();
  l->SetFile(std::move(file));
  l->Row = row;
  l->Col = col;
  return l;
}

TEST(FrontendError, Texts) {
  EXPECT_EQ(NewError(kParseErr, Loc("f", 3, 7), "m %d", 1)->ErrorText(), "f:3: lirra_parse_error: m 1");
  EXPECT_EQ(NewError(kParseErr, Loc("", 3, 7), "m")->ErrorText(), "3:7: lirra_parse_error: m");
  EXPECT_EQ(NewError(kParseErr, nullptr, "m")->ErrorText(), "lirra_parse_error: m");
  // NewError returns a pointer to a const record, so the test copies the record before it attaches
  // details.
  auto e = std::make_shared<Error>(*NewError(kTypeErr, nullptr, "x"));
  e->Details = std::make_shared<TwoLines>();
  EXPECT_EQ(e->ErrorText(), "lirra_type_error: x\n\ta\n\tb");
}

TEST(FrontendErrors, ListTexts) {
  EXPECT_EQ(Errors{}.ErrorText(), "no error(s)");
  Errors one{NewError(kParseErr, nullptr, "a")};
  EXPECT_EQ(one.ErrorText(), "1 error occurred: lirra_parse_error: a");
  Errors two{NewError(kParseErr, nullptr, "a"), NewError(kParseErr, nullptr, "b")};
  EXPECT_EQ(two.ErrorText(), "2 errors occurred:\nlirra_parse_error: a\nlirra_parse_error: b");
  ostrel::Error err = ToError(two);
  EXPECT_EQ(err.message(), two.ErrorText());
  ASSERT_NE(AsErrors(err), nullptr);
  EXPECT_EQ(AsErrors(err)->size(), 2u);
  // The same record type reports a single error here, so the text has no "1 error occurred: " in
  // front, unlike the one-entry list above.
  EXPECT_EQ(ToError(NewError(kParseErr, nullptr, "empty module")).message(), "lirra_parse_error: empty module");
}

TEST(FrontendErrors, SortLocatedFirstThenByPosition) {
  // The input is out of order on purpose. File a at row 9 must come before file b at row 1, since
  // the file outranks the row, and columns 5 and 12 must compare as numbers, because as text "12"
  // would come before "5". The error without a location goes last.
  Errors errs{NewError(kParseErr, nullptr, "none"), NewError(kParseErr, Loc("b", 1, 1), "b"),
              NewError(kParseErr, Loc("a", 9, 1), "a"), NewError(kParseErr, Loc("a", 9, 12), "c12"),
              NewError(kParseErr, Loc("a", 9, 5), "c5")};
  errs.Sort();
  std::vector<std::string> got;
  for (const auto& e : errs) got.push_back(e->Message);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c5", "c12", "b", "none"}));
}

TEST(FrontendErrors, EqualIgnoresOffset) {
  auto a = Loc("f", 1, 2);
  // Places the location at offset 99 of a 100-character text while keeping file f, row 1 and
  // column 2, so it agrees with the first location in the fields that equality looks at.
  auto b = NewLocation(LocationText(SharedText::New(std::make_shared<const std::string>(100, ' '), "f"), 99, 0), 1, 2);
  ASSERT_EQ(b->Offset(), 99);
  EXPECT_TRUE(Equal(NewError(kParseErr, a, "m").get(), NewError(kParseErr, b, "m").get()));
  EXPECT_FALSE(Equal(NewError(kParseErr, a, "m").get(), NewError(kCompileErr, b, "m").get()));
  EXPECT_FALSE(Equal(NewError(kParseErr, a, "m").get(), NewError(kParseErr, nullptr, "m").get()));
}

TEST(FrontendErrors, JSON) {
  std::string out;
  NewError(kParseErr, nullptr, "a\"b")->MarshalJSONTo(out);
  // In the raw string the backslash is part of the expected output: the quote in the message must
  // come out escaped. Location and details are absent, so their keys are left out.
  EXPECT_EQ(out, R"({"code":"lirra_parse_error","message":"a\"b"})");
}

}  // namespace
}  // namespace pexo::ast

namespace pexo::ast {
namespace {

TEST(FrontendErrors, DetailLinesInListsAndTiesByText) {
  auto detailed = std::make_shared<Error>(*NewError(kParseErr, Loc("f", 1, 1), "a"));
  detailed->Details = std::make_shared<TwoLines>();
  Errors list{detailed, NewError(kParseErr, Loc("f", 2, 1), "b")};
  // The detail lines stay with their own error, and a single line break separates them from the
  // next entry.
  EXPECT_EQ(list.ErrorText(), "2 errors occurred:\nf:1: lirra_parse_error: a\n\ta\n\tb\nf:2: lirra_parse_error: b");

  // At the same position the full texts decide, so the code comes before the message.
  auto at = Loc("f", 3, 4);
  // The first two errors share one location record and the third has its own with equal fields, so
  // both ways of reaching the text comparison are used. The messages a, z and m would give another
  // order than the codes do.
  Errors ties{NewError(kTypeErr, at, "a"), NewError(kCompileErr, at, "z"), NewError(kParseErr, Loc("f", 3, 4), "m")};
  ties.Sort();
  std::vector<std::string> got;
  for (const auto& e : ties) got.push_back(e->Code);
  EXPECT_EQ(got, (std::vector<std::string>{"lirra_compile_error", "lirra_parse_error", "lirra_type_error"}));

  // Detail lines take part in equality.
  auto other = std::make_shared<Error>(*detailed);
  // The copy shares the details of the first error; dropping them below is the one difference that
  // makes the two unequal.
  EXPECT_TRUE(Equal(other.get(), detailed.get()));
  other->Details = nullptr;
  EXPECT_FALSE(Equal(other.get(), detailed.get()));
}

}  // namespace
}  // namespace pexo::ast
