// JSON Lines records decode as the protocol-buffer JSON parser decodes them, strictly, whichever way
// the line is read.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "brevane/directory/importer/v3/importer.pb.h"
#include "ostrel/dsc/dsc.h"

namespace ostrel::dsc {
namespace {

namespace im = brevane::directory::importer::v3;
namespace gpb = google::protobuf;

// What the general parser makes of a line: an object when it is one, else a relation, else nothing.
bool Reference(const std::string& line, im::ImportRequest* req) {
  req->set_op_code(im::OPCODE_SET);
  gpb::util::JsonParseOptions strict;
  if (gpb::util::JsonStringToMessage(line, req->mutable_object(), strict).ok()) return true;
  req->clear_object();
  if (gpb::util::JsonStringToMessage(line, req->mutable_relation(), strict).ok()) return true;
  req->clear_relation();
  return false;
}

TEST(DecodeRecordLine, AgreesWithTheGeneralParser) {
  const std::string kRel =
      R"({"object_type":"doc","object_id":"d1","relation":"viewer","subject_type":"group","subject_id":"g1",)"
      R"("subject_relation":"member",)";
  const std::string lines[] = {
      // as exported
      R"({"type":"user","id":"u1","display_name":"","properties":null,"created_at":null,"updated_at":null,"etag":""})",
      kRel + R"("created_at":null,"updated_at":null,"etag":""})",
      kRel + R"("created_at":"2026-12-18T08:00:00Z","updated_at":"2026-12-18T08:00:00.123456789Z","etag":"42"})",
      R"({"type":"user","id":"u1","created_at":"2026-02-03T04:05:06.5Z"})",
      R"({"etag":"7","updated_at":"1970-01-01T00:00:00Z","id":"u2","display_name":"Ann","type":"user"})",
      R"({"type":"user","id":"u3","created_at":"1969-12-31T23:59:59.000000001Z","updated_at":"0001-01-01T00:00:00Z"})",
      R"({"object_type":"doc","object_id":"","relation":"r","subject_type":"","subject_id":"s","etag":"e"})",
      R"({"type":"user","id":")" + std::string(300, 'x') + R"("})",
      kRel + R"("created_at":"2026-12-18T08:00:00.000000000Z","updated_at":null})",
      // members of both kinds only, or none
      R"({"etag":"x"})",
      R"({})",
      // refused or left to the general parser
      R"({"type":"user","id":"u1","object_id":"d1"})",
      R"({"type":"user","idd":"u1"})",
      R"({"type":"user","id":"u1","id":"u2"})",
      R"({"type":"user","id":null})",
      R"({"type":"user","id":"u\u00e9"})",
      R"({"type":"user","id":"a\"b"})",
      R"({"type":"user", "id":"u1"})",
      R"({"type":"user","id":"u1"} )",
      R"({"type":"user","id":"u1"}x)",
      R"({"type":"user","id":"u1")",
      R"({"type":"user","id":7})",
      R"({"type":"user","id":"u1","properties":{"a":1}})",
      R"({"type":"user","id":"u1","properties":nullx})",
      R"({"type":"user","id":"u1","created_at":"2026-13-40T08:00:00Z"})",
      R"({"type":"user","id":"u1","created_at":"2026-12-18T08:00:00+01:00"})",
      R"({"type":"user","id":"u1","created_at":"2026-12-18T08:00:00.Z"})",
      R"({"type":"user","id":"u1","created_at":"2026-12-18T08:00:00.1234567890Z"})",
      R"({"type":"user","id":"u1","created_at":"2026-12-18 08:00:00Z"})",
      R"({"type":"user","id":"u1","created_at":""})",
      "{\"type\":\"us\ter\",\"id\":\"u1\"}",
      "",
      "null",
  };
  // Each line into a fresh request, and all of them, forwards and backwards, into one request used
  // again (as the import's decoding threads use theirs): nothing of a line stays for the next. The
  // encoded form is the protocol's encoding of the request, whichever way the line was taken.
  im::ImportRequest reused, scratch;
  std::string wire;
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t k = 0; k < std::size(lines); ++k) {
      const std::string& line = lines[pass == 2 ? std::size(lines) - 1 - k : k];
      im::ImportRequest fresh, want;
      im::ImportRequest& got = pass == 0 ? fresh : reused;
      const bool ok = DecodeRecordLine(line, &got);
      EXPECT_EQ(ok, Reference(line, &want)) << line;
      bool object = false;
      EXPECT_EQ(EncodeRecordLine(line, &wire, &object, pass == 0 ? &fresh : &scratch), ok) << line;
      if (ok) {
        EXPECT_EQ(got.msg_case(), want.msg_case()) << line;
        EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << line;
        EXPECT_EQ(wire, want.SerializeAsString()) << line;
        EXPECT_EQ(object, want.has_object()) << line;
      }
    }
  }
}

// Lines come out whole whatever blocks the input is read in: across block ends, with "\r\n" ends,
// empty lines and a last line without its newline; a line of the limit's length is refused.
TEST(LineReader, SplitsLinesAcrossBlocks) {
  const std::string big(200000, 'x');
  const std::string limit(LineReader::kMaxLine, 'y');
  const struct {
    std::string in;
    std::vector<std::string> want;
    bool refused;
  } cases[] = {
      {"", {}, false},
      {"\n", {""}, false},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}, false},
      {"a\r", {"a"}, false},
      {big + "\r\n" + big + "z\n" + "q", {big, big + "z", "q"}, false},
      {limit.substr(1) + "\nnext\n", {limit.substr(1), "next"}, false},
      {"first\n" + limit + "\n", {"first"}, true},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    LineReader r;
    std::vector<std::string> got;
    std::string line;
    bool refused = false;
    for (;;) {
      auto more = r.Next(in, &line);
      if (!more) {
        refused = true;
        EXPECT_EQ(more.error().message(), "bufio.Scanner: token too long");
        break;
      }
      if (!*more) break;
      got.push_back(line);
    }
    EXPECT_EQ(refused, c.refused) << c.in.size();
    EXPECT_EQ(got, c.want) << c.in.size();
  }
}

}  // namespace
}  // namespace ostrel::dsc
