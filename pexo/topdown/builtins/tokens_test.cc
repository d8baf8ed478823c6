// The token built-ins through real queries, and the JOSE library's own API. Keys come from
// testdata/jwt (made with the openssl command line, which also signed rs256.jwt, ps256.jwt and
// eddsa.jwt, so those tokens check verification against an independent signer).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "internal/core/openssl.h"
#include "internal/core/text.h"
#include "pexo/topdown/builtins/jose.h"
#include "pexo/topdown/builtins/net_test_util.h"
#include "pexo/topdown/cache/cache.h"
#include "pexo/util/json.h"

namespace pexo::topdown::builtins {
namespace {

using testing::Canon;
using testing::EvalQuery;
using testing::ReadTestFile;

// A newline at the end of a token file would become part of the signature segment, so trailing
// newlines are removed, but only for .jwt names. PEM texts are returned as read.
std::string Data(const std::string& name) {
  std::string s = ReadTestFile("testdata/jwt/" + name);
  while (!s.empty() && s.back() == '\n' && name.ends_with(".jwt")) s.pop_back();
  return s;
}

// BIO_new_mem_buf reads straight from the string without copying it, so pem must stay alive until
// the key is read. It is declared before the BIO and is therefore destroyed after it.
ostrel::PkeyPtr LoadPrivate(const std::string& name) {
  std::string pem = Data(name);
  ostrel::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ostrel::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The JWK text of a PEM private key, with optional kid and alg members.
std::string JWKText(const std::string& pem, bool priv, const std::string& kid = "", const std::string& alg = "") {
  // Both forms start from the private PEM file. With priv set the JWK can sign; without it the
  // same file yields the matching verification key.
  ostrel::PkeyPtr k = LoadPrivate(pem);
  auto n = jose::ExportJWK(k.get(), priv);
  EXPECT_TRUE(n.has_value()) << pem;
  // The exported map is copied so that members can be added. An empty argument leaves its member
  // out, which is how the selection tests get a key without alg.
  util::NativeMap m = *n->map();
  if (!kid.empty()) m.Set("kid", util::Native::String(kid));
  if (!alg.empty()) m.Set("alg", util::Native::String(alg));
  return util::MustMarshalJSON(util::Native::Map(std::move(m)));
}

// Encodes any text, not just JSON: the HMAC test passes words that are no JSON at all, and the
// nesting test passes a whole token. For instance "{}" becomes "e30".
std::string Seg(std::string_view json) { return jose::EncodeSegment(json); }

// A token signed through the library (the key as its private JWK).
std::string SignWith(const std::string& pem, const std::string& header, const std::string& payload) {
  // The key is exported as a JWK and parsed back before it signs, so a loss in either direction
  // would show up as a failing test.
  auto keys = jose::ParseJWKSet(JWKText(pem, true));
  EXPECT_TRUE(keys.has_value());
  std::string input = Seg(header) + "." + Seg(payload);
  auto alg = util::Native();
  EXPECT_TRUE(util::UnmarshalJSON(header, &alg).has_value());
  // The algorithm is read from the header text, which keeps header and signature in agreement. The
  // header must therefore be an object with an alg string, since the lookup is dereferenced
  // directly.
  auto sig = jose::Sign(alg.map()->Find("alg")->text(), keys->front(), input);
  EXPECT_TRUE(sig.has_value()) << header << ": " << (sig ? "" : sig.error().message());
  // A failed signing has been reported by the expectation above; the token then ends in an empty
  // signature segment and the test runs on.
  return input + "." + jose::EncodeSegment(sig ? *sig : "");
}

// Tokens, PEM texts and JWK texts are pasted into query source, so their quotes and line breaks
// have to be escaped as a string literal.
std::string Q(const std::string& s) { return ostrel::JSONString(s); }

// Makes an object whose values are all strings. Tests that need a number in the input build their
// map themselves.
util::Native Input(std::initializer_list<std::pair<std::string, std::string>> kv) {
  util::NativeMap m;
  for (const auto& [k, v] : kv) m.Set(k, util::Native::String(v));
  return util::Native::Map(std::move(m));
}

// One row of a table: a query and the answer it has to give. RunTable tells the three kinds of
// answer apart by their text alone.
struct Want {
  std::string query;
  std::string want;  // a term, "undefined", or "<code>|<message>"
};

// Each row is a query of its own. A mismatch does not stop the table, and the query is printed
// with it to identify the row. The tweak is handed on to EvalQuery, which lets a caller adjust the
// query object.
void RunTable(const std::vector<Want>& cases, const util::Native* input = nullptr,
              const std::function<void(Query&)>& tweak = nullptr) {
  util::NativeMap nm;
  nm.Set("n", util::Native::Number("1"));
  util::Native number_input = util::Native::Map(std::move(nm));
  if (input == nullptr) input = &number_input;  // input.n: a number the type checker cannot see
  for (const Want& c : cases) {
    std::string got = EvalQuery(c.query, input, tweak);
    // An error needs both the bar and the prefix at position 0, so a term that merely contains a
    // bar is still compared as a term.
    bool is_err = c.want.find('|') != std::string::npos && c.want.find("eval_") == 0;
    // The || binds tighter than ?:, so the whole condition chooses the form: errors and
    // "undefined" are compared literally, while a term goes through Canon first.
    EXPECT_EQ(got, is_err || c.want == "undefined" ? c.want : Canon(c.want)) << c.query;
  }
}

// No row needs a key or a genuine signature, because io.jwt.decode only splits and decodes. The
// signature segments can thus be empty or a single byte.
TEST(TokenDecode, SplittingHeadersAndNesting) {
  std::string hs = Seg(R"({"alg":"HS256"})");
  // The closing period matters: it leaves an empty third segment, without which the splitter would
  // count two sections and refuse the token.
  std::string inner = hs + "." + Seg(R"({"sub":"in"})") + ".";
  std::vector<Want> cases = {
      {R"(io.jwt.decode("abc", x))", "eval_builtin_error|io.jwt.decode: encoded JWT had no period separators"},
      {R"(io.jwt.decode("a.b", x))", "eval_builtin_error|io.jwt.decode: encoded JWT must have 3 sections, found 2"},
      {R"(io.jwt.decode("a.b.c.d", x))", "eval_builtin_error|io.jwt.decode: encoded JWT must have 3 sections, found 4"},
      {R"(io.jwt.decode(input.n, x))", "eval_type_error|io.jwt.decode: operand 1 must be string but got number"},
      // An empty signature segment decodes; numbers keep their exact text.
      {"io.jwt.decode(" + Q(hs + "." + Seg(R"({"a":1.50,"b":12345678901234567890123})") + ".") + ", x)",
       R"([{"alg":"HS256"},{"a":1.50,"b":12345678901234567890123},""])"},
      {"io.jwt.decode(" + Q(Seg("[1]") + "." + Seg("{}") + ".") + ", x)",
       "eval_builtin_error|io.jwt.decode: bad JWT header: decoded JSON type was not an Object"},
      {"io.jwt.decode(" + Q(Seg(R"({"alg":"RS256","enc":"A128GCM"})") + "." + Seg("{}") + ".") + ", x)",
       "eval_builtin_error|io.jwt.decode: JWT is a JWE object, which is not supported"},
      {"io.jwt.decode(" + Q(hs + ".e30.**") + ", x)",
       "eval_builtin_error|io.jwt.decode: JWT signature had invalid encoding: illegal base64 data at input byte 0"},
      {"io.jwt.decode(" + Q(hs + ".Y.AA") + ", x)",
       "eval_builtin_error|io.jwt.decode: JWT payload had invalid encoding: illegal base64url string: Y"},
      // No header record: a numeric alg and a malformed crit decode.
      {"io.jwt.decode(" + Q(Seg(R"({"alg":1,"crit":[]})") + "." + Seg("{}") + ".AQ") + ", x)",
       R"([{"alg":1,"crit":[]},{},"01"])"},
      // "cty" of "JWT": the quoted inner token's parts; lower case is not nesting.
      {"io.jwt.decode(" + Q(Seg(R"({"alg":"HS256","cty":"JWT"})") + "." + Seg("\"" + inner + "\"") + ".") + ", x)",
       R"([{"alg":"HS256"},{"sub":"in"},""])"},
      {"io.jwt.decode(" + Q(Seg(R"({"cty":"jwt"})") + "." + Seg("\"" + inner + "\"") + ".") + ", x)",
       "eval_builtin_error|io.jwt.decode: invalid JSON: json: cannot unmarshal string into Go value of type map"},
  };
  // The last case's exact reader text is not what matters: it must fail as a non-object payload.
  cases.back().want = "eval_builtin_error|io.jwt.decode: decoded JSON type was not an Object";
  util::NativeMap m;
  m.Set("n", util::Native::Number("1"));
  // The number under "n" gets past the type checker, so the operand check inside the built-in is
  // what the input.n row reaches.
  util::Native in = util::Native::Map(std::move(m));
  RunTable(cases, &in);
}

// Supplies an input document with the keys in the forms that the built-ins take (PEM public keys,
// a certificate, public and private JWKs) and the stored tokens. GoogleTest makes a new fixture
// object for each test, so no test sees another's changes.
class TokenVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> kv = {
        {"rsa_pub", Data("rsa_pub.pem")},
        {"rsa_cert", Data("rsa_cert.pem")},
        {"rsa1024_pub", Data("rsa1024_pub.pem")},
        {"ec256_pub", Data("ec256_pub.pem")},
        {"ec384_pub", Data("ec384_pub.pem")},
        {"ec521_pub", Data("ec521_pub.pem")},
        {"ed_pub", Data("ed25519_pub.pem")},
        {"rs256", Data("rs256.jwt")},
        {"ps256", Data("ps256.jwt")},
        {"eddsa", Data("eddsa.jwt")},
        {"rs256_1024", Data("rs256_1024.jwt")},
        {"n", "1"},
        {"rsa_jwk", JWKText("rsa.pem", false)},
        {"rsa_priv_jwk", JWKText("rsa.pem", true)},
        {"ec256_priv_jwk", JWKText("ec256.pem", true)},
        {"ec384_priv_jwk", JWKText("ec384.pem", true)},
        {"ec521_priv_jwk", JWKText("ec521.pem", true)},
        {"ed_priv_jwk", JWKText("ed25519.pem", true)},
    };
    util::NativeMap m;
    // Only "n" becomes a number. It stands in for a token or key where a row wants the "must be
    // string but got number" error.
    for (auto& [k, v] : kv) m.Set(k, k == "n" ? util::Native::Number(v) : util::Native::String(v));
    input_ = util::Native::Map(std::move(m));
  }
  util::Native input_;
};

// The scheme is fixed by the built-in's name and not by the token: the RS256 token with the right
// RSA key is still false under verify_rs512 and verify_ps256. The last rows mark the border
// between false, for a check that fails, and an error, for a token that cannot be split or
// decoded.
TEST_F(TokenVerify, IndependentSignerAndWrongSchemes) {
  RunTable(
      {
          {"io.jwt.verify_rs256(input.rs256, input.rsa_pub, x)", "true"},
          {"io.jwt.verify_rs256(input.rs256, input.rsa_cert, x)", "true"},
          {"io.jwt.verify_rs256(input.rs256, input.rsa_jwk, x)", "true"},
          {"io.jwt.verify_rs512(input.rs256, input.rsa_pub, x)", "false"},
          {"io.jwt.verify_ps256(input.rs256, input.rsa_pub, x)", "false"},
          {"io.jwt.verify_ps256(input.ps256, input.rsa_pub, x)", "true"},
          {"io.jwt.verify_rs256(input.ps256, input.rsa_pub, x)", "false"},
          {"io.jwt.verify_eddsa(input.eddsa, input.ed_pub, x)", "true"},
          {"io.jwt.verify_eddsa(input.rs256, input.ed_pub, x)", "false"},
          // A key of the wrong kind is a failed check, not an error.
          {"io.jwt.verify_es256(input.rs256, input.rsa_pub, x)", "false"},
          {"io.jwt.verify_rs256(input.rs256, input.ec256_pub, x)", "false"},
          // RSA keys below 2048 bits never verify (a valid signature by a 1024-bit key).
          {"io.jwt.verify_rs256(input.rs256_1024, input.rsa1024_pub, x)", "false"},
          {R"(io.jwt.verify_rs256(input.rs256, input.n, x))",
           "eval_type_error|io.jwt.verify_rs256: operand 2 must be string but got number"},
          {R"(io.jwt.verify_rs256("abc", input.rsa_pub, x))",
           "eval_builtin_error|io.jwt.verify_rs256: encoded JWT had no period separators"},
          {R"(io.jwt.verify_rs256("e30.e30.**", input.rsa_pub, x))",
           "eval_builtin_error|io.jwt.verify_rs256: illegal base64 data at input byte 0"},
      },
      &input_);
}

// Goes through all ten asymmetric schemes: sign inside a query with the private JWK, then check
// with the public PEM through the scheme's own built-in and through decode_verify, and finally
// check an altered token.
TEST_F(TokenVerify, EverySchemeRoundTrips) {
  struct Alg {
    const char* alg;
    const char* priv;  // JWK member of the input
    const char* pub;   // PEM member of the input
  };
  for (Alg a : {Alg{"RS256", "rsa_priv_jwk", "rsa_pub"}, Alg{"RS384", "rsa_priv_jwk", "rsa_pub"},
                Alg{"RS512", "rsa_priv_jwk", "rsa_pub"}, Alg{"PS256", "rsa_priv_jwk", "rsa_pub"},
                Alg{"PS384", "rsa_priv_jwk", "rsa_pub"}, Alg{"PS512", "rsa_priv_jwk", "rsa_pub"},
                Alg{"ES256", "ec256_priv_jwk", "ec256_pub"}, Alg{"ES384", "ec384_priv_jwk", "ec384_pub"},
                Alg{"ES512", "ec521_priv_jwk", "ec521_pub"}, Alg{"EdDSA", "ed_priv_jwk", "ed_pub"}}) {
    // The built-in names use lower case, so "EdDSA" has to become "eddsa".
    std::string lower = a.alg;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    // Backquoted strings of the policy language need no escapes for the quotes in the JSON. The
    // header has no typ, so the payload has to be valid JSON for signing to succeed.
    std::string sign = std::string("t := io.jwt.encode_sign_raw(`{\"alg\":\"") + a.alg +
                       "\"}`, `{\"sub\":\"bob\"}`, input." + a.priv + ")";
    std::string verify = "io.jwt.verify_" + lower + "(t, input." + a.pub + ", x)";
    EXPECT_EQ(EvalQuery(sign + "; " + verify, &input_), "true") << a.alg;
    // No "alg" constraint is given, so here the algorithm comes from the token's header and not
    // from a built-in's name.
    std::string dv = "io.jwt.decode_verify(t, {\"cert\": input." + std::string(a.pub) + "}, [x, _, p])";
    EXPECT_EQ(EvalQuery(sign + "; " + dv, &input_), "true") << a.alg;
    // The payload segment replaced: the signature no longer holds.
    std::string forged =
        sign + "; parts := split(t, \".\"); f := concat(\".\", [parts[0], \"eyJzdWIiOiJldmUifQ\", parts[2]]); " +
        "io.jwt.verify_" + lower + "(f, input." + a.pub + ", x)";
    // Header and signature are those of the token just signed. The verify built-ins never decode
    // the payload, so the exchange can only be noticed through the signature, and the answer is
    // false, not an error.
    EXPECT_EQ(EvalQuery(forged, &input_), "false") << a.alg;
  }
}

TEST_F(TokenVerify, ShortECDSASignatureIsFalse) {
  // An ES256 signature in a token is two 32-byte numbers joined together, 64 bytes in all.
  // Dropping the last byte leaves 63, which must count as a failed check and not as an error. The
  // row with the full token shows that the key and token fit before the cut.
  std::string t = SignWith("ec256.pem", R"({"alg":"ES256"})", R"({"a":1})");
  auto parts = jose::SplitToken(t);
  ASSERT_TRUE(parts.has_value());
  std::string sig = *jose::DecodeSegment(parts->signature);
  std::string short_token =
      std::string(parts->signing_input) + "." + jose::EncodeSegment(sig.substr(0, sig.size() - 1));
  RunTable({{"io.jwt.verify_es256(" + Q(t) + ", input.ec256_pub, x)", "true"},
            {"io.jwt.verify_es256(" + Q(short_token) + ", input.ec256_pub, x)", "false"}},
           &input_);
}

TEST_F(TokenVerify, KeySetSelection) {
  // The RSA entries are one and the same key under different kid and alg members. As all tokens
  // below are signed with that key, each answer depends on the selection rules alone.
  std::string rsa_rs512 = JWKText("rsa.pem", false, "k1", "RS512");
  std::string ec_es256 = JWKText("ec256.pem", false, "k2", "ES256");
  std::string rsa_noalg = JWKText("rsa.pem", false, "k3");
  std::string rsa_enc = JWKText("rsa.pem", false, "k4", "RSA-OAEP");
  // Joins JWK texts into a key set, with a comma before each entry but the first: two keys give
  // {"keys":[A,B]}. The order is kept, and it matters because keys are tried in sequence.
  auto set = [](std::vector<std::string> keys) {
    std::string s = "{\"keys\":[";
    for (size_t i = 0; i < keys.size(); ++i) s += (i ? "," : "") + keys[i];
    return s + "]}";
  };
  // Names k1, which the set holds in second place. VerifyAsym passes over k2, takes k1, and
  // verifies with RS256 although that key's alg says RS512.
  std::string with_kid = SignWith("rsa.pem", R"({"alg":"RS256","kid":"k1"})", "{}");
  std::string no_kid = SignWith("rsa.pem", R"({"alg":"RS256"})", "{}");
  // No key is called "zz", so the set is searched. For an RS256 token k1 (RS512) and k2 (ES256)
  // are skipped, and k3, which has no alg, is tried and verifies.
  std::string other_kid = SignWith("rsa.pem", R"({"alg":"RS256","kid":"zz"})", "{}");
  RunTable({
      // The kid's key alone is tried, whatever its alg.
      {"io.jwt.verify_rs256(" + Q(with_kid) + ", " + Q(set({ec_es256, rsa_rs512})) + ", x)", "true"},
      // Without a kid match keys with another alg are skipped, keys without alg tried.
      {"io.jwt.verify_rs256(" + Q(no_kid) + ", " + Q(set({rsa_rs512})) + ", x)", "false"},
      {"io.jwt.verify_rs256(" + Q(other_kid) + ", " + Q(set({rsa_rs512, ec_es256, rsa_noalg})) + ", x)", "true"},
      // Keys of unsupported algorithms are dropped: an empty list answers false.
      {"io.jwt.verify_rs256(" + Q(no_kid) + ", " + Q(set({rsa_enc})) + ", x)", "false"},
      {"io.jwt.decode_verify(" + Q(with_kid) + ", {\"cert\": " + Q(set({ec_es256, rsa_rs512})) + "}, [x, _, _])",
       "true"},
      {"io.jwt.decode_verify(" + Q(no_kid) + ", {\"cert\": " + Q(set({rsa_enc})) + "}, [x, _, _])", "false"},
  });
}

TEST_F(TokenVerify, PEMKeyTexts) {
  // Text ahead of the PEM block is tolerated, a second certificate is not, and a private key is
  // refused as a verification key even though the public half could be derived from it.
  std::string cert = Data("rsa_cert.pem");
  std::string priv = Data("rsa.pem");
  std::string name = "io.jwt.verify_rs256: ";
  RunTable(
      {
          {"io.jwt.verify_rs256(input.rs256, " + Q("leading text\n" + cert) + ", x)", "true"},
          {"io.jwt.verify_rs256(input.rs256, " + Q(cert + cert) + ", x)",
           "eval_builtin_error|" + name + "extra data after a PEM certificate block"},
          {"io.jwt.verify_rs256(input.rs256, " + Q(priv) + ", x)",
           "eval_builtin_error|" + name + "failed to extract a Key from the PEM certificate"},
      },
      &input_);
  // This error ends in a message from a lower layer, so only its beginning is compared. Calling
  // rfind with position 0 can match at the very start only, so the result is 0 exactly when the
  // text begins with the prefix.
  std::string bad_cert = EvalQuery("io.jwt.verify_rs256(input.rs256, " +
                                       Q("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n") + ", x)",
                                   &input_);
  EXPECT_EQ(bad_cert.rfind("eval_builtin_error|io.jwt.verify_rs256: failed to parse a PEM certificate: ", 0), 0u)
      << bad_cert;
  // A text that is not PEM is read as a JWK, so broken JSON is reported as a bad key and not as a
  // bad token.
  std::string bad = EvalQuery("io.jwt.verify_rs256(input.rs256, \"{not json\", x)", &input_);
  EXPECT_EQ(bad.rfind("eval_builtin_error|io.jwt.verify_rs256: failed to parse a JWK key (set): ", 0), 0u) << bad;
}

TEST(TokenHMAC, VerifyAndSign) {
  // Signed with secret "secret" by the library; the header is never decoded by the HS checks.
  std::string input = Seg("not json") + "." + Seg(R"({"a":1})");
  // Signs through the library directly, because encode_sign_raw would refuse a header that is not
  // JSON.
  jose::Key k;
  k.kty = "oct";
  k.secret = "secret";
  // The MAC is made with SHA-256, so the same token and secret must fail under verify_hs384.
  std::string t = input + "." + jose::EncodeSegment(*jose::Sign("HS256", k, input));
  k.secret = "";
  std::string empty_key = input + "." + jose::EncodeSegment(*jose::Sign("HS512", k, input));
  // The same secret as a JWK, where k holds the bytes in base64url. The signing built-ins take
  // this form, while verify_hs* and the "secret" constraint take the plain text.
  std::string oct = R"({"kty":"oct","k":")" + jose::EncodeSegment("secret") + R"("})";
  RunTable({
      {"io.jwt.verify_hs256(" + Q(t) + ", \"secret\", x)", "true"},
      {"io.jwt.verify_hs256(" + Q(t) + ", \"Secret\", x)", "false"},
      {"io.jwt.verify_hs384(" + Q(t) + ", \"secret\", x)", "false"},
      {"io.jwt.verify_hs512(" + Q(empty_key) + ", \"\", x)", "true"},
      {"io.jwt.verify_hs256(input.n, input.n, x)",
       "eval_type_error|io.jwt.verify_hs256: operand 1 must be string but got number"},
      {"io.jwt.verify_hs256(\"a.b.c\", input.n, x)",
       "eval_type_error|io.jwt.verify_hs256: operand 2 must be string but got number"},
      // Sorted keys and a deterministic MAC: key order in the header does not change the token.
      {"a := io.jwt.encode_sign({\"typ\": \"JWT\", \"alg\": \"HS256\"}, {\"b\": 1, \"a\": 2}, " + oct +
           "); b := io.jwt.encode_sign({\"alg\": \"HS256\", \"typ\": \"JWT\"}, {\"a\": 2, \"b\": 1}, " + oct +
           "); x = a == b",
       "true"},
      {"t := io.jwt.encode_sign({\"alg\": \"HS384\"}, {\"a\": 1}, " + oct + "); io.jwt.verify_hs384(t, \"secret\", x)",
       "true"},
      {"t := io.jwt.encode_sign({\"alg\": \"HS256\"}, {\"a\": 1}, " + oct +
           "); io.jwt.decode_verify(t, {\"secret\": \"secret\"}, [x, _, _])",
       "true"},
      // The raw form keeps the header text byte for byte.
      {"t := io.jwt.encode_sign_raw(`{ \"typ\":\"JWT\",  \"alg\":\"HS256\" }`, `{}`, " + Q(oct) +
           "); io.jwt.decode(t, [h, _, _]); parts := split(t, \".\"); x = parts[0]",
       Q(Seg(R"({ "typ":"JWT",  "alg":"HS256" })"))},
  });
}

// Nearly all rows carry a single fault, so the message shows which step of EncodeSignCommon found
// it. The row with three numeric operands names operand 3, because the raw form reads the key
// first. The row with typ "jwt" succeeds with a payload that is not JSON, since only an exact
// "JWT" or a missing typ demands JSON.
TEST(TokenSign, Errors) {
  std::string oct = R"({"kty":"oct","k":"c2VjcmV0"})";
  std::string name = "eval_builtin_error|io.jwt.encode_sign_raw: ";
  // A well-formed key without its private members: it parses without complaint, so the failure
  // comes from the signing step itself.
  std::string rsa_pub = JWKText("rsa.pem", false);
  RunTable({
      {"io.jwt.encode_sign_raw(`{}`, `{}`, " + Q(oct) + ", x)",
       name + "missing or invalid 'alg' header: key \"alg\" not found"},
      {"io.jwt.encode_sign_raw(`{\"alg\":1}`, `{}`, " + Q(oct) + ", x)",
       name + "missing or invalid 'alg' header: \"alg\" is not a string"},
      {"io.jwt.encode_sign_raw(`{\"alg\":\"none\"}`, `{}`, " + Q(oct) + ", x)", name + "unknown JWS algorithm: none"},
      {"io.jwt.encode_sign_raw(`{\"alg\":\"HS256\"}`, `not json`, " + Q(oct) + ", x)",
       name + "type is JWT but payload is not JSON"},
      {"io.jwt.encode_sign_raw(`{\"alg\":\"HS256\",\"typ\":\"JWT\"}`, `not json`, " + Q(oct) + ", x)",
       name + "type is JWT but payload is not JSON"},
      {"io.jwt.encode_sign_raw(`{\"alg\":\"HS256\",\"typ\":\"jwt\"}`, `not json`, " + Q(oct) +
           ", t); x = count(split(t, \".\"))",
       "3"},
      {"io.jwt.encode_sign_raw(`{\"alg\":\"HS256\"}`, `{}`, `{\"keys\":[]}`, x)", name + "no keys found in JWK set"},
      {"io.jwt.encode_sign_raw(`{\"alg\":\"RS256\"}`, `{}`, " + Q(rsa_pub) + ", x)",
       name + "failed to sign payload: the key is not a private key"},
      {"io.jwt.encode_sign_raw(input.n, input.n, input.n, x)",
       "eval_type_error|io.jwt.encode_sign_raw: operand 3 must be string but got number"},
      // The first key of a set signs.
      {"io.jwt.encode_sign_raw(`{\"alg\":\"HS256\"}`, `{}`, "
       "`{\"keys\":[{\"kty\":\"oct\",\"k\":\"YQ\"},{\"kty\":\"oct\",\"k\":\"Yg\"}]}`, t); "
       "x = [io.jwt.verify_hs256(t, \"a\"), io.jwt.verify_hs256(t, \"b\")]",
       "[true, false]"},
  });
}

TEST(TokenDecodeVerify, ConstraintsAndClaims) {
  std::string oct = R"({"kty":"oct","k":"c2VjcmV0"})";
  // Signs with the same secret and HS256 whatever the header claims. Header rows are therefore
  // decided by the header checks, not by a broken signature. The result is already quoted for use
  // in a query.
  auto tok = [&](const std::string& header, const std::string& payload) {
    jose::Key k;
    k.kty = "oct";
    k.secret = "secret";
    std::string in = Seg(header) + "." + Seg(payload);
    return Q(in + "." + jose::EncodeSegment(*jose::Sign("HS256", k, in)));
  };
  // A header that passes all header checks, so the rows using it differ only in claims and
  // constraints.
  std::string hs = R"({"alg":"HS256"})";
  // Valid from second 5 up to, but not including, second 10. Constraints give nanoseconds, so
  // 5000000000 is accepted and 4999999999 is too early, while 9999999999 is accepted and
  // 10000000000 is too late.
  std::string plain = tok(hs, R"({"iss":"xyz","exp":10,"nbf":5})");
  std::string name = "io.jwt.decode_verify: ";
  // Only the verdict is bound. The rows that care about the returned header and payload spell out
  // the query themselves.
  auto dv = [&](const std::string& token, const std::string& constraints) {
    return "io.jwt.decode_verify(" + token + ", " + constraints + ", [x, _, _])";
  };
  // Constraint errors surface before the token is looked at: with a numeric token, an unknown
  // constraint is reported first, and the operand error appears only once the constraints are
  // sound. Rows without "time" run on the evaluation's clock, so those that need the plain token
  // to be valid set a time inside its window.
  RunTable({
      {dv(plain, "{\"secret\": \"secret\", \"cert\": " + Q(oct) + "}"),
       "eval_builtin_error|" + name + "duplicate key constraints"},
      {dv(plain, R"({})"), "eval_builtin_error|" + name + "no key constraint"},
      {dv(plain, R"({"secret":""})"), "eval_builtin_error|" + name + "no key constraint"},
      {dv(plain, R"({"secret":"secret","exp":1})"),
       "eval_builtin_error|" + name + "unknown token validation constraint: exp"},
      {dv(plain, R"({"secret":"secret","time":"1"})"),
       "eval_builtin_error|" + name + "token time constraint: must be a number"},
      {dv(plain, R"({"secret":"secret","time":-1})"),
       "eval_builtin_error|" + name + "token time constraint: must not be negative"},
      {dv(plain, R"({"secret":1})"), "eval_builtin_error|" + name + "secret constraint: must be a string"},
      {dv(plain, R"({"secret":"secret","cert":1})"),
       "eval_builtin_error|" + name + "cert constraint: must be a string"},
      {"io.jwt.decode_verify(input.n, {\"secret\": \"s\"}, x)",
       "eval_type_error|" + name + "operand 1 must be string but got number"},
      {"io.jwt.decode_verify(input.n, {\"bad\": \"s\"}, x)",
       "eval_builtin_error|" + name + "unknown token validation constraint: bad"},
      {"io.jwt.decode_verify(\"a.b.c\", input.n, x)",
       "eval_type_error|" + name + "operand 2 must be object but got number"},
      // exp: now must be before it; nbf: now at or after it.
      {dv(plain, R"({"secret":"secret","time":9999999999})"), "true"},
      {dv(plain, R"({"secret":"secret","time":10000000000})"), "false"},
      {dv(plain, R"({"secret":"secret","time":5000000000})"), "true"},
      {dv(plain, R"({"secret":"secret","time":4999999999})"), "false"},
      {dv(tok(hs, R"({"exp":1e1})"), R"({"secret":"secret","time":9.5e9})"), "true"},
      {dv(tok(hs, R"({"exp":"10"})"), R"({"secret":"secret","time":1})"),
       "eval_builtin_error|" + name + "exp value must be a number"},
      {dv(tok(hs, R"({"nbf":"10"})"), R"({"secret":"secret","time":1})"),
       "eval_builtin_error|" + name + "nbf value must be a number"},
      // iss is checked before exp: a wrong issuer with a bad exp is just invalid.
      {dv(tok(hs, R"({"iss":"a","exp":"10"})"), R"({"secret":"secret","iss":"b"})"), "false"},
      {dv(plain, R"({"secret":"secret","iss":"xyz","time":1})"), "false"},
      {dv(plain, R"({"secret":"secret","iss":"xyz","time":6000000000})"), "true"},
      // aud
      {dv(tok(hs, R"({"aud":"svc"})"), R"({"secret":"secret"})"), "false"},
      {dv(tok(hs, R"({"aud":["a","svc"]})"), R"({"secret":"secret","aud":"svc"})"), "true"},
      {dv(tok(hs, R"({"aud":""})"), R"({"secret":"secret"})"), "true"},
      {dv(tok(hs, R"({})"), R"({"secret":"secret","aud":"svc"})"), "false"},
      // header checks
      {dv(tok(R"({"typ":"JWT"})", "{}"), R"({"secret":"secret"})"), "false"},
      {dv(tok(R"({"alg":"HS256","crit":["foo"],"foo":1})", "{}"), R"({"secret":"secret"})"), "false"},
      {dv(tok(R"({"alg":"HS256","crit":["alg","bar"],"foo":1})", "{}"), R"({"secret":"secret"})"), "true"},
      {dv(tok(hs, "{}"), R"({"secret":"secret","alg":"HS384"})"), "false"},
      {dv(tok(R"({"alg":"HS256","crit":[]})", "{}"), R"({"secret":"secret"})"),
       "eval_builtin_error|" + name + "crit: must be a nonempty list"},
      {dv(tok(R"({"alg":"HS256","crit":"x"})", "{}"), R"({"secret":"secret"})"),
       "eval_builtin_error|" + name + "crit: must be a list"},
      {dv(tok(R"({"alg":"HS256","crit":["a",1]})", "{}"), R"({"secret":"secret"})"),
       "eval_builtin_error|" + name + "crit: must be a list of strings"},
      {dv(tok(R"({"alg":"HS256","kid":1})", "{}"), R"({"secret":"secret"})"),
       "eval_builtin_error|" + name + "kid: must be a string"},
      // The whole result of a valid token.
      {"io.jwt.decode_verify(" + tok(hs, R"({"a":1.0})") + ", {\"secret\": \"secret\"}, x)",
       R"([true, {"alg":"HS256"}, {"a":1.0}])"},
      {"io.jwt.decode_verify(" + tok(hs, R"({"a":1.0})") + ", {\"secret\": \"wrong\"}, x)", "[false, {}, {}]"},
      // A "cert" holding an oct key verifies HS tokens.
      {dv(tok(hs, "{}"), "{\"cert\": " + Q(R"({"keys":[)" + oct + "]}") + "}"), "true"},
  });
}

TEST(TokenDecodeVerify, NestedTokensAreCheckedPerLevel) {
  jose::Key k;
  k.kty = "oct";
  k.secret = "secret";
  // The key is captured by reference, so the changes to k.secret between the calls below decide
  // which secret each token is signed with.
  auto sign = [&](const std::string& header, const std::string& payload) {
    std::string in = Seg(header) + "." + Seg(payload);
    return in + "." + jose::EncodeSegment(*jose::Sign("HS256", k, in));
  };
  std::string inner = sign(R"({"alg":"HS256"})", R"({"sub":"inner"})");
  // Lower-case "jwt" counts as nesting for decode_verify, which ignores case here. The payload is
  // the bare inner token without quotes, as this built-in does not strip any.
  std::string outer = sign(R"({"alg":"HS256","cty":"jwt"})", inner);
  k.secret = "other";
  // Signed with "other" but wrapped in a token signed with "secret". Level 0 passes and level 1
  // fails, so the whole answer is [false, {}, {}]: a good wrapper does not vouch for its content.
  std::string bad_inner = sign(R"({"alg":"HS256"})", R"({"sub":"inner"})");
  k.secret = "secret";
  std::string outer_bad = sign(R"({"alg":"HS256","cty":"JWT"})", bad_inner);
  RunTable({
      {"io.jwt.decode_verify(" + Q(outer) + ", {\"secret\": \"secret\"}, x)",
       R"([true, {"alg":"HS256"}, {"sub":"inner"}])"},
      {"io.jwt.decode_verify(" + Q(outer_bad) + ", {\"secret\": \"secret\"}, x)", "[false, {}, {}]"},
  });
}

TEST(TokenCaches, VerdictsStayWithTheirBuiltinAndClaimsAreRechecked) {
  auto cfg = std::make_shared<cache::Config>();
  std::map<std::string, std::optional<cache::NamedValueCacheConfig>> named;
  // The token cache is disabled by default, so the test has to switch it on by name; otherwise it
  // would pass without exercising a single hit.
  named["io_jwt"] = cache::NamedValueCacheConfig{.MaxNumEntries = 100, .Disabled = false};
  cfg->InterQueryBuiltinValueCache.NamedCacheConfigs = named;
  cache::InterQueryValueCache vc(cfg);
  // Every query gets the same cache object, so verdicts stored by one evaluation are visible to
  // the next. The cache is captured by reference and has to outlive the queries.
  auto with_cache = [&](Query& q) { q.WithInterQueryBuiltinValueCache(&vc); };
  util::Native in = Input({{"rs256", Data("rs256.jwt")}, {"pub", Data("rsa_pub.pem")}});
  // The same token and key go through three built-ins and then the first again. If the name were
  // missing from the cache key, the second call would return the stored true. The fourth call
  // repeats the first one's key and adds no entry.
  EXPECT_EQ(EvalQuery("io.jwt.verify_rs256(input.rs256, input.pub, x)", &in, with_cache), "true");
  EXPECT_EQ(EvalQuery("io.jwt.verify_ps256(input.rs256, input.pub, x)", &in, with_cache), "false");
  EXPECT_EQ(EvalQuery("io.jwt.verify_rs512(input.rs256, input.pub, x)", &in, with_cache), "false");
  EXPECT_EQ(EvalQuery("io.jwt.verify_rs256(input.rs256, input.pub, x)", &in, with_cache), "true");

  jose::Key k;
  k.kty = "oct";
  k.secret = "s";
  std::string t = Seg(R"({"alg":"HS256"})") + "." + Seg(R"({"exp":100})");
  // The right-hand side is evaluated before the append, so Sign still sees only header.payload.
  t += "." + jose::EncodeSegment(*jose::Sign("HS256", k, t));
  std::string q1 = "io.jwt.decode_verify(" + Q(t) + ", {\"secret\": \"s\", \"time\": 1}, [x, _, _])";
  // These 100000000000 nanoseconds are exactly 100 seconds, and a token with exp 100 is no longer
  // valid at second 100. The first query's time of 1 nanosecond lies well before it.
  std::string q2 = "io.jwt.decode_verify(" + Q(t) + ", {\"secret\": \"s\", \"time\": 100000000000}, [x, _, _])";
  std::string q3 =
      "io.jwt.decode_verify(" + Q(t) + ", {\"secret\": \"s\", \"alg\": \"HS512\", \"time\": 1}, [x, _, _])";
  EXPECT_EQ(EvalQuery(q1, nullptr, with_cache), "true");
  EXPECT_EQ(vc.GetCache("io_jwt")->Len(), 4u);  // three verdicts of the verify built-ins and this one
  // The signature verdict found in the cache is true, since the time is not part of its key. The
  // answer is false all the same because the claims are checked again after a hit.
  EXPECT_EQ(EvalQuery(q2, nullptr, with_cache), "false");
  EXPECT_EQ(EvalQuery(q3, nullptr, with_cache), "false");
  // The two rejections came from the constraints and were not stored, so the first query still
  // gets its original answer.
  EXPECT_EQ(EvalQuery(q1, nullptr, with_cache), "true");
}

// The library API that callers outside the engine use.
TEST(JoseAPI, VerifyTokenWithKeySet) {
  // The EC key stands first, so the token with kid r1 is accepted only if the lookup goes by kid
  // and does not simply take the first key.
  std::string set = "{\"keys\":[" + JWKText("ec256.pem", false, "e1", "ES256") + "," +
                    JWKText("rsa.pem", false, "r1", "RS256") + "]}";
  auto keys = jose::ParseVerificationKeys(set);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ((*keys)->size(), 2u);
  std::string good = SignWith("rsa.pem", R"({"alg":"RS256","kid":"r1"})", R"({"sub":"alice","aud":"api","exp":200})");
  std::string wrong_kid = SignWith("rsa.pem", R"({"alg":"RS256","kid":"e1"})", R"({"sub":"alice"})");

  struct Case {
    std::string token;
    jose::TokenChecks checks;
    bool valid;
  };
  // Here now_seconds really is in seconds, unlike the built-in's "time" constraint: with exp 200
  // the token holds at 100 and is refused at 200. The next rows ask for another algorithm and
  // another audience.
  std::vector<Case> cases = {
      {good, {.aud = "api", .now_seconds = 100}, true},
      {good, {.aud = "api", .now_seconds = 200}, false},
      {good, {.alg = "ES256", .aud = "api"}, false},
      {good, {.aud = "other"}, false},
      {wrong_kid, {}, false},  // the kid names the EC key: the RSA key is not tried
  };
  for (const Case& c : cases) {
    auto v = jose::VerifyToken(c.token, **keys, c.checks);
    // A refused token is a result with valid set to false, not an error. An error is kept for
    // tokens that cannot be read, such as "a.b" below. The assertion stops the test before an
    // absent result is dereferenced.
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->valid, c.valid) << c.token;
    // Claims are looked at only for accepted tokens; for the others the verdict is all that is
    // tested.
    if (v->valid) {
      EXPECT_EQ(v->claims.map()->Find("sub")->text(), "alice");
    }
  }
  auto bad = jose::VerifyToken("a.b", **keys, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "encoded JWT must have 3 sections, found 2");
}

TEST(JoseAPI, RSALimitsAreConfigurable) {
  auto keys = jose::ParseVerificationKeys(Data("rsa1024_pub.pem"));
  ASSERT_TRUE(keys.has_value());
  std::string t = Data("rs256_1024.jwt");
  auto parts = *jose::SplitToken(t);
  std::string sig = *jose::DecodeSegment(parts.signature);
  jose::Algorithm rs256 = *jose::LookupAlgorithm("RS256");
  // The signature is genuine, so the default lower limit on the modulus size is the only reason
  // for this false; the second check, with the limit lowered, shows it.
  EXPECT_FALSE(jose::VerifySignature(rs256, (*keys)->front(), parts.signing_input, sig));
  // The limits are shared by the whole process, so they are saved here and put back at the end;
  // otherwise later tests would accept 1024-bit keys.
  jose::RSALimits saved = jose::GetRSALimits();
  jose::SetRSALimits({.min_modulus_bits = 1024});
  // EXPECT rather than ASSERT matters here: a failing ASSERT returns from the test at once and
  // would skip the line that restores the limits.
  EXPECT_TRUE(jose::VerifySignature(rs256, (*keys)->front(), parts.signing_input, sig));
  jose::SetRSALimits(saved);
}

}  // namespace
}  // namespace pexo::topdown::builtins
