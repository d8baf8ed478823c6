#include "ostreld/service/builder/pbjson.h"

#include "ostreld/service/builder/gateway.h"

#include <memory>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "brevane/authorizer/v2/authorizer.pb.h"
#include "brevane/directory/common/v3/common.pb.h"
#include "brevane/directory/reader/v3/reader.pb.h"
#include "google/rpc/status.pb.h"
#include "ostrel/testing/v1/echo.pb.h"

namespace ostrel::builder {
namespace {

namespace pb = google::protobuf;
namespace az = ::brevane::authorizer::v2;
namespace ds = ::brevane::directory::common::v3;
namespace rd = ::brevane::directory::reader::v3;
namespace tv1 = ::ostrel::testing::v1;

// Whenever the direct reader takes a text, the library reads the same message from it.
void ExpectSameParse(const pb::Message& prototype, const std::string& json, bool expect_direct) {
  SCOPED_TRACE(json);
  std::unique_ptr<pb::Message> direct(prototype.New());
  const bool took = pbjson::Parse(json, direct.get());
  EXPECT_EQ(took, expect_direct);
  if (!took) return;
  std::unique_ptr<pb::Message> lib(prototype.New());
  pb::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, lib.get(), o).ok());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*direct, *lib)) << direct->DebugString() << "\nvs\n"
                                                                   << lib->DebugString();
}

// Whenever the direct writer renders a message, it renders what the library renders, and laid out
// as the gateway answers it renders the library's text re-indented.
void ExpectSamePrint(const pb::Message& m, bool expect_direct) {
  SCOPED_TRACE(m.ShortDebugString());
  for (bool emit : {true, false}) {
    std::string direct, indented;
    const bool took = pbjson::Print(m, emit, &direct);
    EXPECT_EQ(took, expect_direct);
    EXPECT_EQ(pbjson::Print(m, emit, &indented, /*indent=*/true), took);
    if (!took) continue;
    pb::util::JsonPrintOptions o;
    o.preserve_proto_field_names = true;
    o.always_print_primitive_fields = emit;
    std::string lib;
    ASSERT_TRUE(pb::util::MessageToJsonString(m, &lib, o).ok());
    EXPECT_EQ(direct, lib) << "emit_unpopulated=" << emit;
    EXPECT_EQ(indented, IndentJSON(lib)) << "emit_unpopulated=" << emit;
  }
}

TEST(PBJSON, ReadsWhatTheLibraryReads) {
  const az::IsRequest is;
  ExpectSameParse(is,
                  R"({"identity_context": {"identity": "user-2", "type": "IDENTITY_TYPE_MANUAL"},
                      "policy_context": {"path": "tinytodo", "decisions": ["allowed", "b"]},
                      "resource_context": {"action": "CreateTask", "n": -3, "f": 1.5e3, "big": 12345678901,
                        "t": true, "z": null, "l": [1, "x", {"a": []}, [null]], "o": {}, "u": "é\n\u00e9"}})",
                  true);
  ExpectSameParse(is, R"({"policy_context": {"path": "p"}, "identity_context": {}})", true);
  ExpectSameParse(is, R"({"resource_context": {"z": -0, "e": 1e2, "m": -9007199254740992, "s": "a\u0000b\/"}})", true);
  ExpectSameParse(is, R"({"policy_instance": {"name": "n"}, "resource_context": {}})", true);
  ExpectSameParse(is, "{}", true);
  const tv1::SayRequest say;
  ExpectSameParse(say, R"({"user_id": "u", "messageText": "m", "tags": [], "count": 9007199254740993})", true);
  ExpectSameParse(say, R"({"userId": "u", "user_id": "v"})", false);  // the same field twice
  ExpectSameParse(say, R"({"count": -9223372036854775808, "tags": ["a"]})", true);
  const tv1::GetRequest get;
  ExpectSameParse(get, R"({"page": -2147483648, "paging": {"size": 3}})", true);

  // Outside the subset: the library decides (and may refuse).
  for (const char* json : {
           R"({"identity_context": {"type": 4}})",                  // enum by number
           R"({"identity_context": {"type": "NOT_A_TYPE"}})",       // unknown enum name
           R"({"identity_context": null})",                         // null field
           R"({"identity_context": {}, "identity_context": {}})",   // duplicate key
           R"({"policyContext": {}})",                              // neither name nor json_name
           R"({"resource_context": {"a": 1, "a": 2}})",             // duplicate Struct key
           R"({"resource_context": {"n": 9007199254740993}})",      // integer a double cannot hold
           R"({"resource_context": {"n": 18446744073709551616}})",  // integer beyond 64 bits
           R"({"resource_context": []})",                           // a Struct that is not an object
           R"({"unknown": 1})",                                     // unknown field
           R"({"policy_context": {"decisions": "allowed"}})",       // repeated field without array
           R"({"policy_context": {"path": ["p"]}})",                // array for a single field
           R"({"policy_context": {"path": 1}})",                    // number for a string
           R"([])", R"("x")", R"({} {})", R"({)", "",               // not one object
       }) {
    ExpectSameParse(is, json, false);
  }
  // Deep nesting is left to the library, which holds its own bound.
  const std::string deep = R"({"resource_context": {"x": )" + std::string(70, '[') + std::string(70, ']') + "}}";
  ExpectSameParse(is, deep, false);
  for (const char* json : {
           R"({"page": 2147483648})",
           R"({"page": 1.0})",
           R"({"page": "1"})",
           R"({"fields": {"mask": "a,b"}})",
       }) {
    ExpectSameParse(get, json, false);
  }
}

TEST(PBJSON, WritesWhatTheLibraryWrites) {
  az::IsResponse resp;
  ExpectSamePrint(resp, true);
  auto* d = resp.add_decisions();
  d->set_decision("allowed");
  d->set_is(true);
  resp.add_decisions()->set_decision("other");
  ExpectSamePrint(resp, true);

  az::IsRequest is;
  is.mutable_identity_context()->set_identity("user-2");
  is.mutable_identity_context()->set_type(az::api::IDENTITY_TYPE_MANUAL);
  is.mutable_policy_context()->add_decisions("allowed");
  auto& fields = *is.mutable_resource_context()->mutable_fields();
  fields["s"].set_string_value("a b/c.d-e_f:g@h");
  fields["n"].set_number_value(0.1);
  fields["i"].set_number_value(-3);
  fields["e"].set_number_value(1e21);
  fields["z"].set_null_value(pb::NULL_VALUE);
  fields["b"].set_bool_value(false);
  fields["l"].mutable_list_value()->add_values()->set_number_value(2.5);
  (*fields["o"].mutable_struct_value()->mutable_fields())["k"].set_string_value("v");
  for (int i = 0; i < 20; ++i) fields["k" + std::to_string(i)].set_number_value(i);
  // Empty and nested containers, in lists and objects, for the layout.
  auto* nest = fields["nest"].mutable_list_value();
  nest->add_values()->mutable_list_value();
  nest->add_values()->mutable_struct_value();
  auto* inner = nest->add_values()->mutable_list_value();
  inner->add_values()->set_number_value(1);
  inner->add_values()->mutable_list_value()->add_values()->mutable_struct_value();
  (*fields["eo"].mutable_struct_value()->mutable_fields())["e"].mutable_struct_value();
  is.GetReflection()->MutableMessage(&is, is.GetDescriptor()->FindFieldByName("policy_instance"));
  ExpectSamePrint(is, true);

  tv1::SayReply say;
  say.set_char_count(-12);
  say.set_flag(true);
  say.add_tags("t");
  ExpectSamePrint(say, true);
  tv1::GetRequest get;
  get.set_page(-7);
  get.mutable_paging();
  ExpectSamePrint(get, true);

  az::api::Module mod;
  ExpectSamePrint(mod, true);
  mod.set_id("x");
  mod.set_raw("");
  ExpectSamePrint(mod, true);

  // Texts and keys to escape are escaped as the library escapes them.
  az::IsRequest quoted;
  auto& qf = *quoted.mutable_resource_context()->mutable_fields();
  qf["s"].set_string_value("say \"hi\" <b> & 'é' = \x01\n\\ \u2028");
  qf["k\"<é>"].mutable_list_value()->add_values()->set_string_value("\t");
  ExpectSamePrint(quoted, true);

  // Time stamps over the library's whole range, with each length of fraction; past the range the
  // library decides (and refuses).
  struct Time {
    int64_t seconds;
    int32_t nanos;
    bool direct;
  } times[] = {{0, 0, true},
               {1, 0, true},
               {1700000000, 120000000, true},
               {1700000000, 123456000, true},
               {1700000000, 123456789, true},
               {1700000000, 1, true},
               {-1, 999999999, true},
               {951782400, 0, true},  // 2000-02-29
               {-62135596800, 0, true},
               {253402300799, 999999999, true},
               {-62135596801, 0, false},
               {253402300800, 0, false},
               {0, -1, false},
               {0, 1000000000, false}};
  for (const Time& t : times) {
    SCOPED_TRACE(t.seconds);
    ds::Object obj;
    obj.set_type("user");
    obj.mutable_updated_at()->set_seconds(t.seconds);
    obj.mutable_updated_at()->set_nanos(t.nanos);
    ExpectSamePrint(obj, t.direct);
  }

  // The directory's records in its answers, where the library writes the set time stamps after the
  // other fields when it emits the unset ones.
  rd::GetObjectsResponse objects;
  for (int i = 0; i < 2; ++i) {
    ds::Object* o = objects.add_results();
    o->set_type("user");
    o->set_id("u" + std::to_string(i));
    o->set_etag("7");
    (*o->mutable_properties()->mutable_fields())["k"].set_string_value("v");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // created_at is deprecated, still answered
    o->mutable_created_at()->set_seconds(9);
#pragma GCC diagnostic pop
    if (i == 0) o->mutable_updated_at()->set_seconds(1700000000);
  }
  objects.mutable_page()->set_next_token("t");
  ExpectSamePrint(objects, true);
  rd::GetObjectResponse object;
  *object.mutable_result() = objects.results(0);
  ds::Relation* rel = object.add_relations();
  rel->set_object_type("doc");
  rel->mutable_updated_at()->set_nanos(5000);
  ExpectSamePrint(object, true);

  // Outside the subset: the library renders them.
  google::rpc::Status st;
  st.set_code(3);
  st.set_message("bad");
  ExpectSamePrint(st, true);
  st.add_details();
  ExpectSamePrint(st, false);
  tv1::GetRequest mask;
  mask.mutable_fields()->mutable_mask()->add_paths("a");
  ExpectSamePrint(mask, false);
}

// A message nested as deep as the protobuf reader reads is written, though the library's writer
// refuses it (a Struct takes two of its levels per object or array): laid out as the library lays
// out the same values where it can write them, time stamps included. Deeper than any reader goes is
// left to the library.
TEST(PBJSON, WritesAsDeepAsAReaderReads) {
  for (int depth : {30, 49}) {
    SCOPED_TRACE(depth);
    az::IsRequest nested;
    pb::Value* v = &(*nested.mutable_resource_context()->mutable_fields())["x"];
    std::string open = R"({"resource_context":{"x":)", close = "}}";
    for (int i = 0; i < depth; ++i) {
      if (i % 2 == 0) {
        v = v->mutable_list_value()->add_values();
        open += "[";
        close = "]" + close;
      } else {
        v = &(*v->mutable_struct_value()->mutable_fields())["<k>"];
        open += R"({"\u003ck\u003e":)";
        close = "}" + close;
      }
    }
    v->set_string_value("é & \"");
    std::string leaf;
    ASSERT_TRUE(pb::util::MessageToJsonString(*v, &leaf).ok());
    const std::string want = open + leaf + close;
    std::string compact, indented;
    ASSERT_TRUE(pbjson::Print(nested, /*emit_unpopulated=*/false, &compact));
    EXPECT_EQ(compact, want);
    ASSERT_TRUE(pbjson::Print(nested, /*emit_unpopulated=*/false, &indented, /*indent=*/true));
    EXPECT_EQ(indented, IndentJSON(want));
  }
  // So is a directory object with its time stamps, stored deeper than the library's writer goes.
  rd::GetObjectResponse object;
  object.mutable_result()->set_type("user");
  object.mutable_result()->mutable_updated_at()->set_seconds(1700000000);
  pb::Value* p = &(*object.mutable_result()->mutable_properties()->mutable_fields())["p"];
  for (int i = 0; i < 40; ++i) p = &(*p->mutable_struct_value()->mutable_fields())["a"];
  p->set_bool_value(true);
  std::string lib, direct;
  EXPECT_FALSE(pb::util::MessageToJsonString(object, &lib).ok());
  ASSERT_TRUE(pbjson::Print(object, /*emit_unpopulated=*/true, &direct, /*indent=*/true));
  EXPECT_NE(direct.find("\"updated_at\": \"2023-11-14T22:13:20Z\""), std::string::npos);

  az::IsRequest deeper;
  pb::Value* v = &(*deeper.mutable_resource_context()->mutable_fields())["x"];
  for (int i = 0; i < 120; ++i) v = v->mutable_list_value()->add_values();
  v->set_bool_value(true);
  ExpectSamePrint(deeper, false);
}

}  // namespace
}  // namespace ostrel::builder
