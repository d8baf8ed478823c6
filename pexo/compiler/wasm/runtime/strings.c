// Native string built-ins. Characters are Unicode code points; where text is decoded, a byte that is
// not part of valid UTF-8 is one character U+FFFD. Case mapping uses the simple mappings of the
// generated case table.
#include "unicode.h"
#include "num.h"

// Implements the string operations on tagged runtime values, from joining and searching to
// trimming, integer formatting and template strings. Entry points unpack operands into pointer and
// length, and an operand of the wrong type gives 0, the undefined result. Work then stays on raw
// bytes where byte and character positions agree or positions don't matter; otherwise the text is
// scanned one code point at a time through decode(). Results are gathered in a growable buf and
// copied into a new string value, or the input value itself is handed back when several of the
// operations find nothing to change.
#define KEEP __attribute__((used))

static int text(const value* v, const char** p, uint32_t* n) { return rt_str(v, p, n); }

static value* str_of(const char* p, uint32_t n) { return rt_string_copy(p, n); }

// The character at s[i] and its length: an invalid byte is U+FFFD of length 1.
static uint32_t decode(const char* s, uint32_t n, uint32_t i, uint32_t* cp) {
  // The result is at least 1 even on bad input, which is what lets the scanning loops that add it
  // to their index reach the end. Callers must pass i < n.
  int len = rt_utf8_decode(s + i, n - i, cp);
  if (len == 0) {
    *cp = 0xfffd;
    return 1;
  }
  return (uint32_t)len;
}

// When this holds, a byte offset is also a character index, so callers can skip decoding. The cast
// matters because a signed char would make bytes from 0x80 up negative and pass the test.
static int ascii(const char* s, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    if ((uint8_t)s[i] >= 0x80) return 0;
  }
  return 1;
}

// The code points of s.
static uint32_t* chars(const char* s, uint32_t n, uint32_t* count) {
  // A code point takes at least one byte, so n slots are enough; the extra slot keeps the request
  // above zero bytes for empty text. The caller gets the buffer.
  uint32_t* out = pexo_malloc((n + 1) * 4);
  uint32_t k = 0;
  for (uint32_t i = 0; i < n;) {
    uint32_t cp;
    i += decode(s, n, i, &cp);
    out[k++] = cp;
  }
  *count = k;
  return out;
}

// Re-encodes code points, so a byte that decode() turned into U+FFFD comes out as that character's
// three-byte encoding and not as the original byte.
static value* from_chars(const uint32_t* cs, uint32_t n) {
  buf b = {0, 0, 0};
  for (uint32_t i = 0; i < n; i++) rt_put_utf8(&b, cs[i]);
  if (b.p == 0) return str_of("", 0);
  value* r = str_of(b.p, b.len);
  pexo_free(b.p);
  return r;
}

// Finds the first byte-wise match at or after `from`, writing *at only on a hit. An empty `sub`
// matches at `from` itself without moving on, so a caller that loops must handle that case first.
static int find(const char* s, uint32_t n, const char* sub, uint32_t m, uint32_t from, uint32_t* at) {
  if (m > n) return 0;
  for (uint32_t i = from; i + m <= n; i++) {
    if (memcmp(s + i, sub, m) == 0) {
      *at = i;
      return 1;
    }
  }
  return 0;
}

KEEP value* pexo_strings_concat(value* delim, value* coll) {
  const char* d;
  uint32_t dn;
  if (!text(delim, &d, &dn) || coll == 0) return 0;
  int t = pexo_value_type(coll);
  if (t != T_ARRAY && t != T_SET) return 0;
  // Arrays and sets have the same struct layout, so one cast serves both; a set's members are
  // joined in value order.
  const varray* a = (const varray*)coll;
  if (a->len == 0) return str_of("", 0);
  buf b = {0, 0, 0};
  for (uint32_t i = 0; i < a->len; i++) {
    const char* p;
    uint32_t n;
    if (!text(a->elems[i], &p, &n)) return 0;
    if (i) buf_put(&b, d, dn);
    buf_put(&b, p, n);
  }
  // Tested only after the loop, so a lone element that is not a string has already given 0. The
  // element is returned as it is, without a copy.
  if (a->len == 1) return a->elems[0];
  value* r = str_of(b.p ? b.p : "", b.len);
  pexo_free(b.p);
  return r;
}

KEEP value* pexo_strings_indexof(value* sv, value* subv) {
  const char *s, *sub;
  uint32_t n, m;
  if (!text(sv, &s, &n) || !text(subv, &sub, &m)) return 0;
  if (m == 0) return 0;  // empty search character
  if (ascii(s, n) && ascii(sub, m)) {
    uint32_t at;
    return pexo_number_int(find(s, n, sub, m, 0, &at) ? (int64_t)at : -1);
  }
  // Here the answer must count characters: in "éa" the letter a is at byte 2 but the result is 1.
  // Since both sides are decoded, an invalid byte matches any other invalid byte and a real
  // U+FFFD.
  uint32_t cn, cm;
  uint32_t* cs = chars(s, n, &cn);
  uint32_t* csub = chars(sub, m, &cm);
  for (uint32_t j = 0; j + cm <= cn; j++) {
    if (memcmp(cs + j, csub, cm * 4) == 0) return pexo_number_int(j);
  }
  return pexo_number_int(-1);
}

static int int_operand(const value* v, int64_t* out) {
  return v != 0 && v->tag == T_NUMBER && rt_num_int64((const vnumber*)v, out);
}

// Offset and length count code points. A negative length means up to the end, a length past the
// end is clamped, and an offset past the end gives the empty string, but a negative offset gives 0
// even for empty text.
KEEP value* pexo_strings_substring(value* sv, value* offv, value* lenv) {
  const char* s;
  uint32_t n;
  int64_t off, len;
  if (!text(sv, &s, &n) || !int_operand(offv, &off) || !int_operand(lenv, &len)) return 0;
  if (off < 0) return 0;  // negative offset
  if (n == 0) return str_of("", 0);
  if (ascii(s, n)) {
    // Must come before the narrowing casts below: from here on `off` is under n, so it fits 32
    // bits and n - off is at least 1. With n = 5, off = 3, len = 10, take becomes 2.
    if (off >= (int64_t)n) return str_of("", 0);
    if (len < 0) return str_of(s + off, n - (uint32_t)off);
    if (off == 0 && len >= (int64_t)n) return sv;
    uint32_t take = (uint32_t)(len < (int64_t)(n - off) ? len : (int64_t)(n - off));
    return str_of(s + off, take);
  }
  uint32_t cn;
  uint32_t* cs = chars(s, n, &cn);
  // Returning the input keeps its bytes untouched, whereas from_chars() below would rewrite
  // invalid ones as U+FFFD.
  if (off == 0 && len >= (int64_t)cn) return sv;
  if (off >= (int64_t)cn) return str_of("", 0);
  uint32_t rest = cn - (uint32_t)off;
  uint32_t take = len >= 0 && len < (int64_t)rest ? (uint32_t)len : rest;
  return from_chars(cs + off, take);
}

// `expr` is evaluated with both operands already unpacked as a, an, b and bn, so it may use those
// names freely.
#define PAIR(name, expr)                                    \
  KEEP value* name(value* av, value* bv) {                  \
    const char *a, *b;                                      \
    uint32_t an, bn;                                        \
    if (!text(av, &a, &an) || !text(bv, &b, &bn)) return 0; \
    return pexo_boolean(expr);                              \
  }

static int contains(const char* a, uint32_t an, const char* b, uint32_t bn) {
  uint32_t at;
  return bn == 0 || find(a, an, b, bn, 0, &at);
}

// These three compare bytes without decoding. The bn <= an test has to come first in the next two,
// or memcmp would read outside `a`.
PAIR(pexo_strings_contains, contains(a, an, b, bn))
PAIR(pexo_strings_startswith, bn <= an && memcmp(a, b, bn) == 0)
PAIR(pexo_strings_endswith, bn <= an && memcmp(a + an - bn, b, bn) == 0)

static uint32_t case_map(const case_run* runs, unsigned n, uint32_t cp) {
  // Binary search for the first run whose end is not below cp. It relies on the runs being sorted
  // and not overlapping.
  unsigned lo = 0, hi = n;
  while (lo < hi) {
    unsigned mid = lo + (hi - lo) / 2;
    if (runs[mid].end < (int)cp) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // A run covers only every stride-th code point from its start. Given a run from 0x100 to 0x12e
  // with stride 2 and delta 1, 0x102 maps to 0x103 while 0x101 maps to itself.
  if (lo < n && runs[lo].start <= (int)cp && (int)cp <= runs[lo].end &&
      ((int)cp - runs[lo].start) % runs[lo].stride == 0) {
    return (uint32_t)((int)cp + runs[lo].delta);
  }
  return cp;
}

static value* map_case(value* sv, int upper) {
  const char* s;
  uint32_t n;
  if (!text(sv, &s, &n)) return 0;
  buf b = {0, 0, 0};
  int changed = 0;
  if (ascii(s, n)) {
    for (uint32_t i = 0; i < n; i++) {
      char c = s[i];
      if (upper && c >= 'a' && c <= 'z') c = (char)(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = (char)(c + 32);
      changed |= c != s[i];
      buf_putc(&b, c);
    }
  } else {
    // Text with non-ASCII bytes always gets a new string, even if no letter changes, because
    // decoding may have replaced invalid bytes.
    changed = 1;
    for (uint32_t i = 0; i < n;) {
      uint32_t cp;
      i += decode(s, n, i, &cp);
      rt_put_utf8(&b, upper ? case_map(case_upper, case_upper_len, cp) : case_map(case_lower, case_lower_len, cp));
    }
  }
  if (!changed) return sv;
  value* r = str_of(b.p ? b.p : "", b.len);
  pexo_free(b.p);
  return r;
}

KEEP value* pexo_strings_upper(value* s) { return map_case(s, 1); }
KEEP value* pexo_strings_lower(value* s) { return map_case(s, 0); }

// Fills the output from its end while reading forwards, copying each character's bytes in their
// own order so that sequences stay intact: 61 C3 A9 becomes C3 A9 61. Invalid bytes are moved
// unchanged.
KEEP value* pexo_strings_reverse(value* sv) {
  const char* s;
  uint32_t n;
  if (!text(sv, &s, &n)) return 0;
  char* out = pexo_malloc(n + 1);
  uint32_t end = n;
  for (uint32_t i = 0; i < n;) {
    uint32_t cp;
    uint32_t len = decode(s, n, i, &cp);
    end -= len;
    memcpy(out + end, s + i, len);
    i += len;
  }
  out[n] = 0;
  // The value takes over `out` without copying, so the buffer must not be freed here.
  return pexo_string(out, n);
}

KEEP value* pexo_strings_split(value* sv, value* sepv) {
  const char *s, *sep;
  uint32_t n, m;
  if (!text(sv, &s, &n) || !text(sepv, &sep, &m)) return 0;
  value* out = pexo_array();
  // An empty separator yields one element per character, and an empty array for empty text. It
  // also has to be handled apart because the loop below advances by m and would never end with m =
  // 0.
  if (m == 0) {
    for (uint32_t i = 0; i < n;) {
      uint32_t cp;
      uint32_t len = decode(s, n, i, &cp);
      pexo_array_append(out, str_of(s + i, len));
      i += len;
    }
    return out;
  }
  uint32_t start = 0, at;
  if (!find(s, n, sep, m, 0, &at)) {
    pexo_array_append(out, sv);
    return out;
  }
  while (find(s, n, sep, m, start, &at)) {
    pexo_array_append(out, str_of(s + start, at - start));
    start = at + m;
  }
  // The tail is added even when empty, so "a,b," split on "," gives "a", "b" and "".
  pexo_array_append(out, str_of(s + start, n - start));
  return out;
}

// The pointers are borrowed from the string values being matched; a pattern owns no memory.
typedef struct {
  const char* old;
  uint32_t oldn;
  const char* repl;
  uint32_t repln;
} pattern;

// Replaces, left to right, the first pattern (in list order) that begins at each position; replaced
// text is not scanned again. An empty pattern matches at character boundaries only, at most once
// per position.
static value* replace_all(const char* s, uint32_t n, const pattern* pats, uint32_t npats) {
  // One flag per byte position plus one for the end of the text, where an empty pattern may match
  // too.
  uint8_t* boundary = pexo_malloc(n + 1);
  memset(boundary, 0, n + 1);
  for (uint32_t i = 0; i < n;) {
    uint32_t cp;
    boundary[i] = 1;
    i += decode(s, n, i, &cp);
  }
  boundary[n] = 1;
  buf b = {0, 0, 0};
  uint32_t last = 0, i = 0;
  // Position of the last empty match. It is 64 bits wide so that -1 can mean none without clashing
  // with a real position.
  int64_t empty_at = -1;
  while (i <= n) {
    const pattern* hit = 0;
    // List order decides, not length: with "a" before "ab", the text "ab" has its "a" replaced and
    // the "b" left.
    for (uint32_t k = 0; k < npats; k++) {
      const pattern* p = &pats[k];
      int ok = p->oldn == 0 ? (boundary[i] && empty_at != (int64_t)i)
                            : (p->oldn <= n - i && memcmp(s + i, p->old, p->oldn) == 0);
      if (ok) {
        hit = p;
        break;
      }
    }
    if (hit == 0) {
      i++;
      continue;
    }
    buf_put(&b, s + last, i - last);
    buf_put(&b, hit->repl, hit->repln);
    if (hit->oldn == 0) {
      // i stays put, so the next round can still match a non-empty pattern here, while empty_at
      // stops the empty one from matching again and looping forever. Replacing "" with "-" in "ab"
      // gives "-a-b-".
      empty_at = i;
    } else {
      i += hit->oldn;
    }
    last = i;
  }
  if (last < n) buf_put(&b, s + last, n - last);
  pexo_free(boundary);
  value* r = str_of(b.p ? b.p : "", b.len);
  pexo_free(b.p);
  return r;
}

KEEP value* pexo_strings_replace(value* sv, value* oldv, value* replv) {
  const char *s, *o, *r;
  uint32_t n, on, rn;
  if (!text(sv, &s, &n) || !text(oldv, &o, &on) || !text(replv, &r, &rn)) return 0;
  pattern p = {o, on, r, rn};
  value* out = replace_all(s, n, &p, 1);
  const char* q;
  uint32_t qn;
  rt_str(out, &q, &qn);
  // An unchanged result is answered with the original value, not the equal copy.
  if (qn == n && memcmp(q, s, n) == 0) return sv;
  return out;
}

KEEP value* pexo_strings_replace_n(value* patsv, value* sv) {
  const char* s;
  uint32_t n;
  if (patsv == 0 || patsv->tag != T_OBJECT || !text(sv, &s, &n)) return 0;
  const vobject* o = (const vobject*)patsv;
  // Patterns are filled in the object's key order, so where several keys match at one position the
  // earliest key wins.
  pattern* pats = pexo_malloc((o->len + 1) * sizeof(pattern));
  for (uint32_t i = 0; i < o->len; i++) {
    if (!text(o->keys[i], &pats[i].old, &pats[i].oldn)) return 0;
    if (!text(o->vals[i], &pats[i].repl, &pats[i].repln)) return 0;
  }
  return replace_all(s, n, pats, o->len);
}

// Bit flags: BOTH is LEFT | RIGHT, and trim_while() tests each side separately.
enum { LEFT = 1, RIGHT = 2, BOTH = 3 };

static int in_set(const uint32_t* set, uint32_t n, uint32_t cp) {
  for (uint32_t i = 0; i < n; i++) {
    if (set[i] == cp) return 1;
  }
  return 0;
}

static int is_space(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return 1;
    default:
      // The U+2000 to U+200A block of spaces. The zero-width space U+200B lies just outside and is
      // not trimmed.
      return r >= 0x2000 && r <= 0x200a;
  }
}

// s without the leading and/or trailing characters in `set` (white space when set is 0).
static value* trim_while(value* sv, const char* s, uint32_t n, int side, const uint32_t* set, uint32_t setn) {
  uint32_t count;
  uint32_t* cs = chars(s, n, &count);
  // Byte offset of each character, with off[count] = n as the end mark. This scan steps exactly as
  // chars() does, so cs and off line up, and cutting by offset leaves the original bytes in the
  // middle alone.
  uint32_t* off = pexo_malloc((count + 1) * 4);
  uint32_t k = 0;
  for (uint32_t i = 0; i < n;) {
    uint32_t cp;
    off[k++] = i;
    i += decode(s, n, i, &cp);
  }
  off[count] = n;
  // The kept characters are the half-open range b to e. Both loops stop when the two meet, so text
  // made up wholly of trimmed characters ends as an empty string.
  uint32_t b = 0, e = count;
  if (side & LEFT) {
    while (b < e && (set ? in_set(set, setn, cs[b]) : is_space(cs[b]))) b++;
  }
  if (side & RIGHT) {
    while (e > b && (set ? in_set(set, setn, cs[e - 1]) : is_space(cs[e - 1]))) e--;
  }
  if (b == 0 && e == count) return sv;
  return str_of(s + off[b], off[e] - off[b]);
}

// The cut string is a set of characters in no order, not a prefix or suffix: trimming "abcba" with
// "ab" leaves "c".
static value* trim_chars(value* sv, value* cutv, int side) {
  const char *s, *cut;
  uint32_t n, cn;
  if (!text(sv, &s, &n) || !text(cutv, &cut, &cn)) return 0;
  if (n == 0 || cn == 0) return sv;
  uint32_t setn;
  uint32_t* set = chars(cut, cn, &setn);
  return trim_while(sv, s, n, side, set, setn);
}

KEEP value* pexo_strings_trim(value* s, value* c) { return trim_chars(s, c, BOTH); }
KEEP value* pexo_strings_trim_left(value* s, value* c) { return trim_chars(s, c, LEFT); }
KEEP value* pexo_strings_trim_right(value* s, value* c) { return trim_chars(s, c, RIGHT); }

KEEP value* pexo_strings_trim_space(value* sv) {
  const char* s;
  uint32_t n;
  if (!text(sv, &s, &n)) return 0;
  return trim_while(sv, s, n, BOTH, 0, 0);
}

KEEP value* pexo_strings_trim_prefix(value* sv, value* pv) {
  const char *s, *p;
  uint32_t n, m;
  if (!text(sv, &s, &n) || !text(pv, &p, &m)) return 0;
  // Removes one occurrence at most, so "aab" without prefix "a" is "ab". An empty prefix falls
  // through and returns the input value.
  if (m > 0 && m <= n && memcmp(s, p, m) == 0) return str_of(s + m, n - m);
  return sv;
}

KEEP value* pexo_strings_trim_suffix(value* sv, value* pv) {
  const char *s, *p;
  uint32_t n, m;
  if (!text(sv, &s, &n) || !text(pv, &p, &m)) return 0;
  if (m > 0 && m <= n && memcmp(s + n - m, p, m) == 0) return str_of(s, n - m);
  return sv;
}

// format_int: the integer (a plain integer text exactly, any other number truncated) in base 2, 8,
// 10 or 16, lower-case digits.
KEEP value* pexo_strings_format_int(value* xv, value* basev) {
  if (xv == 0 || xv->tag != T_NUMBER || basev == 0 || basev->tag != T_NUMBER) return 0;
  char tmp[24];
  uint32_t bl;
  const char* bt = rt_num_text((const vnumber*)basev, &bl, tmp);
  // The base is recognised by its exact text; any other text leaves 0 and gives an undefined
  // result.
  uint32_t base = 0;
  if (bl == 1 && bt[0] == '2') base = 2;
  if (bl == 1 && bt[0] == '8') base = 8;
  if (bl == 2 && bt[0] == '1' && bt[1] == '0') base = 10;
  if (bl == 2 && bt[0] == '1' && bt[1] == '6') base = 16;
  if (base == 0) return 0;
  char tmp2[24];
  uint32_t tl;
  const char* t = rt_num_text((const vnumber*)xv, &tl, tmp2);
  uint32_t d = tl > 0 && (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // Starts false when there is nothing after the sign, so an empty or sign-only text is not taken
  // as an integer.
  int plain = d < tl;
  for (uint32_t i = d; i < tl; i++) plain = plain && t[i] >= '0' && t[i] <= '9';
  bigint z;
  if (plain) {
    bi_from_dec(&z, t + d, tl - d);
    // Zero has no limbs, and the test on z.n keeps "-0" from being written with a minus sign.
    z.neg = t[0] == '-' && z.n != 0;
  } else {
    // Fractions and exponents go through a float and lose their fraction towards zero: -3.7
    // becomes -3, which is "-11" in base 2.
    flt f;
    if (!rt_num_float((const vnumber*)xv, &f)) return 0;
    uint32_t len;
    char* it = flt_integral_text(flt_trunc(f), &len);
    uint32_t s = it[0] == '-' ? 1 : 0;
    bi_from_dec(&z, it + s, len - s);
    z.neg = s && z.n != 0;
  }
  if (base == 10) {
    uint32_t len;
    char* out = bi_to_dec(&z, &len);
    return pexo_string(out, len);
  }
  // Repeated division by the base, least significant digit first.
  static const char digits[] = "0123456789abcdef";
  buf b = {0, 0, 0};
  // The division works on the magnitude, while z keeps the sign for the end.
  bigint q = z;
  q.neg = 0;
  bigint bb;
  bi_from_i64(&bb, base);
  if (q.n == 0) buf_putc(&b, '0');
  // Ten in base 2 leaves remainders 0, 1, 0, 1, so the buffer holds "0101" until it is reversed.
  // Zero never enters the loop, hence the digit written above.
  while (q.n) {
    bigint r;
    bi_divmod(&q, &r, &q, &bb);
    buf_putc(&b, digits[r.n ? r.d[0] : 0]);
  }
  // Appended last because the reversal below turns the end of the buffer into its front.
  if (z.neg) buf_putc(&b, '-');
  char* out = pexo_malloc(b.len + 1);
  for (uint32_t i = 0; i < b.len; i++) out[i] = b.p[b.len - 1 - i];
  out[b.len] = 0;
  return pexo_string(out, b.len);
}

// internal.template_string: the concatenation of the parts, each a primitive value (strings as they
// are, others in their written form) or a set of the values an expression took ("<undefined>" when
// empty). More than one combination is a conflict and aborts.
void rt_dump_term(buf* b, const value* v);

KEEP value* pexo_template_string(value* parts) {
  if (parts == 0 || parts->tag != T_ARRAY) return 0;
  const varray* a = (const varray*)parts;
  buf b = {0, 0, 0};
  for (uint32_t i = 0; i < a->len; i++) {
    const value* v = a->elems[i];
    int t = pexo_value_type(v);
    if (t == T_SET) {
      const vset* s = (const vset*)v;
      if (s->len == 0) {
        buf_put(&b, "<undefined>", 11);
        continue;
      }
      // pexo_abort() does not return, so the read of elems[0] is reached only with exactly one
      // member.
      if (s->len > 1) pexo_abort("template-strings must not produce multiple outputs");
      v = s->elems[0];  // a set's member is written whatever its kind
    } else if (t == T_ARRAY || t == T_OBJECT) {
      pexo_abort(t == T_ARRAY ? "illegal argument type: array" : "illegal argument type: object");
    }
    const char* p;
    uint32_t n;
    // Strings go in raw, without quotes; other kinds are left to rt_dump_term().
    if (rt_str(v, &p, &n)) {
      buf_put(&b, p, n);
    } else {
      rt_dump_term(&b, v);
    }
  }
  value* r = str_of(b.p ? b.p : "", b.len);
  pexo_free(b.p);
  return r;
}
