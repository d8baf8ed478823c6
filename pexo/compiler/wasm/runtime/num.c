// Arbitrary-precision integers, decimal texts and 64-bit-mantissa binary floating values.
// Every operation allocates its result on the heap; values are never changed in place, so a result
// may share nothing with its operands.
#include "num.h"

// Limbs are 32 bits wide with the least significant first. The block is not cleared, so a caller
// that accumulates into it, as bi_mul and bi_shl do, must zero it first. A count of 0 gives a null
// pointer.
static uint32_t* limbs(uint32_t n) { return n ? pexo_malloc(n * 4) : 0; }

// Brings a result to its canonical form: no zero limb at the top, and zero as n == 0 with neg ==
// 0. bi_cmp_mag compares limb counts first and bi_bitlen takes the leading zeros of the top limb,
// so both give wrong results on an untrimmed number.
static void trim(bigint* r) {
  while (r->n && r->d[r->n - 1] == 0) r->n--;
  if (r->n == 0) r->neg = 0;
}

void bi_from_i64(bigint* r, int64_t v) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined: it becomes the magnitude 2^63, which
  // has no positive int64_t.
  uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  r->neg = v < 0;
  r->d = limbs(2);
  r->d[0] = (uint32_t)u;
  r->d[1] = (uint32_t)(u >> 32);
  r->n = 2;
  trim(r);
}

// Returns 0 and leaves *out alone when the value does not fit.
int bi_to_i64(const bigint* a, int64_t* out) {
  if (a->n > 2) return 0;
  uint64_t u = 0;
  if (a->n > 0) u = a->d[0];
  if (a->n > 1) u |= (uint64_t)a->d[1] << 32;
  if (a->neg) {
    // The negative range reaches one further than the positive one, so a magnitude of exactly 2^63
    // is accepted here and becomes INT64_MIN.
    if (u > (uint64_t)1 << 63) return 0;
    *out = (int64_t)(0 - u);
  } else {
    if (u > (uint64_t)INT64_MAX) return 0;
    *out = (int64_t)u;
  }
  return 1;
}

int bi_cmp_mag(const bigint* a, const bigint* b) {
  if (a->n != b->n) return a->n < b->n ? -1 : 1;
  for (uint32_t i = a->n; i-- > 0;) {
    if (a->d[i] != b->d[i]) return a->d[i] < b->d[i] ? -1 : 1;
  }
  return 0;
}

int bi_cmp(const bigint* a, const bigint* b) {
  // Zero is never marked negative, so differing signs settle the order without a look at the
  // limbs.
  if (a->neg != b->neg) return a->neg ? -1 : 1;
  int c = bi_cmp_mag(a, b);
  return a->neg ? -c : c;
}

// Adds magnitudes only. The result has one limb more than the longer operand and may have a zero
// on top; the caller sets the sign and trims.
static void mag_add(bigint* r, const bigint* a, const bigint* b) {
  if (a->n < b->n) {
    const bigint* t = a;
    a = b;
    b = t;
  }
  uint32_t* d = limbs(a->n + 1);
  uint64_t carry = 0;
  for (uint32_t i = 0; i < a->n; i++) {
    uint64_t s = (uint64_t)a->d[i] + (i < b->n ? b->d[i] : 0) + carry;
    d[i] = (uint32_t)s;
    carry = s >> 32;
  }
  d[a->n] = (uint32_t)carry;
  r->d = d;
  r->n = a->n + 1;
}

// |a| - |b| with |a| >= |b|.
static void mag_sub(bigint* r, const bigint* a, const bigint* b) {
  uint32_t* d = limbs(a->n);
  int64_t borrow = 0;
  for (uint32_t i = 0; i < a->n; i++) {
    // A negative difference borrows 2^32 from the next limb: 0 - 1 gives -1, stored as 0xffffffff
    // with borrow 1. The last borrow is 0 because |a| >= |b|.
    int64_t s = (int64_t)a->d[i] - (i < b->n ? b->d[i] : 0) - borrow;
    borrow = s < 0;
    d[i] = (uint32_t)(s + (borrow ? ((int64_t)1 << 32) : 0));
  }
  r->d = d;
  r->n = a->n;
}

// Adds a and b, with b's sign taken from bneg so that bi_sub can flip it without copying b. Equal
// signs add the magnitudes; otherwise the smaller is taken from the larger, whose sign wins. The
// result is built in a local and stored last, so r may be the same object as a or b, as in
// round_prec.
static void add_signed(bigint* r, const bigint* a, const bigint* b, int bneg) {
  bigint res;
  if (a->neg == bneg) {
    mag_add(&res, a, b);
    res.neg = a->neg;
  } else if (bi_cmp_mag(a, b) >= 0) {
    mag_sub(&res, a, b);
    res.neg = a->neg;
  } else {
    mag_sub(&res, b, a);
    res.neg = bneg;
  }
  trim(&res);
  *r = res;
}

void bi_add(bigint* r, const bigint* a, const bigint* b) { add_signed(r, a, b, b->neg); }
// Flips b's sign for the addition, except that a zero b keeps sign 0.
void bi_sub(bigint* r, const bigint* a, const bigint* b) { add_signed(r, a, b, !b->neg && b->n ? 1 : 0); }

void bi_mul(bigint* r, const bigint* a, const bigint* b) {
  bigint res;
  res.n = a->n + b->n;
  res.d = limbs(res.n);
  memset(res.d, 0, res.n * 4);
  for (uint32_t i = 0; i < a->n; i++) {
    uint64_t carry = 0;
    uint64_t x = a->d[i];
    for (uint32_t j = 0; j < b->n; j++) {
      // This cannot overflow: (2^32-1)^2 plus two further values of at most 2^32-1 is exactly
      // 2^64-1.
      uint64_t t = x * b->d[j] + res.d[i + j] + carry;
      res.d[i + j] = (uint32_t)t;
      carry = t >> 32;
    }
    // Earlier rows have not reached this limb yet, so the carry is stored rather than added.
    res.d[i + b->n] = (uint32_t)carry;
  }
  res.neg = a->neg != b->neg;
  trim(&res);
  *r = res;
}

// The number of significant bits of the magnitude, 0 for zero. For 2^32 there are two limbs with a
// top limb of 1, so 32 + (32 - 31) = 33.
uint32_t bi_bitlen(const bigint* a) {
  if (a->n == 0) return 0;
  return (a->n - 1) * 32 + (32 - (uint32_t)__builtin_clz(a->d[a->n - 1]));
}

void bi_shl(bigint* r, const bigint* a, uint32_t bits) {
  if (a->n == 0) {
    r->n = 0;
    r->neg = 0;
    r->d = 0;
    return;
  }
  uint32_t w = bits / 32, s = bits % 32;
  bigint res;
  res.n = a->n + w + 1;
  res.d = limbs(res.n);
  memset(res.d, 0, res.n * 4);
  for (uint32_t i = 0; i < a->n; i++) {
    // Shifting in 64 bits keeps the bits that leave the limb; they go into the next one up, for
    // which the result has a spare limb.
    uint64_t v = (uint64_t)a->d[i] << s;
    res.d[i + w] |= (uint32_t)v;
    res.d[i + w + 1] |= (uint32_t)(v >> 32);
  }
  res.neg = a->neg;
  trim(&res);
  *r = res;
}

// Shifts the magnitude and keeps the sign, so it rounds toward zero: -5 shifted by 1 is -2.
void bi_shr(bigint* r, const bigint* a, uint32_t bits) {
  uint32_t w = bits / 32, s = bits % 32;
  bigint res;
  if (w >= a->n) {
    r->n = 0;
    r->neg = 0;
    r->d = 0;
    return;
  }
  res.n = a->n - w;
  res.d = limbs(res.n);
  for (uint32_t i = 0; i < res.n; i++) {
    uint64_t v = a->d[i + w];
    // The next limb up fills the high half, so its low bits move down into this limb. A shift of 0
    // works too, with no shift by 32.
    if (i + w + 1 < a->n) v |= (uint64_t)a->d[i + w + 1] << 32;
    res.d[i] = (uint32_t)(v >> s);
  }
  res.neg = a->neg;
  trim(&res);
  *r = res;
}

// Divides the magnitude by a small divisor in place; returns the remainder.
static uint32_t div_small(bigint* a, uint32_t v) {
  uint64_t rem = 0;
  for (uint32_t i = a->n; i-- > 0;) {
    // rem is below v, so cur is below v * 2^32 and the quotient digit fits in 32 bits.
    uint64_t cur = (rem << 32) | a->d[i];
    a->d[i] = (uint32_t)(cur / v);
    rem = cur % v;
  }
  trim(a);
  return (uint32_t)rem;
}

static bigint copy(const bigint* a) {
  bigint r = {a->neg, a->n, limbs(a->n)};
  if (a->n) memcpy(r.d, a->d, a->n * 4);
  return r;
}

// Division that truncates toward zero, with the remainder taking a's sign: -7 by 2 gives -3 and
// -1. b must not be zero. Either q or m may be null when the caller does not want it.
void bi_divmod(bigint* q, bigint* m, const bigint* a, const bigint* b) {
  int qneg = a->neg != b->neg;
  int mneg = a->neg;
  if (bi_cmp_mag(a, b) < 0) {
    bigint zero = {0, 0, 0};
    // The remainder is copied before *q is written, so q may be the same object as a.
    bigint rem = copy(a);
    if (q) *q = zero;
    if (m) *m = rem;
    return;
  }
  if (b->n == 1) {
    bigint qq = copy(a);
    uint32_t r = div_small(&qq, b->d[0]);
    qq.neg = qq.n ? qneg : 0;
    if (q) *q = qq;
    if (m) {
      bi_from_i64(m, r);
      m->neg = m->n ? mneg : 0;
    }
    return;
  }
  // Long division on normalised operands (the divisor's top limb has its top bit set).
  uint32_t s = (uint32_t)__builtin_clz(b->d[b->n - 1]);
  bigint un, vn;
  // Shifting both operands by the same amount leaves the quotient unchanged and multiplies the
  // remainder by 2^s, which is undone at the end. With the divisor's top bit set, the digit
  // estimate below is at most two too large.
  bi_shl(&un, a, s);
  bi_shl(&vn, b, s);
  un.neg = vn.neg = 0;
  uint32_t n = vn.n, mlen = un.n - n;
  // One extra limb on top, because the first round reads and writes u[mlen + n].
  uint32_t* u = limbs(un.n + 1);
  memcpy(u, un.d, un.n * 4);
  u[un.n] = 0;
  uint32_t* v = vn.d;
  bigint qq;
  qq.n = mlen + 1;
  qq.d = limbs(qq.n);
  for (uint32_t j = mlen + 1; j-- > 0;) {
    // Estimates a quotient digit from the top two limbs of the running remainder and the top limb
    // of the divisor.
    uint64_t num = ((uint64_t)u[j + n] << 32) | u[j + n - 1];
    uint64_t qhat = num / v[n - 1];
    uint64_t rhat = num % v[n - 1];
    // The divisor's second limb corrects the estimate. It exists because one-limb divisors were
    // handled above. Once rhat reaches 2^32 the test can no longer succeed and its shift would
    // overflow, so the loop stops.
    while (qhat >= ((uint64_t)1 << 32) || qhat * v[n - 2] > ((rhat << 32) | u[j + n - 2])) {
      qhat--;
      rhat += v[n - 1];
      if (rhat >= ((uint64_t)1 << 32)) break;
    }
    // Subtracts qhat * v from the current window of u, carrying the product and the borrow
    // separately.
    int64_t borrow = 0;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; i++) {
      uint64_t p = qhat * v[i] + carry;
      carry = p >> 32;
      int64_t t = (int64_t)u[i + j] - borrow - (int64_t)(uint32_t)p;
      u[i + j] = (uint32_t)t;
      borrow = t < 0;
    }
    int64_t t = (int64_t)u[j + n] - borrow - (int64_t)carry;
    u[j + n] = (uint32_t)t;
    // A negative result means the estimate was still one too large: the divisor is added back
    // once, and the final carry cancels the borrow.
    if (t < 0) {
      qhat--;
      uint64_t c = 0;
      for (uint32_t i = 0; i < n; i++) {
        uint64_t sum = (uint64_t)u[i + j] + v[i] + c;
        u[i + j] = (uint32_t)sum;
        c = sum >> 32;
      }
      u[j + n] += (uint32_t)c;
    }
    qq.d[j] = (uint32_t)qhat;
  }
  qq.neg = qneg;
  trim(&qq);
  if (q) *q = qq;
  if (m) {
    // What is left in the low n limbs of u is the shifted remainder; shifting right by s gives the
    // real one.
    bigint rem = {0, n, u};
    trim(&rem);
    bigint out;
    bi_shr(&out, &rem, s);
    out.neg = out.n ? mneg : 0;
    *m = out;
  }
}

// Reads up to nine digits at a time, as 10^9 is the largest power of ten that fits a limb,
// computing acc * 10^k + chunk. For "12345678901" the first chunk is 123456789, then 01 multiplies
// by 100 and adds 1. A chunk adds at most one limb, which the allocation allows for. The input
// must consist of digits only.
void bi_from_dec(bigint* r, const char* digits, uint32_t n) {
  bigint acc = {0, 0, limbs(n / 9 + 2)};
  for (uint32_t i = 0; i < n;) {
    uint32_t chunk = 0, mul = 1;
    for (uint32_t k = 0; k < 9 && i < n; k++, i++) {
      chunk = chunk * 10 + (uint32_t)(digits[i] - '0');
      mul *= 10;
    }
    uint64_t carry = chunk;
    for (uint32_t j = 0; j < acc.n; j++) {
      uint64_t t = (uint64_t)acc.d[j] * mul + carry;
      acc.d[j] = (uint32_t)t;
      carry = t >> 32;
    }
    if (carry) acc.d[acc.n++] = (uint32_t)carry;
  }
  trim(&acc);
  *r = acc;
}

// Raises ten by repeated squaring. For e = 5 the low bit puts 10 into acc, base goes to 100 and
// then 10^4, and the top bit makes acc 10^5.
void bi_pow10(bigint* r, uint32_t e) {
  bigint acc;
  bi_from_i64(&acc, 1);
  bigint base;
  bi_from_i64(&base, 10);
  while (e) {
    if (e & 1) bi_mul(&acc, &acc, &base);
    e >>= 1;
    // The test skips a last squaring, the largest one, whose result nothing would use.
    if (e) bi_mul(&base, &base, &base);
  }
  *r = acc;
}

char* bi_to_dec(const bigint* a, uint32_t* len) {
  // div_small works in place, so a copy is consumed.
  bigint t = copy(a);
  // A limb is below 4294967296 and so adds at most ten decimal digits.
  uint32_t cap = a->n * 10 + 2;
  char* tmp = pexo_malloc(cap);
  uint32_t k = 0;
  while (t.n) {
    uint32_t r = div_small(&t, 1000000000u);
    for (int i = 0; i < 9; i++) {
      tmp[k++] = (char)('0' + r % 10);
      r /= 10;
      // Only the most significant chunk drops its leading zeros; the others must write all nine
      // digits. 1000000007 writes 7 and eight zeros, then 1, and is reversed below.
      if (t.n == 0 && r == 0) break;
    }
  }
  if (k == 0) tmp[k++] = '0';
  char* out = pexo_malloc(k + 2);
  uint32_t o = 0;
  if (a->neg) out[o++] = '-';
  while (k) out[o++] = tmp[--k];
  out[o] = 0;
  pexo_free(tmp);
  *len = o;
  return out;
}

// Splits a text into digits * 10^exp without leading or trailing zeros. "-1.50e3" collects 150
// with exp -2, the exponent makes it 1, and stripping the zero leaves 15 with exp 2. It takes more
// than JSON does: a leading plus, ".5" and "5.". On failure it returns 0 and *out is not usable.
int dec_parse(const char* s, uint32_t n, decimal* out) {
  uint32_t i = 0;
  out->neg = 0;
  if (i < n && s[i] == '-') {
    out->neg = 1;
    i++;
  } else if (i < n && s[i] == '+') {
    i++;
  }
  // Digits of the integer and fraction parts, copied without the point.
  char* digits = pexo_malloc(n + 1);
  uint32_t nd = 0;
  int64_t exp = 0;
  int any = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    digits[nd++] = s[i++];
    any = 1;
  }
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      digits[nd++] = s[i++];
      exp--;
      any = 1;
    }
  }
  if (!any) return 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    int eneg = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= n) return 0;
    int64_t ev = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      // Further digits are read but ignored once the value reaches 2^40, so a long exponent cannot
      // overflow ev.
      if (ev < (int64_t)1 << 40) ev = ev * 10 + (s[i] - '0');
      i++;
    }
    exp += eneg ? -ev : ev;
  }
  if (i != n) return 0;
  uint32_t lead = 0;
  while (lead < nd && digits[lead] == '0') lead++;
  uint32_t end = nd;
  while (end > lead && digits[end - 1] == '0') {
    end--;
    exp++;
  }
  out->digits = digits + lead;
  out->ndigits = end - lead;
  // All zero texts come out alike, with no digits, exponent 0 and no sign, whatever was written:
  // "-0.00e7" equals "0".
  out->exp = out->ndigits ? exp : 0;
  if (out->ndigits == 0) out->neg = 0;
  return 1;
}

int rt_num_valid(const char* s, uint32_t n) {
  decimal d;
  return dec_parse(s, n, &d);
}

int dec_to_bigint(const decimal* d, bigint* out) {
  if (d->ndigits == 0) {
    out->neg = 0;
    out->n = 0;
    out->d = 0;
    return 1;
  }
  // Trailing zeros are already moved into the exponent, so a negative one means a real fraction:
  // "1.0" passes and "1.5" does not.
  if (d->exp < 0) return 0;
  // Checked before the power is computed, so that a short text with a huge exponent does not ask
  // for a huge number.
  if ((int64_t)d->ndigits + d->exp > MAX_BIGINT_DIGITS) return 0;
  bigint m;
  bi_from_dec(&m, d->digits, d->ndigits);
  if (d->exp > 0) {
    bigint p;
    bi_pow10(&p, (uint32_t)d->exp);
    bi_mul(&m, &m, &p);
  }
  m.neg = d->neg;
  trim(&m);
  *out = m;
  return 1;
}

// Returns the stored text itself for NUM_REF, and otherwise writes into tmp, so the result may
// live only as long as the caller's buffer. The 24 bytes hold a sign, 19 digits and the
// terminator.
const char* rt_num_text(const vnumber* n, uint32_t* len, char tmp[24]) {
  if (n->kind == NUM_REF) {
    *len = n->len;
    return n->text;
  }
  int64_t v = n->i;
  uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  char rev[24];
  int k = 0;
  do {
    rev[k++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  int o = 0;
  if (v < 0) tmp[o++] = '-';
  while (k) tmp[o++] = rev[--k];
  tmp[o] = 0;
  *len = (uint32_t)o;
  return tmp;
}

int rt_num_decimal(const vnumber* n, decimal* out) {
  char tmp[24];
  uint32_t len;
  const char* t = rt_num_text(n, &len, tmp);
  if (n->kind == NUM_INT) {
    char* c = pexo_malloc(len + 1);
    memcpy(c, t, len + 1);
    t = c;
  }
  // dec_parse copies the digits to the heap, so *out does not depend on tmp.
  return dec_parse(t, len, out);
}

// Reads the text directly, without bigints. An exponent is not understood, so "1e3" gives 0
// although it is an integer; rt_num_bigint accepts it.
int rt_num_int64(const vnumber* n, int64_t* out) {
  if (n->kind == NUM_INT) {
    *out = n->i;
    return 1;
  }
  // An optional sign, digits, and optionally a point followed by zeros only.
  const char* s = n->text;
  uint32_t len = n->len, i = 0;
  int neg = 0;
  if (i < len && s[i] == '-') {
    neg = 1;
    i++;
  }
  uint32_t start = i;
  uint64_t v = 0;
  while (i < len && s[i] >= '0' && s[i] <= '9') {
    // Tested before the multiplication, so v * 10 + 9 cannot wrap.
    if (v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + (uint64_t)(s[i] - '0');
    i++;
  }
  if (i == start) return 0;
  if (i < len && s[i] == '.') {
    i++;
    while (i < len && s[i] == '0') i++;
  }
  if (i != len) return 0;
  if (neg) {
    if (v > (uint64_t)1 << 63) return 0;
    *out = (int64_t)(0 - v);
  } else {
    if (v > (uint64_t)INT64_MAX) return 0;
    *out = (int64_t)v;
  }
  return 1;
}

int rt_num_bigint(const vnumber* n, bigint* out) {
  if (n->kind == NUM_INT) {
    bi_from_i64(out, n->i);
    return 1;
  }
  decimal d;
  if (!rt_num_decimal(n, &d)) return 0;
  return dec_to_bigint(&d, out);
}

// Exact comparison of two decimals.
static int dec_cmp(const decimal* a, const decimal* b) {
  // Zero has no leading digit, so it is ordered by the other operand's sign before positions are
  // compared.
  int za = a->ndigits == 0, zb = b->ndigits == 0;
  if (za || zb) {
    if (za && zb) return 0;
    if (za) return b->neg ? 1 : -1;
    return a->neg ? -1 : 1;
  }
  if (a->neg != b->neg) return a->neg ? -1 : 1;
  int sign = a->neg ? -1 : 1;
  // The position of the leading digit: a value lies in [10^(m-1), 10^m). Different positions
  // decide at once, so 15e2 with 4 is above 999 with 3.
  int64_t ma = (int64_t)a->ndigits + a->exp, mb = (int64_t)b->ndigits + b->exp;
  if (ma != mb) return ma < mb ? -sign : sign;
  uint32_t n = a->ndigits > b->ndigits ? a->ndigits : b->ndigits;
  for (uint32_t i = 0; i < n; i++) {
    // With equal positions the digits line up from the left and the shorter string counts as
    // padded with zeros: 1.5 against 1.25 compares "150" with "125".
    char x = i < a->ndigits ? a->digits[i] : '0';
    char y = i < b->ndigits ? b->digits[i] : '0';
    if (x != y) return x < y ? -sign : sign;
  }
  return 0;
}

int rt_num_compare(const vnumber* a, const vnumber* b) {
  if (a->kind == NUM_INT && b->kind == NUM_INT) return a->i < b->i ? -1 : (a->i > b->i ? 1 : 0);
  decimal x, y;
  int okx = rt_num_decimal(a, &x), oky = rt_num_decimal(b, &y);
  if (!okx || !oky) {
    // Texts that are not numbers order by their bytes after every real number.
    if (okx != oky) return okx ? -1 : 1;
    char t1[24], t2[24];
    uint32_t l1, l2;
    const char* s1 = rt_num_text(a, &l1, t1);
    const char* s2 = rt_num_text(b, &l2, t2);
    uint32_t m = l1 < l2 ? l1 : l2;
    int c = memcmp(s1, s2, m);
    return c ? c : (l1 == l2 ? 0 : (l1 < l2 ? -1 : 1));
  }
  return dec_cmp(&x, &y);
}

value* bi_to_number(const bigint* b) {
  int64_t v;
  if (bi_to_i64(b, &v)) return pexo_number_int(v);
  uint32_t len;
  char* t = bi_to_dec(b, &len);
  value* r = pexo_number_ref(t, len);
  pexo_free(t);
  return r;
}

// Floating values. The extended format's range: normal values from 2^-16382 to below 2^16384,
// subnormals down to 2^-16445.
#define EMAX 16383
#define EMIN (-16382)
// The weight of the last mantissa bit at the smallest normal exponent, -16382 - 63. Precision
// shrinks below that point instead of the exponent falling further.
#define ELSB_MIN (-16445)

// Zero keeps a sign and is marked by a flag. The fields m and e have a meaning only when neither
// zero nor inf is set; then the value is m * 2^e.
static flt flt_zero(int neg) {
  flt f = {neg, 1, 0, 0, 0};
  return f;
}

static flt round_big(int neg, const bigint* N, int64_t e2, int sticky);

// Rounds (N * 2^e2), with `sticky` set when a nonzero amount below N's last bit was dropped, to the
// nearest representable value, ties to even.
// `prec` is 64 (the extended format) or 53 (the double format, with its own range).
static flt round_prec(int neg, const bigint* N, int64_t e2, int sticky, int prec) {
  int64_t emax = prec == 53 ? 1023 : EMAX;
  int64_t lsb_min = prec == 53 ? -1074 : ELSB_MIN;
  uint32_t bl = bi_bitlen(N);
  if (bl == 0) return flt_zero(neg);
  int64_t top = e2 + (int64_t)bl - 1;  // exponent of the leading bit
  int64_t lsb = top - (prec - 1);
  // Near the bottom of the range the last bit stays at the smallest weight, so fewer than prec
  // bits are kept (a subnormal).
  if (lsb < lsb_min) lsb = lsb_min;
  int64_t shift = lsb - e2;  // bits of N below the kept precision
  bigint M;
  if (shift > 0) {
    bigint low;
    bi_shr(&M, N, (uint32_t)shift);
    // The dropped bits: half, more or less than half of the last kept bit.
    bigint back;
    bi_shl(&back, &M, (uint32_t)shift);
    bi_sub(&low, N, &back);
    low.neg = 0;
    uint32_t lbl = bi_bitlen(&low);
    int round_up = 0;
    // If the dropped part is shorter than shift bits, it is below half and M stays as it is.
    if (lbl == (uint32_t)shift) {
      // The highest dropped bit is set: above half unless it is the only one.
      bigint half;
      bigint one;
      bi_from_i64(&one, 1);
      bi_shl(&half, &one, (uint32_t)shift - 1);
      int c = bi_cmp_mag(&low, &half);
      if (c > 0 || sticky) {
        round_up = 1;
      } else {
        // An exact tie goes to the even neighbour: 1011 in binary less one bit is 101 and rounds
        // up to 110, while 1001 gives 100 and stays.
        round_up = M.n && (M.d[0] & 1);
      }
    }
    if (round_up) {
      bigint one;
      bi_from_i64(&one, 1);
      bi_add(&M, &M, &one);
    }
  } else {
    bi_shl(&M, N, (uint32_t)(-shift));
    // Nothing dropped here; a sticky remainder lies below the last bit by more than half only when
    // there are no kept bits to spare, which the callers avoid by passing extra precision.
  }
  uint32_t mbl = bi_bitlen(&M);
  if (mbl == 0) return flt_zero(neg);
  // Normalise to a 64-bit mantissa with its top bit set.
  flt f;
  f.neg = neg;
  f.zero = 0;
  f.inf = 0;
  int64_t e = lsb;
  bigint MM = M;
  if (mbl > 64) {
    bi_shr(&MM, &M, mbl - 64);  // only after a carry: the dropped bit is zero
    e += mbl - 64;
  }
  uint64_t m = MM.n > 0 ? MM.d[0] : 0;
  if (MM.n > 1) m |= (uint64_t)MM.d[1] << 32;
  uint32_t bits = mbl > 64 ? 64 : mbl;
  // Subnormals and 53-bit results are left-aligned too, so a value has just one pair of m and e.
  // flt_to_text_prec depends on this when it compares them.
  m <<= (64 - bits);
  e -= (64 - bits);
  // Tested after rounding, since a carry can lift the largest values past the range. e + 63 is the
  // exponent of the leading bit.
  if (e + 63 > emax) {
    f.inf = 1;
    return f;
  }
  f.m = m;
  f.e = (int32_t)e;
  return f;
}

static flt round_big(int neg, const bigint* N, int64_t e2, int sticky) { return round_prec(neg, N, e2, sticky, 64); }

// Built limb by limb because a mantissa has its top bit set and would be negative as an int64_t.
// The sign is left to the caller.
static bigint mant_big(uint64_t m) {
  bigint b;
  bi_from_i64(&b, 0);
  b.d = limbs(2);
  b.d[0] = (uint32_t)m;
  b.d[1] = (uint32_t)(m >> 32);
  b.n = 2;
  b.neg = 0;
  trim(&b);
  return b;
}

void flt_from_i64(flt* r, int64_t v) {
  bigint b;
  bi_from_i64(&b, v);
  int neg = b.neg;
  b.neg = 0;
  *r = round_big(neg, &b, 0, 0);
}

static flt from_decimal_prec(const decimal* d, int prec);
static flt from_decimal(const decimal* d) { return from_decimal_prec(d, 64); }

static flt from_decimal_prec(const decimal* d, int prec) {
  if (d->ndigits == 0) return flt_zero(d->neg);
  // Far outside the range: infinite or zero without computing.
  int64_t mag = (int64_t)d->ndigits + d->exp;
  // 2^16384 is about 1.2 * 10^4932, so such a value is infinite. Leaving here also avoids
  // computing an enormous power of ten.
  if (mag > 4940) {
    flt f = {d->neg, 0, 1, 0, 0};
    return f;
  }
  if (mag < -4960) return flt_zero(d->neg);
  bigint D;
  bi_from_dec(&D, d->digits, d->ndigits);
  if (d->exp >= 0) {
    bigint p;
    bi_pow10(&p, (uint32_t)d->exp);
    bi_mul(&D, &D, &p);
    // The integer is exact, so there is a single rounding, straight to the wanted precision; going
    // through 64 bits first could round twice.
    return round_prec(d->neg, &D, 0, 0, prec);
  }
  bigint Y;
  bi_pow10(&Y, (uint32_t)(-d->exp));
  // Chooses the shift so that the quotient has at least 130 bits, well above the 64 kept. For 0.1,
  // D has 1 bit and Y has 4, so k is 133.
  int64_t k = (int64_t)bi_bitlen(&Y) - (int64_t)bi_bitlen(&D) + 130;
  if (k < 0) k = 0;
  bigint X, q, rem;
  bi_shl(&X, &D, (uint32_t)k);
  bi_divmod(&q, &rem, &X, &Y);
  // The division drops a remainder, and passing it as sticky lets an apparent tie be seen as above
  // half.
  return round_prec(d->neg, &q, -k, rem.n != 0, prec);
}

int rt_num_float(const vnumber* n, flt* out) {
  if (n->kind == NUM_INT) {
    flt_from_i64(out, n->i);
    return 1;
  }
  decimal d;
  if (!rt_num_decimal(n, &d)) return 0;
  *out = from_decimal(&d);
  // Too large a number is a failure, while too small a one is a successful zero.
  return !out->inf;
}

// The exact value of a float as a bigint times a power of two.
static void flt_exact(flt f, bigint* N, int64_t* e2) {
  *N = mant_big(f.m);
  *e2 = f.e;
}

static flt addsub(flt a, flt b, int negate_b) {
  if (negate_b) b.neg = !b.neg;
  // There is no not-a-number value: infinities of opposite signs give the first operand's.
  if (a.inf || b.inf) {
    flt r = {a.inf ? a.neg : b.neg, 0, 1, 0, 0};
    return r;
  }
  if (a.zero && b.zero) return flt_zero(a.neg && b.neg);
  if (a.zero) return b;
  if (b.zero) return a;
  // A far smaller operand only decides the rounding: stand in a tiny nonzero amount for it.
  int64_t ta = a.e + 63, tb = b.e + 63;
  // Because a has only 64 bits, adding or taking away an amount this small rounds back to a. The
  // replacement keeps the alignment shifts below to at most 130 bits instead of thousands.
  if (ta - tb > 130) {
    b.m = (uint64_t)1 << 63;
    b.e = (int32_t)(a.e - 130);
  } else if (tb - ta > 130) {
    a.m = (uint64_t)1 << 63;
    a.e = (int32_t)(b.e - 130);
  }
  bigint A, B;
  int64_t ea, eb;
  flt_exact(a, &A, &ea);
  flt_exact(b, &B, &eb);
  // Both are brought to the smaller exponent, so the sum is exact and only round_big rounds.
  int64_t e = ea < eb ? ea : eb;
  bi_shl(&A, &A, (uint32_t)(ea - e));
  bi_shl(&B, &B, (uint32_t)(eb - e));
  A.neg = a.neg;
  B.neg = b.neg;
  bigint S;
  bi_add(&S, &A, &B);
  // Exact cancellation gives positive zero.
  if (S.n == 0) return flt_zero(0);
  int neg = S.neg;
  S.neg = 0;
  return round_big(neg, &S, e, 0);
}

flt flt_add(flt a, flt b) { return addsub(a, b, 0); }
flt flt_sub(flt a, flt b) { return addsub(a, b, 1); }

static flt mul_prec(flt a, flt b, int prec) {
  int neg = a.neg != b.neg;
  // Infinity is tested before zero, so infinity times zero is infinite.
  if (a.inf || b.inf) {
    flt r = {neg, 0, 1, 0, 0};
    return r;
  }
  if (a.zero || b.zero) return flt_zero(neg);
  bigint A = mant_big(a.m), B = mant_big(b.m), P;
  // The product of two 64-bit mantissas is exact in 128 bits, so only the final rounding loses
  // anything.
  bi_mul(&P, &A, &B);
  return round_prec(neg, &P, (int64_t)a.e + b.e, 0, prec);
}

flt flt_mul(flt a, flt b) { return mul_prec(a, b, 64); }

flt flt_div(flt a, flt b) {
  int neg = a.neg != b.neg;
  // Division by zero gives infinity, even for zero by zero, and so does infinity by infinity.
  if (a.inf || b.zero) {
    flt r = {neg, 0, 1, 0, 0};
    return r;
  }
  if (a.zero || b.inf) return flt_zero(neg);
  bigint A = mant_big(a.m), B = mant_big(b.m), X, q, rem;
  // The mantissas differ by less than a factor of two, so the quotient has at least 130 bits, and
  // the remainder becomes the sticky flag.
  bi_shl(&X, &A, 130);
  bi_divmod(&q, &rem, &X, &B);
  return round_big(neg, &q, (int64_t)a.e - b.e - 130, rem.n != 0);
}

flt flt_trunc(flt a) {
  if (a.zero || a.inf || a.e >= 0) return a;
  // m is below 2^64, so here the value is below 1. It also keeps the shift in the next step under
  // 64.
  if (a.e <= -64) return flt_zero(a.neg);
  // The lowest -e bits of m are the fraction. For 2.5, e is -62 and clearing 62 bits leaves 2.
  uint64_t mask = ~(((uint64_t)1 << (-a.e)) - 1);
  a.m &= mask;
  if (a.m == 0) return flt_zero(a.neg);
  return a;
}

int flt_is_integral(flt a) {
  if (a.zero || a.e >= 0) return 1;
  if (a.e <= -64) return 0;
  return (a.m & (((uint64_t)1 << (-a.e)) - 1)) == 0;
}

int flt_cmp(flt a, flt b) {
  if (a.zero && b.zero) return 0;
  // Subnormals make the difference of two unequal finite values nonzero, so a zero difference
  // means equality.
  flt d = flt_sub(a, b);
  if (d.zero) return 0;
  return d.neg ? -1 : 1;
}

// The exact decimal digits of |f| (no leading zeros) and the decimal exponent of the last digit.
static char* exact_digits(flt f, uint32_t* nd, int64_t* exp10) {
  bigint N = mant_big(f.m);
  bigint D;
  if (f.e >= 0) {
    bi_shl(&D, &N, (uint32_t)f.e);
    *exp10 = 0;
  } else {
    bigint five;
    bi_from_i64(&five, 5);
    bigint p;
    bi_from_i64(&p, 1);
    // Uses m * 2^-k = m * 5^k / 10^k: 5 * 2^-1 is 25 * 10^-1. The digits are therefore exact,
    // though often long and with zeros at the end.
    uint32_t k = (uint32_t)(-f.e);
    bigint base = five;
    while (k) {
      if (k & 1) bi_mul(&p, &p, &base);
      k >>= 1;
      if (k) bi_mul(&base, &base, &base);
    }
    bi_mul(&D, &N, &p);
    *exp10 = f.e;
  }
  return bi_to_dec(&D, nd);
}

// Rounds a digit string to p significant digits, ties to even; returns the new digits (exactly p,
// unless p exceeds the string) and adjusts the exponent of the last digit.
static char* round_digits(const char* s, uint32_t n, uint32_t p, int64_t* exp10, uint32_t* outn) {
  if (p >= n) {
    char* c = pexo_malloc(n + 1);
    memcpy(c, s, n);
    *outn = n;
    return c;
  }
  char* c = pexo_malloc(p + 2);
  memcpy(c + 1, s, p);
  // A spare leading zero takes a carry out of the first digit, and it also stops the loop over
  // nines. "999" cut to two digits goes from "099" to "100".
  c[0] = '0';
  int up = 0;
  if (s[p] > '5') {
    up = 1;
  } else if (s[p] == '5') {
    int rest = 0;
    for (uint32_t i = p + 1; i < n; i++) {
      if (s[i] != '0') {
        rest = 1;
        break;
      }
    }
    // Any nonzero digit after the 5 means above half; otherwise the last kept digit is rounded to
    // even.
    up = rest || ((s[p - 1] - '0') & 1);
  }
  *exp10 += n - p;
  if (up) {
    uint32_t i = p;
    while (c[i] == '9') c[i--] = '0';
    c[i]++;
  }
  if (c[0] != '0') {
    // 99.9 became 100: one more digit, drop the last (a zero).
    *exp10 += 1;
    *outn = p;
    return c;
  }
  *outn = p;
  return c + 1;
}

// Writes the fewest digits that read back as the same value, trying 1, 2 and so on, each time
// rounding the exact digits afresh. f must be finite, and for prec 53 already rounded to 53 bits,
// or no attempt would match.
char* flt_to_text_prec(flt f, uint32_t* len, int prec) {
  buf b = {0, 0, 0};
  if (f.zero) {
    if (f.neg) {
      buf_put(&b, "-0", 2);
    } else {
      buf_putc(&b, '0');
    }
    buf_putc(&b, 0);
    *len = b.len - 1;
    return b.p;
  }
  uint32_t n;
  int64_t e10;
  char* exact = exact_digits(f, &n, &e10);
  char* digits = 0;
  uint32_t nd = 0;
  int64_t de = 0;
  uint32_t maxp = prec == 53 ? 17 : 21;
  for (uint32_t p = 1; p <= maxp; p++) {
    de = e10;
    digits = round_digits(exact, n, p, &de, &nd);
    decimal d = {0, digits, nd, de};
    // Trailing zeros would not change the value; dec form wants none.
    while (d.ndigits > 1 && d.digits[d.ndigits - 1] == '0') {
      d.ndigits--;
      d.exp++;
    }
    flt back = from_decimal_prec(&d, prec);
    // The sign is left out: d is positive here and the minus is written separately.
    if (!back.inf && !back.zero && back.m == f.m && back.e == f.e) break;
  }
  while (nd > 1 && digits[nd - 1] == '0') {
    nd--;
    de++;
  }
  // exp: the decimal exponent of the first digit, as in d.ddde±XX.
  int64_t exp = de + (int64_t)nd - 1;
  if (f.neg) buf_putc(&b, '-');
  // Integral values are written in full without an exponent, whatever their size. Digits beyond
  // the shortest form are zeros, unlike the exact ones of flt_integral_text.
  if (flt_is_integral(f)) {
    buf_put(&b, digits, nd);
    for (int64_t i = 0; i < exp + 1 - (int64_t)nd; i++) buf_putc(&b, '0');
  } else if (exp >= -4 && exp <= 5) {
    if (exp < 0) {
      buf_put(&b, "0.", 2);
      // For 0.00012 the digits are 12 and exp is -4, which gives three zeros after the point.
      for (int64_t i = 0; i < -exp - 1; i++) buf_putc(&b, '0');
      buf_put(&b, digits, nd);
    } else {
      uint32_t ip = (uint32_t)(exp + 1);
      if (ip >= nd) {
        buf_put(&b, digits, nd);
        for (uint32_t i = nd; i < ip; i++) buf_putc(&b, '0');
      } else {
        buf_put(&b, digits, ip);
        buf_putc(&b, '.');
        buf_put(&b, digits + ip, nd - ip);
      }
    }
  } else {
    buf_putc(&b, digits[0]);
    if (nd > 1) {
      buf_putc(&b, '.');
      buf_put(&b, digits + 1, nd - 1);
    }
    buf_putc(&b, 'e');
    buf_putc(&b, exp < 0 ? '-' : '+');
    int64_t ae = exp < 0 ? -exp : exp;
    char t[24];
    int k = 0;
    do {
      t[k++] = (char)('0' + ae % 10);
      ae /= 10;
    } while (ae);
    // The exponent has at least two digits, as in 1.5e-05.
    if (k < 2) t[k++] = '0';
    while (k) buf_putc(&b, t[--k]);
  }
  buf_putc(&b, 0);
  *len = b.len - 1;
  return b.p;
}

// Gives the exact integer digits, dropping a fraction toward zero. A result of zero loses its
// sign, so -0.5 gives "0".
char* flt_integral_text(flt f, uint32_t* len) {
  bigint N = mant_big(f.m);
  bigint D;
  if (f.zero) {
    bi_from_i64(&D, 0);
  } else if (f.e >= 0) {
    bi_shl(&D, &N, (uint32_t)f.e);
  } else {
    bi_shr(&D, &N, (uint32_t)(-f.e));
  }
  D.neg = f.neg && D.n;
  return bi_to_dec(&D, len);
}

// Returns 0 for infinity, which has no number text, so callers must test the result.
value* flt_to_number(flt f) {
  if (f.inf) return 0;
  uint32_t len;
  char* t = flt_to_text(f, &len);
  value* r = pexo_number_ref(t, len);
  pexo_free(t);
  return r;
}

char* flt_to_text(flt f, uint32_t* len) { return flt_to_text_prec(f, len, 64); }

flt flt_mul53(flt a, flt b) { return mul_prec(a, b, 53); }

// Uses the double range as well as its precision, so a finite extended value can become infinite
// or zero.
flt flt_round53(flt a) {
  if (a.zero || a.inf) return a;
  bigint A = mant_big(a.m);
  return round_prec(a.neg, &A, a.e, 0, 53);
}

value* flt_to_number53(flt f) {
  if (f.inf) return 0;
  uint32_t len;
  char* t = flt_to_text_prec(f, &len, 53);
  value* r = pexo_number_ref(t, len);
  pexo_free(t);
  return r;
}

// Whether a number text lies within the engine's magnitude bound: zero, or m * 2^e with
// 0.5 <= |m| < 1 and -100000 <= e <= 100000.
int rt_number_in_bounds(const char* s, uint32_t n) {
  decimal d;
  if (!dec_parse(s, n, &d)) return 0;
  // Zero is within the bound whatever its exponent says.
  if (d.ndigits == 0) return 1;
  // log2(10) = 3.321928...; the leading digits decide the exact edge, which is far from any value a
  // document would hold, so the decimal magnitude decides here.
  int64_t mag = (int64_t)d.ndigits + d.exp;  // value in [10^(mag-1), 10^mag)
  // hi and lo enclose the binary exponent, widened by one so that the integer division does not
  // reject a value near the edge. 1e30103 has mag 30104 and lo 99998 and passes; 1e30104 has lo
  // 100002 and fails.
  int64_t hi = mag * 3321928 / 1000000 + 1;
  int64_t lo = (mag - 1) * 3321928 / 1000000 - 1;
  return hi >= -100000 && lo <= 100000;
}
