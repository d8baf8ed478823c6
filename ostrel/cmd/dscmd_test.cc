// The directory commands against running servers.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "ostrel/cc/testutil.h"
#include "ostrel/dsc/progress.h"

extern char** environ;

namespace ostrel::cmd {
namespace {

using testutil::RunOstrel;
namespace fs = std::filesystem;

constexpr const char* kManifest = R"(model:
  version: 3
types:
  user: {}
  group:
    relations:
      member: user | group#member
  doc:
    relations:
      owner: user
      viewer: user | group#member
    permissions:
      can_view: owner | viewer
)";

// One ostreld serving the directory from its own database on loopback ports.
class Server {
 public:
  // `directory`: more settings of the directory section, each a line "  key: value\n".
  explicit Server(const fs::path& dir, bool exporter = true, const std::string& directory = "") {
    fs::create_directories(dir);
    addr_ = "127.0.0.1:" + std::to_string(testutil::ReservePort());
    const std::string gw = "127.0.0.1:" + std::to_string(testutil::ReservePort());
    const fs::path cfg = dir / "ostrel.yaml";
    std::ofstream(cfg) << "version: 2\nlogging:\n  prod: true\n  log_level: error\ndirectory:\n  db_path: "
                       << (dir / "directory.db").string() << "\n"
                       << directory << "remote_directory:\n  address: \"" << addr_
                       << "\"\n  no_tls: true\napi:\n  services:\n"
                       << "    reader:\n      grpc:\n        listen_address: \"" << addr_ << "\"\n"
                       << "      gateway:\n        listen_address: \"" << gw << "\"\n        http: true\n"
                       << "    writer:\n      grpc:\n        listen_address: \"" << addr_ << "\"\n"
                       << "    model:\n      grpc:\n        listen_address: \"" << addr_ << "\"\n"
                       << "    importer:\n      grpc:\n        listen_address: \"" << addr_ << "\"\n"
                       << (exporter ? "    exporter:\n      grpc:\n        listen_address: \"" + addr_ + "\"\n" : "");
    std::vector<std::string> args = {OSTRELD_BINARY, "run", "-c", cfg.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, OSTRELD_BINARY, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    auto ch = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
    EXPECT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  }
  ~Server() {
    if (pid_ > 0) Stop(std::chrono::seconds(120));
  }
  // Sends SIGTERM and waits at most `limit` for the server to exit.
  testutil::ChildExit Stop(std::chrono::seconds limit) {
    ::kill(pid_, SIGTERM);
    const testutil::ChildExit exit = testutil::WaitChild(pid_, limit);
    pid_ = -1;
    return exit;
  }
  // Runs a directory command against this server.
  testutil::RunResult Ds(std::vector<std::string> args, const std::string& input = "") const {
    return Run("ds", std::move(args), input);
  }
  // Runs an access command against this server.
  testutil::RunResult Ac(std::vector<std::string> args, const std::string& input = "") const {
    return Run("ac", std::move(args), input);
  }
  const std::string& Addr() const { return addr_; }
  testutil::RunResult Run(const char* group, std::vector<std::string> args, const std::string& input) const {
    args.insert(args.begin(), group);
    args.insert(args.end(), {"-H", addr_, "-P"});
    return RunOstrel(args, input);
  }

 private:
  std::string addr_;
  pid_t pid_ = -1;
};

class DirectoryCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-ds-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("OSTREL_DIR", (dir_ / "home").c_str(), 1);
    ::setenv("OSTREL_NO_CHECK", "true", 1);
    ::setenv("OSTREL_NO_COLOR", "true", 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Lines of an export with the server-set time stamps removed, sorted.
std::vector<std::string> Records(const std::string& jsonl) {
  std::vector<std::string> out;
  std::istringstream in(jsonl);
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"\"created_at\":\"", "\"updated_at\":\""}) {
      if (auto at = line.find(key); at != std::string::npos) {
        line.erase(at, line.find('"', at + std::strlen(key)) + 2 - at);
      }
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DirectoryCmdTest, WriteCheckExportImportBackupRestore) {
  Server a(dir_ / "a");
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  ASSERT_EQ(a.Ds({"set", "manifest", manifest.string()}).code, 0);
  EXPECT_EQ(a.Ds({"get", "manifest"}).out, kManifest);
  for (const char* req :
       {R"({"object":{"type":"user","id":"ann","display_name":"Ann"}})",
        R"({"object":{"type":"doc","id":"d1","properties":{"n":1}}})", R"({"object":{"type":"group","id":"g1"}})"}) {
    auto r = a.Ds({"set", "object", req});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  for (
      const char* req :
      {R"({"relation":{"object_type":"group","object_id":"g1","relation":"member","subject_type":"user","subject_id":"ann"}})",
       R"({"relation":{"object_type":"doc","object_id":"d1","relation":"viewer","subject_type":"group","subject_id":"g1","subject_relation":"member"}})"}) {
    auto r = a.Ds({"set", "relation", req});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  auto check = a.Ds(
      {"check",
       R"({"object_type":"doc","object_id":"d1","relation":"can_view","subject_type":"user","subject_id":"ann"})"});
  ASSERT_EQ(check.code, 0) << check.err;
  EXPECT_NE(check.out.find("\"check\": true"), std::string::npos) << check.out;
  EXPECT_EQ(check.err, "");
  // A check the server could not decide answers false with its reason, which is said beside the answer.
  auto misspelt = a.Ds(
      {"check",
       R"({"object_type":"doc","object_id":"d1","relation":"can_veiw","subject_type":"user","subject_id":"ann"})"});
  EXPECT_EQ(misspelt.code, 0) << misspelt.err;
  EXPECT_NE(misspelt.out.find("\"check\": false"), std::string::npos) << misspelt.out;
  EXPECT_EQ(misspelt.err, "the check is false: E20036 relation type not found: relation: doc#can_veiw\n");
  auto both = a.Ds(
      {"checks",
       R"({"checks":[)"
       R"({"object_type":"doc","object_id":"d1","relation":"can_view","subject_type":"user","subject_id":"ann"},)"
       R"({"object_type":"dok","object_id":"d1","relation":"can_view","subject_type":"user","subject_id":"ann"}]})"});
  EXPECT_EQ(both.code, 0) << both.err;
  EXPECT_EQ(both.err, "check 2 is false: E20026 object type not found: dok: object_type\n");

  // Assertions: a pass, a failure, and an authorizer decision the directory runner skips.
  const fs::path assertions = dir_ / "assertions.json";
  std::ofstream(assertions) << R"({"assertions": [
    {"check": {"object_type": "doc", "object_id": "d1", "relation": "can_view", "subject_type": "user", "subject_id": "ann"}, "expected": true},
    {"check": {"object_type": "doc", "object_id": "d1", "relation": "owner", "subject_type": "user", "subject_id": "ann"}, "expected": true, "description": "ann owns d1"},
    {"check_decision": {"identity_context": {"identity": "", "type": "IDENTITY_TYPE_NONE"}, "policy_context": {"path": "p", "decisions": ["allowed"]}}, "expected": false}
  ]})";
  auto run = a.Ds({"test", "exec", assertions.string(), "--summary", "--desc", "on-error"});
  EXPECT_NE(run.code, 0);
  EXPECT_NE(run.out.find("0001 check            PASS  doc:d1#can_view@user:ann [true]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("0002 check            FAIL  doc:d1#owner@user:ann [false]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("!!!! ann owns d1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("0003 check_decision   PASS  SKIPPED [false]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("total:   3\npassed:  2\nfailed:  1\nskipped: 1\nerrored: 0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("1 tests failed, 0 tests errored"), std::string::npos) << run.err;
  auto csv = a.Ds({"test", "exec", assertions.string(), "--format", "csv"});
  EXPECT_EQ(csv.out.rfind("id,type,expected,result,outcome,duration,description\n1,check,PASS,", 0), 0u) << csv.out;

  auto eval = a.Ac(
      {"evaluation",
       R"({"subject":{"type":"user","id":"ann"},"action":{"name":"can_view"},"resource":{"type":"doc","id":"d1"}})"});
  ASSERT_EQ(eval.code, 0) << eval.err;
  EXPECT_NE(eval.out.find("\"decision\": true"), std::string::npos) << eval.out;
  auto evals = a.Ac(
      {"evaluations",
       R"({"subject":{"type":"user","id":"ann"},"action":{"name":"can_view"},"evaluations":[{"resource":{"type":"doc","id":"d1"}},{"resource":{"type":"doc","id":"nope"}}]})"});
  ASSERT_EQ(evals.code, 0) << evals.err;
  EXPECT_NE(evals.out.find("true"), std::string::npos);
  EXPECT_NE(evals.out.find("false"), std::string::npos) << evals.out;
  EXPECT_NE(a.Ac({"subject-search"}).err.find("request argument is required"), std::string::npos);

  auto exported = a.Ds({"export"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_NE(exported.err.find(">>> exporting data to \"stdout\""), std::string::npos);
  ASSERT_EQ(Records(exported.out).size(), 5u);
  {
    // Each record ends with its time stamps, created before updated, then the etag.
    std::istringstream lines(exported.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t created = line.find("\"created_at\""), updated = line.find("\"updated_at\""),
                   etag = line.find("\"etag\"");
      ASSERT_NE(etag, std::string::npos) << line;
      EXPECT_LT(created, updated) << line;
      EXPECT_LT(updated, etag) << line;
      EXPECT_EQ(line.find(',', etag), std::string::npos) << line;  // the last member
    }
  }
  auto rels = a.Ds({"export", "-x", "rel"});
  EXPECT_EQ(Records(rels.out).size(), 2u);

  // Export into a second server through a file, and a backup into a third: the same records.
  Server b(dir_ / "b");
  ASSERT_EQ(b.Ds({"set", "manifest", manifest.string()}).code, 0);
  const fs::path file = dir_ / "data.jsonl";
  ASSERT_EQ(a.Ds({"export", "-f", file.string()}).code, 0);
  auto imported = b.Ds({"import", "-f", file.string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(Records(b.Ds({"export"}).out), Records(exported.out));

  Server c(dir_ / "c");
  const fs::path backup = dir_ / "backup.tar.gz";
  auto backed = a.Ds({"backup", backup.string()});
  ASSERT_EQ(backed.code, 0) << backed.err;
  auto restored = c.Ds({"restore", backup.string()});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(c.Ds({"get", "manifest"}).out, kManifest);
  EXPECT_EQ(Records(c.Ds({"export"}).out), Records(exported.out));
  auto again = c.Ds(
      {"check",
       R"({"object_type":"doc","object_id":"d1","relation":"can_view","subject_type":"user","subject_id":"ann"})"});
  EXPECT_NE(again.out.find("\"check\": true"), std::string::npos) << again.out;
}

// Import and export close with their counts; refused records are counted, shown and fail the import;
// a client speaking TLS to this plain-text server is told so in one line.
TEST_F(DirectoryCmdTest, ImportAndExportReportTheirCounts) {
  Server a(dir_ / "a");
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  ASSERT_EQ(a.Ds({"set", "manifest", manifest.string()}).code, 0);
  const fs::path file = dir_ / "in.jsonl";
  std::ofstream(file) << R"({"type":"user","id":"ann"}
{"type":"user","id":"bob"}
{"type":"doc","id":"d1"}
{"object_type":"doc","object_id":"d1","relation":"owner","subject_type":"user","subject_id":"ann"}
{"object_type":"doc","object_id":"d1","relation":"viewer","subject_type":"user","subject_id":"bob"}
{"object_type":"doc","object_id":"d1","relation":"no_such_relation","subject_type":"user","subject_id":"bob"}
)";
  auto imported = a.Ds({"import", "-f", file.string()});
  EXPECT_EQ(imported.code, 1);
  EXPECT_NE(imported.err.find(">>> imported 3 objects and 2 relations, 1 rejected\n"), std::string::npos)
      << imported.err;
  auto exported = a.Ds({"export", "-f", (dir_ / "out.jsonl").string()});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_NE(exported.err.find(">>> exported 3 objects and 2 relations\n"), std::string::npos) << exported.err;
  auto rels = a.Ds({"export", "-x", "rel"});
  EXPECT_NE(rels.err.find(">>> exported 0 objects and 2 relations\n"), std::string::npos) << rels.err;
  // No progress line where standard error is no terminal.
  EXPECT_EQ(exported.err.find("\33[2K"), std::string::npos);

  auto tls = RunOstrel({"ds", "export", "-H", a.Addr()});
  EXPECT_EQ(tls.code, 1);
  EXPECT_EQ(tls.err, "the server at " + a.Addr() + " speaks plain text; use -P / --plaintext\n");
}

TEST(ProgressLine, OnlyOnATerminalAndClearedAtTheEnd) {
  std::ostringstream plain;
  dsc::ProgressLine off(">>> importing", plain, /*terminal=*/false, std::chrono::milliseconds(0));
  off.Object();
  off.Relation();
  off.Done();
  EXPECT_EQ(plain.str(), "");
  EXPECT_EQ(off.objects(), 1);
  EXPECT_EQ(off.relations(), 1);

  std::ostringstream tty;
  dsc::ProgressLine on(">>> exporting", tty, /*terminal=*/true, std::chrono::milliseconds(0));
  on.Object();
  on.Relation();
  on.Done();
  const std::string text = tty.str();
  EXPECT_EQ(text.rfind("\33[2K\r>>> exporting 1 objects, 0 relations (", 0), 0u) << text;
  EXPECT_NE(text.find("\33[2K\r>>> exporting 1 objects, 1 relations ("), std::string::npos) << text;
  EXPECT_NE(text.find("/s)"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "\33[2K\r");  // the line is cleared for the summary

  // The default interval keeps a short transfer silent.
  std::ostringstream quick;
  dsc::ProgressLine brief(">>> importing", quick, /*terminal=*/true);
  for (int i = 0; i < 100; ++i) brief.Object();
  brief.Done();
  EXPECT_EQ(quick.str(), "");
}

// Writes a gzip-compressed tar archive of (name, type, content) entries.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
};
void WriteArchive(const fs::path& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.name.c_str());
    archive_entry_set_filetype(h, e.type);
    archive_entry_set_perm(h, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(h, "/etc/passwd");
    archive_entry_set_size(h, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, h);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(h);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A hostile or broken archive is refused before anything reaches the server.
TEST_F(DirectoryCmdTest, RestoreRefusesBadArchivesAndSendsNothing) {
  Server s(dir_ / "s");
  const std::string m = "types:\n  user: {}\n";
  const std::string obj = R"({"type":"user","id":"ann"})"
                          "\n";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"traversal", {{"../objects.jsonl", AE_IFREG, obj}}, "invalid file path traversal detected: ../objects.jsonl"},
      {"absolute", {{"/manifest.yaml", AE_IFREG, m}}, "invalid file path traversal detected: /manifest.yaml"},
      {"dot-dot prefix", {{"..data/objects.jsonl", AE_IFREG, obj}}, "invalid file path traversal detected"},
      {"link", {{"manifest.yaml", AE_IFLNK, ""}}, "symbolic or hard links are strictly forbidden"},
      {"unexpected file", {{"notes.txt", AE_IFREG, "x"}}, "unexpected file type found in tarball: notes.txt"},
      {"duplicate",
       {{"a/objects.jsonl", AE_IFREG, obj}, {"b/objects.jsonl", AE_IFREG, obj}},
       "duplicate file entry detected: objects.jsonl"},
      {"manifest too large",
       {{"manifest.yaml", AE_IFREG, std::string((size_t{4} << 20) + 1, '#')}},
       "failed writing manifest.yaml to disk: rpc error: code = Aborted desc = file size exceeded allowed limit of "
       "4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "bad.tar.gz";
    WriteArchive(file, c.entries);
    auto r = s.Ds({"restore", file.string()});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  const fs::path plain = dir_ / "plain.tar.gz";
  std::ofstream(plain) << "not an archive";
  EXPECT_NE(s.Ds({"restore", plain.string()}).code, 0);
  // Nothing was set: the directory still has no manifest and no objects.
  EXPECT_EQ(s.Ds({"get", "manifest"}).out, "");
  EXPECT_TRUE(Records(s.Ds({"export"}).out).empty());

  // A manifest of exactly the limit is accepted (it is then refused by the server as a manifest).
  const fs::path edge = dir_ / "edge.tar.gz";
  WriteArchive(
      edge,
      {{"./manifest.yaml", AE_IFREG, m}, {"data/objects.jsonl", AE_IFREG, obj}, {"relations.jsonl", AE_IFREG, ""}});
  auto ok = s.Ds({"restore", edge.string()});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(Records(s.Ds({"export"}).out).size(), 1u);
}

// The names of the entries of a gzip-compressed tar archive, in order.
std::vector<std::string> EntryNames(const fs::path& path) {
  std::vector<std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 4096) == ARCHIVE_OK) {
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.emplace_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

constexpr const char* kData =
    "{\"type\":\"user\",\"id\":\"ann\",\"display_name\":\"Ann\"}\n"
    "{\"type\":\"group\",\"id\":\"g1\"}\n"
    "{\"type\":\"doc\",\"id\":\"d1\",\"properties\":{\"n\":1}}\n"
    "{\"object_type\":\"group\",\"object_id\":\"g1\",\"relation\":\"member\",\"subject_type\":\"user\","
    "\"subject_id\":\"ann\"}\n"
    "{\"object_type\":\"doc\",\"object_id\":\"d1\",\"relation\":\"viewer\",\"subject_type\":\"group\","
    "\"subject_id\":\"g1\",\"subject_relation\":\"member\"}\n";

// The compatibility data group: JSON array stream files in a directory and the compatibility archive.
TEST_F(DirectoryCmdTest, CompatDataFilesAndArchive) {
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  Server a(dir_ / "a");
  ASSERT_EQ(a.Ds({"set", "manifest", manifest.string()}).code, 0);
  ASSERT_EQ(a.Ds({"import"}, kData).code, 0);
  const std::vector<std::string> want = Records(a.Ds({"export"}).out);
  ASSERT_EQ(want.size(), 5u);

  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  auto exported = a.Ds({"data", "export", "-d", out.string()});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_NE(exported.err.find(">>> exporting data to " + out.string()), std::string::npos) << exported.err;
  // Not a terminal: the final counts and no progress lines.
  EXPECT_EQ(exported.out, "objects   : 3\nrelations : 2\n");
  const std::string objects = testutil::ReadAll(out / "objects.json");
  EXPECT_EQ(objects.rfind("{\n\"objects\":\n[\n{", 0), 0u) << objects;
  EXPECT_EQ(testutil::ReadAll(out / "relations.json").rfind("{\n\"relations\":\n[\n{", 0), 0u);

  // Beside the two files: a foreign root key, a file that is no JSON object, and an element with an
  // undeclared member; each is reported and passed over.
  testutil::WriteFile(out / "users.json", "{\"users\":[{\"type\":\"user\",\"id\":\"zed\"}]}");
  testutil::WriteFile(out / "notes.json", "just text");
  testutil::WriteFile(out / "extra.json", R"({"objects":[{"type":"user","id":"bea"},{"type":"user","idd":"x"}]})");
  testutil::WriteFile(out / "ignored.txt", "{\"objects\":[{\"type\":\"user\",\"id\":\"txt\"}]}");
  Server b(dir_ / "b");
  ASSERT_EQ(b.Ds({"set", "manifest", manifest.string()}).code, 0);
  auto imported = b.Ds({"data", "import", "-d", out.string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_NE(imported.err.find("skipping file [" + (out / "users.json").string() + "] with object type [users]"),
            std::string::npos)
      << imported.err;
  EXPECT_NE(imported.err.find("Skipping file [" + (out / "notes.json").string() + "]: [unsupported file format]"),
            std::string::npos)
      << imported.err;
  EXPECT_NE(imported.err.find("Skipping element 2 of file [" + (out / "extra.json").string() + "]"), std::string::npos)
      << imported.err;
  EXPECT_NE(imported.err.find("objects   : 4 (set:4 delete:0 error:0)"), std::string::npos) << imported.err;
  EXPECT_NE(imported.err.find("relations : 2 (set:2 delete:0 error:0)"), std::string::npos) << imported.err;
  auto got = Records(b.Ds({"export"}).out);
  EXPECT_EQ(got.size(), 6u);  // the five records and bea
  for (const auto& r : want) EXPECT_NE(std::find(got.begin(), got.end(), r), got.end()) << r;

  auto notdir = b.Ds({"data", "import", "-d", manifest.string()});
  EXPECT_NE(notdir.err.find("--directory argument \"" + manifest.string() + "\" is not a directory"), std::string::npos)
      << notdir.err;

  // The archive round trip: backup of one server, restore into an empty one.
  const fs::path backup = dir_ / "compat.tar.gz";
  auto backed = a.Ds({"data", "backup", backup.string()});
  ASSERT_EQ(backed.code, 0) << backed.err;
  EXPECT_EQ(backed.out, "objects   : 3\nrelations : 2\n");
  EXPECT_EQ(EntryNames(backup), (std::vector<std::string>{"objects.json", "relations.json"}));
  Server c(dir_ / "c");
  ASSERT_EQ(c.Ds({"set", "manifest", manifest.string()}).code, 0);
  auto restored = c.Ds({"data", "restore", backup.string()});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_NE(restored.err.find(">>> restore from " + backup.string()), std::string::npos) << restored.err;
  EXPECT_EQ(Records(c.Ds({"export"}).out), want);
}

// On a terminal the export shows the count as it grows, on one line that the final counts replace.
TEST_F(DirectoryCmdTest, CompatDataExportShowsTheCountOnATerminal) {
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  Server a(dir_ / "a");
  ASSERT_EQ(a.Ds({"set", "manifest", manifest.string()}).code, 0);
  ASSERT_EQ(a.Ds({"import"}, kData).code, 0);
  const fs::path tty_out = dir_ / "tty";
  fs::create_directories(tty_out);
  auto shown = testutil::RunOstrelOnTerminal({"ds", "data", "export", "-d", tty_out.string(), "-H", a.Addr(), "-P"});
  if (!shown.no_terminal.empty()) GTEST_SKIP() << "no terminal can be made here: " << shown.no_terminal;
  EXPECT_EQ(shown.code, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("\33[2K\r        objects: 1"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\33[2K\robjects   : 3\r\nrelations : 2\r\n"), std::string::npos) << shown.out;
}

// Broken compatibility input fails with a clear error and sends nothing, also when the broken file or
// entry comes after good ones.
TEST_F(DirectoryCmdTest, CompatBrokenInputSendsNothing) {
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  Server s(dir_ / "s");
  ASSERT_EQ(s.Ds({"set", "manifest", manifest.string()}).code, 0);
  const std::string good_objects = R"({"objects":[{"type":"user","id":"ann"},{"type":"group","id":"g1"}]})";
  const std::string good_relations =
      R"({"relations":[{"object_type":"group","object_id":"g1","relation":"member","subject_type":"user","subject_id":"ann"}]})";
  struct Case {
    std::string name;
    std::string relations;  // the text of relations.json beside a good objects.json
    std::string want;
  };
  const std::vector<Case> cases = {
      {"truncated", good_relations.substr(0, good_relations.size() - 10), "unexpected EOF"},
      {"bad JSON in an element", R"({"relations":[{"object_type":"group",,}]})", "element 1"},
      {"wrong value type", R"({"relations":[{"object_type":7}]})", "element 1"},
      {"garbage after an element", R"({"relations":[{"object_type":"group"} x]})", "after array element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / "in";
    fs::remove_all(dir);
    testutil::WriteFile(dir / "objects.json", good_objects);
    testutil::WriteFile(dir / "relations.json", c.relations);
    auto r = s.Ds({"data", "import", "-d", dir.string()});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("file [" + (dir / "relations.json").string() + "]: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;

    // The same files as entries of a compatibility archive.
    const fs::path archive = dir_ / "bad.tar.gz";
    WriteArchive(archive, {{"objects.json", AE_IFREG, good_objects}, {"relations.json", AE_IFREG, c.relations}});
    auto rr = s.Ds({"data", "restore", archive.string()});
    EXPECT_NE(rr.code, 0);
    EXPECT_NE(rr.err.find(c.want), std::string::npos) << rr.err;
  }
  // Archive entries: another file must still be a JSON array stream file; links and directories are
  // passed over; a gzip stream without a tar inside is refused.
  const fs::path archive = dir_ / "odd.tar.gz";
  WriteArchive(archive, {{"objects.json", AE_IFREG, good_objects}, {"notes.txt", AE_IFREG, "plain words"}});
  auto notes = s.Ds({"data", "restore", archive.string()});
  EXPECT_NE(notes.code, 0);
  EXPECT_NE(notes.err.find("notes.txt: unsupported file format"), std::string::npos) << notes.err;
  const fs::path plain = dir_ / "plain.tar.gz";
  std::ofstream(plain) << "not an archive";
  EXPECT_NE(s.Ds({"data", "restore", plain.string()}).code, 0);
  EXPECT_TRUE(Records(s.Ds({"export"}).out).empty());

  WriteArchive(archive, {{"./objects.json", AE_IFREG, good_objects},
                         {"extra.json", AE_IFREG, R"({"objects":[{"type":"user","id":"zed"}]})"},
                         {"../objects.json", AE_IFREG, R"({"objects":[{"type":"user","id":"bad"}]})"},
                         {"relations.json", AE_IFLNK, ""},
                         {"relations.json", AE_IFREG, good_relations}});
  auto ok = s.Ds({"data", "restore", archive.string()});
  EXPECT_EQ(ok.code, 0) << ok.err;
  auto got = Records(s.Ds({"export"}).out);
  EXPECT_EQ(got.size(), 3u) << testing::PrintToString(got);

  // Records the service refuses are shown and fail the command, in both formats.
  testutil::WriteFile(dir_ / "in2" / "objects.json",
                      R"({"objects":[{"type":"user","id":"eve"},{"type":"nope","id":"x"}]})");
  auto refused = s.Ds({"data", "import", "-d", (dir_ / "in2").string()});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("error     : "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("1 records could not be imported"), std::string::npos) << refused.err;
  auto lines = s.Ds({"import"}, "{\"type\":\"user\",\"id\":\"fay\"}\n{\"type\":\"nope\",\"id\":\"x\"}\n");
  EXPECT_NE(lines.code, 0);
  EXPECT_NE(lines.err.find("1 records could not be imported"), std::string::npos) << lines.err;
  // A record refused for its form is shown with the field and the rule it breaks.
  auto spaced = s.Ds({"import"}, "{\"type\":\"user\",\"id\":\"a\\\" b\"}\n");
  EXPECT_NE(spaced.code, 0);
  EXPECT_NE(spaced.err.find("error     : \"id\": cannot contain any spaces or other whitespace characters - "
                            "InvalidArgument (3)\n"),
            std::string::npos)
      << spaced.err;
  // A misspelt member makes a line neither an object nor a relation.
  auto misspelt = s.Ds({"import"}, "{\"object_type\":\"group\",\"object_idd\":\"g1\"}\n");
  EXPECT_NE(misspelt.err.find("unknown type"), std::string::npos) << misspelt.err;
}

// A stop while an import streams in ends the import at once: the server exits well within its forced
// stop of 30 s, the import's client is told that the server stopped, and nothing of the stream is
// kept, while what was stored before stays; the database opens cleanly afterwards.
// `ostrel ds import` reading its lines from a socket that a thread fills for as long as the client
// reads, relations naming the subject "kept".
class FedImport {
 public:
  FedImport(const Server& s, const fs::path& err) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    client_ = ::fork();
    if (client_ == 0) {
      ::dup2(sv[1], 0);
      ::close(sv[0]);
      ::close(sv[1]);
      ::dup2(::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600), 2);
      ::dup2(::open("/dev/null", O_WRONLY), 1);
      testutil::detail::ExecOstrel({"ds", "import", "-H", s.Addr(), "-P"});
    }
    EXPECT_GT(client_, 0);
    ::close(sv[1]);
    feed_ = std::thread([this, out = sv[0]] {
      for (size_t i = 0;; ++i) {
        std::string chunk;
        for (size_t j = 0; j < 512; ++j) {
          chunk += R"({"object_type":"doc","object_id":"d)" + std::to_string(i * 512 + j) +
                   R"(","relation":"viewer","subject_type":"user","subject_id":"kept"})"
                   "\n";
        }
        if (::send(out, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
        written_ += chunk.size();
      }
      ::close(out);
    });
  }
  ~FedImport() {
    if (feed_.joinable()) feed_.join();
  }
  // Waits until `bytes` have been written (within a minute).
  bool UnderWay(size_t bytes) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (written_ < bytes && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return written_ >= bytes;
  }
  pid_t client() const { return client_; }
  testutil::ChildExit Wait() {
    const testutil::ChildExit exit = testutil::WaitChild(client_, std::chrono::seconds(60));
    feed_.join();
    return exit;
  }

 private:
  pid_t client_ = -1;
  std::atomic<size_t> written_{0};
  std::thread feed_;
};

TEST_F(DirectoryCmdTest, StopDuringAnImportEndsItAndKeepsNothing) {
  const fs::path dir = dir_ / "s";
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  {
    Server s(dir);
    ASSERT_EQ(s.Ds({"set", "manifest", manifest.string()}).code, 0);
    ASSERT_EQ(s.Ds({"import"}, "{\"type\":\"user\",\"id\":\"kept\"}\n").code, 0);
    const fs::path err = dir_ / "import.err";
    FedImport import(s, err);
    // Far more than the client holds on its way: most of it has reached the server.
    EXPECT_TRUE(import.UnderWay(size_t{16} << 20)) << "the import did not get under way";
    const testutil::ChildExit stopped = s.Stop(std::chrono::seconds(10));
    EXPECT_FALSE(stopped.timed_out) << "no exit within 10 s of SIGTERM";
    EXPECT_EQ(stopped.Code(), 0);
    EXPECT_EQ(import.Wait().Code(), 1);
    EXPECT_NE(testutil::ReadAll(err).find("desc = server stopped"), std::string::npos) << testutil::ReadAll(err);
  }
  Server again(dir);
  auto exported = again.Ds({"export"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  const auto records = Records(exported.out);
  ASSERT_EQ(records.size(), 1u) << exported.out.substr(0, 1000);
  EXPECT_NE(records[0].find(R"("id":"kept")"), std::string::npos) << records[0];
}

// An import its client ends before its input does keeps nothing: interrupted (Ctrl-C cancels the call)
// or killed (its connection goes), while the server still keeps the stream's requests in memory and
// once it has taken the directory's writer for them (a stage bound of 1 MiB). The server goes on: an
// import after it is applied.
TEST_F(DirectoryCmdTest, AnImportItsClientEndsKeepsNothing) {
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  for (const char* stage : {"", "  import_stage_bytes: 1048576\n"}) {
    for (int sig : {SIGINT, SIGKILL}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (*stage != '\0' ? ", past the stage bound" : ""));
      const fs::path dir = dir_ / ("s" + std::to_string(sig) + std::to_string(std::strlen(stage)));
      Server s(dir, true, stage);
      ASSERT_EQ(s.Ds({"set", "manifest", manifest.string()}).code, 0);
      const fs::path err = dir_ / "import.err";
      FedImport import(s, err);
      EXPECT_TRUE(import.UnderWay(size_t{4} << 20)) << "the import did not get under way";
      ::kill(import.client(), sig);
      const testutil::ChildExit ended = import.Wait();
      EXPECT_FALSE(ended.timed_out);
      if (sig == SIGINT) {
        EXPECT_EQ(ended.Code(), 1);
        EXPECT_NE(testutil::ReadAll(err).find("code = Canceled"), std::string::npos) << testutil::ReadAll(err);
      }
      ASSERT_EQ(s.Ds({"import"}, "{\"type\":\"user\",\"id\":\"after\"}\n").code, 0);
      auto exported = s.Ds({"export"});
      ASSERT_EQ(exported.code, 0) << exported.err;
      const auto records = Records(exported.out);
      ASSERT_EQ(records.size(), 1u) << exported.out.substr(0, 1000);
      EXPECT_NE(records[0].find(R"("id":"after")"), std::string::npos) << records[0];
    }
  }
}

// A backup that fails half-way leaves the previous backup file as it was, and no partial file.
TEST_F(DirectoryCmdTest, FailedBackupKeepsThePreviousOne) {
  Server s(dir_ / "s", /*exporter=*/false);
  const fs::path out = dir_ / "backups";
  fs::create_directories(out);
  for (const char* group : {"", "data"}) {
    SCOPED_TRACE(group);
    const fs::path file = out / (std::string(group) + "previous.tar.gz");
    testutil::WriteFile(file, "the previous backup");
    std::vector<std::string> args = {"backup", file.string()};
    if (*group != '\0') args.insert(args.begin(), group);
    auto r = s.Ds(args);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(testutil::ReadAll(file), "the previous backup");
  }
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(out)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 2u);
}

// The wrapper that runs the client unprivileged: none for a user who is not root, as the user "nobody"
// for root; nothing where root cannot drop privileges here (no setpriv, or a build tree that user
// cannot reach).
std::optional<std::vector<std::string>> Unprivileged() {
  if (::geteuid() != 0) return std::vector<std::string>{};
  const std::vector<std::string> wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (!fs::exists(wrapper[0])) return std::nullopt;
  std::string probe = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups test -x " +
                      std::string(OSTREL_BINARY) + " >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) return std::nullopt;
  return wrapper;
}

// A full disk fails an export and a backup, naming the reason; a device, a pipe or a symbolic link
// given as the backup target is written through, never replaced by a regular file.
TEST_F(DirectoryCmdTest, FullDeviceAndSpecialBackupTargets) {
  Server s(dir_ / "s");
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  ASSERT_EQ(s.Ds({"set", "manifest", manifest.string()}).code, 0);
  ASSERT_EQ(s.Ds({"set", "object", R"({"object":{"type":"user","id":"ann"}})"}).code, 0);

  auto to_file = s.Ds({"export", "-f", "/dev/full"});
  EXPECT_NE(to_file.code, 0);
  EXPECT_NE(to_file.err.find("No space left on device"), std::string::npos) << to_file.err;
  auto to_stdout = testutil::RunOstrel({"ds", "export", "--stdout", "-H", s.Addr(), "-P"}, "", {"/dev/full", {}});
  EXPECT_NE(to_stdout.code, 0);
  EXPECT_NE(to_stdout.err.find("No space left on device"), std::string::npos) << to_stdout.err;

  // A link to an earlier backup: the link stays and its target gets the new archive.
  const fs::path real = dir_ / "real.tar.gz";
  const fs::path link = dir_ / "link.tar.gz";
  testutil::WriteFile(real, "the previous backup");
  fs::create_symlink(real, link);
  auto linked = s.Ds({"backup", link.string()});
  ASSERT_EQ(linked.code, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(testutil::ReadAll(real).substr(0, 2), "\x1f\x8b");

  // A named pipe: the reader on its other end gets the archive. The test holds a write end of its own
  // while the command runs, so that the reader ends (rather than waits) should the command never
  // open the pipe.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const int hold = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  ::fcntl(rd, F_SETFL, 0);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  auto piped = s.Ds({"backup", fifo.string()});
  ::close(hold);
  reader.join();
  ::close(rd);
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_EQ(received.substr(0, 2), "\x1f\x8b");

  // The full device, as an unprivileged user (root could replace a device node).
  const auto unprivileged = Unprivileged();
  if (!unprivileged) GTEST_SKIP() << "no unprivileged user to run the client as";
  char tmpl[] = "/tmp/ostrel-nobody-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::permissions(home, fs::perms::all);
  // The unprivileged client gets a home of its own.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : {"OSTREL_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const char* old = std::getenv(v);
    saved.emplace_back(v, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }
  ::setenv("OSTREL_DIR", (home / "ostrel").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  for (const char* group : {"", "data"}) {
    SCOPED_TRACE(group);
    std::vector<std::string> args = {"ds", "backup", "/dev/full", "-H", s.Addr(), "-P"};
    if (*group != '\0') args.insert(args.begin() + 1, group);
    auto r = testutil::RunOstrel(args, "", {"", *unprivileged});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  fs::remove_all(home);
  struct stat sb {};
  ASSERT_EQ(::stat("/dev/full", &sb), 0);
  EXPECT_TRUE(S_ISCHR(sb.st_mode));
}

TEST_F(DirectoryCmdTest, RequestArgumentsAndImportLines) {
  Server s(dir_ / "s");
  // Templates need no server; a missing request is refused before any connection.
  auto t = RunOstrel({"ds", "list", "objects", "-t", "-H", ""});
  EXPECT_EQ(t.code, 0);
  EXPECT_NE(t.out.find("\"size\": 100"), std::string::npos) << t.out;
  auto none = s.Ds({"get", "object"});
  EXPECT_NE(none.err.find("request argument is required"), std::string::npos) << none.err;
  auto nohost = RunOstrel({"ds", "get", "object", "{}", "-H", ""});
  EXPECT_NE(nohost.err.find("no host specified"), std::string::npos) << nohost.err;
  // A directory argument is read as JSON text, not as a file.
  auto dir = s.Ds({"get", "object", dir_.string()});
  EXPECT_NE(dir.code, 0);

  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  ASSERT_EQ(s.Ds({"set", "manifest", manifest.string()}).code, 0);
  // CRLF line ends and a last line without one are read; a blank line ends the import.
  auto ok = s.Ds({"import"}, "{\"type\":\"user\",\"id\":\"a\"}\r\n{\"type\":\"user\",\"id\":\"b\"}");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(Records(s.Ds({"export", "-x", "obj"}).out).size(), 2u);
  auto blank = s.Ds({"import"}, "{\"type\":\"user\",\"id\":\"c\"}\n\n{\"type\":\"user\",\"id\":\"d\"}\n");
  EXPECT_NE(blank.code, 0);
  EXPECT_NE(blank.err.find("unknown type \"\""), std::string::npos) << blank.err;
  // Lines far into the input: a bad line ends the import there, once every record before it is
  // stored, and none after it is.
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "{\"type\":\"user\",\"id\":\"m" + std::to_string(i) + "\"}\n";
  many += "{bad}\n";
  for (int i = 0; i < 700; ++i) many += "{\"type\":\"user\",\"id\":\"n" + std::to_string(i) + "\"}\n";
  auto partial = s.Ds({"import"}, many);
  EXPECT_NE(partial.code, 0);
  EXPECT_NE(partial.err.find("unknown type \"{bad}\""), std::string::npos) << partial.err;
  size_t before = 0, after = 0;
  for (const auto& r : Records(s.Ds({"export", "-x", "obj"}).out)) {
    before += r.find("\"id\":\"m") != std::string::npos;
    after += r.find("\"id\":\"n") != std::string::npos;
  }
  EXPECT_EQ(before, 1500u);
  EXPECT_EQ(after, 0u);
  auto missing = s.Ds({"import", "-f", (dir_ / "nope.jsonl").string()});
  EXPECT_NE(missing.err.find("not found"), std::string::npos) << missing.err;
}

// A long import, many batches of lines: the records the service refuses are shown one by one in
// input order while the stream runs, a bad line far in ends it once every record before it is
// stored, and none after it is.
TEST_F(DirectoryCmdTest, LongImportShowsRefusalsInOrderAndEndsAtABadLine) {
  Server s(dir_ / "s");
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  ASSERT_EQ(s.Ds({"set", "manifest", manifest.string()}).code, 0);
  std::string in;
  std::vector<std::string> refused;
  size_t users = 0;
  for (int i = 0; i < 6000; ++i) {
    if (i % 500 == 250) {
      refused.push_back("nope" + std::to_string(i));
      in += R"({"object_type":"doc","object_id":"d1","relation":")" + refused.back() +
            R"(","subject_type":"user","subject_id":"m0"})"
            "\n";
    } else {
      in += R"({"type":"user","id":"m)" + std::to_string(i) + "\"}\n";
      ++users;
    }
  }
  in += "{bad}\n";
  for (int i = 0; i < 700; ++i) in += R"({"type":"user","id":"n)" + std::to_string(i) + "\"}\n";
  auto r = s.Ds({"import"}, in);
  EXPECT_EQ(r.code, 1);
  size_t at = 0;
  for (const auto& name : refused) {
    at = r.err.find(name, at);
    ASSERT_NE(at, std::string::npos) << name << " missing or out of order in:\n" << r.err;
  }
  const size_t bad = r.err.find("unknown type \"{bad}\"");
  EXPECT_NE(bad, std::string::npos) << r.err;
  EXPECT_GT(bad, at) << r.err;
  size_t before = 0, after = 0;
  for (const auto& rec : Records(s.Ds({"export", "-x", "obj"}).out)) {
    before += rec.find("\"id\":\"m") != std::string::npos;
    after += rec.find("\"id\":\"n") != std::string::npos;
  }
  EXPECT_EQ(before, users);
  EXPECT_EQ(after, 0u);
}

// Properties `levels` deep, the properties themselves the first level: {"p": {"a": ... "leaf"}}.
std::string DeepProperties(int levels) {
  std::string open, close;
  for (int i = 1; i < levels; ++i) {
    open += R"({"a":)";
    close += "}";
  }
  return R"({"p":)" + open + R"("leaf")" + close + "}";
}

// Object properties as deep as the server takes are set, printed and imported; deeper ones fail the
// command (or are refused record by record in an import, which goes on) with the bound in the
// message, whether the server refuses them or they are too deep for the client's own decoder, and
// nothing of them is stored. The client says a write failed only when it did.
TEST_F(DirectoryCmdTest, PropertiesPastTheBoundAreRefusedAndNothingIsStored) {
  Server s(dir_ / "s");
  const fs::path manifest = dir_ / "manifest.yaml";
  std::ofstream(manifest) << kManifest;
  ASSERT_EQ(s.Ds({"set", "manifest", manifest.string()}).code, 0);
  auto object = [](const std::string& id, int levels) {
    return R"({"type":"user","id":")" + id + R"(","properties":)" + DeepProperties(levels) + "}";
  };
  for (const int levels : {30, 31, 33, 40}) {
    SCOPED_TRACE(levels);
    const std::string id = "u" + std::to_string(levels);
    auto set = s.Ds({"set", "object", R"({"object":)" + object(id, levels) + "}"});
    auto get = s.Ds({"get", "object", R"({"object_type":"user","object_id":")" + id + R"("})"});
    if (levels <= 30) {
      EXPECT_EQ(set.code, 0) << set.err;
      EXPECT_NE(set.out.find("\"leaf\""), std::string::npos) << set.out;
      EXPECT_EQ(get.code, 0) << get.err;
      EXPECT_NE(get.out.find("\"leaf\""), std::string::npos) << get.out;
    } else {
      EXPECT_EQ(set.code, 1);
      EXPECT_NE(set.err.find("30 levels"), std::string::npos) << set.err;
      EXPECT_NE(get.code, 0);
    }
  }
  auto imported = s.Ds({"import"}, object("i30", 30) + "\n" + object("i31", 31) + "\n" + object("i40", 40) + "\n" +
                                       object("after", 1) + "\n");
  EXPECT_EQ(imported.code, 1);
  EXPECT_NE(imported.err.find(">>> imported 2 objects and 0 relations, 2 rejected\n"), std::string::npos)
      << imported.err;
  EXPECT_NE(imported.err.find("(an object's properties nest at most 30 levels) - InvalidArgument (3)"),
            std::string::npos)
      << imported.err;
  std::vector<std::string> ids;
  for (const auto& r : Records(s.Ds({"export", "-x", "obj"}).out)) {
    const size_t at = r.find("\"id\":\"") + 6;
    ids.push_back(r.substr(at, r.find('"', at) - at));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "i30", "u30"}));
}

// The authorizer commands against a server with the bundled example policy and no evaluation
// deadline of its own: the command's timeout is what ends a query that would run for hours.
TEST_F(DirectoryCmdTest, AuthorizerCommands) {
  const std::string addr = "127.0.0.1:" + std::to_string(testutil::ReservePort());
  const std::string gw = "127.0.0.1:" + std::to_string(testutil::ReservePort());
  const fs::path cfg = dir_ / "az.yaml";
  std::ofstream(cfg) << "version: 2\nlogging:\n  prod: true\n  log_level: error\npexo:\n  instance_id: \"t\"\n  "
                        "evaluation_timeout: 0s\n  local_bundles:\n    paths:\n"
                     << "      - " << (fs::path(OSTREL_SOURCE_DIR) / "config/policies").string() << "\n"
                     << "api:\n  services:\n    authorizer:\n      grpc:\n        listen_address: \"" << addr
                     << "\"\n      gateway:\n        listen_address: \"" << gw << "\"\n        http: true\n";
  std::vector<std::string> args = {OSTRELD_BINARY, "run", "-c", cfg.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, OSTRELD_BINARY, nullptr, nullptr, argv.data(), environ), 0);
  auto ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  auto az = [&](std::vector<std::string> a) {
    a.insert(a.begin(), "az");
    a.insert(a.end(), {"-H", addr, "-P"});
    return RunOstrel(a);
  };
  auto eval = az({"eval", R"({"policy_context":{"path":"hello","decisions":["allowed","can_write"]},)"
                          R"("identity_context":{"type":"IDENTITY_TYPE_MANUAL","identity":"ann"},)"
                          R"("resource_context":{"owner":"bob","public":true}})"});
  EXPECT_EQ(eval.code, 0) << eval.err;
  EXPECT_NE(eval.out.find("\"decision\": \"allowed\",\n      \"is\": true"), std::string::npos) << eval.out;
  EXPECT_NE(eval.out.find("\"decision\": \"can_write\",\n      \"is\": false"), std::string::npos) << eval.out;
  auto list = az({"list", "policies", "{}"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("hello"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("data.hello"), std::string::npos) << list.out;
  auto missing = az({"get", "policy", R"({"id":"no/such/module"})"});
  EXPECT_NE(missing.code, 0);
  EXPECT_NE(missing.err.find("invoke method /brevane.authorizer.v2.Authorizer/GetPolicy failed"), std::string::npos)
      << missing.err;
  // About 10^10 steps that build no values: only a deadline ends it. The timeout bounds the probe and
  // the call together, so on a busy machine either may be the one it cuts off.
  auto slow = az({"query", "-T", "2s",
                  R"({"query":"r := numbers.range(1, 100000); some i in r; some j in r; i == -j",)"
                  R"("identity_context":{"type":"IDENTITY_TYPE_NONE"}})"});
  EXPECT_NE(slow.code, 0);
  EXPECT_NE(slow.code, -1) << "the query outlived the command's timeout";
  EXPECT_NE(slow.err.find("eadline"), std::string::npos) << slow.err;
  ::kill(pid, SIGTERM);
  testutil::WaitChild(pid, std::chrono::seconds(120));
}

}  // namespace
}  // namespace ostrel::cmd
