// Cost of one net.cidr_contains call through the registered implementation (operands already
// evaluated), for an address and a network operand in IPv4 and IPv6. Goal: under 200 ns a call.
#include <benchmark/benchmark.h>

#include <vector>

#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/topdown.h"

namespace {

using pexo::ast::TermPtr;

// Keeps the last verdict and tests it after the loop, outside the timed part. result starts false,
// so a call that never reaches iter ends as an error and not as a fast figure.
void RunContains(benchmark::State& state, const char* outer, const char* inner) {
  pexo::topdown::builtins::RegisterNetBuiltins();
  const pexo::topdown::BuiltinFunc* fn = pexo::topdown::GetBuiltinFunc("net.cidr_contains");
  if (fn == nullptr) {
    state.SkipWithError("net.cidr_contains not registered");
    return;
  }
  pexo::topdown::BuiltinContext bctx;
  std::vector<TermPtr> ops{pexo::ast::StringTerm(outer), pexo::ast::StringTerm(inner)};
  bool result = false;
  auto iter = [&](const TermPtr& r) -> ostrel::Status {
    const auto* b = r->get()->As<pexo::ast::Boolean>();
    result = b != nullptr && b->value();
    return ostrel::OkStatus();
  };
  for (auto _ : state) {
    auto st = (*fn)(bctx, ops, iter);
    benchmark::DoNotOptimize(st);
  }
  // Each pair passed in below is a containment, so true is the right answer; a new case with an
  // inner range outside the outer one would be reported here as an error.
  if (!result) state.SkipWithError("unexpected result");
}

void BM_CIDRContainsIPv4Addr(benchmark::State& s) { RunContains(s, "10.0.0.0/8", "10.1.2.3"); }
void BM_CIDRContainsIPv4Net(benchmark::State& s) { RunContains(s, "10.0.0.0/8", "10.1.0.0/16"); }
void BM_CIDRContainsIPv6Addr(benchmark::State& s) { RunContains(s, "2001:db8::/32", "2001:db8:1::42"); }
// The first 32 bits of the inner network are 2001:0db8, the same as the outer prefix, and 48 is
// not shorter than 32, so it is contained.
void BM_CIDRContainsIPv6Net(benchmark::State& s) { RunContains(s, "2001:db8::/32", "2001:db8:1::/48"); }
BENCHMARK(BM_CIDRContainsIPv4Addr);
BENCHMARK(BM_CIDRContainsIPv4Net);
BENCHMARK(BM_CIDRContainsIPv6Addr);
BENCHMARK(BM_CIDRContainsIPv6Net);

}  // namespace

// io.jwt.decode_verify of an RS256 and an ES256 token through the registered implementation, the
// key set ("cert", a PEM public key) served from the key cache and the verdict cache off, so every
// call splits, decodes, checks the signature and the claims; beside each, the bare OpenSSL verify of
// the same signature with an already parsed key (the reference). Goal: within 1.5x of the reference.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "pexo/topdown/builtins/jose.h"
#include "pexo/topdown/cache/cache.h"

namespace {

// One key with one signed token. A non-null priv also marks the entry as built. token carries the
// signature as a JWT has it, while openssl_sig holds the same signature in the form
// EVP_DigestVerify takes.
struct TokenFixture {
  EVP_PKEY* priv = nullptr;
  std::string pub_pem;
  std::string token;
  std::string signing_input;
  std::string openssl_sig;  // the signature in OpenSSL's form (DER for ECDSA)
};

EVP_PKEY* Generate(bool rsa) { return rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"); }

// Builds the entry for RSA (index 0) or EC (index 1) on first use and returns the same one
// afterwards, so the built-in and the bare OpenSSL run check the same signature. No lock guards
// the entry: the first call for a kind must not race with another.
const TokenFixture& Fixture(bool rsa) {
  static TokenFixture fx[2];
  TokenFixture& f = fx[rsa ? 0 : 1];
  if (f.priv != nullptr) return f;
  f.priv = Generate(rsa);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, f.priv);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into memory the BIO owns, so the PEM text is copied before BIO_free.
  f.pub_pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  pexo::jose::Key k;
  k.kty = rsa ? "RSA" : "EC";
  k.private_key = true;
  // The shared_ptr in k gives up one reference when Fixture returns. The extra one taken here
  // keeps f.priv valid afterwards; without it the pointer would dangle while still being non-null,
  // and so still count as built.
  EVP_PKEY_up_ref(f.priv);
  k.pkey = std::shared_ptr<EVP_PKEY>(f.priv, EVP_PKEY_free);
  std::string header = rsa ? R"({"alg":"RS256","typ":"JWT"})" : R"({"alg":"ES256","typ":"JWT"})";
  f.signing_input = pexo::jose::EncodeSegment(header) + "." +
                    pexo::jose::EncodeSegment(R"({"sub":"alice","iss":"issuer","aud":"svc","exp":99999999999})");
  std::string sig = *pexo::jose::Sign(rsa ? "RS256" : "ES256", k, f.signing_input);
  f.token = f.signing_input + "." + pexo::jose::EncodeSegment(sig);
  if (rsa) {
    f.openssl_sig = sig;
  } else {
    ECDSA_SIG* es = ECDSA_SIG_new();
    // An ES256 signature in a JWT is 64 bytes, r in bytes 0 to 31 and s in 32 to 63, both
    // big-endian; OpenSSL expects a DER sequence of the two. ECDSA_SIG_set0 takes ownership of
    // both numbers, so ECDSA_SIG_free releases them as well.
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the buffer itself, to be released with OPENSSL_free.
    int len = i2d_ECDSA_SIG(es, &der);
    f.openssl_sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  return f;
}

// Sets up the cache, context and operands before the loop, so that only the built-in is timed. The
// cache is new each time this function is entered, so the first call finds no key in it.
void RunDecodeVerify(benchmark::State& state, bool rsa) {
  pexo::topdown::builtins::RegisterTokenBuiltins();
  const pexo::topdown::BuiltinFunc* fn = pexo::topdown::GetBuiltinFunc("io.jwt.decode_verify");
  const TokenFixture& f = Fixture(rsa);
  auto cfg = std::make_shared<pexo::topdown::cache::Config>();
  std::map<std::string, std::optional<pexo::topdown::cache::NamedValueCacheConfig>> named;
  named["io_jwt_keys"] = pexo::topdown::cache::NamedValueCacheConfig{.MaxNumEntries = 100, .Disabled = false};
  cfg->InterQueryBuiltinValueCache.NamedCacheConfigs = named;
  pexo::topdown::cache::InterQueryValueCache vc(cfg);
  pexo::topdown::BuiltinContext bctx;
  // The context holds a plain pointer, so vc is declared first and outlives bctx.
  bctx.InterQueryBuiltinValueCache = &vc;
  // This is 1700000000 seconds in nanoseconds. The token's exp of 99999999999 seconds lies far
  // beyond it, so the token has not expired at this time.
  bctx.TimeNs = 1700000000000000000;
  // iss and aud repeat the values in the payload Fixture signs; changing one side only would make
  // the claims disagree and the run end in an error.
  TermPtr constraints = pexo::ast::ObjectTerm({{pexo::ast::StringTerm("cert"), pexo::ast::StringTerm(f.pub_pem)},
                                               {pexo::ast::StringTerm("iss"), pexo::ast::StringTerm("issuer")},
                                               {pexo::ast::StringTerm("aud"), pexo::ast::StringTerm("svc")}});
  std::vector<TermPtr> ops{pexo::ast::StringTerm(f.token), constraints};
  bool valid = false;
  // The built-in answers with an array whose first element is the verdict. The type is tested
  // before Elem(0) is read, and any other type counts as not valid.
  auto iter = [&](const TermPtr& r) -> ostrel::Status {
    const auto* a = r->get()->As<pexo::ast::Array>();
    const auto* b = a != nullptr ? a->Elem(0)->get()->As<pexo::ast::Boolean>() : nullptr;
    valid = b != nullptr && b->value();
    return ostrel::OkStatus();
  };
  for (auto _ : state) {
    auto st = (*fn)(bctx, ops, iter);
    benchmark::DoNotOptimize(st);
  }
  if (!valid) state.SkipWithError("token did not verify");
}

void RunOpenSSLVerify(benchmark::State& state, bool rsa) {
  const TokenFixture& f = Fixture(rsa);
  // The public key parsed once, as a key cache would hold it.
  BIO* bio = BIO_new_mem_buf(f.pub_pem.data(), static_cast<int>(f.pub_pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int ok = 0;
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // SHA-256 serves both kinds, since RS256 and ES256 both sign that digest. The padding stays at
    // OpenSSL's default for RSA keys, PKCS #1 v1.5, which is the one RS256 uses.
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub);
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.openssl_sig.data()), f.openssl_sig.size(),
                          reinterpret_cast<const unsigned char*>(f.signing_input.data()), f.signing_input.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_free(pub);
  // EVP_DigestVerify returns 1 only for a good signature; 0 means a mismatch and a negative value
  // another error, so testing for non-zero would not do.
  if (ok != 1) state.SkipWithError("signature did not verify");
}

void BM_JWTDecodeVerifyRS256(benchmark::State& s) { RunDecodeVerify(s, true); }
void BM_OpenSSLVerifyRS256(benchmark::State& s) { RunOpenSSLVerify(s, true); }
void BM_JWTDecodeVerifyES256(benchmark::State& s) { RunDecodeVerify(s, false); }
void BM_OpenSSLVerifyES256(benchmark::State& s) { RunOpenSSLVerify(s, false); }
BENCHMARK(BM_JWTDecodeVerifyRS256);
BENCHMARK(BM_OpenSSLVerifyRS256);
BENCHMARK(BM_JWTDecodeVerifyES256);
BENCHMARK(BM_OpenSSLVerifyES256);

}  // namespace

// http.send answered from the inter-query cache (a fresh entry stored by a first call to a loopback
// server), per-query cache off, in both caching modes. Goal: under 5 us a call.
#include <ctime>

#include "pexo/topdown/builtins/test_http_server.h"

namespace {

void RunHTTPSendCached(benchmark::State& state, const char* mode) {
  pexo::topdown::builtins::RegisterHTTPBuiltins();
  const pexo::topdown::BuiltinFunc* fn = pexo::topdown::GetBuiltinFunc("http.send");
  pexo::topdown::builtins::testing::TestHTTPServer server([](const auto&) {
    char date[64];
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    // A current Date with max-age=3600 makes the stored response fresh for an hour. HTTP dates are
    // in GMT, hence gmtime_r and not local time.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return pexo::topdown::builtins::testing::HTTPResponse(
        200, "OK", {"Content-Type: application/json", "Cache-Control: max-age=3600", std::string("Date: ") + date},
        R"({"allowed": true, "roles": ["admin", "dev"], "user": {"id": 42, "name": "alice"}})");
  });
  pexo::topdown::cache::InterQueryCache iq(std::make_shared<pexo::topdown::cache::Config>());
  pexo::topdown::BuiltinContext bctx;
  bctx.InterQueryBuiltinCache = &iq;
  using pexo::ast::StringTerm;
  TermPtr req = pexo::ast::ObjectTerm(
      {{StringTerm("method"), StringTerm("GET")},
       {StringTerm("url"), StringTerm(server.base() + "/data")},
       {StringTerm("cache"), pexo::ast::BooleanTerm(true)},
       {StringTerm("caching_mode"), StringTerm(mode)},
       {StringTerm("headers"), pexo::ast::ObjectTerm({{StringTerm("Authorization"), StringTerm("Bearer x")}})}});
  std::vector<TermPtr> ops{req};
  int code = 0;
  auto iter = [&](const TermPtr& r) -> ostrel::Status {
    const auto* o = r->get()->As<pexo::ast::Object>();
    TermPtr c = o != nullptr ? o->Get(*StringTerm("status_code")) : nullptr;
    // An answer that is not an object, or has no status_code, gives -1 and so fails the check
    // after the loop.
    code = c != nullptr ? std::atoi(c->String().c_str()) : -1;
    return ostrel::OkStatus();
  };
  (void)(*fn)(bctx, ops, iter);  // fills the cache
  int before = server.count();
  for (auto _ : state) {
    auto st = (*fn)(bctx, ops, iter);
    benchmark::DoNotOptimize(st);
  }
  // A refetch would also yield 200, so the status alone proves nothing about the cache; the
  // unchanged request count shows that no call in the loop reached the server.
  if (code != 200 || server.count() != before) state.SkipWithError("not served from the cache");
}

void BM_HTTPSendInterQueryHitSerialized(benchmark::State& s) { RunHTTPSendCached(s, "serialized"); }
void BM_HTTPSendInterQueryHitDeserialized(benchmark::State& s) { RunHTTPSendCached(s, "deserialized"); }
BENCHMARK(BM_HTTPSendInterQueryHitSerialized);
BENCHMARK(BM_HTTPSendInterQueryHitDeserialized);

}  // namespace
