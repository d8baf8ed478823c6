// ostreld as a process with every gateway over TLS, as a generated configuration serves them (the
// development certificates): answers far past one TLS record arrive whole from each of them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/certs/certs.h"
#include "internal/core/testing.h"
#include "internal/core/testing_os.h"
#include "logger/logger.h"
#include "ostreld/testutil/http_client.h"

namespace {

using ostrel::testutil::Http;
using ostrel::testutil::HttpResult;
using ostrel::testutil::ReservePort;

// Each test starts from an empty scratch directory, and the fixture owns both that directory and
// the server process started in it. pid_ stays at -1 until a test spawns the server, so a test
// that fails earlier leaves nothing to stop.
class TlsGateways : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side out of each other's
    // files; remove_all then clears anything left by an earlier process that had the same id.
    dir_ = std::filesystem::temp_directory_path() / ("ostreld-tls-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The process is stopped and waited for before the directory goes, because its configuration,
    // certificates and database all lie there.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      ostrel::testutil::WaitChild(pid_, std::chrono::seconds(120));
    }
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// An answer as it came: whole when its body has the length its head announced.
void ExpectWhole(const HttpResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what << ": " << r.error;
  // An assertion in a helper returns from the helper only, so the calling test goes on. The header
  // check has to be fatal here because the next line dereferences the iterator.
  auto length = r.headers.find("content-length");
  ASSERT_NE(length, r.headers.end()) << what;
  EXPECT_EQ(std::to_string(r.body.size()), length->second) << what;
}

// The two API documents, the console's page with its script and a page of objects (each past 16 KiB,
// one TLS record) come whole over the authorizer's, the directory's and the console's gateways.
TEST_F(TlsGateways, LargeAnswersArriveWhole) {
  ostrel::certs::Generator gen{ostrel::logger::Logger()};
  gen.SetKeyBitsForTesting(2048);
  const std::string d = dir_.string();
  ASSERT_THAT(gen.MakeDevCert({"ostrel-gateway", d + "/gw.key", d + "/gw.crt", d + "/gw-ca.crt", "", {}}),
              ostrel::IsOk());
  // The reader, writer and model services share the directory pair of ports, while the authorizer
  // and the console have a pair each: six ports serve five services.
  const int az_grpc = ReservePort(), az_http = ReservePort(), ds_grpc = ReservePort(), ds_http = ReservePort(),
            ui_grpc = ReservePort(), ui_http = ReservePort();
  // Yields a YAML flow mapping to be pasted into the configuration below. Every gateway gets the
  // same certificate and key, and only the port differs.
  auto gateway = [&](int port) {
    return "{listen_address: \"127.0.0.1:" + std::to_string(port) + "\", certs: {tls_cert_path: \"" + d +
           "/gw.crt\", tls_key_path: \"" + d + "/gw.key\"}}";
  };
  const std::string ds = "127.0.0.1:" + std::to_string(ds_grpc);
  const std::string cfg = d + "/ostrel.yaml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the server is started and reads the file. The remote directory address is the reader's own
  // gRPC address, which makes the process its own directory.
  std::ofstream(cfg) << "version: 2\nlogging: {prod: true, log_level: error}\n"
                     << "directory: {db_path: \"" << d << "/db/directory.db\"}\n"
                     << "remote_directory: {address: \"" << ds << "\", no_tls: true}\n"
                     << "pexo: {instance_id: test}\n"
                     << "api:\n  services:\n"
                     << "    reader: {grpc: {listen_address: \"" << ds << "\"}, gateway: " << gateway(ds_http) << "}\n"
                     << "    writer: {grpc: {listen_address: \"" << ds << "\"}, gateway: " << gateway(ds_http) << "}\n"
                     << "    model: {grpc: {listen_address: \"" << ds << "\"}, gateway: " << gateway(ds_http) << "}\n"
                     << "    authorizer: {grpc: {listen_address: \"127.0.0.1:" << az_grpc
                     << "\"}, gateway: " << gateway(az_http) << "}\n"
                     << "    console: {grpc: {listen_address: \"127.0.0.1:" << ui_grpc
                     << "\"}, gateway: " << gateway(ui_http) << "}\n";
  // The id goes straight into the fixture's field, so TearDown stops the server even when a later
  // assertion leaves the test early.
  pid_ = ostrel::testutil::SpawnWithOutput({OSTRELD_BINARY, "run", "-c", cfg});
  ASSERT_GT(pid_, 0);
  auto url = [](int port, const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; };
  // Polls until all three gateways answer. The console only has to give some HTTP status, since a
  // build without its files is still a valid server here; the other two must answer 200.
  for (int i = 0;; ++i) {
    if (Http("GET", url(az_http, "/api/v2/info")).status == 200 &&
        Http("GET", url(ds_http, "/api/v3/directory/objects")).status == 200 &&
        Http("GET", url(ui_http, "/")).status != 0) {
      break;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so a server that dies
    // during start-up fails the test at once instead of using up the wait. The limit of 600 rounds
    // with 100 ms pauses comes to at least 60 seconds.
    ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "ostreld exited";
    ASSERT_LT(i, 600) << "ostreld did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  for (const auto& [port, path] :
       {std::pair{az_http, "/authorizer/openapi.json"}, {ds_http, "/directory/openapi.json"}}) {
    auto doc = Http("GET", url(port, path));
    ExpectWhole(doc, path);
    // The size check keeps the test meaningful: a document of 16384 bytes or less could fit in one
    // record and would not exercise the case.
    EXPECT_GT(doc.body.size(), 16384u) << path;
    EXPECT_TRUE(nlohmann::json::accept(doc.body)) << path;
  }

  // Objects whose page is far past one record, written over the same gateway.
  const std::vector<std::string> json = {"Content-Type: application/json"};
  // The manifest goes in first because it declares the "user" type that the objects below belong
  // to.
  auto manifest = Http("POST", url(ds_http, "/api/v3/directory/manifest"), "model:\n  version: 3\ntypes:\n  user: {}\n",
                       {"Content-Type: application/yaml"});
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  // 60 objects with a 400-byte note each make 24000 bytes of notes alone, so the listing passes
  // 16384 bytes whatever the other fields add.
  const std::string note(400, 'n');
  for (int i = 0; i < 60; ++i) {
    auto w = Http(
        "POST", url(ds_http, "/api/v3/directory/object"),
        R"({"object":{"type":"user","id":"u)" + std::to_string(i) + R"(","properties":{"note":")" + note + R"("}}})",
        json);
    ASSERT_EQ(w.status, 200) << w.body;
  }
  // The page size equals the number of objects written, so one answer has to carry them all.
  auto page = Http("GET", url(ds_http, "/api/v3/directory/objects?object_type=user&page.size=60"));
  ExpectWhole(page, "objects");
  // Fatal because parse throws on malformed text, which a cut-off body would be.
  ASSERT_TRUE(nlohmann::json::accept(page.body));
  EXPECT_EQ(nlohmann::json::parse(page.body)["results"].size(), 60u);

  // The console's page and its script, when this build embeds the console.
  auto index = Http("GET", url(ui_http, "/ui/directory/model"));
  // The skip returns from the test, so only the console checks below are left out; the checks
  // above have already run.
  if (index.status == 404) GTEST_SKIP() << "this ostreld was built without the web console";
  ExpectWhole(index, "index");
  std::smatch script;
  // The script's name varies with its content, so it is read from the page:
  // src="/assets/index-CV2ikc3h.js" gives /assets/index-CV2ikc3h.js as group 1. The "re" delimiter
  // is needed because the pattern itself contains a parenthesis followed by a quote. The match
  // points into index.body, which must stay unchanged while it is used.
  ASSERT_TRUE(std::regex_search(index.body, script, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) << index.body;
  // Fetches the script once with no Accept-Encoding of its own and once asking for gzip; both
  // answers must be whole and longer than one record.
  for (const std::vector<std::string>& headers : {std::vector<std::string>{}, {"Accept-Encoding: gzip"}}) {
    auto js = Http("GET", url(ui_http, script[1].str()), "", headers);
    ExpectWhole(js, script[1].str());
    EXPECT_GT(js.body.size(), 16384u);
  }
}

}  // namespace
