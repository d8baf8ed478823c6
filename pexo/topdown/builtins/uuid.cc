// UUID built-ins: uuid.rfc4122 makes a random version 4 UUID that stays the same for the same
// operand within one query; uuid.parse splits a UUID text into its fields.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/text.h"
#include "internal/core/uuid.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;
using ostrel::Status;
using Bytes = std::array<uint8_t, 16>;

// Per-query cache entry of a generated UUID.
struct CachedUUID {
  // The finished string term, handed out again on a cache hit so that repeated calls in a query
  // yield the same text.
  TermPtr Text;
};

// Looks in the query's cache first, and otherwise generates, stores and then yields the UUID.
// Storing comes before iter, so a later call with the same operand finds the entry.
Status BuiltinUUIDRFC4122(const BuiltinContext& bctx, std::span<const TermPtr> ops, BuiltinIter iter) {
  // Keyed by the operand's canonical text, so distinct operands never share a UUID.
  std::string key = "uuid.rfc4122\x1f" + ops[0]->String();
  if (bctx.Cache != nullptr) {
    if (auto hit = bctx.Cache->Get(key)) return iter(static_cast<CachedUUID*>(hit.get())->Text);
  }
  // From the query's random source (a caller gives its own only to make runs reproducible), else
  // from the operating system's secure source.
  auto id = bctx.Seed != nullptr
                ? ostrel::NewUUID([&bctx](std::span<uint8_t> out) { return ReadFull(*bctx.Seed, out); })
                : ostrel::NewUUID();
  if (!id) return ostrel::Unexpected(id.error());
  TermPtr text = ast::StringTerm(*id);
  // A failed store ends the call with its error before any result is yielded. The 36 added to the
  // size is the length of the UUID text.
  OSTREL_RETURN_IF_ERROR(
      bctx.CachePut(std::move(key), std::make_shared<CachedUUID>(CachedUUID{text}), kValueBytes + 36));
  return iter(text);
}

// Reads 32 hex digits into 16 bytes, for example "f4" into 15 << 4 | 4 = 244. The caller must pass
// at least 32 characters, and out may be partly written when false is returned.
bool ParseHex32(std::string_view hex, Bytes& out) {
  for (size_t i = 0; i < 16; ++i) {
    int hi = ostrel::HexDigitValue(hex[2 * i]), lo = ostrel::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The 36-character form, braced (38), "urn:uuid:" prefixed (45) or bare hex (32).
std::optional<Bytes> ParseUUID(std::string_view s) {
  Bytes b{};
  if (s.size() == 32) {
    if (!ParseHex32(s, b)) return std::nullopt;
    return b;
  }
  if (s.size() == 38) {
    s = s.substr(1, 36);
  } else if (s.size() == 45) {
    // The prefix is compared in lower case, so "URN:uuid:" is accepted too.
    static constexpr std::string_view kURN = "urn:uuid:";
    for (size_t i = 0; i < kURN.size(); ++i) {
      if (ostrel::ASCIIToLower(s[i]) != kURN[i]) return std::nullopt;
    }
    s.remove_prefix(kURN.size());
  } else if (s.size() != 36) {
    return std::nullopt;
  }
  // From here s has 36 characters in the 8-4-4-4-12 layout. Taking out these four hyphens leaves
  // exactly 32 characters, and a hyphen anywhere else then fails as a non-hex digit.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
  }
  if (!ParseHex32(hex, b)) return std::nullopt;
  return b;
}

// Writes a 128-bit integer in decimal, since std::to_string has no overload for it. Digits come
// out lowest first: -12 builds "21-", which is reversed at the end. Negating as unsigned also
// covers the smallest value, which has no positive signed counterpart.
std::string Int128Text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u > 0) {
    out += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) out += '-';
  return {out.rbegin(), out.rend()};
}

// Big-endian read. The casts come before the shifts because a byte of 0x80 or more shifted left by
// 24 would not fit in an int.
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

Status BuiltinUUIDParse(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(*ops[0]->get(), 1));
  auto parsed = ParseUUID(s);
  if (!parsed) return ostrel::OkStatus();  // not a UUID: undefined
  const Bytes& b = *parsed;
  std::vector<ast::TermPair> fields;
  int version = b[6] >> 4;
  fields.emplace_back(ast::StringTerm("version"), ast::IntNumberTerm(version));
  // The top bits of byte 8 decide: 10 is RFC4122, 110 Microsoft, 111 Future and a leading 0
  // Reserved. In "a567" the byte is 0xa5, and 0xa5 & 0xc0 = 0x80 gives RFC4122.
  std::string_view variant = (b[8] & 0xc0) == 0x80   ? "RFC4122"
                             : (b[8] & 0xe0) == 0xc0 ? "Microsoft"
                             : (b[8] & 0xe0) == 0xe0 ? "Future"
                                                     : "Reserved";
  fields.emplace_back(ast::StringTerm("variant"), ast::StringTerm(variant));
  if (version == 1 || version == 2) {
    // The 60-bit timestamp is stored low part first: "6ba7b810-9dad-11d1" is put together as
    // 0x1d1, 0x9dad, 0x6ba7b810, with the version digit masked off.
    uint64_t t = static_cast<uint64_t>(BE16(b.data() + 6) & 0x0fff) << 48 |
                 static_cast<uint64_t>(BE16(b.data() + 4)) << 32 | BE32(b.data());
    // 100-nanosecond intervals since 1582-10-15, as nanoseconds since the Unix epoch; exact (the
    // latest times are beyond 64-bit nanoseconds).
    __int128 d = static_cast<__int128>(static_cast<int64_t>(t - 122192928000000000ULL));
    __int128 ns = (d / 10000000) * 1000000000 + (d % 10000000) * 100;
    fields.emplace_back(ast::StringTerm("time"), ast::NumberTerm(Int128Text(ns)));
    std::string node;
    for (int i = 10; i < 16; ++i) {
      if (i > 10) node += '-';
      ostrel::AppendHexByte(node, b[i]);
    }
    fields.emplace_back(ast::StringTerm("nodeid"), ast::StringTerm(node));
    // Bit 0 of the first node byte marks multicast and bit 1 a local address. Both together are
    // tested first, as the single-bit tests would match them too.
    std::string_view mac = (b[10] & 3) == 3 ? "local:multicast"
                           : (b[10] & 1)    ? "global:multicast"
                           : (b[10] & 2)    ? "local:unicast"
                                            : "global:unicast";
    fields.emplace_back(ast::StringTerm("macvariables"), ast::StringTerm(mac));
    // The two variant bits are masked off: 0x80b4 & 0x3fff = 180.
    fields.emplace_back(ast::StringTerm("clocksequence"), ast::IntNumberTerm(BE16(b.data() + 8) & 0x3fff));
  }
  // Version 2 puts an id in the low 32 timestamp bits and a domain in byte 9. The widening to 64
  // bits keeps ids above 2147483647 positive.
  if (version == 2) {
    fields.emplace_back(ast::StringTerm("id"), ast::IntNumberTerm(static_cast<int64_t>(BE32(b.data()))));
    static constexpr std::string_view kDomains[] = {"Person", "Group", "Org"};
    std::string domain = b[9] < 3 ? std::string(kDomains[b[9]]) : "Domain" + std::to_string(b[9]);
    fields.emplace_back(ast::StringTerm("domain"), ast::StringTerm(domain));
  }
  return iter(ast::ObjectTerm(std::span<const ast::TermPair>(fields.data(), fields.size())));
}

}  // namespace

void RegisterUUIDBuiltins() {
  RegisterBuiltinFunc("uuid.rfc4122", BuiltinUUIDRFC4122);
  RegisterBuiltinFunc("uuid.parse", BuiltinUUIDParse);
}

}  // namespace pexo::topdown::builtins
