// Native encoding and network built-ins: base64 and base64url, json.marshal, json.unmarshal and
// json.is_valid (the strict reader: valid UTF-8, no duplicate keys, bounded numbers), and CIDR
// containment and intersection over IPv4 and IPv6.
#include "num.h"

#define KEEP __attribute__((used))

static const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into alpha, highest first.
// The bytes are read as uint8_t because a negative char would spread its sign over the higher
// bits.
static value* encode64(const char* in, uint32_t n, const char* alpha) {
  buf b = {0, 0, 0};
  uint32_t i = 0;
  const uint8_t* s = (const uint8_t*)in;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t)s[i] << 16 | (uint32_t)s[i + 1] << 8 | s[i + 2];
    for (int sh = 18; sh >= 0; sh -= 6) buf_putc(&b, alpha[(v >> sh) & 63]);
  }
  uint32_t rest = n - i;
  // One or two bytes left over give two or three characters, padded to four. A lone 0x4d makes v
  // 0x4d0000, whose top indexes are 19 and 16, so kStd gives "TQ==".
  if (rest > 0) {
    uint32_t v = (uint32_t)s[i] << 16 | (rest == 2 ? (uint32_t)s[i + 1] << 8 : 0);
    buf_putc(&b, alpha[(v >> 18) & 63]);
    buf_putc(&b, alpha[(v >> 12) & 63]);
    if (rest == 2) buf_putc(&b, alpha[(v >> 6) & 63]);
    buf_put(&b, rest == 1 ? "==" : "=", rest == 1 ? 2 : 1);
  }
  // Empty input has appended nothing, so there is no buffer to terminate.
  if (b.p == 0) return rt_string_copy("", 0);
  b.p[b.len] = 0;
  return pexo_string(b.p, b.len);
}

// Decoding with padding required; CR and LF are skipped anywhere; the unused low bits of the last
// character need not be zero. 0 for invalid input.
static value* decode64(const char* in, uint32_t n, const char* alpha) {
  // Maps a byte to its 6-bit value, with -1 for a byte outside the alphabet. The padding sign is
  // outside it too, so it has to be tested before the lookup.
  int8_t table[256];
  for (int i = 0; i < 256; i++) table[i] = -1;
  for (int i = 0; i < 64; i++) table[(uint8_t)alpha[i]] = (int8_t)i;
  buf b = {0, 0, 0};
  uint32_t i = 0;
#define SKIP() \
  while (i < n && (in[i] == '\r' || in[i] == '\n')) i++
  for (;;) {
    SKIP();
    if (i >= n) break;
    uint32_t v = 0;
    int k = 0;
    int done = 0;
    for (; k < 4; k++) {
      SKIP();
      if (i >= n) {
        if (k == 0) {
          done = 1;
          break;
        }
        // The text ended inside a group, so its padding is missing.
        return 0;
      }
      uint8_t c = (uint8_t)in[i];
      if (c == '=') {
        // One character holds six bits, too few for a byte, so padding can start at the third or
        // fourth place; at the third, a second sign must follow.
        if (k < 2) return 0;
        i++;
        if (k == 2) {
          SKIP();
          if (i >= n || in[i] != '=') return 0;
          i++;
        }
        SKIP();
        // Padding closes the text: nothing but CR and LF may come after it.
        if (i < n) return 0;
        done = 2;
        break;
      }
      if (table[c] < 0) return 0;
      v = v << 6 | (uint32_t)table[c];
      i++;
    }
    if (done == 1) break;
    if (k == 4) {
      char t[3] = {(char)(v >> 16), (char)(v >> 8), (char)v};
      buf_put(&b, t, 3);
      continue;
    }
    // Moves a short group up to the position it would have in a full one. For "TQ==" k is 2 and v
    // is 0x4d0, which becomes 0x4d0000 and yields the byte 0x4d.
    v <<= 6 * (4 - k);
    buf_putc(&b, (char)(v >> 16));
    if (k == 3) buf_putc(&b, (char)(v >> 8));
    break;
  }
#undef SKIP
  if (b.p == 0) return rt_string_copy("", 0);
  b.p[b.len] = 0;
  return pexo_string(b.p, b.len);
}

KEEP value* pexo_base64_encode(value* v) {
  const char* s;
  uint32_t n;
  return rt_str(v, &s, &n) ? encode64(s, n, kStd) : 0;
}

KEEP value* pexo_base64_decode(value* v) {
  const char* s;
  uint32_t n;
  return rt_str(v, &s, &n) ? decode64(s, n, kStd) : 0;
}

KEEP value* pexo_base64_is_valid(value* v) {
  const char* s;
  uint32_t n;
  // A null pointer gives 0, while a value that is not a string is reported as false.
  if (v == 0) return 0;
  return pexo_boolean(rt_str(v, &s, &n) && decode64(s, n, kStd) != 0);
}

KEEP value* pexo_base64_url_encode(value* v) {
  const char* s;
  uint32_t n;
  return rt_str(v, &s, &n) ? encode64(s, n, kURL) : 0;
}

KEEP value* pexo_base64_url_decode(value* v) {
  const char* s;
  uint32_t n;
  if (!rt_str(v, &s, &n)) return 0;
  // Padding may be left out.
  char* t = pexo_malloc(n + 3);
  memcpy(t, s, n);
  uint32_t m = n;
  if (n == 0 || s[n - 1] != '=') {
    // decode64 insists on padding, so it is added here: two signs when two characters are left
    // over, one when three are. A single left-over character cannot be completed. The n + 3 bytes
    // leave room for the signs.
    switch (n % 4) {
      case 1:
        return 0;
      case 2:
        t[m++] = '=';
        t[m++] = '=';
        break;
      case 3:
        t[m++] = '=';
        break;
    }
  }
  value* r = decode64(t, m, kURL);
  pexo_free(t);
  return r;
}

KEEP value* pexo_json_marshal(value* v) {
  if (v == 0) return 0;
  buf b = {0, 0, 0};
  rt_dump_html(&b, v);
  // The terminator goes into the buffer but is left out of the string's length.
  buf_putc(&b, 0);
  return pexo_string(b.p, b.len - 1);
}

value* rt_parse_strict(const char* text, uint32_t len);
int rt_json_valid(const char* text, uint32_t len);

KEEP value* pexo_json_unmarshal(value* v) {
  const char* s;
  uint32_t n;
  if (!rt_str(v, &s, &n)) return 0;
  return rt_parse_strict(s, n);
}

// A valid text is valid at any depth, also past the one json.unmarshal reads.
KEEP value* pexo_json_is_valid(value* v) {
  const char* s;
  uint32_t n;
  if (v == 0) return 0;
  return pexo_boolean(rt_str(v, &s, &n) && rt_json_valid(s, n));
}

// Addresses: 4 bytes for IPv4 text, 16 for IPv6 text (IPv4-mapped included).
typedef struct {
  uint8_t b[16];
  int len;
} addr;

// A network as parse_cidr leaves it: ip has its host bits cleared, and masklen is the size of mask
// in bytes (4 or 16), not the number of prefix bits.
typedef struct {
  addr ip;
  uint8_t mask[16];
  int masklen;
} ipnet;

static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

static int is_mapped(const uint8_t* b) { return memcmp(b, kMapped, 12) == 0; }

static const uint8_t* to4(const addr* a) {
  if (a->len == 4) return a->b;
  if (a->len == 16 && is_mapped(a->b)) return a->b + 12;
  return 0;
}

// Dotted quads of decimal octets 0 to 255 without leading zeros.
static int parse4(const char* s, uint32_t n, uint8_t* out) {
  int octets = 0, saw = 0;
  uint32_t cur = 0;
  for (uint32_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A further digit after a value of zero means a leading zero: "0" passes, "01" does not.
      if (saw && cur == 0) return 0;
      cur = cur * 10 + (uint32_t)(c - '0');
      if (cur > 255) return 0;
      if (!saw) {
        if (++octets > 4) return 0;
        saw = 1;
      }
    } else if (c == '.' && saw) {
      if (octets == 4) return 0;
      out[octets - 1] = (uint8_t)cur;
      cur = 0;
      saw = 0;
    } else {
      return 0;
    }
  }
  if (octets < 4 || !saw) return 0;
  out[3] = (uint8_t)cur;
  return 1;
}

static int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text: groups of up to four hex digits, one "::", and an optional dotted IPv4 tail.
static int parse6(const char* s, uint32_t n, uint8_t* out) {
  uint8_t tmp[16];
  memset(tmp, 0, 16);
  int tp = 0, colonp = -1, saw = 0;
  uint32_t val = 0, i = 0, curtok = 0;
  // A leading colon must be the first half of "::". Starting at the second one lets the loop meet
  // a colon with no digits before it, which is how it recognises the gap.
  if (n > 0 && s[0] == ':') {
    if (n < 2 || s[1] != ':') return 0;
    i = 1;
  }
  curtok = i;
  int digits = 0;
  for (; i < n; i++) {
    char c = s[i];
    int h = hexv(c);
    if (h >= 0) {
      if (++digits > 4) return 0;
      val = (val << 4) | (uint32_t)h;
      saw = 1;
      continue;
    }
    if (c == ':') {
      curtok = i + 1;
      if (!saw) {
        if (colonp >= 0) return 0;
        // Remembers the byte offset at which the zeros of "::" are to be inserted; a second gap is
        // refused above.
        colonp = tp;
        continue;
      } else if (i + 1 >= n) {
        return 0;
      }
      if (tp + 2 > 16) return 0;
      tmp[tp++] = (uint8_t)(val >> 8);
      tmp[tp++] = (uint8_t)val;
      saw = 0;
      digits = 0;
      val = 0;
      continue;
    }
    // The digits before the dot were already read as hex, so the tail is parsed again from curtok,
    // where its token began. parse4 has to consume the rest of the text, so the loop can end here.
    if (c == '.' && tp + 4 <= 16 && parse4(s + curtok, n - curtok, tmp + tp)) {
      tp += 4;
      saw = 0;
      break;
    }
    return 0;
  }
  if (saw) {
    if (tp + 2 > 16) return 0;
    tmp[tp++] = (uint8_t)(val >> 8);
    tmp[tp++] = (uint8_t)val;
  }
  if (colonp >= 0) {
    // The gap must stand for at least one group.
    if (tp == 16) return 0;
    // Moves the bytes after the gap to the end, last one first, and zeroes the places they leave.
    // For "::1" colonp is 0 and tp is 2, so bytes 0 and 1 go to 14 and 15.
    int moved = tp - colonp;
    for (int k = 1; k <= moved; k++) {
      tmp[16 - k] = tmp[colonp + moved - k];
      tmp[colonp + moved - k] = 0;
    }
    tp = 16;
  }
  if (tp != 16) return 0;
  memcpy(out, tmp, 16);
  return 1;
}

static int parse_addr(const char* s, uint32_t n, addr* a) {
  if (n == 0 || n >= 64) return 0;
  memset(a->b, 0, 16);
  for (uint32_t i = 0; i < n; i++) {
    if (s[i] == ':') {
      a->len = 16;
      return parse6(s, n, a->b);
    }
  }
  a->len = 4;
  return parse4(s, n, a->b);
}

static int parse_cidr(const char* s, uint32_t n, ipnet* out) {
  uint32_t slash = 0;
  while (slash < n && s[slash] != '/') slash++;
  if (slash == n) return 0;
  if (!parse_addr(s, slash, &out->ip)) return 0;
  uint32_t dn = n - slash - 1;
  // At most three digits also keeps ones from overflowing before its range check.
  if (dn == 0 || dn > 3) return 0;
  int ones = 0;
  for (uint32_t i = slash + 1; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    ones = ones * 10 + (s[i] - '0');
  }
  if (ones > out->ip.len * 8) return 0;
  out->masklen = out->ip.len;
  memset(out->mask, 0, 16);
  for (int i = 0; i < out->masklen; i++) {
    // Each mask byte takes its share of the prefix, clamped to 0 to 8 bits. For /20 the shares are
    // 8, 8, 4 and 0, and 0xff00 >> 4 leaves 0xf0 in the low byte.
    int bits = ones - 8 * i;
    if (bits < 0) bits = 0;
    if (bits > 8) bits = 8;
    out->mask[i] = (uint8_t)(0xff00u >> bits);
  }
  // With the host bits cleared, ip is the first address of the network, which the containment
  // tests rely on.
  for (int i = 0; i < out->ip.len; i++) out->ip.b[i] &= out->mask[i];
  return 1;
}

static int number_and_mask(const ipnet* n, const uint8_t** nn, const uint8_t** m, int* len) {
  const uint8_t* v4 = to4(&n->ip);
  if (v4) {
    *nn = v4;
    *len = 4;
  } else {
    *nn = n->ip.b;
    *len = 16;
  }
  *m = n->mask;
  if (n->masklen == 16 && *len == 4) {
    *m += 12;
  } else if (n->masklen != *len) {
    return 0;
  }
  return 1;
}

static int contains(const ipnet* n, const addr* a) {
  const uint8_t *nn, *m;
  int len;
  if (!number_and_mask(n, &nn, &m, &len)) return 0;
  const uint8_t* ip = to4(a);
  int alen = 4;
  if (ip == 0) {
    ip = a->b;
    alen = 16;
  }
  // Families do not mix: an IPv4 or mapped address is not in a 16-byte network, not even ::/0.
  if (alen != len) return 0;
  for (int i = 0; i < len; i++) {
    if ((nn[i] & m[i]) != (ip[i] & m[i])) return 0;
  }
  return 1;
}

// Counts the leading one bits of a mask and fails if a one follows a zero.
static int prefix_len(const uint8_t* m, int len, int* out) {
  int ones = 0, i = 0;
  for (; i < len && m[i] == 0xff; i++) ones += 8;
  if (i < len) {
    uint8_t v = m[i];
    while (v & 0x80) {
      ones++;
      v = (uint8_t)(v << 1);
    }
    if (v != 0) return 0;
    for (++i; i < len; i++) {
      if (m[i] != 0) return 0;
    }
  }
  *out = ones;
  return 1;
}

static int last_ip(const ipnet* n, addr* last) {
  int ones;
  if (!prefix_len(n->mask, n->masklen, &ones)) return 0;
  int bits = n->masklen * 8;
  *last = n->ip;
  uint8_t* p = last->b + (last->len - bits / 8);
  for (int bit = ones; bit < bits; bit++) p[bit / 8] |= (uint8_t)(0x80u >> (bit % 8));
  return 1;
}

static int v6_net_contains_net(const ipnet* outer, const ipnet* inner) {
  int o = 0, in = 0;
  if (!prefix_len(outer->mask, 16, &o)) o = 0;
  if (!prefix_len(inner->mask, 16, &in)) in = 0;
  // A shorter prefix spans more addresses than the outer network can hold.
  if (in < o) return 0;
  for (int i = 0; i < 16; i++) {
    if (outer->ip.b[i] != (inner->ip.b[i] & outer->mask[i])) return 0;
  }
  return 1;
}

// net.cidr_contains and net.cidr_overlap: whether the network holds the address or network.
KEEP value* pexo_cidr_contains(value* a, value* b) {
  const char *s, *t;
  uint32_t n, m;
  ipnet outer, inner;
  if (!rt_str(a, &s, &n) || !parse_cidr(s, n, &outer) || !rt_str(b, &t, &m)) return 0;
  int slash = 0;
  for (uint32_t i = 0; i < m; i++) slash |= t[i] == '/';
  addr ad;
  // Text without a slash is tried as a single address; if that fails, parse_cidr refuses it as
  // well.
  if (!slash && parse_addr(t, m, &ad)) return pexo_boolean(contains(&outer, &ad));
  if (!parse_cidr(t, m, &inner)) return 0;
  if (outer.ip.len == 16 && outer.masklen == 16 && inner.ip.len == 16 && inner.masklen == 16 &&
      !is_mapped(outer.ip.b) && !is_mapped(inner.ip.b)) {
    return pexo_boolean(v6_net_contains_net(&outer, &inner));
  }
  // A prefix network is one unbroken range, so it lies inside the outer one when its first and
  // last addresses both do.
  if (!contains(&outer, &inner.ip)) return pexo_boolean(0);
  addr last;
  if (!last_ip(&inner, &last)) return 0;
  return pexo_boolean(contains(&outer, &last));
}

KEEP value* pexo_cidr_intersects(value* a, value* b) {
  const char *s, *t;
  uint32_t n, m;
  ipnet x, y;
  if (!rt_str(a, &s, &n) || !parse_cidr(s, n, &x) || !rt_str(b, &t, &m) || !parse_cidr(t, m, &y)) return 0;
  return pexo_boolean(contains(&x, &y.ip) || contains(&y, &x.ip));
}
