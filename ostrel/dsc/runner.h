#pragma once
// The assertion test runner: assertion files of directory checks, authorizer decisions and AuthZEN
// evaluations, run against the services, printed as a table or CSV, with an optional summary.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "ostrel/dsc/dsc.h"

namespace CLI {
class App;
}  // namespace CLI

namespace ostrel::dsc {

// The settings of the test commands.
struct TestExecCmd {
  std::vector<std::string> Files = {"assertions.json"};
  bool Stdin = false;
  bool Summary = false;
  std::string Format = "table";
  std::string Desc = "off";
  void AddFlags(CLI::App* app);
};

struct TestResults {
  int32_t total = 0;
  std::atomic<int32_t> passed{0}, failed{0}, errored{0}, skipped{0};
  void PrintSummary(std::ostream& out) const;
};

class TestRunner {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TestRunner>> NewDirectoryTestRunner(const Context& ctx, TestExecCmd cmd,
                                                                                  const ConfigSource& ds);
  [[nodiscard]] static Result<std::unique_ptr<TestRunner>> NewAuthorizerTestRunner(const Context& ctx, TestExecCmd cmd,
                                                                                   const ConfigSource& az);
  [[nodiscard]] static Result<std::unique_ptr<TestRunner>> NewTestRunner(const Context& ctx, TestExecCmd cmd,
                                                                         const ConfigSource& az,
                                                                         const ConfigSource& ds);
  [[nodiscard]] Status Run(const Context& ctx);

 private:
  Status runDocument(const Context& ctx, std::istream& in);
  TestExecCmd cmd_;
  std::shared_ptr<grpc::Channel> az_;
  std::shared_ptr<grpc::Channel> ds_;
  std::unique_ptr<TestResults> results_;
};

// Expands each pattern with the file system's glob matching (name order); patterns that match
// nothing or are malformed yield nothing.
std::vector<std::string> ExpandFiles(const std::vector<std::string>& patterns);

}  // namespace ostrel::dsc
