// The generated messages keep the wire and JSON contract of the API: JSON names, presence of the
// optional fields, reserved numbers kept as unknown fields, and the registered file names.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "brevane/authorizer/v2/authorizer.pb.h"

namespace {

namespace v2 = brevane::authorizer::v2;
namespace api = brevane::authorizer::v2::api;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;

// Prints compactly, using the original proto field names when `field_names` is true and the JSON
// names otherwise. A failed conversion fails the calling test but still returns the text.
std::string ToJSON(const google::protobuf::Message& m, bool field_names) {
  JsonPrintOptions o;
  o.preserve_proto_field_names = field_names;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, o).ok());
  return out;
}

TEST(Messages, OutcomeIsWrittenAsIseByJSONNameAndReadFromBoth) {
  v2::Decision d;
  d.set_decision("allowed");
  d.set_is(true);
  // The JSON name of this field is "ise" while its proto name is "is"; the parser must accept
  // either spelling.
  EXPECT_EQ(ToJSON(d, false), R"({"decision":"allowed","ise":true})");
  EXPECT_EQ(ToJSON(d, true), R"({"decision":"allowed","is":true})");
  for (const char* text : {R"({"decision":"allowed","ise":true})", R"({"decision":"allowed","is":true})"}) {
    v2::Decision back;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(text, &back, JsonParseOptions()).ok()) << text;
    EXPECT_TRUE(back.is()) << text;
  }
}

TEST(Messages, SnakeCaseKeysOnEveryWriter) {
  api::DecisionPolicy p;
  p.set_registry_service("svc");
  // Without an explicit JSON name the first form would be "registryService"; the contract wants
  // snake case from both kinds of writer.
  EXPECT_EQ(ToJSON(p, false), R"({"registry_service":"svc"})");
  EXPECT_EQ(ToJSON(p, true), R"({"registry_service":"svc"})");
}

TEST(Messages, OptionalFieldsKeepPresence) {
  api::Module m;
  // Setting the empty string still counts as present, so it is printed, while a fresh message
  // prints as "{}".
  m.set_raw("");
  EXPECT_EQ(ToJSON(m, true), R"({"raw":""})");
  EXPECT_EQ(ToJSON(api::Module(), true), "{}");
  v2::QueryRequest without, with;
  // Asking for the mutable sub-message creates it, which is enough to make it present although
  // nothing in it is set.
  with.mutable_options();
  EXPECT_FALSE(without.has_options());
  EXPECT_TRUE(with.has_options());
  EXPECT_EQ(with.options().trace(), v2::TRACE_LEVEL_UNKNOWN);
  // Reading through sub-messages that were not set gives default values, so callers need no
  // presence check to get the unknown type or an empty list.
  EXPECT_EQ(v2::IsRequest().identity_context().type(), api::IDENTITY_TYPE_UNKNOWN);
  EXPECT_TRUE(v2::IsRequest().policy_context().decisions().empty());
}

TEST(Messages, ReservedNumbersArriveAsUnknownFields) {
  // Field 9 (string "x") of the decision record and field 2 of the decision tree response.
  const std::string f9 = std::string("\x4a\x01x", 3);
  // The first byte is the tag: 0x4a is 9 * 8 + 2, field 9 as length-delimited, followed by length
  // 1 and the text. Likewise 0x12 is field 2. Serializing must give back the same bytes.
  api::Decision d;
  ASSERT_TRUE(d.ParseFromString(f9));
  EXPECT_EQ(d.SerializeAsString(), f9);
  EXPECT_TRUE(d.id().empty());
  v2::DecisionTreeResponse r;
  ASSERT_TRUE(r.ParseFromString(std::string("\x12\x01y", 3)));
  EXPECT_EQ(r.SerializeAsString(), std::string("\x12\x01y", 3));
  // A number outside the enum has no name, yet it survives a round trip as 7 instead of turning
  // into the unknown type.
  EXPECT_EQ(api::IdentityType_Name(static_cast<api::IdentityType>(7)), "");
  api::IdentityContext ic;
  ic.set_type(static_cast<api::IdentityType>(7));
  api::IdentityContext back;
  ASSERT_TRUE(back.ParseFromString(ic.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.type()), 7);
}

TEST(Messages, FilesAndServiceAreRegisteredUnderTheirNames) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindFileByName("brevane/authorizer/v2/api/api.proto"), nullptr);
  const auto* svc = pool->FindServiceByName("brevane.authorizer.v2.Authorizer");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->file()->name(), "brevane/authorizer/v2/authorizer.proto");
  std::vector<std::string> methods;
  for (int i = 0; i < svc->method_count(); ++i) methods.push_back(svc->method(i)->name());
  // Compares the order as well as the names, so moving a method in the proto fails here. The
  // indexes below rely on it: 0 is DecisionTree, which is deprecated, and 1 is Is, which is not.
  EXPECT_EQ(methods,
            (std::vector<std::string>{"DecisionTree", "Is", "Query", "Compile", "ListPolicies", "GetPolicy", "Info"}));
  EXPECT_TRUE(svc->method(0)->options().deprecated());
  EXPECT_FALSE(svc->method(1)->options().deprecated());
}

}  // namespace
