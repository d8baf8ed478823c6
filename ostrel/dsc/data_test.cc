// JSON Lines records decode as the protocol-buffer JSON parser decodes them, strictly, whichever way
// the line is read; exported records are written as its encoder writes them.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brevane/directory/common/v3/common.pb.h"
#include "brevane/directory/importer/v3/importer.pb.h"
#include "internal/grpc/server.h"
#include "ostrel/dsc/dsc.h"

namespace ostrel::dsc {
namespace {

namespace im = brevane::directory::importer::v3;
namespace gpb = google::protobuf;
namespace cv3 = brevane::directory::common::v3;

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

// An exported record's line is the general encoder's line, byte for byte, whether the shortcut for
// the common shape writes it or the general encoder does: every ASCII character and others in every
// text field, empty fields, time stamps on and around the edges of the shortcut's range, properties.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(AppendRecordLine, AgreesWithTheGeneralEncoder) {
  // Text that is not UTF-8 makes the library log each field it serializes.
  gpb::LogSilencer quiet;
  std::vector<std::string> texts = {"",
                                    "u1",
                                    "a b",
                                    "x:y/z@w|v+q.r-s_t",
                                    "\u00e9",
                                    "\u2028",
                                    "\xff",
                                    "a\"b",
                                    "a\\b",
                                    "<tag>",
                                    "&amp;",
                                    "'",
                                    std::string(300, 'x'),
                                    std::string("nul\0x", 5)};
  for (int c = 0; c < 128; ++c) texts.push_back("a" + std::string(1, static_cast<char>(c)) + "z");
  std::vector<std::optional<std::pair<int64_t, int32_t>>> times = {std::nullopt,
                                                                   std::pair{0, 0},
                                                                   std::pair{0, 1},
                                                                   std::pair{1766044800, 0},
                                                                   std::pair{1766044800, 123456789},
                                                                   std::pair{1766044800, 500000000},
                                                                   std::pair{1766044800, 120000},
                                                                   std::pair{1766044800, 1000},
                                                                   std::pair{-1, 999999999},
                                                                   std::pair{-62135596800, 0},
                                                                   std::pair{253402300799, 999999999},
                                                                   std::pair{951782400, 0},
                                                                   std::pair{4107542399, 0},
                                                                   std::pair{68256000, 7}};
  auto set_time = [](const std::optional<std::pair<int64_t, int32_t>>& t, gpb::Timestamp* ts) {
    ts->set_seconds(t->first);
    ts->set_nanos(t->second);
  };
  auto check = [](const gpb::Message& rec) {
    auto want = GeneralRecordLine(rec);
    ASSERT_TRUE(want.has_value()) << rec.ShortDebugString();
    std::string got = "kept";  // what *out held stays in front
    ASSERT_TRUE(AppendRecordLine(rec, &got).has_value()) << rec.ShortDebugString();
    EXPECT_EQ(got, "kept" + *want) << rec.ShortDebugString();
  };
  for (const std::string& t : texts) {
    cv3::Object o;
    o.set_type(t);
    o.set_id(t);
    o.set_display_name(t);
    o.set_etag(t);
    check(o);
    o.mutable_properties();
    check(o);
    cv3::Relation r;
    r.set_object_type("doc");
    r.set_object_id(t);
    r.set_relation("viewer");
    r.set_subject_type(t);
    r.set_subject_id("u");
    r.set_subject_relation(t);
    r.set_etag(t);
    check(r);
  }
  for (const auto& created : times) {
    for (const auto& updated : times) {
      cv3::Object o;
      o.set_type("user");
      o.set_id("u1");
      cv3::Relation r;
      r.set_object_type("doc");
      if (created) {
        set_time(created, o.mutable_created_at());
        set_time(created, r.mutable_created_at());
      }
      if (updated) {
        set_time(updated, o.mutable_updated_at());
        set_time(updated, r.mutable_updated_at());
      }
      check(o);
      check(r);
    }
  }
  cv3::Object props;
  props.set_type("user");
  props.set_id("u1");
  (*props.mutable_properties()->mutable_fields())["k"].set_string_value("v<");
  (*props.mutable_properties()->mutable_fields())["n"].set_number_value(1.5);
  check(props);
}

// Records of random fields (texts mostly plain, some not; time stamps over the whole range the
// encoder takes) all agree with the general encoder.
TEST(AppendRecordLine, AgreesOnRandomRecords) {
  std::mt19937_64 rng(20261219);
  // Plain characters first: most records take the shortcut.
  const std::vector<std::string> chars = {"a", "b", "c", "X",    "Z",    "0",      "9",     " ",  "-",
                                          "_", ".", ":", "@",    "/",    "|",      "\"",    "\\", "<",
                                          ">", "&", "'", "\x01", "\x7f", "\u00e9", "\u2028"};
  auto text = [&] {
    std::string s;
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) s += chars[rng() % 8 != 0 ? rng() % 15 : rng() % chars.size()];
    return s;
  };
  auto stamp = [&](gpb::Timestamp* ts) {
    ts->set_seconds(static_cast<int64_t>(rng() % 253402300800ull) - (rng() % 4 == 0 ? 62135596800 : 0));
    switch (rng() % 4) {
      case 0:
        ts->set_nanos(0);
        break;
      case 1:
        ts->set_nanos(static_cast<int32_t>(rng() % 1000) * 1000000);
        break;
      case 2:
        ts->set_nanos(static_cast<int32_t>(rng() % 1000000) * 1000);
        break;
      default:
        ts->set_nanos(static_cast<int32_t>(rng() % 1000000000));
        break;
    }
  };
  for (int i = 0; i < 20000; ++i) {
    cv3::Object o;
    cv3::Relation r;
    gpb::Message* rec = &o;
    if (rng() % 2 == 0) {
      o.set_type(text());
      o.set_id(text());
      if (rng() % 4 == 0) o.set_display_name(text());
      if (rng() % 2 == 0) o.mutable_properties();
      if (rng() % 8 == 0) (*o.mutable_properties()->mutable_fields())[text()].set_string_value(text());
      if (rng() % 2 == 0) stamp(o.mutable_created_at());
      if (rng() % 2 == 0) stamp(o.mutable_updated_at());
      if (rng() % 2 == 0) o.set_etag(std::to_string(rng()));
    } else {
      rec = &r;
      r.set_object_type(text());
      r.set_object_id(text());
      r.set_relation(text());
      r.set_subject_type(text());
      r.set_subject_id(text());
      if (rng() % 3 == 0) r.set_subject_relation(text());
      if (rng() % 2 == 0) stamp(r.mutable_created_at());
      if (rng() % 2 == 0) stamp(r.mutable_updated_at());
      if (rng() % 2 == 0) r.set_etag(std::to_string(rng()));
    }
    auto want = GeneralRecordLine(*rec);
    ASSERT_TRUE(want.has_value()) << rec->ShortDebugString();
    std::string got;
    ASSERT_TRUE(AppendRecordLine(*rec, &got).has_value()) << rec->ShortDebugString();
    ASSERT_EQ(got, *want) << rec->ShortDebugString();
  }
}
#pragma GCC diagnostic pop

// An import that its client ends after it has sent every record and closed its side may have been
// applied: the server was applying it and may have committed it. The client says so, and how to see
// whether it was, rather than that the import failed; a refusal in which the server says that it kept
// nothing is reported as it came. (A server that takes the whole stream and then answers nothing.)
TEST(ImportFromFile, AnImportInterruptedAfterItsLastRecordMayHaveBeenApplied) {
  struct Case {
    const char* name;
    bool interrupt;    // the client's call is cancelled once the server has read the stream
    rpc::Code answer;  // else the server's answer
    const char* message;
    bool may_have_been_applied;
  };
  const std::vector<Case> cases = {
      {"interrupted", true, rpc::Code::kOk, "", true},
      {"connection lost", false, rpc::Code::kUnavailable, "connection reset", true},
      {"refused", false, rpc::Code::kDeadlineExceeded,
       "import refused: it held other directory writes back for more than 5s; nothing of the stream was applied",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> read_all{false};
    rpc::ServiceDef svc("brevane.directory.importer.v3.Importer");
    rpc::MethodDef m;
    m.name = "Import";
    m.kind = rpc::MethodKind::kBidiStreaming;
    m.stream = [&](const Context& ctx, rpc::ServerStream& stream) -> Status {
      std::string msg;
      while (stream.Read(&msg)) {
      }
      read_all = !stream.Broken();
      if (c.interrupt) {
        ctx.WaitFor(std::chrono::seconds(30));
        return OkStatus();
      }
      return Unexpected(rpc::NewStatusError(static_cast<int>(c.answer), c.message));
    };
    svc.methods.push_back(std::move(m));
    rpc::ServerConfig cfg;
    cfg.listen_address = "127.0.0.1:0";
    cfg.services.push_back(std::move(svc));
    auto server = rpc::Server::New(std::move(cfg));
    ASSERT_TRUE(server) << server.error().message();
    (*server)->Start();

    Config conn;
    conn.Host = "127.0.0.1:" + std::to_string((*server)->port());
    conn.Plaintext = true;
    auto client = Client::New(Context::Background(), conn);
    ASSERT_TRUE(client) << client.error().message();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread interrupt([&, cancel = cancel] {
      for (int i = 0; i < 1000 && !read_all; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (c.interrupt) cancel();
    });
    std::istringstream in(
        R"({"object_type":"doc","object_id":"d1","relation":"viewer","subject_type":"user","subject_id":"u1"})"
        "\n"
        R"({"type":"user","id":"u1"})"
        "\n");
    const Status st = (*client)->ImportFromFile(ctx, in);
    interrupt.join();
    EXPECT_TRUE(read_all.load());
    ASSERT_FALSE(st);
    const std::string text = st.error().message();
    if (c.may_have_been_applied) {
      EXPECT_NE(text.find("after all 2 records were sent, and the server may have applied them"), std::string::npos)
          << text;
      EXPECT_NE(text.find("'ostrel ds export'"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("may have applied"), std::string::npos) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    (*server)->Shutdown(std::chrono::milliseconds(100));
  }
}

}  // namespace
}  // namespace ostrel::dsc
