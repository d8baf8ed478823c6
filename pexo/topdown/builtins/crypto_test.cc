// The hash and HMAC built-ins through real queries, against published digests and RFC 4231 / RFC 2202
// HMAC vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexo/topdown/builtins/net_test_util.h"

namespace pexo::topdown::builtins {
namespace {

using testing::EvalQuery;

// Each row compares the complete text from EvalQuery: a string result keeps its quotes, a boolean
// stands bare, and a failure reads as the error code, a bar and the message. Changing the wording
// of an operand error therefore breaks rows here.
TEST(CryptoHashes, DigestsAndHMACs) {
  // A key of 131 bytes (longer than the SHA-256 and SHA-512 block) is hashed first (RFC 4231 case 6).
  std::string long_key(131, '\xaa');
  // The input document carries what the rows take from outside the query text: a key of 0xaa
  // bytes, which are not valid UTF-8, and a number that has the wrong kind for every string
  // operand.
  util::NativeMap m;
  m.Set("long_key", util::Native::String(long_key));
  m.Set("n", util::Native::Number("1"));
  util::Native in = util::Native::Map(std::move(m));
  struct Case {
    std::string query;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"(crypto.md5("", x))", R"("d41d8cd98f00b204e9800998ecf8427e")"},
      {R"(crypto.sha1("abc", x))", R"("a9993e364706816aba3e25717850c26c9cd0d89d")"},
      {R"(crypto.sha256("", x))", R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
      {R"(crypto.hmac.md5("what do ya want for nothing?", "Jefe", x))", R"("750c783e6ab0b503eaa86e310a5db738")"},
      {R"(crypto.hmac.sha1("what do ya want for nothing?", "Jefe", x))",
       R"("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")"},
      {R"(crypto.hmac.sha256("what do ya want for nothing?", "Jefe", x))",
       R"("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")"},
      {R"(crypto.hmac.sha512("what do ya want for nothing?", "Jefe", x))",
       R"("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737")"},
      {R"(crypto.hmac.sha256("Test Using Larger Than Block-Size Key - Hash Key First", input.long_key, x))",
       R"("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")"},
      {R"(crypto.hmac.sha256("", "", x))", R"("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad")"},
      {R"(crypto.hmac.equal("", "", x))", "true"},
      {R"(crypto.hmac.equal("abc", "abcd", x))", "false"},
      {R"(crypto.hmac.equal("0a1b", "0A1B", x))", "false"},
      {R"(crypto.hmac.equal("0a1b", "0a1b", x))", "true"},
      {R"(crypto.hmac.sha256("m", input.n, x))",
       "eval_type_error|crypto.hmac.sha256: operand 2 must be string but got number"},
      {R"(crypto.hmac.sha256(input.n, input.n, x))",
       "eval_type_error|crypto.hmac.sha256: operand 1 must be string but got number"},
      {R"(crypto.sha1(input.n, x))", "eval_type_error|crypto.sha1: operand 1 must be string but got number"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed query shows which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(EvalQuery(c.query, &in), c.want) << c.query;
}

}  // namespace
}  // namespace pexo::topdown::builtins
