// The certificate, key-pair, request and private-key built-ins through real queries, over a
// root -> intermediate -> leaf chain made with the openssl command line (testdata/x509), and the CA
// pool helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/core/openssl.h"
#include "internal/core/text.h"
#include "pexo/topdown/builtins/net_test_util.h"
#include "pexo/topdown/builtins/x509.h"

namespace pexo::topdown::builtins {
namespace {

using testing::EvalQuery;
using testing::ReadTestFile;

// Takes the bare file name, so the fixture below can join several files into one PEM text.
std::string X(const std::string& name) { return ReadTestFile("testdata/x509/" + name); }

// Holds one input document whose PEM texts the queries reach as input.<key>. GoogleTest makes a
// new fixture object for each test, so a test may add keys to input_ without changing what the
// others see.
class X509Test : public ::testing::Test {
 protected:
  void SetUp() override {
    util::NativeMap m;
    auto put = [&](const char* k, std::string v) { m.Set(k, util::Native::String(std::move(v))); };
    // Order matters to the verifying built-ins: this text runs root, intermediate, leaf and
    // verifies, while the same three certificates leaf first, under "reversed", give [false, []].
    put("chain", X("root.pem") + X("inter.pem") + X("leaf.pem"));
    put("reversed", X("leaf.pem") + X("inter.pem") + X("root.pem"));
    // Same root and intermediate, but this leaf fails verification unless the options name a
    // fitting key usage.
    put("client_chain", X("root.pem") + X("inter.pem") + X("client.pem"));
    put("leaf", X("leaf.pem"));
    // A certificate followed by a private key: parse_certificates reports the type of the second
    // block, and the verifying built-in answers [false, []] instead of an error.
    put("with_key", X("leaf.pem") + X("leaf.key"));
    put("garbage", X("leaf.pem") + "trailing garbage");
    // The base64 covers the whole PEM text, not bare DER, so the decoded bytes are PEM again and
    // still have to be scanned for blocks.
    put("b64pem", ostrel::EncodeBase64(X("leaf.pem")));
    put("leaf_key", X("leaf.key"));
    // The leaf's key in a second encoding. The key-pair cases accept either file with leaf.pem, so
    // both must hold the key that belongs to that certificate.
    put("leaf_pkcs1", X("leaf_pkcs1.key"));
    put("inter_key", X("inter.key"));
    put("inter_sec1", X("inter_sec1.key"));
    put("inter", X("inter.pem"));
    put("csr", X("leaf.csr"));
    // A certificate where a request is expected: the encoding is fine, so the refusal in
    // KeysPairsAndRequests is about the kind of content.
    put("b64leaf", ostrel::EncodeBase64(X("leaf.pem")));
    // For cases that need a value of the wrong type. As an operand it gives eval_type_error;
    // inside an options object it gives eval_builtin_error.
    m.Set("n", util::Native::Number("1"));
    input_ = util::Native::Map(std::move(m));
  }
  // A success comes back as the text of x, a failure as the error code, a bar and the message, so
  // one string comparison covers both.
  std::string Eval(const std::string& q) { return EvalQuery(q, &input_); }
  util::Native input_;
};

// Parsing keeps the order of the text, so c[0] of input.chain is expected to be a CA. The
// verifying built-ins return the leaf first instead.
TEST_F(X509Test, ParseCertificatesForms) {
  struct Case {
    std::string query;
    std::string want;
  };
  // Text that starts with a PEM marker at its first byte is read as PEM, other text as base64: the
  // lone BEGIN line gives an empty list, while a marker after one space is a base64 error. "YQ"
  // fails because its padding is missing. A certificate without URIs has null there, not an empty
  // array.
  std::vector<Case> cases = {
      {"x = count(crypto.x509.parse_certificates(input.chain))", "3"},
      {"c := crypto.x509.parse_certificates(input.leaf); x = [c[0].Subject.CommonName, c[0].DNSNames, "
       "c[0].IPAddresses, "
       "c[0].URIStrings, c[0].URIs[0].Host, c[0].URIs[0].RawQuery, c[0].EmailAddresses, c[0].Version, "
       "c[0].ExtKeyUsage, "
       "c[0].KeyUsage, c[0].PublicKeyAlgorithm, c[0].IsCA]",
       R"(["leaf.example.com", ["leaf.example.com"], ["10.0.0.1"], ["https://id.example.com/leaf?x=1"], "id.example.com", "x=1", ["ops@example.com"], 3, [1], 5, 1, false])"},
      {"c := crypto.x509.parse_certificates(input.chain); x = [c[0].IsCA, c[0].BasicConstraintsValid, "
       "c[0].SignatureAlgorithm, "
       "c[1].MaxPathLen, c[1].MaxPathLenZero, c[0].Subject.Organization, c[0].URIs, c[0].URIStrings, c[0].KeyUsage]",
       R"([true, true, 10, 0, true, ["Ostrel Test"], null, null, 96])"},
      // Trailing garbage is ignored; base64 of PEM is accepted; the empty string holds nothing.
      {"x = count(crypto.x509.parse_certificates(input.garbage))", "1"},
      {"x = count(crypto.x509.parse_certificates(input.b64pem))", "1"},
      {R"(x = crypto.x509.parse_certificates(""))", "[]"},
      {R"(x = crypto.x509.parse_certificates("-----BEGIN CERTIFICATE-----"))", "[]"},
      {"x = crypto.x509.parse_certificates(input.with_key)",
       "eval_builtin_error|crypto.x509.parse_certificates: PEM block type is 'PRIVATE KEY', expected CERTIFICATE"},
      {R"(x = crypto.x509.parse_certificates("YQ"))",
       "eval_builtin_error|crypto.x509.parse_certificates: illegal base64 data at input byte 0"},
      {R"(x = crypto.x509.parse_certificates(" -----BEGIN"))",
       "eval_builtin_error|crypto.x509.parse_certificates: illegal base64 data at input byte 0"},
      {"x = crypto.x509.parse_certificates(input.n)",
       "eval_type_error|crypto.x509.parse_certificates: operand 1 must be string but got number"},
  };
  for (const Case& c : cases) {
    // An expectation that starts with eval_ is an error and is compared as written; the others are
    // values and pass through testing::Canon first.
    std::string want = c.want.find("eval_") == 0 ? c.want : testing::Canon(c.want);
    // The rows share this one check, so the query is streamed to show which row failed.
    EXPECT_EQ(Eval(c.query), want) << c.query;
  }
  // Serial numbers are exact integers; times RFC 3339 in UTC.
  std::string serial = Eval(
      "c := crypto.x509.parse_certificates(input.leaf); x = [is_number(c[0].SerialNumber), "
      "endswith(c[0].NotAfter, \"Z\")]");
  // This literal does not pass through Canon, so its spacing has to match the evaluator's output.
  EXPECT_EQ(serial, "[true, true]");
}

// Text that does not parse or verify is a normal result, [false, []], while bad options are
// errors. On success the certificates come back leaf first, the reverse of the root-first input.
TEST_F(X509Test, ChainVerification) {
  struct Case {
    std::string query;
    std::string want;
  };
  // A DNS name wrapped in extra quotes matches like the bare name. CurrentTime has to be a whole
  // number: 2000000000.000 passes, 1.5 does not. In the row with bad KeyUsages the message leaves
  // out the 7 and names the two unknown strings without their quotes. The URIStrings rows count
  // how often that key occurs: 0 with options, 1 without.
  std::vector<Case> cases = {
      {"[ok, c] := crypto.x509.parse_and_verify_certificates(input.chain); x = [ok, [s | s := "
       "c[_].Subject.CommonName]]",
       R"([true, ["leaf.example.com", "Test Intermediate", "Test Root"]])"},
      {"x = crypto.x509.parse_and_verify_certificates(input.reversed)", "[false, []]"},
      {"x = crypto.x509.parse_and_verify_certificates(input.leaf)", "[false, []]"},
      {R"(x = crypto.x509.parse_and_verify_certificates(""))", "[false, []]"},
      {"x = crypto.x509.parse_and_verify_certificates(input.with_key)", "[false, []]"},
      // A client-auth leaf needs the usage named.
      {"x = crypto.x509.parse_and_verify_certificates(input.client_chain)", "[false, []]"},
      {R"([x, _] = crypto.x509.parse_and_verify_certificates_with_options(input.client_chain, {"KeyUsages": ["KeyUsageClientAuth"]}))",
       "true"},
      {R"([x, _] = crypto.x509.parse_and_verify_certificates_with_options(input.client_chain, {"KeyUsages": {"KeyUsageAny"}}))",
       "true"},
      {R"([x, _] = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"DNSName": "\"leaf.example.com\""}))",
       "true"},
      {R"([x, _] = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"DNSName": "other.example.com"}))",
       "false"},
      // Long after the leaf expires; before any certificate is valid.
      {R"([x, _] = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"CurrentTime": 4102444800000000000}))",
       "false"},
      {R"([x, _] = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"CurrentTime": 2000000000.000}))",
       "false"},
      // The variant with options carries no URIStrings.
      {R"([_, c] := crypto.x509.parse_and_verify_certificates_with_options(input.chain, {}); x = count([k | some k; _ = c[0][k]; k == "URIStrings"]))",
       "0"},
      {R"([_, c] := crypto.x509.parse_and_verify_certificates(input.chain); x = count([k | some k; _ = c[0][k]; k == "URIStrings"]))",
       "1"},
      {R"(x = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"DNSName": input.n}))",
       "eval_builtin_error|crypto.x509.parse_and_verify_certificates_with_options: 'DNSName' should be a string"},
      {R"(x = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"CurrentTime": 1.5}))",
       "eval_builtin_error|crypto.x509.parse_and_verify_certificates_with_options: 'CurrentTime' should be a valid "
       "int64 "
       "number"},
      {R"(x = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"dnsname": "a"}))",
       "eval_builtin_error|crypto.x509.parse_and_verify_certificates_with_options: invalid key option"},
      {R"(x = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"KeyUsages": ["KeyUsageFoo", 7, "\"KeyUsageBar\""]}))",
       "eval_builtin_error|crypto.x509.parse_and_verify_certificates_with_options: invalid entries for 'KeyUsages' "
       "found: "
       "[KeyUsageFoo KeyUsageBar]"},
      {R"(x = crypto.x509.parse_and_verify_certificates_with_options(input.chain, {"KeyUsages": "x"}))",
       "eval_builtin_error|crypto.x509.parse_and_verify_certificates_with_options: 'KeyUsages' should be an Array or "
       "Set"},
      // Bad options are not reported for text that does not parse.
      {R"(x = crypto.x509.parse_and_verify_certificates_with_options("YQ", {"bad": 1}))", "[false, []]"},
  };
  for (const Case& c : cases) {
    std::string want = c.want.find("eval_") == 0 ? c.want : testing::Canon(c.want);
    EXPECT_EQ(Eval(c.query), want) << c.query;
  }
}

// A chain of `length` certificates, root first and leaf last, each signed by the one before it.
std::string ChainPEM(int length) {
  std::string out;
  // Key and certificate of the previous round. Both are null in the first round, which is what
  // makes the root name and sign itself.
  ostrel::PkeyPtr issuerKey;
  ostrel::X509Ptr issuer;
  for (int i = 0; i < length; ++i) {
    ostrel::PkeyPtr key(EVP_EC_gen("P-256"));
    ostrel::X509Ptr cert(X509_new());
    // The encoded version counts from zero, so 2 means X.509 v3, the version that allows the
    // extension added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), i + 1);
    // Valid from one hour ago until one day ahead, so a check at the current time passes.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    // The names c0, c1, c2 and so on differ, so an issuer name matches one subject in the chain.
    const std::string cn = "c" + std::to_string(i);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Has to follow the subject entry above: the root copies its own subject as issuer, and an
    // earlier call would copy an empty name.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer.get() : cert.get()));
    // The last certificate gets no CA flag; the ones before it need it, since a verifier refuses
    // an issuer that is not a CA. With length 3, c0 and c1 are CAs and c2 is the leaf.
    if (i + 1 < length) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, issuer ? issuer.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(cert.get(), ext, -1);
      // X509_add_ext stores a copy, so the original still has to be freed here.
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above; a later change would make it invalid.
    X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    out.append(data, static_cast<size_t>(n));
    BIO_free(bio);
    // This certificate and its key sign the next round, so they move out after the PEM is written.
    issuer = std::move(cert);
    issuerKey = std::move(key);
  }
  return out;
}

// A chain longer than the verifier follows is not known to be invalid: the verifier's bound ends the
// evaluation; a long chain within it verifies.
TEST_F(X509Test, ChainsPastTheVerifiersDepthEndTheEvaluation) {
  // 40 certificates stay within the verifier's bound and 110 go past it; a changed bound has to
  // stay between the two for this test to hold.
  input_.mutable_map()->Set("long", util::Native::String(ChainPEM(40)));
  input_.mutable_map()->Set("too_long", util::Native::String(ChainPEM(110)));
  EXPECT_EQ(Eval("[x, _] = crypto.x509.parse_and_verify_certificates(input.long)"), "true");
  for (const char* call : {"crypto.x509.parse_and_verify_certificates(input.too_long)",
                           "crypto.x509.parse_and_verify_certificates_with_options(input.too_long, {})"}) {
    // Cuts the call at its parenthesis to get the built-in's name, which starts the expected
    // message: "crypto.x509.parse_and_verify_certificates(input.too_long)" gives
    // "crypto.x509.parse_and_verify_certificates".
    const std::string name = std::string(call).substr(0, std::string(call).find('('));
    EXPECT_EQ(Eval(std::string("[x, _] = ") + call),
              "eval_budget_error|" + name + ": x509: certificate chain too long");
  }
}

// Input without a key is treated differently by each built-in: parse_private_keys gives null for
// an empty string and [] for a certificate, while parse_rsa_private_key fails on the empty string
// and gives null for a certificate.
TEST_F(X509Test, KeysPairsAndRequests) {
  struct Case {
    std::string query;
    std::string want;
  };
  // Despite its name, parse_rsa_private_key also takes the EC key and returns its kty and curve.
  // Keys joined in one text come back in order, so k[0] is the RSA leaf key with two primes and
  // k[1] the EC key. A key pair is refused when the key does not belong to the certificate, as
  // with the leaf and the intermediate's key.
  std::vector<Case> cases = {
      {R"(x = crypto.parse_private_keys(""))", "null"},
      {"x = crypto.parse_private_keys(input.leaf)", "[]"},
      {"k := crypto.parse_private_keys(concat(\"\", [input.leaf_key, input.inter_sec1])); x = [count(k), "
       "is_number(k[0].N), count(k[0].Primes), k[1].Curve]",
       "[2, true, 2, {}]"},
      {"k := crypto.parse_private_keys(input.leaf_pkcs1); x = k[0].E", "65537"},
      {"k := crypto.x509.parse_rsa_private_key(input.leaf_key); x = [k.kty, k.e, count(k)]", R"(["RSA", "AQAB", 9])"},
      {"k := crypto.x509.parse_rsa_private_key(input.inter_key); x = [k.kty, k.crv]", R"(["EC", "P-256"])"},
      {R"(x = crypto.x509.parse_rsa_private_key(""))",
       "eval_builtin_error|crypto.x509.parse_rsa_private_key: input PEM data was empty"},
      {"x = crypto.x509.parse_rsa_private_key(input.leaf)", "null"},
      {"p := crypto.x509.parse_keypair(input.leaf, input.leaf_key); x = [count(p.Certificate), "
       "p.Leaf.Subject.CommonName, "
       "p.OCSPStaple, is_number(p.PrivateKey.D)]",
       R"([1, "leaf.example.com", null, true])"},
      {"p := crypto.x509.parse_keypair(input.leaf, input.leaf_pkcs1); x = p.Leaf.Subject.CommonName",
       R"("leaf.example.com")"},
      {"p := crypto.x509.parse_keypair(input.inter, input.inter_sec1); x = p.Leaf.Subject.CommonName",
       R"("Test Intermediate")"},
      {"x = crypto.x509.parse_keypair(input.leaf, input.inter_key)",
       "eval_builtin_error|crypto.x509.parse_keypair: tls: private key does not match public key"},
      {"x = crypto.x509.parse_keypair(input.leaf, input.n)",
       "eval_type_error|crypto.x509.parse_keypair: operand 2 must be string but got number"},
      {"r := crypto.x509.parse_certificate_request(input.csr); x = [r.Subject.CommonName, r.DNSNames, r.IPAddresses, "
       "r.PublicKeyAlgorithm, r.SignatureAlgorithm]",
       R"(["leaf.example.com", ["leaf.example.com"], ["10.0.0.1"], 1, 4])"},
      {"x = crypto.x509.parse_certificate_request(input.b64leaf)",
       "eval_builtin_error|crypto.x509.parse_certificate_request: invalid PEM-encoded certificate signing request"},
  };
  for (const Case& c : cases) {
    std::string want = c.want.find("eval_") == 0 ? c.want : testing::Canon(c.want);
    EXPECT_EQ(Eval(c.query), want) << c.query;
  }
}

TEST(CAPool, FromBytesFileAndEnv) {
  CAPool pool;
  // The key sits between the two certificates, so a count of 2 shows that the scan skips it and
  // goes on.
  EXPECT_TRUE(AddCACertsFromBytes(pool, X("root.pem") + X("leaf.key") + X("inter.pem")).has_value());
  EXPECT_EQ(pool.count, 2);
  CAPool empty;
  // With the key skipped nothing is left to add, and that is an error rather than a success with
  // an empty pool.
  auto st = AddCACertsFromBytes(empty, X("leaf.key"));
  // ASSERT ends the test if the call succeeded, so error() below is read on a failure.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "could not append certificates");
  auto missing = AddCACertsFromFile(empty, "/nonexistent/ca.pem");
  EXPECT_FALSE(missing.has_value());
  ::setenv("OSTREL_TEST_CA_ONLY_KEY", X("leaf.key").c_str(), 1);
  // The variable is set but holds no certificate, so the error for bytes comes back wrapped in one
  // that names the variable.
  auto env = AddCACertsFromEnv(empty, "OSTREL_TEST_CA_ONLY_KEY");
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message(),
            "could not add CA certificates from envvar \"OSTREL_TEST_CA_ONLY_KEY\": could not append certificates");
  ::unsetenv("OSTREL_TEST_CA_ONLY_KEY");
}

}  // namespace
}  // namespace pexo::topdown::builtins
