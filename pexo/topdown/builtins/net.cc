// Network range built-ins: containment and intersection of CIDR networks and addresses, expansion of
// a network into its addresses, validity, and merging of address collections into the fewest
// aligned networks. Addresses are parsed with inet_pton; masks, IPv4-mapped handling, text forms
// and range arithmetic (unsigned 128-bit integers) are our own.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/text.h"
#include "pexo/topdown/builtins/values.h"
#include "pexo/topdown/errors.h"
#include "pexo/topdown/support/builtins.h"

namespace pexo::topdown::builtins {
namespace {

using ast::TermPtr;
using ostrel::Error;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;
using u128 = unsigned __int128;

// An address as parsed: 4 bytes for IPv4 text, 16 bytes for IPv6 text (IPv4-mapped included).
struct Addr {
  std::array<uint8_t, 16> b{};
  int len = 0;
};

// A network: its address (host bits cleared by the parser) and its mask, each 4 or 16 bytes.
struct IPNet {
  Addr ip;
  std::array<uint8_t, 16> mask{};
  int masklen = 0;
};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const uint8_t* b16) { return std::memcmp(b16, kMappedPrefix, 12) == 0; }

// The 4-byte form of an IPv4 or IPv4-mapped address, or nullptr.
const uint8_t* To4(const Addr& a) {
  if (a.len == 4) return a.b.data();
  if (a.len == 16 && IsMapped(a.b.data())) return a.b.data() + 12;
  return nullptr;
}

std::optional<Addr> ParseAddr(std::string_view text) {
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Addr a;
  if (text.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buf, a.b.data()) != 1) return std::nullopt;
    a.len = 16;
  } else {
    if (inet_pton(AF_INET, buf, a.b.data()) != 1) return std::nullopt;
    a.len = 4;
  }
  return a;
}

void SetPrefixMask(std::array<uint8_t, 16>& mask, int len, int ones) {
  mask.fill(0);
  for (int i = 0; i < len; ++i) {
    int bits = std::clamp(ones - 8 * i, 0, 8);
    mask[i] = static_cast<uint8_t>(0xff00u >> bits);
  }
}

// Parses "address/prefix": IPv4 with a prefix of 0 to 32, IPv6 with 0 to 128; clears host bits.
Result<IPNet> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Unexpected(Error("invalid CIDR address: " + std::string(text))); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) return fail();
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return fail();
  int ones = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail();
    ones = ones * 10 + (c - '0');
  }
  if (ones > addr->len * 8) return fail();
  IPNet n;
  n.ip = *addr;
  n.masklen = addr->len;
  SetPrefixMask(n.mask, n.masklen, ones);
  for (int i = 0; i < n.ip.len; ++i) n.ip.b[i] &= n.mask[i];
  return n;
}

// The network number and mask as the containment test compares them: both in 4-byte form when
// the network's address is IPv4 or IPv4-mapped. False when the lengths cannot be reconciled.
bool NumberAndMask(const IPNet& n, const uint8_t*& nn, const uint8_t*& m, int& len) {
  if (const uint8_t* v4 = To4(n.ip)) {
    nn = v4;
    len = 4;
  } else {
    nn = n.ip.b.data();
    len = 16;
  }
  m = n.mask.data();
  if (n.masklen == 16 && len == 4) {
    m += 12;
  } else if (n.masklen != len) {
    return false;
  }
  return true;
}

bool Contains(const IPNet& n, const Addr& a) {
  const uint8_t* nn;
  const uint8_t* m;
  int len;
  if (!NumberAndMask(n, nn, m, len)) return false;
  const uint8_t* ip = To4(a);
  int alen = 4;
  if (ip == nullptr) {
    ip = a.b.data();
    alen = 16;
  }
  if (alen != len) return false;
  for (int i = 0; i < len; ++i) {
    if ((nn[i] & m[i]) != (ip[i] & m[i])) return false;
  }
  return true;
}

// Leading one bits of a canonical mask; nullopt for a non-canonical one.
std::optional<int> PrefixLen(const uint8_t* m, int len) {
  int ones = 0;
  int i = 0;
  for (; i < len && m[i] == 0xff; ++i) ones += 8;
  if (i < len) {
    uint8_t v = m[i];
    while (v & 0x80) {
      ++ones;
      v = static_cast<uint8_t>(v << 1);
    }
    if (v != 0) return std::nullopt;
    for (++i; i < len; ++i) {
      if (m[i] != 0) return std::nullopt;
    }
  }
  return ones;
}

std::string Dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// IPv6 text with the longest run (two groups or more, the first of equal runs) of zero groups
// compressed, lower-case hexadecimal without leading zeros; IPv4-mapped addresses in dotted form.
std::string AddrText(const uint8_t* b, int len) {
  if (len == 4) return Dotted(b);
  if (IsMapped(b)) return Dotted(b + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        out += ostrel::HexDigit(static_cast<unsigned>(d));
        started = true;
      }
    }
  }
  return out;
}

std::string AddrText(const Addr& a) { return AddrText(a.b.data(), a.len); }

std::string NetText(const IPNet& n) {
  const uint8_t* nn;
  const uint8_t* m;
  int len;
  if (!NumberAndMask(n, nn, m, len)) return "<nil>";
  std::string out = AddrText(nn, len) + "/";
  if (auto ones = PrefixLen(m, len)) return out + std::to_string(*ones);
  for (int i = 0; i < len; ++i) ostrel::AppendHexByte(out, m[i]);
  return out;
}

Result<IPNet> NetOperand(const ast::Value& v, int pos) {
  OSTREL_ASSIGN_OR_RETURN(std::string_view s, StringOperand(v, pos));
  return ParseCIDR(s);
}

// The last address of a network (same length as its address).
Result<Addr> LastIP(const IPNet& n) {
  auto ones = PrefixLen(n.mask.data(), n.masklen);
  if (!ones) return Unexpected(Error("CIDR mask is in non-standard format"));
  int bits = n.masklen * 8;
  Addr last = n.ip;
  // The address's trailing bits/8 bytes carry the host part.
  uint8_t* p = last.b.data() + (last.len - bits / 8);
  for (int bit = *ones; bit < bits; ++bit) p[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  return last;
}

bool IPv6NetContainsNet(const IPNet& outer, const IPNet& inner) {
  int oOnes = PrefixLen(outer.mask.data(), 16).value_or(0);
  int iOnes = PrefixLen(inner.mask.data(), 16).value_or(0);
  if (iOnes < oOnes) return false;
  for (int i = 0; i < 16; ++i) {
    if (outer.ip.b[i] != (inner.ip.b[i] & outer.mask[i])) return false;
  }
  return true;
}

Result<bool> CIDRContains(const ast::Value& a, const ast::Value& b) {
  OSTREL_ASSIGN_OR_RETURN(IPNet outer, NetOperand(a, 1));
  OSTREL_ASSIGN_OR_RETURN(std::string_view text, StringOperand(b, 2));
  if (text.find('/') == std::string_view::npos) {
    if (auto addr = ParseAddr(text)) return Contains(outer, *addr);
  }
  auto inner = ParseCIDR(text);
  if (!inner) {
    return Unexpected(Error("not a valid textual representation of an IP address or CIDR: " + std::string(text)));
  }
  if (outer.ip.len == 16 && outer.masklen == 16 && inner->ip.len == 16 && inner->masklen == 16 &&
      !IsMapped(outer.ip.b.data()) && !IsMapped(inner->ip.b.data())) {
    return IPv6NetContainsNet(outer, *inner);
  }
  if (!Contains(outer, inner->ip)) return false;
  OSTREL_ASSIGN_OR_RETURN(Addr last, LastIP(*inner));
  return Contains(outer, last);
}

Status BuiltinNetCIDRContains(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(bool r, CIDRContains(*ops[0]->get(), *ops[1]->get()));
  return iter(ast::BooleanTerm(r));
}

Status BuiltinNetCIDRIntersects(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(IPNet a, NetOperand(*ops[0]->get(), 1));
  OSTREL_ASSIGN_OR_RETURN(IPNet b, NetOperand(*ops[1]->get(), 2));
  return iter(ast::BooleanTerm(Contains(a, b.ip) || Contains(b, a.ip)));
}

// Calls visit(network text term, key term) for each candidate of a contains_matches operand.
Status EachCandidate(int pos, const TermPtr& operand, ast::FnRef<Status(const TermPtr&, const TermPtr&)> visit) {
  auto netText = [&](const TermPtr& elem) -> Result<TermPtr> {
    const ast::Value* v = elem->get();
    if (v->As<ast::StringValue>() != nullptr) return elem;
    if (const auto* arr = v->As<ast::Array>(); arr != nullptr && arr->Len() > 0) return arr->Elem(0);
    return Unexpected(Error("operand " + std::to_string(pos) + ": element must be string or non-empty array"));
  };
  const ast::Value* v = operand->get();
  if (v->As<ast::StringValue>() != nullptr) return visit(operand, operand);
  if (const auto* arr = v->As<ast::Array>()) {
    for (size_t i = 0; i < arr->Len(); ++i) {
      OSTREL_ASSIGN_OR_RETURN(TermPtr net, netText(arr->Elem(i)));
      OSTREL_RETURN_IF_ERROR(visit(net, ast::IntNumberTerm(static_cast<int64_t>(i))));
    }
    return ostrel::OkStatus();
  }
  if (const auto* set = v->As<ast::Set>()) {
    return set->Iter([&](const TermPtr& e) -> Status {
      OSTREL_ASSIGN_OR_RETURN(TermPtr net, netText(e));
      return visit(net, e);
    });
  }
  if (const auto* obj = v->As<ast::Object>()) {
    Status st = ostrel::OkStatus();
    obj->Until([&](const TermPtr& k, const TermPtr& e) {
      auto net = netText(e);
      if (!net) {
        st = Unexpected(net.error());
        return true;
      }
      st = visit(*net, k);
      return !st;
    });
    return st;
  }
  return ostrel::OkStatus();
}

Status BuiltinNetCIDRContainsMatches(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  auto result = ast::Set::New();
  OSTREL_RETURN_IF_ERROR(EachCandidate(1, ops[0], [&](const TermPtr& net1, const TermPtr& key1) -> Status {
    return EachCandidate(2, ops[1], [&](const TermPtr& net2, const TermPtr& key2) -> Status {
      OSTREL_ASSIGN_OR_RETURN(bool in, CIDRContains(*net1->get(), *net2->get()));
      if (in) result->Add(ast::ArrayTerm({key1, key2}));
      return ostrel::OkStatus();
    });
  }));
  return iter(ast::NewTerm(result));
}

// The most addresses net.cidr_expand produces (a /16 in IPv4, a /112 in IPv6): larger networks
// end with an error instead of exhausting memory.
constexpr int kMaxExpandHostBits = 16;

Status BuiltinNetCIDRExpand(const BuiltinContext& bctx, std::span<const TermPtr> ops, BuiltinIter iter) {
  OSTREL_ASSIGN_OR_RETURN(IPNet n, NetOperand(*ops[0]->get(), 1));
  int ones = PrefixLen(n.mask.data(), n.masklen).value_or(0);
  if (n.masklen * 8 - ones > kMaxExpandHostBits) {
    return Unexpected(
        NewBoundErr("CIDR " + NetText(n) + " has more than " + std::to_string(1 << kMaxExpandHostBits) + " addresses"));
  }
  std::vector<TermPtr> out;
  Addr cur = n.ip;
  while (Contains(n, cur)) {
    if (bctx.Cancel != nullptr && bctx.Cancel->Cancelled()) {
      return Unexpected(NewHalt(
          topdown::NewError(CancelErr, nullptr, "net.cidr_expand: timed out before generating all IP addresses")));
    }
    out.push_back(ast::StringTerm(AddrText(cur)));
    // Big-endian increment; a carry out of the first byte means the last address was reached.
    int i = cur.len - 1;
    for (; i >= 0; --i) {
      if (++cur.b[i] != 0) break;
    }
    if (i < 0) break;
  }
  return iter(ast::SetTerm(ast::TermSpan(out.data(), out.size())));
}

Status BuiltinNetCIDRIsValid(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  const auto* s = ops[0]->get()->As<ast::StringValue>();
  return iter(ast::BooleanTerm(s != nullptr && ParseCIDR(s->text()).has_value()));
}

// --- Range merging. Range addresses are 128-bit integers; IPv4 addresses in IPv4-mapped form.

constexpr u128 kMappedBase = static_cast<u128>(0xffff) << 32;
constexpr u128 kMappedLast = kMappedBase | 0xffffffffu;
constexpr u128 kAllOnes = ~static_cast<u128>(0);

u128 ToU128(const uint8_t* b16) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = v << 8 | b16[i];
  return v;
}

bool InMappedBlock(u128 v) { return v >= kMappedBase && v <= kMappedLast; }

struct CIDRBlockRange {
  u128 First;
  u128 Last;
  std::optional<IPNet> Network;
};

CIDRBlockRange GetAddressRange(const IPNet& n) {
  std::array<uint8_t, 16> first{};
  std::array<uint8_t, 16> mask{};
  if (n.ip.len == 4 || n.masklen == 4) {
    const uint8_t* ip4 = To4(n.ip);
    std::memcpy(first.data(), kMappedPrefix, 12);
    std::memset(mask.data(), 0xff, 12);
    std::memcpy(mask.data() + 12, n.mask.data() + (n.masklen - 4), 4);
    if (ip4 != nullptr) std::memcpy(first.data() + 12, ip4, 4);
  } else {
    first = n.ip.b;
    mask = n.mask;
  }
  u128 f = ToU128(first.data()) & ToU128(mask.data());
  return {f, f | ~ToU128(mask.data()), n};
}

// The previous address; the lowest address of each family (0.0.0.0 and ::) stays as it is.
u128 PreviousIP(u128 v) { return v == 0 || v == kMappedBase ? v : v - 1; }

// A bare address is a host network (/32 or /128 in its own family's form); a bare IPv6
// address must carry its prefix.
Result<IPNet> GenerateIPNet(const TermPtr& elem) {
  const auto* s = elem->get()->As<ast::StringValue>();
  if (s == nullptr) return Unexpected(Error("element must be string"));
  if (auto addr = ParseAddr(s->text())) {
    const uint8_t* ip4 = To4(*addr);
    if (ip4 == nullptr) return Unexpected(Error("IPv6 invalid: needs prefix length"));
    IPNet n;
    n.ip.len = 4;
    std::memcpy(n.ip.b.data(), ip4, 4);
    n.masklen = 4;
    SetPrefixMask(n.mask, 4, 32);
    return n;
  }
  return ParseCIDR(s->text());
}

// The fewest aligned networks covering [lo, hi] in a family of `bits` bits (values relative to the
// family: IPv4 values are the low 32 bits).
void AppendBlocks(u128 lo, u128 hi, int bits, std::vector<std::string>& out) {
  for (;;) {
    int size = 0;  // host bits of the block at lo
    while (size < bits) {
      u128 m = size + 1 == 128 ? kAllOnes : (static_cast<u128>(1) << (size + 1)) - 1;
      if ((lo & m) != 0 || hi - lo < m) break;
      ++size;
    }
    std::array<uint8_t, 16> b{};
    u128 v = bits == 32 ? (kMappedBase | lo) : lo;
    for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    int prefix = bits - size;
    if (bits == 128 && IsMapped(b.data())) prefix -= 96;  // prints as the IPv4 network it is
    out.push_back(AddrText(b.data(), 16) + "/" + std::to_string(prefix));
    u128 blockMask = size == 128 ? kAllOnes : (static_cast<u128>(1) << size) - 1;
    if (hi - lo == blockMask) return;
    lo += blockMask + 1;
  }
}

// A merged range as networks. A range that starts in the IPv4-mapped block and ends beyond it is
// cut at the block's end: its IPv4 part in IPv4 arithmetic, the rest as IPv6.
void RangeToCIDRs(u128 first, u128 last, std::vector<std::string>& out) {
  if (InMappedBlock(first)) {
    u128 end = std::min(last, kMappedLast);
    AppendBlocks(first - kMappedBase, end - kMappedBase, 32, out);
    if (last > kMappedLast) AppendBlocks(kMappedLast + 1, last, 128, out);
    return;
  }
  AppendBlocks(first, last, 128, out);
}

std::vector<CIDRBlockRange> MergeCIDRs(std::vector<CIDRBlockRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const CIDRBlockRange& a, const CIDRBlockRange& b) {
    return a.Last != b.Last ? a.Last < b.Last : a.First < b.First;
  });
  for (size_t i = ranges.size() - 1; i > 0; --i) {
    u128 p = PreviousIP(ranges[i].First);
    if (p <= ranges[i - 1].Last) {
      u128 first = std::min(ranges[i - 1].First, ranges[i].First);
      ranges[i - 1] = {first, ranges[i].Last, std::nullopt};
      ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return ranges;
}

Status BuiltinNetCIDRMerge(const BuiltinContext&, std::span<const TermPtr> ops, BuiltinIter iter) {
  const ast::Value* v = ops[0]->get();
  std::vector<TermPtr> elems;
  if (const auto* arr = v->As<ast::Array>()) {
    for (size_t i = 0; i < arr->Len(); ++i) elems.push_back(arr->Elem(i));
  } else if (const auto* set = v->As<ast::Set>()) {
    set->Foreach([&](const TermPtr& e) { elems.push_back(e); });
  } else {
    return Unexpected(Error("operand must be an array"));
  }
  std::vector<CIDRBlockRange> ranges;
  ranges.reserve(elems.size());
  for (const TermPtr& e : elems) {
    OSTREL_ASSIGN_OR_RETURN(IPNet n, GenerateIPNet(e));
    ranges.push_back(GetAddressRange(n));
  }
  std::vector<std::string> texts;
  if (!ranges.empty()) {
    for (const CIDRBlockRange& r : MergeCIDRs(std::move(ranges))) {
      if (r.Network) {
        texts.push_back(NetText(*r.Network));
      } else {
        RangeToCIDRs(r.First, r.Last, texts);
      }
    }
  }
  std::vector<TermPtr> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(ast::StringTerm(t));
  return iter(ast::SetTerm(ast::TermSpan(out.data(), out.size())));
}

}  // namespace

void RegisterNetBuiltins() {
  RegisterBuiltinFunc("net.cidr_overlap", BuiltinNetCIDRContains);
  RegisterBuiltinFunc("net.cidr_intersects", BuiltinNetCIDRIntersects);
  RegisterBuiltinFunc("net.cidr_contains", BuiltinNetCIDRContains);
  RegisterBuiltinFunc("net.cidr_contains_matches", BuiltinNetCIDRContainsMatches);
  RegisterBuiltinFunc("net.cidr_expand", BuiltinNetCIDRExpand);
  RegisterBuiltinFunc("net.cidr_merge", BuiltinNetCIDRMerge);
  RegisterBuiltinFunc("net.cidr_is_valid", BuiltinNetCIDRIsValid);
}

}  // namespace pexo::topdown::builtins
