/*
 * Checks a bundle in two stages: first the signed token, then each file against the hashes the
 * token lists. VerifyBundleSignature picks a verifier, which selects a key, checks the token's
 * signature and scope, and returns the expected files by name. VerifyBundleFile then takes that
 * map and removes an entry for each file that matches, so what remains after the last file was
 * signed but never presented. File hashes depend on the canonical JSON form made here, so a change
 * to that form changes the digests of structured files. The base64 helpers also serve the store
 * code.
 */
#include "pexo/bundle/verify.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "internal/core/openssl.h"
#include "internal/core/text.h"
#include "pexo/bundle/jws.h"
#include "pexo/util/json.h"
#include "pexo/util/unmarshal.h"

namespace pexo::bundle {

// Base64.

namespace {

// Shared by both decoders below. On failure the partial output is dropped and the error names the
// input offset where decoding stopped.
ostrel::Result<std::string> decode64(std::string_view in, ostrel::Base64Alphabet alphabet, bool pad) {
  std::string out;
  size_t bad = 0;
  if (!ostrel::DecodeBase64(in, &out, alphabet, pad, &bad)) {
    return ostrel::Unexpected(ostrel::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(bad)));
  }
  return out;
}

// Turns pairs of hex digits into bytes, the high digit first: "2f" gives 2 * 16 + 15 = 47. An odd
// length is refused up front, which also keeps s[i + 1] in range in the loop.
ostrel::Result<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return ostrel::Unexpected(ostrel::Error("encoding/hex: odd length hex string"));
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int a = ostrel::HexDigitValue(s[i]), b = ostrel::HexDigitValue(s[i + 1]);
    if (a < 0 || b < 0) {
      // Reports the first bad character of the pair. The cast to uint8_t keeps bytes above 127
      // from being printed as negative values.
      return ostrel::Unexpected(
          ostrel::Errorf("encoding/hex: invalid byte: U+%04X", static_cast<int64_t>(uint8_t(a < 0 ? s[i] : s[i + 1]))));
    }
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

}  // namespace

// The URL alphabet without padding is the form that JWT segments use. The standard pair below uses
// padding, and the two forms are not interchangeable.
std::string Base64URLEncode(std::string_view s) { return ostrel::EncodeBase64(s, ostrel::Base64Alphabet::kURL, false); }
ostrel::Result<std::string> Base64URLDecode(std::string_view s) {
  return decode64(s, ostrel::Base64Alphabet::kURL, false);
}
std::string Base64StdEncode(std::string_view s) { return ostrel::EncodeBase64(s); }
ostrel::Result<std::string> Base64StdDecode(std::string_view s) {
  return decode64(s, ostrel::Base64Alphabet::kStandard, true);
}

// Digests and the canonical form.

namespace {

// The canonical form of a string: the short escapes, U+2028 and U+2029 escaped, <, > and & and bytes
// that are not UTF-8 copied as they are.
void appendCanonicalString(std::string& out, std::string_view s) {
  // Each flag affects the bytes that get hashed. Changing one would alter the digest of any
  // structured file containing such characters, and signatures already made for it would stop
  // matching.
  static constexpr ostrel::JSONStringOptions kCanonical{
      .html_safe = false, .escape_line_separators = true, .short_escapes = true, .keep_invalid_utf8 = true};
  ostrel::AppendJSONString(out, s, kCanonical);
}

// Writes a value without whitespace and with map keys in sorted order, so equal documents give
// equal bytes however they were laid out: {"b": 1, "a": [true]} becomes {"a":[true],"b":1}.
void appendCanonical(std::string& out, const util::Native& v, int depth) {
  if (depth > util::kMaxNestingDepth * 2) return;
  switch (v.kind()) {
    case util::Native::Kind::kMap: {
      // A map without storage is written as null and not as {}, so the two hash differently. Lists
      // below follow the same rule.
      if (v.map() == nullptr) {
        out += "null";
        return;
      }
      out += '{';
      bool first = true;
      for (std::string_view k : v.map()->SortedKeys()) {
        if (!first) out += ',';
        first = false;
        appendCanonicalString(out, k);
        out += ':';
        appendCanonical(out, *v.map()->Find(k), depth + 1);
      }
      out += '}';
      return;
    }
    case util::Native::Kind::kList: {
      if (v.list() == nullptr) {
        out += "null";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& x : *v.list()) {
        if (!first) out += ',';
        first = false;
        appendCanonical(out, x, depth + 1);
      }
      out += ']';
      return;
    }
    case util::Native::Kind::kString:
      appendCanonicalString(out, v.text());
      return;
    default: {
      std::string s;
      if (util::AppendJSON(s, v)) out += s;
      return;
    }
  }
}

// Names must match exactly, including case and hyphens: "SHA-256" is known, "SHA256" is not and
// gives null. The returned objects belong to OpenSSL and are not to be freed.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg == "MD5") return EVP_md5();
  if (alg == "SHA-1") return EVP_sha1();
  if (alg == "SHA-224") return EVP_sha224();
  if (alg == "SHA-256") return EVP_sha256();
  if (alg == "SHA-384") return EVP_sha384();
  if (alg == "SHA-512") return EVP_sha512();
  if (alg == "SHA-512-224") return EVP_sha512_224();
  if (alg == "SHA-512-256") return EVP_sha512_256();
  return nullptr;
}

// Binds one digest algorithm and keeps no state between calls. Results are raw digest bytes, not
// hex, which is why VerifyBundleFile decodes the expected hash before comparing.
class Hasher final : public SignatureHasher {
 public:
  explicit Hasher(const EVP_MD* md) : md_(md) {}
  std::string HashFile(const util::Native& v) const override { return HashBytes(CanonicalJSON(v)); }
  std::string HashBytes(std::string_view bytes) const override {
    // Sized for the largest digest OpenSSL offers; n receives the real length, such as 32 for
    // SHA-256.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, md_, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  const EVP_MD* md_;
};

}  // namespace

std::string CanonicalJSON(const util::Native& v) {
  std::string out;
  appendCanonical(out, v, 0);
  return out;
}

ostrel::Result<std::unique_ptr<SignatureHasher>> NewSignatureHasher(std::string_view alg) {
  const EVP_MD* md = digestFor(alg);
  if (md == nullptr) return ostrel::Unexpected(ostrel::Errorf("unsupported hashing algorithm: %s", std::string(alg)));
  return std::unique_ptr<SignatureHasher>(std::make_unique<Hasher>(md));
}

// Decides by the last path element alone: "a/b/data.json" is structured, "a/b/other.json" is not.
// Structured files are hashed by their parsed content, others byte for byte, so a signer has to
// make the same choice for the digests to agree.
bool IsStructuredDoc(std::string_view path) {
  std::string_view base = SlashBase(path);
  return base == "data.json" || base == "data.yaml" || base == "data.yml" || base == ".manifest";
}

// Verification configuration.

std::shared_ptr<VerificationConfig> NewVerificationConfig(std::map<std::string, std::shared_ptr<keys::Config>> k,
                                                          std::string id, std::string scope,
                                                          std::vector<std::string> exclude) {
  auto c = std::make_shared<VerificationConfig>();
  c->PublicKeys = std::move(k);
  c->KeyID = std::move(id);
  c->Scope = std::move(scope);
  c->Exclude = std::move(exclude);
  return c;
}

// Replaces the keys given at construction with k; the two sets are not merged. An empty KeyID is
// accepted when there are keys, because the token can then name its own key.
ostrel::Status VerificationConfig::ValidateAndInjectDefaults(
    const std::map<std::string, std::shared_ptr<keys::Config>>& k) {
  if (k.empty() && KeyID.empty()) return ostrel::Unexpected(ostrel::Error("no verification keys configured"));
  // The keys are assigned before the ID is checked, so they have been replaced even when the call
  // fails with "not found".
  PublicKeys = k;
  if (!KeyID.empty() && PublicKeys.count(KeyID) == 0) {
    return ostrel::Unexpected(ostrel::Errorf("key id %s not found", KeyID));
  }
  return ostrel::OkStatus();
}

ostrel::Result<std::shared_ptr<keys::Config>> VerificationConfig::GetPublicKey(const std::string& id) const {
  auto it = PublicKeys.find(id);
  // A null record counts as missing, so callers can use the returned pointer without a check.
  if (it == PublicKeys.end() || !it->second) {
    return ostrel::Unexpected(ostrel::Errorf("verification key corresponding to ID %v not found", id));
  }
  return it->second;
}

// No configuration at all means that no signature is required. In the same way,
// UnsignedDeltaBundlesAllowed accepts a null configuration.
bool SignatureRequired(const VerificationConfig* c) { return c != nullptr && !c->signatureOptional; }
bool UnsignedDeltaBundlesAllowed(const VerificationConfig* c) {
  return c == nullptr || c->signatureOptional || c->AllowUnsignedDeltaBundles;
}

// Produces the list of objects that decodePayload reads back from "files"; the key names in both
// must stay the same.
util::Native FilesToNative(const std::vector<SignedFileInfo>& files) {
  util::NativeList list;
  for (const auto& f : files) {
    util::NativeMap m;
    m.Set("name", util::Native::String(f.Name));
    m.Set("hash", util::Native::String(f.Hash));
    m.Set("algorithm", util::Native::String(f.Algorithm));
    list.push_back(util::Native::Map(std::move(m)));
  }
  return util::Native::List(std::move(list));
}

// The token.

namespace {

// Gives null both for an absent key and for a value that is not a string. The pointer refers into
// the map and is valid only while the map is unchanged.
const std::string* str(const util::NativeMap& m, std::string_view k) {
  const util::Native* v = m.Find(k);
  return v && v->is_string() ? &v->text() : nullptr;
}

// Runs before the signature is checked, since the payload may be what names the key. Its result
// must not be acted on beyond that until jws::Verify has succeeded. Absent fields, or text fields
// of another type, keep their defaults; a "files" element that is not an object is an error.
ostrel::Result<DecodedSignature> decodePayload(std::string_view json) {
  util::Native v;
  OSTREL_RETURN_IF_ERROR(util::UnmarshalJSON(json, &v));
  if (!v.is_map() || !v.map())
    return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal payload: expected object"));
  DecodedSignature ds;
  const util::NativeMap& m = *v.map();
  if (const util::Native* f = m.Find("files"); f && f->list()) {
    for (const auto& x : *f->list()) {
      if (!x.is_map() || !x.map())
        return ostrel::Unexpected(ostrel::Error("json: cannot unmarshal files: expected object"));
      SignedFileInfo fi;
      if (auto s = str(*x.map(), "name")) fi.Name = *s;
      if (auto s = str(*x.map(), "hash")) fi.Hash = *s;
      if (auto s = str(*x.map(), "algorithm")) fi.Algorithm = *s;
      ds.Files.push_back(std::move(fi));
    }
  }
  if (auto s = str(m, "keyid")) ds.KeyID = *s;
  if (auto s = str(m, "scope")) ds.Scope = *s;
  if (auto s = str(m, "iss")) ds.Issuer = *s;
  if (const util::Native* i = m.Find("iat"); i && i->is_number())
    ds.IssuedAt = std::strtoll(i->text().c_str(), nullptr, 10);
  return ds;
}

ostrel::Result<DecodedSignature> verifyJWTSignature(const std::string& token, const VerificationConfig& vc) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? std::string::npos : token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  if (d1 == std::string::npos || d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) {
    return ostrel::Unexpected(
        ostrel::Errorf("failed to split compact JWT: %w", ostrel::Error("invalid number of segments")));
  }
  // The three parts are views into token and copy nothing. For "aa.bbb.c", d1 is 2 and d2 is 6, so
  // the payload starts at 3 with length 3 and the signature starts at 7 with length 1.
  std::string_view headerPart(token.data(), d1);
  std::string_view payloadPart(token.data() + d1 + 1, d2 - d1 - 1);
  std::string_view sigPart(token.data() + d2 + 1, token.size() - d2 - 1);

  // The key ID is taken from the configuration, then from the header's "kid", then from the
  // payload's "keyid"; the first one that is not empty wins. With a configured ID the header is
  // not decoded here at all.
  std::string kid = vc.KeyID;
  if (kid.empty()) {
    auto hdr = Base64URLDecode(headerPart);
    util::Native h;
    ostrel::Status st = hdr ? util::UnmarshalJSON(*hdr, &h) : ostrel::Status(ostrel::Unexpected(hdr.error()));
    if (!st) return ostrel::Unexpected(ostrel::Errorf("failed to extract key ID from headers: %w", st.error()));
    if (!h.is_map() || !h.map()) {
      return ostrel::Unexpected(
          ostrel::Errorf("failed to extract key ID from headers: %w", ostrel::Error("header is not an object")));
    }
    if (const util::Native* k = h.map()->Find("kid"); k && k->is_string()) kid = k->text();
  }
  auto payloadBytes = Base64URLDecode(payloadPart);
  if (!payloadBytes)
    return ostrel::Unexpected(ostrel::Errorf("failed to base64 decode JWT payload: %w", payloadBytes.error()));
  OSTREL_ASSIGN_OR_RETURN(DecodedSignature ds, decodePayload(*payloadBytes));
  if (kid.empty()) kid = ds.KeyID;
  if (kid.empty()) return ostrel::Unexpected(ostrel::Error("verification key ID is empty"));
  OSTREL_ASSIGN_OR_RETURN(std::shared_ptr<keys::Config> key, vc.GetPublicKey(kid));
  // The algorithm comes from the configured key and not from the token's header, so a token can't
  // choose how it is verified.
  auto alg = jws::LookupAlgorithm(key->Algorithm);
  if (!alg) return ostrel::Unexpected(ostrel::Errorf("unknown signature algorithm: %s", key->Algorithm));
  // The key field that is set; a record with only "private_key" verifies with it.
  const std::string& material = !key->Key.empty() ? key->Key : key->PrivateKey;
  OSTREL_ASSIGN_OR_RETURN(jws::Key k, jws::ParseVerificationKey(*alg, material));
  auto sig = Base64URLDecode(sigPart);
  if (!sig) return ostrel::Unexpected(ostrel::Errorf("failed to base64 decode JWT signature: %w", sig.error()));
  // The signature covers the encoded header, the dot and the encoded payload exactly as received.
  // Decoding and encoding them again could give different bytes.
  std::string_view signingInput(token.data(), d2);
  auto vst = jws::Verify(*alg, k, signingInput, *sig);
  if (!vst) return ostrel::Unexpected(ostrel::Errorf("failed to verify JWT signature: %w", vst.error()));
  // A scope in the verification configuration overrides the key's own. The comparison is exact and
  // applies to empty values too: with neither set, a token that carries scope "write" is refused.
  const std::string& scope = vc.Scope.empty() ? key->Scope : vc.Scope;
  if (scope != ds.Scope) return ostrel::Unexpected(ostrel::Error("scope mismatch"));
  return ds;
}

class DefaultVerifier final : public Verifier {
 public:
  ostrel::Result<SignedFiles> VerifyBundleSignature(const SignaturesConfig& sc,
                                                    const VerificationConfig& vc) const override {
    // A null list is treated like an empty one. The conditional yields a temporary vector, which
    // the const reference keeps alive to the end of the function.
    const auto& list = sc.Signatures ? *sc.Signatures : std::vector<std::string>{};
    if (list.empty()) return ostrel::Unexpected(ostrel::Error(".signatures.json: missing JWT (expected exactly one)"));
    if (list.size() > 1) {
      return ostrel::Unexpected(ostrel::Error(".signatures.json: multiple JWTs not supported (expected exactly one)"));
    }
    OSTREL_ASSIGN_OR_RETURN(DecodedSignature ds, verifyJWTSignature(list[0], vc));
    SignedFiles out;
    // If a name is listed twice, the later entry replaces the earlier one.
    for (auto& f : ds.Files) out[f.Name] = f;
    return out;
  }
};

}  // namespace

// The verifier is a single static object without state, so the returned pointer stays valid and
// the caller must not delete it.
ostrel::Result<const Verifier*> GetVerifier(std::string_view id) {
  static const DefaultVerifier def;
  if (id == "_default") return static_cast<const Verifier*>(&def);
  return ostrel::Unexpected(ostrel::Errorf("no verifier exists under id %s", std::string(id)));
}

ostrel::Result<SignedFiles> VerifyBundleSignature(const SignaturesConfig& sc, const VerificationConfig& vc) {
  OSTREL_ASSIGN_OR_RETURN(const Verifier* v, GetVerifier(sc.Plugin.empty() ? "_default" : sc.Plugin));
  return v->VerifyBundleSignature(sc, vc);
}

// The path must equal the signed name character for character; nothing is normalized here. On any
// failure the entry stays in the map.
ostrel::Status VerifyBundleFile(std::string_view path, std::string_view data, SignedFiles& files) {
  auto it = files.find(std::string(path));
  if (it == files.end()) {
    return ostrel::Unexpected(ostrel::Errorf("file %v not included in bundle signature", std::string(path)));
  }
  if (it->second.Algorithm.empty()) {
    return ostrel::Unexpected(ostrel::Errorf("no hashing algorithm provided for file %v", std::string(path)));
  }
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<SignatureHasher> h, NewSignatureHasher(it->second.Algorithm));
  std::string digest;
  if (IsStructuredDoc(path)) {
    util::Native v;
    // Parsing comes first because HashFile works on the value: reindenting data.json keeps its
    // digest, while a file that doesn't parse fails here before any comparison.
    OSTREL_RETURN_IF_ERROR(util::Unmarshal(data, &v));
    digest = h->HashFile(v);
  } else {
    digest = h->HashBytes(data);
  }
  OSTREL_ASSIGN_OR_RETURN(std::string want, unhex(it->second.Hash));
  if (want != digest) {
    return ostrel::Unexpected(ostrel::Errorf("%v: digest mismatch (want: %s, got: %s)", std::string(path),
                                             ostrel::HexString(want), ostrel::HexString(digest)));
  }
  // Each signed entry is used up by its match, so presenting the same path again fails as not
  // included in the signature. The iterator is invalid from here on.
  files.erase(it);
  return ostrel::OkStatus();
}

std::string HexEncode(std::string_view b) { return ostrel::HexString(b); }

}  // namespace pexo::bundle
