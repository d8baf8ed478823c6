#include "brevane/directory/pkg/validator/validator.h"

#include <gtest/gtest.h>

#include "errors/errors.h"

namespace ostrel::directory::validator {
namespace {

// The code of a failure, "ok" when it passes, "plain" for an error without a code.
std::string CodeOf(const Status& st) {
  if (st) return "ok";
  auto coded = errors::UnwrapBrevaneError(st.error());
  return coded ? (*coded)->Code() : "plain";
}

TEST(Validator, FieldRules) {
  const std::string s64 = "a" + std::string(62, 'b') + "c";
  struct Case {
    Status (*rule)(std::string_view, std::string_view);
    std::string value;
    std::string want;
  } cases[] = {
      {TypeIdentifier, "", "ok"},
      {TypeIdentifier, "ab", "E20101"},
      {TypeIdentifier, "abc", "ok"},
      {TypeIdentifier, "user.group_a-1", "ok"},
      {TypeIdentifier, s64, "ok"},
      {TypeIdentifier, s64 + "d", "E20100"},
      {TypeIdentifier, "abc.", "E20101"},
      {TypeIdentifier, "abc-", "E20101"},
      {TypeIdentifier, "1abc", "E20101"},
      {TypeIdentifier, "_abc", "E20101"},
      {TypeIdentifier, "abc\nabc", "E20101"},
      {TypeIdentifier, "abc\n", "E20101"},
      {InstanceIdentifier, "", "ok"},
      {InstanceIdentifier, std::string(256, 'x'), "ok"},
      {InstanceIdentifier, std::string(257, 'x'), "E20110"},
      // 255 characters but 257 bytes.
      {InstanceIdentifier, std::string(253, 'x') + "\xc3\xa9\xc3\xa9", "E20110"},
      {InstanceIdentifier, "caf\xc3\xa9", "ok"},
      {InstanceIdentifier, "a b", "E20111"},
      {InstanceIdentifier, "a\tb", "E20111"},
      {InstanceIdentifier, "ab\n", "E20111"},
      {InstanceIdentifier, "a\vb", "ok"},
      {DisplayName, std::string(100, ' '), "ok"},
      {DisplayName, std::string(101, 'a'), "E20130"},
      {DisplayName, "Caf\xc3\xa9", "E20131"},
      {DisplayName, "a\tb", "E20131"},
      {DisplayName, "line\nline", "E20131"},
      {Etag, "0007", "ok"},
      {Etag, "12a", "E20141"},
      {Etag, std::string(20, '9'), "ok"},
      {Etag, std::string(21, '9'), "E20140"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(CodeOf(c.rule("f", c.value)), c.want);
  }
}

TEST(Validator, DetailsNameTheField) {
  auto st = TypeIdentifier("object_type", "1x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "E20101 : \"object_type\": must start with a letter, can contain mixed case letters, "
            "digits, dots, "
            "underscores, and dashes, and must end with a letter or digit");
  EXPECT_EQ(InstanceIdentifier("object_id", std::string(300, 'x')).error().message(),
            "E20110 : \"object_id\": max length of 256 characters exceeded");
}

TEST(Validator, Requests) {
  reader::GetRelationsRequest empty;
  EXPECT_EQ(CodeOf(GetRelationsRequest(&empty)), "ok");
  EXPECT_EQ(CodeOf(GetRelationsRequest(nullptr)), "ok");

  reader::GetRelationRequest rel;
  rel.set_object_id("1");
  auto st = GetRelationRequest(&rel);
  ASSERT_EQ(CodeOf(st), "E20120");
  EXPECT_EQ(st.error().message(),
            "E20120 : \"object_type\": no type specified for identifier \"object_id\", "
            "\"object_type\" must be set");
  rel.set_object_type("doc");
  rel.set_subject_id("bob");
  EXPECT_EQ(GetRelationRequest(&rel).error().message(),
            "E20120 : \"subject_type\": no type specified for identifier \"subject_id\", "
            "\"subject_type\" must be set");
  // Deleting and checking need no such test.
  writer::DeleteRelationRequest del;
  del.set_object_id("1");
  EXPECT_EQ(CodeOf(DeleteRelationRequest(&del)), "ok");
  reader::CheckRequest check;
  check.set_subject_id("bob");
  EXPECT_EQ(CodeOf(CheckRequest(&check)), "ok");

  // The checks stop at the first failure.
  common::Relation r;
  r.set_object_type("1bad");
  r.set_etag("x");
  EXPECT_EQ(CodeOf(Relation(&r)), "E20101");
  r.set_object_type("doc");
  EXPECT_EQ(CodeOf(Relation(&r)), "E20141");

  reader::GetObjectManyRequest many;
  many.add_param()->set_object_type("doc");
  many.add_param()->set_object_type("x");
  EXPECT_EQ(CodeOf(GetObjectManyRequest(&many)), "E20101");

  writer::SetObjectRequest set;
  EXPECT_EQ(CodeOf(SetObjectRequest(&set)), "ok");
  set.mutable_object()->set_id("a b");
  EXPECT_EQ(CodeOf(SetObjectRequest(&set)), "E20111");
}

TEST(Validator, PageSizeIsACodedInvalidArgument) {
  struct Case {
    bool page;
    int size;
    std::string want;
  } cases[] = {{false, 0, "ok"},    {true, 1, "ok"},      {true, 100, "ok"},
               {true, 0, "E20015"}, {true, -1, "E20015"}, {true, 101, "E20015"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    reader::GetObjectsRequest objs;
    reader::GetRelationsRequest rels;
    if (c.page) {
      objs.mutable_page()->set_size(c.size);
      rels.mutable_page()->set_size(c.size);
    }
    EXPECT_EQ(CodeOf(GetObjectsRequest(&objs)), c.want);
    EXPECT_EQ(CodeOf(GetRelationsRequest(&rels)), c.want);
  }
  reader::GetObjectsRequest bad;
  bad.mutable_page()->set_size(0);
  auto st = GetObjectsRequest(&bad);
  auto coded = errors::UnwrapBrevaneError(st.error());
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ((*coded)->GRPCCode(), 3u);
  EXPECT_EQ((*coded)->HTTPCode(), 400);
  EXPECT_EQ(st.error().message(), "E20015 invalid argument: pagination size must be >= 1 and <= 100");
}

}  // namespace
}  // namespace ostrel::directory::validator
