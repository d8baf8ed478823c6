// The token built-ins: io.jwt.decode, the thirteen io.jwt.verify_* checks, io.jwt.decode_verify with
// its constraints, and io.jwt.encode_sign / encode_sign_raw. The cryptography and the key reading
// are those of jose.h; this unit adds the operand rules, the policy values and the two inter-query
// value caches: "io_jwt_keys" (key text -> parsed key set) and "io_jwt" (token verdicts).
#include <cmath>
#include <string>

#include "internal/core/text.h"
#include "pexo/ast/convert.h"
#include "pexo/ast/interning.h"
#include "pexo/topdown/builtins/families.h"
#include "pexo/topdown/builtins/jose.h"
#include "pexo/topdown/builtins/opaque.h"
#include "pexo/topdown/cache/cache.h"
#include "pexo/util/json.h"

namespace pexo::topdown::builtins {
namespace {

using ostrel::Errorf;
using ostrel::Result;

// Both names serve twice: RegisterTokenBuiltins registers default settings under them, and Bucket
// looks the bucket up by the same name when a built-in runs. The key cache spares repeated parsing
// of a key text. The token cache stores signature verdicts, from which claim and time checks are
// kept apart because their outcome changes from call to call.
constexpr const char* kKeyCache = "io_jwt_keys";
constexpr const char* kTokenCache = "io_jwt";

using KeySetValue = Opaque<jose::KeySet>;

// A verdict of the token cache. Entries of io.jwt.decode_verify carry the header and payload of a
// valid token (as values and, for the claim checks, as native data).
struct TokenEntry {
  // Entries written by the verify_* checks set only this flag. The other members are filled in for
  // valid decode_verify tokens alone, so a reader has to test valid before it touches header or
  // payload, which are null otherwise.
  bool valid = false;
  TermPtr header;
  TermPtr payload;
  // Kept next to payload because CheckClaims works on native data: a cache hit can recheck exp,
  // nbf, iss and aud without converting the term back.
  util::Native claims;
  // The header's algorithm. The "alg" constraint is not part of the cache key, so a hit has to
  // compare it again.
  std::string alg;
};
using TokenEntryValue = Opaque<TokenEntry>;

// Null when the evaluation has no inter-query value cache. GetKeys and GetToken treat that as a
// miss and PutToken as nothing to do, so the built-ins work the same without a cache, only slower.
std::shared_ptr<cache::InterQueryValueCacheBucket> Bucket(const BuiltinContext& bctx, const char* name) {
  if (bctx.InterQueryBuiltinValueCache == nullptr) return nullptr;
  return bctx.InterQueryBuiltinValueCache->GetCache(name);
}

// The key set of a key text, through the key cache.
Result<std::shared_ptr<const jose::KeySet>> GetKeys(const BuiltinContext& bctx, const TermPtr& text_term,
                                                    std::string_view text) {
  // The term itself is the cache key, which is why the caller passes both the term and its text. A
  // parse failure returns before the insert, so bad key texts are parsed and reported afresh each
  // time.
  auto bucket = Bucket(bctx, kKeyCache);
  if (bucket != nullptr) {
    if (auto hit = bucket->Get(*text_term->get())) {
      // The cast gives null when the entry holds another type. The text is then parsed again as on
      // a miss.
      if (const auto* ks = OpaqueCast<jose::KeySet>(*(*hit)->get())) return ks->get();
    }
  }
  OSTREL_ASSIGN_OR_RETURN(auto keys, jose::ParseVerificationKeys(text));
  if (bucket != nullptr) bucket->Insert(text_term, NewOpaqueTerm<jose::KeySet>(keys));
  return keys;
}

// Null covers three cases alike: no bucket, no entry, and an entry of another type. The shared
// pointer keeps the verdict alive for the caller even if the bucket drops it meanwhile.
std::shared_ptr<const TokenEntry> GetToken(const BuiltinContext& bctx, const TermPtr& key) {
  auto bucket = Bucket(bctx, kTokenCache);
  if (bucket == nullptr) return nullptr;
  auto hit = bucket->Get(*key->get());
  if (!hit) return nullptr;
  const auto* e = OpaqueCast<TokenEntry>(*(*hit)->get());
  return e != nullptr ? e->get() : nullptr;
}

void PutToken(const BuiltinContext& bctx, const TermPtr& key, TokenEntry entry) {
  auto bucket = Bucket(bctx, kTokenCache);
  if (bucket == nullptr) return;
  // The entry is moved into a shared const object, so later hits read one common copy that nobody
  // can change.
  bucket->Insert(key, NewOpaqueTerm<TokenEntry>(std::make_shared<const TokenEntry>(std::move(entry))));
}

Result<TermPtr> ToTerm(const util::Native& n) {
  OSTREL_ASSIGN_OR_RETURN(ast::ValuePtr v, ast::InterfaceToValue(n));
  return ast::NewTerm(std::move(v));
}

// Two digits per byte: the signature segment "AQ" decodes to the single byte 1 and gives "01". The
// cast to unsigned char keeps bytes from 0x80 up from turning negative where char is signed.
std::string HexText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) ostrel::AppendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

// ---- io.jwt.decode ----

Status Decode(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view first, StringOperand(*ops[0]->get(), 1));
  std::string current(first);
  // Each round handles one nesting level. Depths 0 to 31 are accepted, so at most 32 tokens are
  // opened before the bound error; without the limit the input alone would decide how long the
  // loop runs.
  for (int depth = 0;; ++depth) {
    if (depth >= 32) return Fail(NewBoundErr("tokens nested too deeply"));
    OSTREL_ASSIGN_OR_RETURN(jose::CompactToken t, jose::SplitToken(current));
    OSTREL_ASSIGN_OR_RETURN(util::Native header, jose::DecodeTokenHeader(t.header));
    // The payload is decoded before "cty" is looked at, because for a nested token these bytes are
    // the next token and not JSON. The JSON check therefore applies to the innermost payload only.
    auto payload = jose::DecodeSegment(t.payload);
    if (!payload) return Fail(Errorf("JWT payload had invalid encoding: %v", payload.error().message()));
    // A "cty" that is not a string is not a nesting marker.
    const util::Native* cty = header.map()->Find("cty");
    if (cty != nullptr && cty->is_string() && cty->text() == "JWT") {
      // The inner token may arrive as a JSON string, so surrounding quotes of either kind are
      // stripped, however many there are. The match on "JWT" is exact here, whereas DecodeVerify
      // ignores case and strips no quotes.
      std::string_view inner = *payload;
      while (!inner.empty() && (inner.front() == '"' || inner.front() == '\'')) inner.remove_prefix(1);
      while (!inner.empty() && (inner.back() == '"' || inner.back() == '\'')) inner.remove_suffix(1);
      current = std::string(inner);
      continue;
    }
    OSTREL_ASSIGN_OR_RETURN(util::Native claims, jose::DecodeJSONObject(*payload));
    // The signature is decoded only to report it as hex; nothing is verified in this built-in.
    // Outer levels never reach this line, so their signatures are neither decoded nor returned.
    auto sig = jose::DecodeSegment(t.signature);
    if (!sig) return Fail(Errorf("JWT signature had invalid encoding: %v", sig.error().message()));
    OSTREL_ASSIGN_OR_RETURN(TermPtr h, ToTerm(header));
    OSTREL_ASSIGN_OR_RETURN(TermPtr p, ToTerm(claims));
    return iter(ast::ArrayTerm({h, p, ast::StringTerm(HexText(*sig))}));
  }
}

// ---- io.jwt.verify_* ----

Status VerifyAsym(std::string_view name, jose::Algorithm alg, const BuiltinContext& bctx, Operands ops,
                  BuiltinIter iter) {
  // The built-in's name is part of the key because the same token and key text can pass one scheme
  // and fail another. The lookup may precede the operand checks: an entry exists only for operands
  // that passed them in an earlier call.
  TermPtr cache_key = ast::ArrayTerm({ast::StringTerm(name), ops[0], ops[1]});
  if (auto hit = GetToken(bctx, cache_key)) return iter(ast::BooleanTerm(hit->valid));
  OSTREL_ASSIGN_OR_RETURN(std::string_view token, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(jose::CompactToken t, jose::SplitToken(token));
  OSTREL_ASSIGN_OR_RETURN(std::string_view key_text, StringOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(auto keys, GetKeys(bctx, ops[1], key_text));
  // The signature is decoded before the header, so a token with faults in both reports the one in
  // the signature.
  OSTREL_ASSIGN_OR_RETURN(std::string sig, jose::DecodeSegment(t.signature));
  OSTREL_ASSIGN_OR_RETURN(util::Native header, jose::DecodeTokenHeader(t.header));
  OSTREL_ASSIGN_OR_RETURN(jose::TokenHeader h, jose::ParseTokenHeader(*header.map()));
  bool valid = false;
  const jose::Key* by_kid = nullptr;
  // Keys without a kid hold an empty one too, so searching for an empty kid would wrongly select
  // the first such key. With duplicate kids the first key of the set wins.
  if (!h.kid.empty()) {
    for (const jose::Key& k : *keys) {
      if (k.kid == h.kid) {
        by_kid = &k;
        break;
      }
    }
  }
  // A kid match is final: if that key fails, no other key is tried, and its own alg member is not
  // compared. The scheme comes from the built-in's name, not from the token's header.
  if (by_kid != nullptr) {
    valid = jose::VerifySignature(alg, *by_kid, t.signing_input, sig);
  } else {
    for (const jose::Key& k : *keys) {
      // Keys that name a different algorithm than the token's header are skipped; a key without
      // alg is a candidate for any token. The first key that verifies ends the search, and an
      // empty set leaves the answer false.
      if (!k.alg.empty() && k.alg != h.alg) continue;
      if (jose::VerifySignature(alg, k, t.signing_input, sig)) {
        valid = true;
        break;
      }
    }
  }
  // Reached only with a definite verdict. Malformed tokens and keys have returned an error above
  // and leave no entry.
  PutToken(bctx, cache_key, TokenEntry{.valid = valid});
  return iter(ast::BooleanTerm(valid));
}

Status VerifyHS(std::string_view name, jose::Hash hash, const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  // Unlike VerifyAsym, both operands are type-checked before the token is split, so a key of the
  // wrong type is reported even when the token is malformed as well.
  OSTREL_ASSIGN_OR_RETURN(std::string_view token, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view secret, StringOperand(*ops[1]->get(), 2));
  TermPtr cache_key = ast::ArrayTerm({ast::StringTerm(name), ops[0], ops[1]});
  if (auto hit = GetToken(bctx, cache_key)) return iter(ast::BooleanTerm(hit->valid));
  OSTREL_ASSIGN_OR_RETURN(jose::CompactToken t, jose::SplitToken(token));
  OSTREL_ASSIGN_OR_RETURN(std::string sig, jose::DecodeSegment(t.signature));
  // The operand is the raw secret, not a JWK, so the HMAC key is put together by hand. The header
  // segment is never decoded here: only the signing input and the signature matter.
  jose::Key k;
  k.kty = "oct";
  k.secret = std::string(secret);
  bool valid = jose::VerifySignature({jose::Scheme::kHMAC, hash}, k, t.signing_input, sig);
  PutToken(bctx, cache_key, TokenEntry{.valid = valid});
  return iter(ast::BooleanTerm(valid));
}

// ---- io.jwt.decode_verify ----

struct Constraints {
  std::shared_ptr<const jose::KeySet> keys;
  std::string secret;
  jose::TokenChecks checks;
  // Nanoseconds. The value -1 means that no time was given; TimeFromValue refuses negative
  // numbers, so a policy cannot produce this marker itself.
  double time = -1;
};

Result<double> TimeFromValue(const ast::Value& v) {
  const auto* n = v.As<ast::Number>();
  if (n == nullptr) return ostrel::Unexpected(ostrel::Error("token time constraint: must be a number"));
  OSTREL_ASSIGN_OR_RETURN(Float64m f, NumberToFloat(*n));
  double d = static_cast<double>(f);
  // The finite check has to come first: a NaN compares false with 0 and would slip past the
  // negative test.
  if (!std::isfinite(d)) return ostrel::Unexpected(ostrel::Error("token time constraint: unvalid float64"));
  if (d < 0) return ostrel::Unexpected(ostrel::Error("token time constraint: must not be negative"));
  return d;
}

Result<Constraints> ParseConstraints(const BuiltinContext& bctx, const ast::Object& obj) {
  Constraints c;
  OSTREL_RETURN_IF_ERROR(obj.Iter([&](const TermPtr& k, const TermPtr& v) -> Status {
    const auto* ks = k->get()->As<ast::StringValue>();
    // A key that is not a string is rendered as text, which lets the unknown-constraint error at
    // the end name it.
    std::string name = ks != nullptr ? std::string(ks->text()) : k->String();
    const auto* vs = v->get()->As<ast::StringValue>();
    if (name == "cert") {
      if (vs == nullptr) return Fail(ostrel::Error("cert constraint: must be a string"));
      OSTREL_ASSIGN_OR_RETURN(c.keys, GetKeys(bctx, v, vs->text()));
      return ostrel::OkStatus();
    }
    // The four plain string constraints share one type check and one copy through this pointer;
    // null means the name was none of them.
    std::string* field = nullptr;
    if (name == "secret") {
      field = &c.secret;
    } else if (name == "alg") {
      field = &c.checks.alg;
    } else if (name == "iss") {
      field = &c.checks.iss;
    } else if (name == "aud") {
      field = &c.checks.aud;
    }
    if (field != nullptr) {
      if (vs == nullptr) return Fail(Errorf("%s constraint: must be a string", name));
      *field = std::string(vs->text());
      return ostrel::OkStatus();
    }
    if (name == "time") {
      OSTREL_ASSIGN_OR_RETURN(c.time, TimeFromValue(*v->get()));
      return ostrel::OkStatus();
    }
    return Fail(Errorf("unknown token validation constraint: %s", name));
  }));
  // Without a "time" constraint the evaluation's own clock value is used, and it passes through
  // the same checks.
  if (c.time < 0) {
    if (bctx.Time() == nullptr) return ostrel::Unexpected(ostrel::Error("token time constraint: must be a number"));
    OSTREL_ASSIGN_OR_RETURN(c.time, TimeFromValue(*bctx.Time()->get()));
  }
  return c;
}

// The answer [false, {}, {}] for a token that is well formed but not accepted. Header and payload
// are withheld, so a policy cannot use them by mistake.
TermPtr Unverified() {
  const TermPtr& empty = ast::NewTerm(ast::InternedEmptyObject());
  return ast::ArrayTerm({ast::BooleanTerm(false), empty, empty});
}

Status DecodeVerify(const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
  // The constraints are read before the token, so an error in operand 2 is reported even when
  // operand 1 has the wrong type.
  OSTREL_ASSIGN_OR_RETURN(const ast::Object* obj, ObjectOperand(*ops[1]->get(), 2));
  OSTREL_ASSIGN_OR_RETURN(Constraints c, ParseConstraints(bctx, *obj));
  // An empty secret counts as absent: it cannot serve as the only key, and beside "cert" it causes
  // no conflict.
  if (c.keys != nullptr && !c.secret.empty()) return Fail(ostrel::Error("duplicate key constraints"));
  if (c.keys == nullptr && c.secret.empty()) return Fail(ostrel::Error("no key constraint"));
  // Token claims count in seconds: a time of 9999999999 becomes 9.999999999, just before an exp of
  // 10.
  c.checks.now_seconds = c.time / 1e9;

  // The cache key's second half: the constraints restricted to the key constraints.
  std::vector<ast::TermPair> key_pairs;
  // Leaving out time, iss, aud and alg lets calls that differ only in those share one signature
  // verdict. They must then be checked on every call, as is done below.
  for (const char* k : {"cert", "secret"}) {
    TermPtr kt = ast::StringTerm(k);
    if (TermPtr v = obj->Get(*kt)) key_pairs.emplace_back(kt, v);
  }
  TermPtr restricted = ast::ObjectTerm(std::span<const ast::TermPair>(key_pairs));

  TermPtr header_term, payload_term;
  util::Native claims;
  if (auto hit = GetToken(bctx, ast::ArrayTerm({ops[0], restricted}))) {
    if (!hit->valid) return iter(Unverified());
    // Valid() needs no repeat on a hit, because an entry is stored as valid only after it passed.
    // The algorithm does, since this call may ask for another one than the call that stored the
    // entry.
    if (!c.checks.alg.empty() && c.checks.alg != hit->alg) return iter(Unverified());
    header_term = hit->header;
    payload_term = hit->payload;
    claims = hit->claims;
  } else {
    jose::KeySet secret_keys;
    if (!c.secret.empty()) {
      jose::Key k;
      k.kty = "oct";
      k.secret = c.secret;
      secret_keys.push_back(std::move(k));
    }
    const jose::KeySet& keys = c.keys != nullptr ? *c.keys : secret_keys;
    TermPtr current_term = ops[0];
    std::string current;
    for (int depth = 0;; ++depth) {
      if (depth >= 32) return Fail(NewBoundErr("tokens nested too deeply"));
      std::string_view text;
      if (depth == 0) {
        OSTREL_ASSIGN_OR_RETURN(text, StringOperand(*ops[0]->get(), 1));
      } else {
        // The text is a view of current, so current may be replaced only once this level is
        // finished with.
        text = current;
      }
      OSTREL_ASSIGN_OR_RETURN(jose::CompactToken t, jose::SplitToken(text));
      OSTREL_ASSIGN_OR_RETURN(util::Native header, jose::DecodeTokenHeader(t.header));
      OSTREL_ASSIGN_OR_RETURN(jose::TokenHeader h, jose::ParseTokenHeader(*header.map()));
      // Header checks come before the signature work and leave no cache entry, since the "alg"
      // constraint behind one of them is not in the key.
      if (!h.Valid()) return iter(Unverified());
      if (!c.checks.alg.empty() && c.checks.alg != h.alg) return iter(Unverified());
      OSTREL_ASSIGN_OR_RETURN(std::string sig, jose::DecodeSegment(t.signature));
      // Each level is keyed by its own token text: operand 1 at depth 0, the decoded payload
      // further in. An outer token that verifies gets no entry, so a nested token is verified
      // again from the outside on each call.
      TermPtr entry_key = ast::ArrayTerm({current_term, restricted});
      if (!jose::VerifyWithKeys(keys, h.kid, h.alg, t.signing_input, sig)) {
        PutToken(bctx, entry_key, TokenEntry{.valid = false});
        return iter(Unverified());
      }
      auto payload = jose::DecodeSegment(t.payload);
      if (!payload) return Fail(Errorf("JWT payload had invalid encoding: %v", payload.error().message()));
      // An inner token has to pass the same keys, header checks and signature check as its
      // wrapper. The header and payload finally returned are those of the innermost token.
      if (ostrel::EqualsIgnoreASCIICase(h.cty, "JWT")) {
        current = std::move(*payload);
        current_term = ast::StringTerm(current);
        continue;
      }
      OSTREL_ASSIGN_OR_RETURN(claims, jose::DecodeJSONObject(*payload));
      OSTREL_ASSIGN_OR_RETURN(header_term, ToTerm(header));
      OSTREL_ASSIGN_OR_RETURN(payload_term, ToTerm(claims));
      PutToken(
          bctx, entry_key,
          TokenEntry{.valid = true, .header = header_term, .payload = payload_term, .claims = claims, .alg = h.alg});
      break;
    }
  }
  // Runs after a hit and after a fresh verification alike, because a token whose signature holds
  // can expire between two calls.
  OSTREL_ASSIGN_OR_RETURN(bool ok, jose::CheckClaims(*claims.map(), c.checks));
  if (!ok) return iter(Unverified());
  return iter(ast::ArrayTerm({ast::BooleanTerm(true), header_term, payload_term}));
}

// ---- signing ----

Status EncodeSignCommon(std::string_view header, std::string_view payload, std::string_view key_text,
                        BuiltinIter iter) {
  // The key set is parsed first, so a bad key is reported ahead of any fault in the header or
  // payload.
  OSTREL_ASSIGN_OR_RETURN(jose::KeySet keys, jose::ParseJWKSet(key_text));
  if (keys.empty()) return Fail(ostrel::Error("no keys found in JWK set"));
  util::Native h;
  // The parsed header is only inspected. What gets signed is the caller's text, so its spacing and
  // member order survive.
  if (auto st = util::UnmarshalJSON(header, &h); !st) {
    return Fail(Errorf("missing or invalid 'alg' header: %w", st.error()));
  }
  const util::Native* alg = h.is_map() ? h.map()->Find("alg") : nullptr;
  if (alg == nullptr || !alg->is_string()) {
    return Fail(Errorf("missing or invalid 'alg' header: %w",
                       ostrel::Error(alg == nullptr ? "key \"alg\" not found" : "\"alg\" is not a string")));
  }
  if (!jose::IsSupportedAlgorithm(alg->text())) return Fail(Errorf("unknown JWS algorithm: %s", alg->text()));
  const util::Native* typ = h.is_map() ? h.map()->Find("typ") : nullptr;
  // A missing or non-string typ is treated like "JWT", so the payload must then be JSON. Any other
  // string, even "jwt" in lower case, lets arbitrary payload bytes through.
  if (typ == nullptr || !typ->is_string() || typ->text() == "JWT") {
    util::Native p;
    if (auto st = util::UnmarshalJSON(payload, &p); !st) {
      // A bound error passes through unchanged, so that hitting a limit is not reported as a
      // payload that is not JSON.
      if (AsBoundErr(st.error()) != nullptr) return Fail(st.error());
      return Fail(ostrel::Error("type is JWT but payload is not JSON"));
    }
  }
  std::string input = jose::EncodeSegment(header);
  input.push_back('.');
  input += jose::EncodeSegment(payload);
  // Only the first key of the set signs. At this point input is exactly header.payload in encoded
  // form; the signature segment is appended to the same buffer afterwards.
  OSTREL_ASSIGN_OR_RETURN(std::string sig, jose::Sign(alg->text(), keys.front(), input));
  input.push_back('.');
  input += jose::EncodeSegment(sig);
  return iter(ast::StringTerm(input));
}

Result<std::string> MarshalOperand(const ast::Value& v, std::string_view what) {
  auto n = ast::JSON(v);
  if (!n) return ostrel::Unexpected(Errorf("failed to prepare JWT %s for marshalling: %w", what, n.error()));
  auto text = util::MarshalJSON(*n);
  if (!text) return ostrel::Unexpected(Errorf("failed to marshal JWT %s: %w", what, text.error()));
  return std::move(*text);
}

Status EncodeSign(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string header, MarshalOperand(*ops[0]->get(), "headers"));
  OSTREL_ASSIGN_OR_RETURN(std::string payload, MarshalOperand(*ops[1]->get(), "payload"));
  // The key operand is a JWK object, turned into JSON text so that both signing built-ins share
  // EncodeSignCommon, which parses it again.
  OSTREL_ASSIGN_OR_RETURN(std::string key, MarshalOperand(*ops[2]->get(), "signature"));
  return EncodeSignCommon(header, payload, key, iter);
}

Status EncodeSignRaw(const BuiltinContext&, Operands ops, BuiltinIter iter) {
  // The key is checked first, so with three operands of the wrong type the error names operand 3.
  OSTREL_ASSIGN_OR_RETURN(std::string_view key, StringOperand(*ops[2]->get(), 3));
  OSTREL_ASSIGN_OR_RETURN(std::string_view header, StringOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view payload, StringOperand(*ops[1]->get(), 2));
  return EncodeSignCommon(header, payload, key, iter);
}

}  // namespace

void RegisterTokenBuiltins() {
  cache::RegisterDefaultInterQueryBuiltinValueCacheConfig(kKeyCache, {.MaxNumEntries = 100, .Disabled = false});
  // The verdict cache is off unless a configuration enables it by name, while the key cache is on
  // by default.
  cache::RegisterDefaultInterQueryBuiltinValueCacheConfig(kTokenCache, {.MaxNumEntries = 0, .Disabled = true});
  RegisterBuiltinFunc("io.jwt.decode", Decode);
  struct Asym {
    const char* name;
    const char* alg;
  };
  for (Asym a : {Asym{"io.jwt.verify_rs256", "RS256"}, Asym{"io.jwt.verify_rs384", "RS384"},
                 Asym{"io.jwt.verify_rs512", "RS512"}, Asym{"io.jwt.verify_ps256", "PS256"},
                 Asym{"io.jwt.verify_ps384", "PS384"}, Asym{"io.jwt.verify_ps512", "PS512"},
                 Asym{"io.jwt.verify_es256", "ES256"}, Asym{"io.jwt.verify_es384", "ES384"},
                 Asym{"io.jwt.verify_es512", "ES512"}, Asym{"io.jwt.verify_eddsa", "EdDSA"}}) {
    std::string name = a.name;
    jose::Algorithm alg = *jose::LookupAlgorithm(a.alg);
    // The closure owns copies of the name and algorithm, as it outlives the loop. VerifyAsym
    // receives the name as a view into that owned string.
    RegisterBuiltinFunc(name, [name, alg](const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
      return VerifyAsym(name, alg, bctx, ops, iter);
    });
  }
  for (auto [name, hash] :
       {std::pair{"io.jwt.verify_hs256", jose::Hash::kSHA256}, std::pair{"io.jwt.verify_hs384", jose::Hash::kSHA384},
        std::pair{"io.jwt.verify_hs512", jose::Hash::kSHA512}}) {
    std::string n = name;
    jose::Hash h = hash;
    RegisterBuiltinFunc(n, [n, h](const BuiltinContext& bctx, Operands ops, BuiltinIter iter) {
      return VerifyHS(n, h, bctx, ops, iter);
    });
  }
  RegisterBuiltinFunc("io.jwt.decode_verify", DecodeVerify);
  RegisterBuiltinFunc("io.jwt.encode_sign", EncodeSign);
  RegisterBuiltinFunc("io.jwt.encode_sign_raw", EncodeSignRaw);
}

}  // namespace pexo::topdown::builtins
