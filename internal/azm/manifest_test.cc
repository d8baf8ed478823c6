/*
 * Runs manifest text through Load and pins what a caller gets back: a model alone, an error alone,
 * or an error with a partly built model beside it. Decoding and name failures leave no model,
 * while expression and validation failures keep one. Several tests compare whole messages, so the
 * wording, the order of entries and the tabs and newlines between them are fixed here. Ring builds
 * manifests of ten thousand types to reach the limits on model size and error length. One test
 * replaces the process logger and must put it back before it can return.
 */
#include "internal/azm/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "brevane/directory/pkg/derr/derr.h"
#include "logger/testutil.h"

namespace ostrel::azm {
namespace {

// Holds each form of reference a relation can take (a plain type, a subject set, a wildcard), a
// set that contains itself, and both a union and an intersection.
constexpr const char* kManifest = R"(
model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      owner: user
      viewer: user | group#member | user:*
    permissions:
      can_view: owner | viewer
      can_edit: owner & viewer
)";

TEST(Load, BuildsAndValidatesTheModel) {
  auto r = Load(kManifest);
  // The streamed message is evaluated only when the assertion fails, so r.error is not
  // dereferenced on success.
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_TRUE(r.model);
  // The manifest's schema version (3) and the model's own version (5) are separate numbers;
  // loading does not copy one to the other.
  EXPECT_EQ(r.model->version, 5);
  EXPECT_FALSE(r.model->metadata);
  const Object* doc = r.model->FindObject("doc");
  ASSERT_NE(doc, nullptr);
  // References keep the order of the manifest. A plain type has an empty relation and a wildcard
  // is stored with the relation "*".
  EXPECT_EQ(doc->relations.at("viewer").union_, (RelationRefs{{"user", ""}, {"group", "member"}, {"user", "*"}}));
  // owner and viewer both lead to user, viewer also through group#member and user:*, yet the
  // resolved list names the type once.
  EXPECT_EQ(doc->permissions.at("can_view").subject_types, std::vector<ObjectName>{"user"});
  EXPECT_TRUE(doc->permissions.at("can_edit").IsIntersection());
}

// Loading says on the process logger, at debug level, which type, relation and permission it is at.
TEST(Load, LogsEachDefinitionAtDebugLevel) {
  auto capture = std::make_shared<logger::CaptureWriter>();
  logger::Config cfg;
  cfg.Prod = true;
  logger::Logger log = logger::NewLogger(capture, capture, cfg);
  logger::SetProcess(log);
  // The level must let debug records through, or nothing would reach the capture.
  logger::SetGlobalLevel(logger::Level::kTrace);
  auto r =
      Load("types:\n  doc:\n    relations:\n      owner: user\n    permissions:\n      can_view: owner\n  user: {}\n");
  // Comes before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the capturing logger in place for the tests after it.
  logger::ResetProcessStateForTesting();
  ASSERT_FALSE(r.error) << r.error->message();
  std::vector<std::string> got;
  for (const std::string& line : capture->lines()) {
    if (line.find("\"level\":\"debug\"") == std::string::npos) continue;
    std::string rec;
    // The keys are read in this fixed order, so the result does not depend on the order of fields
    // in the log line. A key the record lacks is skipped: a type's record has neither relation nor
    // permission.
    for (const char* key : {"object", "relation", "permission", "message"}) {
      const std::string k = std::string("\"") + key + "\":\"";
      if (auto at = line.find(k); at != std::string::npos) {
        // Takes the value up to the next quote, so "object":"doc" adds "doc ". The space after
        // each value is why the expected strings end in one.
        rec += line.substr(at + k.size(), line.find('"', at + k.size()) - at - k.size()) + " ";
      }
    }
    got.push_back(rec);
  }
  const std::vector<std::string> want = {"doc loading object ", "doc owner loading relation ",
                                         "doc can_view loading permission ", "user loading object "};
  EXPECT_EQ(got, want);
}

TEST(Load, SchemaVersionCodeIsRegisteredAtStart) {
  // Looks the code up without calling Load in this test, so it must be registered independently of
  // any failure that uses it.
  auto e = errors::LookupBrevaneError("E10000");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), "E10000 invalid or unsupported schema version");
  EXPECT_EQ((*e)->HTTPCode(), 400);
}

TEST(Load, AcceptedDocuments) {
  // A missing model section, an empty one and a null type body are all accepted, and so are 03 and
  // +3 as spellings of version 3.
  for (const char* doc : {"", "# nothing\n", "types:\n  user: {}\n", "model: {}\ntypes:\n  user:\n",
                          "model:\n  version: 3\n", "model:\n  version: 03\n", "model:\n  version: +3\n"}) {
    auto r = Load(doc);
    EXPECT_FALSE(r.error) << doc << ": " << r.error->message();
    ASSERT_TRUE(r.model) << doc;
  }
  auto empty = Load("");
  // Even an empty document gives a complete model. The closing newline is part of the JSON text.
  EXPECT_EQ(empty.model->JSON(), "{\"version\":5,\"types\":{},\"metadata\":null}\n");
  auto null_body = Load("types:\n  user:\n");
  EXPECT_TRUE(null_body.model->FindObject("user")->relations.empty());
}

TEST(Load, DecodeFailures) {
  auto v2 = Load("model:\n  version: 2\n");
  ASSERT_TRUE(v2.error);
  EXPECT_FALSE(v2.model);
  EXPECT_NE(v2.error->message().find("E10000 invalid or unsupported schema version: 2"), std::string::npos)
      << v2.error->message();
  // The coded error must still be found inside the error Load returns, since callers read the code
  // from it and not from the text.
  auto coded = errors::UnwrapBrevaneError(*v2.error);
  ASSERT_TRUE(coded);
  EXPECT_EQ((*coded)->Code(), "E10000");

  auto three = Load("model:\n  version: three\n");
  ASSERT_TRUE(three.error);
  EXPECT_NE(three.error->message().find("parsing \"three\": invalid syntax"), std::string::npos);

  // In turn: a misspelt key inside a type, an unknown top-level key, a list where types need a
  // mapping, a list as a relation's definition, and YAML that ends too early.
  for (const char* doc : {"types:\n  doc:\n    relation:\n      owner: user\n", "extra: 1\n", "types: [a]\n",
                          "types:\n  doc:\n    relations:\n      owner: [user]\n", "types: {a: [\n"}) {
    auto r = Load(doc);
    EXPECT_TRUE(r.error) << doc;
    EXPECT_FALSE(r.model) << doc;
  }
}

// The cases pin the limits from both sides: 2 characters fail and 3 pass, 64 pass and 65 fail.
TEST(Load, NameFailures) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"ab", false},
      {"abc", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"1abc", false},
      {"abc-", false},
      {"a.b_c-d", true},
      // Every line matching on its own is not enough: the whole name must match.
      {"\"doc\\n|x#$^\"", false},
      {"\"abc\\nxyz\"", false},
  };
  for (const auto& c : cases) {
    // The name goes into the YAML unescaped, so the cases with quotes are double-quoted scalars
    // whose \n becomes a real line break in the name.
    auto r = Load("types:\n  " + c.name + ": {}\n");
    if (c.ok) {
      EXPECT_FALSE(r.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_FALSE(r.model);
    EXPECT_NE(r.error->message().find("E20015 invalid argument: 1 error occurred:\n\t* E20004 invalid object type: "
                                      "invalid name '"),
              std::string::npos)
        << r.error->message();
  }
  // Both bad names are reported together, the relation's first. The undefined r1 is not mentioned
  // beside them.
  auto r = Load("types:\n  doc:\n    relations:\n      r!: user\n    permissions:\n      p!: r1\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "E20015 invalid argument: 2 errors occurred:\n\t* E20007 invalid relation type: invalid name 'doc:r!'"
            "\n\t* E20008 invalid permission: invalid name 'doc:p!'\n\n");
}

TEST(Load, ExpressionFailuresAreCollected) {
  auto r = Load(R"(
types:
  user: {}
  doc:
    relations:
      owner: ""
      viewer: user
    permissions:
      viewer: owner |
      can_view: ""
  folder:
    relations:
      owner:
)");
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(r.model);  // the model built so far comes back beside the error
  // Entries follow the types, and within doc the relation comes before the permissions. The
  // permission viewer appears twice, for its name and for its expression. The syntax error is a
  // joined list of its own, whose two closing newlines meet the outer separator and make three.
  EXPECT_EQ(r.error->message(),
            "E20015 invalid argument: 5 errors occurred:\n"
            "\t* E20007 invalid relation type: relation 'doc:owner' has empty definition\n"
            "\t* E20008 invalid permission: permission name 'doc:viewer' conflicts with relation 'doc:viewer'\n"
            "\t* E20008 invalid permission: doc:viewer: 1 error occurred:\n"
            "\t* unexpected '<EOF>' in 'owner |'. expected ID: invalid expression\n\n\n"
            "\t* E20008 invalid permission: permission 'doc:can_view' has empty definition\n"
            "\t* E20007 invalid relation type: relation 'folder:owner' has empty definition\n\n");
}

TEST(Load, ValidationFailureKeepsTheModel) {
  auto r = Load("types:\n  doc:\n    relations:\n      owner: usr\n");
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(r.model);
  EXPECT_EQ(r.error->message(),
            "E20015 invalid argument: 1 error occurred:\n\t* E20007 invalid relation type: relation 'doc:owner' "
            "references undefined object type 'usr'\n\n");
}

// `n` types, each with the relation and permission that `body` makes of its number and the next's
// (the last type's next is the first).
std::string Ring(int n, const std::function<std::string(int, int)>& body) {
  // With n = 10000, type 9999 refers to type 0, which closes the ring.
  std::string m = "model:\n  version: 3\ntypes:\n  user: {}\n";
  for (int i = 0; i < n; ++i) m += body(i, (i + 1) % n);
  return m;
}

// Relations recursing through every type resolve to lists as long as the model, for each of its
// relations: the manifest is refused at once instead of filling the host's memory, while a ring of
// arrows of the same size resolves.
TEST(Load, ModelsThatResolveQuadraticallyAreRefused) {
  // Each of the 10000 relations reaches all 10000 subject sets, so the resolved lists would hold
  // 100 million entries.
  const std::string recursive = Ring(10000, [](int i, int j) {
    return "  typ" + std::to_string(i) + ":\n    relations:\n      rel: user | typ" + std::to_string(j) +
           "#rel\n    permissions:\n      prm: rel | rel->prm\n";
  });
  auto r = Load(recursive);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find("model too large"), std::string::npos) << r.error->message();

  // Here parent names a plain type and not a subject set, so each permission resolves to the
  // single type user however long the ring is.
  const std::string arrows = Ring(10000, [](int i, int j) {
    return "  typ" + std::to_string(i) + ":\n    relations:\n      parent: typ" + std::to_string(j) +
           "\n      own: user\n    permissions:\n      can: own | parent->can\n";
  });
  auto ok = Load(arrows);
  ASSERT_FALSE(ok.error) << ok.error->message();
  const Object* last = ok.model->FindObject("typ9999");
  EXPECT_EQ(last->permissions.at("can").subject_types, std::vector<ObjectName>{"user"});
  // Term 1 is parent->can, whose answer depends on the next type's can and so on round the ring.
  EXPECT_EQ(last->permissions.at("can").union_->at(1).subject_types, std::vector<ObjectName>{"user"});
  auto inv = ok.model->ResolvedInverse();
  ASSERT_TRUE(inv) << inv.error().message();
}

// However many definitions fail, the error fits in the metadata of a gRPC reply.
TEST(Load, LongErrorListsAreCut) {
  const std::string bad =
      Ring(10000, [](int i, int) { return "  typ" + std::to_string(i) + ":\n    relations:\n      rel: nothing\n"; });
  auto r = Load(bad);
  ASSERT_TRUE(r.error);
  const std::string msg = r.error->message();
  // Leaves room above the size at which the listing stops for the heading, the wrapping text and
  // the closing count.
  EXPECT_LT(msg.size(), 3000u);
  EXPECT_NE(msg.find("10000 errors occurred"), std::string::npos);
  EXPECT_NE(msg.find("relation 'typ0:rel' references undefined object type 'nothing'"), std::string::npos);
  EXPECT_NE(msg.find("more not listed"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::azm
