/*
 * Checks how storage paths are parsed, printed, ordered and converted to and from references, then
 * the text of storage errors and the merging of JSON objects. The path tests compare decoded
 * segments with the printed form, which pins both directions of escaping. The merge test builds
 * its inputs with J and looks at the operands again after the call, since a merge works in place.
 */
#include "pexo/storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "pexo/ast/parser.h"
#include "pexo/storage/merge.h"
#include "pexo/util/unmarshal.h"

namespace pexo::storage {
namespace {

// A text that fails to parse is reported with its content, but the test goes on with whatever v
// then holds, because EXPECT_TRUE does not stop it.
util::Native J(std::string_view text) {
  util::Native v;
  EXPECT_TRUE(util::Unmarshal(text, &v).has_value()) << text;
  return v;
}

TEST(PathTest, ParseAndPrint) {
  EXPECT_FALSE(ParsePath(""));
  EXPECT_FALSE(ParsePath("a/b"));
  EXPECT_TRUE(ParsePath("/")->empty());
  // Each slash after the leading one starts a new segment, which may be empty, while "/" alone has
  // no segments.
  EXPECT_EQ(ParsePath("/a/")->segments(), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(ParsePath("/a//b")->segments(), (std::vector<std::string>{"a", "", "b"}));
  auto p = ParsePathEscaped("/a%2Fb");
  ASSERT_TRUE(p);
  // The escaped slash does not split the path, so it ends up inside one segment; String escapes it
  // again, PolicyID does not.
  EXPECT_EQ(p->segments(), (std::vector<std::string>{"a/b"}));
  EXPECT_EQ(p->String(), "/a%2Fb");
  EXPECT_EQ(p->PolicyID(), "a/b");
  EXPECT_FALSE(ParsePathEscaped("/a%zz"));
  EXPECT_EQ(Path({"a b", "x;y", "k@=:"}).String(), "/a%20b/x%3By/k@=:");
  EXPECT_EQ(Path().String(), "/");
}

TEST(PathTest, CompareAndPrefix) {
  Path a{"a"}, ab{"a", "b"}, b{"b"};
  EXPECT_LT(a.Compare(ab), 0);
  EXPECT_LT(ab.Compare(b), 0);
  EXPECT_EQ(ab.Compare(Path{"a", "b"}), 0);
  EXPECT_TRUE(ab.HasPrefix(a));
  EXPECT_TRUE(ab.HasPrefix(Path()));
  EXPECT_FALSE(a.HasPrefix(ab));
}

TEST(PathTest, RefReadsIntegerSegments) {
  Path p{"x", "01", "-1", "2.0"};
  ast::TermPtr r = p.Ref(ast::VarTerm("data"));
  // Segments that read as non-negative integers become numbers, so "01" turns into 1 and "2.0"
  // into 2, but "-1" stays a string.
  EXPECT_EQ(r->String(), "data.x[1][\"-1\"][2]");
}

TEST(PathTest, NewPathForRef) {
  auto ref = [](std::string_view text) {
    auto t = ast::ParseTerm(text);
    EXPECT_TRUE(t.has_value()) << text;
    return (*t)->value();
  };
  auto p = NewPathForRef(*ref("data.a[\"b\"][1.5]")->As<ast::Ref>());
  ASSERT_THAT(p, ostrel::IsOk());
  EXPECT_EQ(p->segments(), (std::vector<std::string>{"a", "b", "1.5"}));
  EXPECT_TRUE(NewPathForRef(*ref("data")->As<ast::Ref>())->empty());
  auto b = NewPathForRef(*ref("data.a[true]")->As<ast::Ref>());
  ASSERT_FALSE(b);
  EXPECT_TRUE(IsNotFound(b.error()));
  EXPECT_EQ(b.error().message(), "storage_not_found_error: data.a[true]: does not exist");
  EXPECT_THAT(NewPathForRef(*ref("data.a[[1]]")->As<ast::Ref>()),
              ostrel::HasMessage("composites cannot be base document keys: data.a[[1]]"));
  EXPECT_THAT(NewPathForRef(*ref("data.a[x]")->As<ast::Ref>()),
              ostrel::HasMessage("unresolved reference (indicates error in caller): data.a[x]"));
}

TEST(StoreErrorTest, TextAndNotFound) {
  EXPECT_EQ(NewError(kNotFoundErr, "").message(), "storage_not_found_error");
  ostrel::Error e = NewError(kNotFoundErr, "x");
  EXPECT_EQ(e.message(), "storage_not_found_error: x");
  EXPECT_TRUE(IsNotFound(e));
  // IsNotFound does not look through a wrapping error.
  EXPECT_FALSE(IsNotFound(ostrel::Wrap(e, "outer")));
  EXPECT_FALSE(IsNotFound(NewError(kInternalErr, "x")));
}

TEST(MergeTest, Cases) {
  util::Native a = J(R"({"a": {"b": 1}})");
  auto m = merge::InterfaceMaps(a, J(R"({"a": {"c": 2}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, J(R"({"a": {"b": 1, "c": 2}})"));
  EXPECT_EQ(m->map(), a.map());  // merged into the first object itself
  // Equal scalars still collide; sharing a key is accepted when both values are objects.
  EXPECT_FALSE(merge::InterfaceMaps(J(R"({"a": 1})"), J(R"({"a": 1})")));
  EXPECT_FALSE(merge::InterfaceMaps(J(R"({"a": null})"), J(R"({"a": {}})")));
  util::Native x = J(R"({"a": {"b": 1}})");
  util::Native y = J(R"({"a": {"b": {"c": 2}}})");
  EXPECT_FALSE(merge::InterfaceMaps(x, y));
  EXPECT_EQ(x, J(R"({"a": {"b": 1}})"));  // untouched on failure
  EXPECT_EQ(merge::Conflict(*x.map(), *y.map()), (std::vector<std::string>{"a", "b"}));
  // Under x both sides hold objects without a common key, so nothing collides there; y pairs 1
  // with an object and is reported.
  EXPECT_EQ(merge::Conflict(*J(R"({"x": {}, "y": 1})").map(), *J(R"({"y": {}, "x": {"z": 1}})").map()),
            (std::vector<std::string>{"y"}));
  util::Native second = J(R"({"k": 1})");
  EXPECT_EQ(merge::InterfaceMaps(util::Native(), second)->map(), second.map());
}

}  // namespace
}  // namespace pexo::storage
