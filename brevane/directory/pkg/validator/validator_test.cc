/*
 * Tests the request checks from the single field up to whole requests. Tables of values go through
 * the field rules and are compared by error code, while the form checks behind those rules are
 * also run against RE2 with the patterns they replace, first on fixed edge cases and then on
 * random strings. The remaining tests build messages and look at what the checks add on top: their
 * order, the missing-type test, the depth bound on properties and the page size. Expected codes
 * and texts are literals, so rewording a detail or renumbering a code breaks them.
 */
#include "brevane/directory/pkg/validator/validator.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "errors/errors.h"

namespace ostrel::directory::validator {
namespace {

// The code of a failure, "ok" when it passes, "plain" for an error without a code.
std::string CodeOf(const Status& st) {
  // Success is answered first, since an error can be taken from a failed Status only.
  if (st) return "ok";
  auto coded = errors::UnwrapBrevaneError(st.error());
  return coded ? (*coded)->Code() : "plain";
}

TEST(Validator, FieldRules) {
  // The longest valid type identifier: 1 + 62 + 1 = 64 bytes. Adding "d" makes 65, which must give
  // the length code E20100 although its characters are all allowed.
  const std::string s64 = "a" + std::string(62, 'b') + "c";
  // Each rule has two codes, one for length and one for form, so the wanted code also shows which
  // check answered. Being too short counts as bad form: "ab" gives E20101. Being too long is
  // measured in bytes before the form is looked at.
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
    // The field name can be any text here because only codes are compared; DetailsNameTheField
    // covers its place in the message.
    EXPECT_EQ(CodeOf(c.rule("f", c.value)), c.want);
  }
}

// The hand-written form checks against the patterns they stand for, matched by the pattern library.
struct FormRule {
  const char* name;
  bool (*matches)(std::string_view);
  const char* pattern;
};
// The order type, instance, display, etag is shared with the want array in the test below, which
// is read with the same index. Keep the two in step when adding or moving a rule.
const FormRule kFormRules[] = {
    {"type", MatchesTypeIdentifier, "^[a-zA-Z][a-zA-Z0-9._-]{1,62}[a-zA-Z0-9]$"},
    {"instance", MatchesInstanceIdentifier, "^\\S{1,256}$"},
    {"display", MatchesDisplayName, "^[[:print:]]{0,100}$"},
    {"etag", MatchesEtag, "^\\d{1,20}$"},
};

// The size is passed explicitly so that a zero byte inside the value does not end it early.
bool PatternMatches(const RE2& re, std::string_view v) {
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

TEST(Validator, FormChecksAcceptWhatTheirPatternsAccept) {
  // Edge cases: each value with its expected answer under the type, instance, display-name and etag
  // rules, which the pattern library must give too.
  struct Case {
    // These values go straight to the form checks, without the length and empty-value handling of
    // the field rules. So "" is refused by three of them here, though as a field it passes, and
    // 255 letters plus a two-byte character pass as an instance: 256 characters, even if the field
    // rule refuses 257 bytes.
    std::string value;
    bool type, instance, display, etag;
  } cases[] = {
      {"", false, false, true, false},
      {"a", false, true, true, false},
      {"ab", false, true, true, false},
      {"abc", true, true, true, false},
      {"a1", false, true, true, false},
      {"a.1", true, true, true, false},
      {"a..", false, true, true, false},
      {"a-_b", true, true, true, false},
      {"A_z", true, true, true, false},
      {"Z9Z", true, true, true, false},
      {"9ab", false, true, true, false},
      {".ab", false, true, true, false},
      {"ab_", false, true, true, false},
      {"a" + std::string(62, '-') + "b", true, true, true, false},
      {"a" + std::string(63, '-') + "b", false, true, true, false},
      {"ab\xc3\xa9", false, true, false, false},
      {"0", false, true, true, true},
      {"00000000000000000000", false, true, true, true},
      {"000000000000000000000", false, true, true, false},
      {"12 3", false, false, true, false},
      {"1\n", false, false, false, false},
      {std::string(1, '\0'), false, true, false, false},
      {"a\x7f", false, true, false, false},
      {"~ ~", false, false, true, false},
      {std::string(100, 'x'), false, true, true, false},
      {std::string(101, 'x'), false, true, false, false},
      {std::string(256, 'x'), false, true, false, false},
      {std::string(257, 'x'), false, false, false, false},
      {std::string(255, 'x') + "\xc3\xa9", false, true, false, false},  // 256 characters in 257 bytes
      {"\t", false, false, false, false},
      {"\v", false, true, false, false},
      {"\f", false, false, false, false},
      {"\r", false, false, false, false},
      {"\x1f", false, true, false, false},
      // Outside ASCII: what the pattern library reads as one character, and what it does not.
      {"\xc2\x80", false, true, false, false},
      {"\xdf\xbf", false, true, false, false},
      {"\xc0\x80", false, false, false, false},
      {"\xc1\xbf", false, false, false, false},
      {"\x80", false, false, false, false},
      {"\xbf", false, false, false, false},
      {"\xc3", false, false, false, false},
      {"\xc3\x41", false, false, false, false},
      {"\xe0\x80\x80", false, true, false, false},
      {"\xed\xa0\x80", false, true, false, false},
      {"\xef\xbf\xbf", false, true, false, false},
      {"\xe2\x82", false, false, false, false},
      {"\xe2\x82\x41", false, false, false, false},
      {"\xf0\x80\x80\x80", false, true, false, false},
      {"\xf4\xbf\xbf\xbf", false, true, false, false},
      {"\xf5\x80\x80\x80", false, false, false, false},
      {"\xf0\x9f\x98", false, false, false, false},
      {"\xff", false, false, false, false},
      {"a\xe2\x80\x83"
       "b",
       false, true, false, false},  // an em space is no ASCII white space
  };
  std::vector<std::unique_ptr<RE2>> patterns;
  // Compiled once up front, since the patterns are reused for the fixed cases and for all the
  // random values.
  for (const FormRule& r : kFormRules) patterns.push_back(std::make_unique<RE2>(r.pattern));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    const bool want[] = {c.type, c.instance, c.display, c.etag};
    for (size_t i = 0; i < std::size(kFormRules); ++i) {
      SCOPED_TRACE(kFormRules[i].name);
      EXPECT_EQ(kFormRules[i].matches(c.value), want[i]);
      // Checking the library against the same literal keeps the table honest: a wrong expectation
      // fails here even if the hand-written check agrees with it.
      EXPECT_EQ(PatternMatches(*patterns[i], c.value), want[i]);
    }
  }

  // Random values drawn from the bytes that matter to some rule and of lengths around every limit.
  static constexpr char kInteresting[] =
      "aZz09._-~ \t\n\v\f\r\x7f\x1f\0"
      "\x80\x8f\x90\xbf\xc0\xc1\xc2\xc3\xdf\xe0\xe2\xed\xef\xf0\xf1\xf4\xf5\xf8\xff";
  // The array contains a zero byte, so its length comes from sizeof, less one for the terminator.
  // Building the string from the pointer alone would stop at that zero and lose the bytes from
  // 0x80 up.
  const std::string interesting(kInteresting, sizeof kInteresting - 1);
  // Values on both sides of each limit: 3 and 64 for types, 256 for instances, 100 for display
  // names and 20 for etags.
  const size_t lengths[] = {0, 1, 2, 3, 4, 19, 20, 21, 62, 63, 64, 65, 99, 100, 101, 254, 255, 256, 257, 258};
  // The fixed seed gives the same values on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20240611);
  size_t accepted[std::size(kFormRules)] = {};
  for (int n = 0; n < 60000; ++n) {
    size_t len = lengths[rng() % std::size(lengths)];
    // About a quarter of the values get a new length from 0 to 11, because a long random string
    // seldom satisfies a rule.
    if (rng() % 4 == 0) len = rng() % 12;
    std::string v;
    // Mostly bytes of one rule's alphabet, so that passing values come up too.
    const int mode = static_cast<int>(rng() % 4);
    for (size_t k = 0; k < len; ++k) {
      const unsigned r = rng();
      unsigned char c = 0;
      // The low four bits of r decide whether an interesting byte is used, and the bits above them
      // choose which. In modes 1 to 3 this puts in about one such byte in sixteen, so many
      // otherwise valid values are spoiled at a random place.
      if (mode == 0 || r % 16 == 0) {
        c = static_cast<unsigned char>(interesting[(r >> 4) % interesting.size()]);
      } else if (mode == 1) {
        // The 13 characters are the literal without its terminator; change the divisor together
        // with the text.
        c = static_cast<unsigned char>("abcXYZ0189.-_"[(r >> 4) % 13]);
      } else if (mode == 2) {
        c = static_cast<unsigned char>('0' + (r >> 4) % 10);
      } else {
        // Mode 3 takes bits 8 to 15 of r, so any byte value can come up.
        c = static_cast<unsigned char>(r >> 8);
      }
      v.push_back(static_cast<char>(c));
    }
    for (size_t i = 0; i < std::size(kFormRules); ++i) {
      const bool got = kFormRules[i].matches(v), want = PatternMatches(*patterns[i], v);
      accepted[i] += want ? 1 : 0;
      // Stops at the first mismatch and prints the value in escaped form, as it may hold control
      // bytes or broken UTF-8.
      ASSERT_EQ(got, want) << kFormRules[i].name << " " << ::testing::PrintToString(v);
    }
  }
  // Every rule saw values it accepts and values it refuses.
  for (size_t i = 0; i < std::size(kFormRules); ++i) {
    // Guards against agreement that proves nothing: if the generator gave a rule almost only
    // values it refuses, a check that returned false throughout could pass. The bounds ask for
    // more than 100 accepted and more than 100 refused out of 60000.
    EXPECT_GT(accepted[i], 100u) << kFormRules[i].name;
    EXPECT_LT(accepted[i], 59900u) << kFormRules[i].name;
  }
}

TEST(Validator, DetailsNameTheField) {
  // "1x" is too short and also starts with a digit; both faults share the one form message.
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
  // Without a page set, the size of 0 is not judged, so a request with no fields filled in passes.
  reader::GetRelationsRequest empty;
  EXPECT_EQ(CodeOf(GetRelationsRequest(&empty)), "ok");
  EXPECT_EQ(CodeOf(GetRelationsRequest(nullptr)), "ok");

  reader::GetRelationRequest rel;
  // An identifier without its type passes the field rules and is caught by the separate
  // missing-type step. The object pair is tested before the subject pair, so object_type has to be
  // filled in below before the subject error can show.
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
  // Both the type and the etag are bad. The type is checked first and hides the etag failure until
  // it is corrected.
  r.set_object_type("1bad");
  r.set_etag("x");
  EXPECT_EQ(CodeOf(Relation(&r)), "E20101");
  r.set_object_type("doc");
  EXPECT_EQ(CodeOf(Relation(&r)), "E20141");

  reader::GetObjectManyRequest many;
  // The first entry is valid and the second is too short, which shows that checking goes on past
  // the first element.
  many.add_param()->set_object_type("doc");
  many.add_param()->set_object_type("x");
  EXPECT_EQ(CodeOf(GetObjectManyRequest(&many)), "E20101");

  writer::SetObjectRequest set;
  // A request without an object passes; mutable_object below creates one, and from then on its
  // fields are checked.
  EXPECT_EQ(CodeOf(SetObjectRequest(&set)), "ok");
  set.mutable_object()->set_id("a b");
  EXPECT_EQ(CodeOf(SetObjectRequest(&set)), "E20111");
}

// Properties nest up to the bound, the properties themselves being the first level, whether their
// containers are objects, arrays or both; one level more is E20009 naming the field. Wide properties
// are not deep ones.
TEST(Validator, PropertiesNestUpToTheBound) {
  // Properties whose value "p" holds `depth` - 1 containers, the innermost a string; `shape` picks
  // the kind of each: 'o' an object, 'a' an array.
  auto nested = [](int depth, char shape) {
    common::Object o;
    o.set_type("user");
    o.set_id("u");
    google::protobuf::Value* v = &(*o.mutable_properties()->mutable_fields())["p"];
    // Starts at 1 because the properties themselves are level one: a depth of 3 adds two
    // containers.
    for (int i = 1; i < depth; ++i) {
      // Shape 'm' mixes the kinds: odd steps add an array, even steps an object.
      const bool object = shape == 'o' || (shape == 'm' && i % 2 == 0);
      v = object ? &(*v->mutable_struct_value()->mutable_fields())["k"] : v->mutable_list_value()->add_values();
    }
    // A string is no container, so the leaf adds no level.
    v->set_string_value("leaf");
    return o;
  };
  for (const char shape : {'o', 'a', 'm'}) {
    SCOPED_TRACE(shape);
    for (const int depth : {1, 2, kMaxPropertiesDepth}) {
      common::Object o = nested(depth, shape);
      EXPECT_EQ(CodeOf(Object(&o)), "ok") << depth;
    }
    common::Object deep = nested(kMaxPropertiesDepth + 1, shape);
    auto st = Object(&deep);
    ASSERT_EQ(CodeOf(st), "E20009");
    EXPECT_EQ(st.error().message(), "E20009 invalid object: \"properties\": nested deeper than 30 levels");
    // The same object inside a write request must fail alike, since that check hands over to
    // Object.
    writer::SetObjectRequest set;
    *set.mutable_object() = deep;
    EXPECT_EQ(CodeOf(SetObjectRequest(&set)), "E20009");
    // An empty container one level past the bound is as deep as a full one.
    common::Object empty = nested(kMaxPropertiesDepth, shape);
    google::protobuf::Value* last = &(*empty.mutable_properties()->mutable_fields())["q"];
    // Adds 29 arrays under "q", the innermost at level 30. The last value is still unset and so
    // adds no level; making it an empty struct below opens level 31.
    for (int i = 1; i < kMaxPropertiesDepth; ++i) last = last->mutable_list_value()->add_values();
    EXPECT_EQ(CodeOf(Object(&empty)), "ok");
    last->mutable_struct_value();
    EXPECT_EQ(CodeOf(Object(&empty)), "E20009");
  }
  // A thousand keys, each holding a one-element array, reach level 2 only: the bound is on depth,
  // not on the number of values.
  common::Object wide;
  auto& fields = *wide.mutable_properties()->mutable_fields();
  for (int i = 0; i < 1000; ++i)
    fields["k" + std::to_string(i)].mutable_list_value()->add_values()->set_number_value(i);
  EXPECT_EQ(CodeOf(Object(&wide)), "ok");
}

TEST(Validator, PageSizeIsACodedInvalidArgument) {
  struct Case {
    bool page;
    int size;
    std::string want;
    // Rows that leave this out get an empty token, so size 0 fails in one row and passes in the
    // row with "t".
    std::string token;  // a page that carries a token without a size takes the default size
  } cases[] = {{false, 0, "ok"},     {true, 1, "ok"},           {true, 100, "ok"},
               {true, 0, "E20015"},  {true, -1, "E20015"},      {true, 101, "E20015"},
               {true, 0, "ok", "t"}, {true, -1, "E20015", "t"}, {true, 101, "E20015", "t"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SCOPED_TRACE(c.token);
    reader::GetObjectsRequest objs;
    reader::GetRelationsRequest rels;
    // Calling mutable_page makes the page present even when the size set is 0, which is what
    // separates the first row from the fourth.
    if (c.page) {
      objs.mutable_page()->set_size(c.size);
      rels.mutable_page()->set_size(c.size);
      objs.mutable_page()->set_token(c.token);
      rels.mutable_page()->set_token(c.token);
    }
    EXPECT_EQ(CodeOf(GetObjectsRequest(&objs)), c.want);
    EXPECT_EQ(CodeOf(GetRelationsRequest(&rels)), c.want);
  }
  reader::GetObjectsRequest bad;
  bad.mutable_page()->set_size(0);
  auto st = GetObjectsRequest(&bad);
  auto coded = errors::UnwrapBrevaneError(st.error());
  ASSERT_TRUE(coded.has_value());
  // 3 is gRPC's INVALID_ARGUMENT.
  EXPECT_EQ((*coded)->GRPCCode(), 3u);
  EXPECT_EQ((*coded)->HTTPCode(), 400);
  EXPECT_EQ(st.error().message(), "E20015 invalid argument: pagination size must be >= 1 and <= 100");
}

}  // namespace
}  // namespace ostrel::directory::validator
