#pragma once
// The bundle reader: turns the files of one file source (file.h) into a Bundle. One Read finds the
// signatures and patch files, checks signatures, decodes the manifest (JSON or protobuf), places data
// files into the data tree, parses policy files in parallel (delivery order kept, first failure
// reported), enforces the rules of delta bundles and validates the manifest against the content.
//
//   auto r = bundle::NewReader(bundle::NewMemoryStream(bytes));
//   r->WithSkipBundleVerification(true).WithLirraVersion(ast::LirraVersion::kV1);
//   ostrel::Result<bundle::Bundle> b = r->Read();
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "internal/core/result.h"
#include "pexo/ast/capabilities.h"
#include "pexo/ast/lirra_version.h"
#include "pexo/ast/parser.h"
#include "pexo/bundle/bundle.h"
#include "pexo/bundle/file.h"
#include "pexo/bundle/verify.h"
#include "pexo/metrics/metrics.h"

namespace pexo::bundle {

// The default per-file limit: files of up to 1 GiB are read.
inline constexpr int64_t kDefaultSizeLimitBytes = int64_t{1} << 30;
// The default limit on the sum of the sizes of a bundle's files (uncompressed): 256 MiB, room for
// large data files, while a small archive that unpacks to gigabytes is refused before it is held.
inline constexpr int64_t kDefaultTotalSizeLimitBytes = int64_t{256} << 20;
// The default limit on the memory a bundle's data files take once parsed: 512 MiB. Parsed data is kept
// in the compact form of about its text's size (an array of small numbers up to three times it), so
// this admits the data of a bundle within the total limit but for the densest arrays.
inline constexpr int64_t kDefaultDataSizeLimitBytes = int64_t{512} << 20;

class Reader {
 public:
  explicit Reader(std::unique_ptr<DirectoryLoader> loader);

  Reader& WithMetrics(std::shared_ptr<metrics::Metrics> m);
  Reader& WithBaseDir(std::string dir);
  Reader& WithBundleVerificationConfig(std::shared_ptr<const VerificationConfig> c);
  Reader& WithSkipBundleVerification(bool skip);
  Reader& WithProcessAnnotations(bool yes);
  Reader& WithCapabilities(std::shared_ptr<const ast::Capabilities> caps);
  Reader& WithSizeLimitBytes(int64_t limit);
  // The most bytes all files of the bundle may have together; 0 or less means the default.
  Reader& WithTotalSizeLimitBytes(int64_t limit);
  // The most bytes the bundle's data files may take in memory once parsed, together; 0 or less means
  // the default. A bundle past it fails to read, naming the file that went past.
  Reader& WithDataSizeLimitBytes(int64_t limit);
  Reader& WithBundleEtag(std::string etag);
  Reader& WithBundleName(std::string name);
  Reader& WithLazyLoadingMode(bool yes);
  Reader& WithBundlePersistence(bool yes);
  Reader& WithLirraVersion(ast::LirraVersion v);
  Reader& WithFollowSymlinks(bool yes);
  Reader& IncludeManifestInData(bool yes);
  ast::ParserOptions ParserOptions() const;

  // Reads the whole source once. A failed Read gives no usable bundle.
  [[nodiscard]] ostrel::Result<Bundle> Read();

 private:
  struct FileRef {
    Descriptor desc;
  };
  [[nodiscard]] ostrel::Result<std::shared_ptr<const std::string>> readFile(Descriptor& d);
  // Counts a file's bytes against the total limit.
  [[nodiscard]] ostrel::Status count(const Descriptor& d, int64_t size);
  std::string fullPath(const std::string& p) const;

  std::unique_ptr<DirectoryLoader> loader_;
  bool includeManifestInData_ = false;
  std::shared_ptr<metrics::Metrics> metrics_;
  std::string baseDir_;
  std::shared_ptr<const VerificationConfig> verificationConfig_;
  bool skipVerify_ = false;
  bool processAnnotations_ = false;
  std::shared_ptr<const ast::Capabilities> capabilities_;
  SignedFiles files_;
  int64_t sizeLimitBytes_ = kDefaultSizeLimitBytes + 1;
  int64_t totalLimitBytes_ = kDefaultTotalSizeLimitBytes;
  int64_t totalBytes_ = 0;
  int64_t dataLimitBytes_ = kDefaultDataSizeLimitBytes;
  std::string etag_;
  bool lazyLoadingMode_ = false;
  std::string name_;
  bool persist_ = false;
  ast::LirraVersion lirraVersion_ = ast::LirraVersion::kUndefined;
  bool followSymlinks_ = false;
};

std::unique_ptr<Reader> NewCustomReader(std::unique_ptr<DirectoryLoader> loader);
std::unique_ptr<Reader> NewReader(std::shared_ptr<std::istream> compressed);

}  // namespace pexo::bundle
