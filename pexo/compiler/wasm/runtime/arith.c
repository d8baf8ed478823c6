// Native arithmetic, rounding, aggregates over numbers, bit operations, ranges and to_number, with
// the evaluator's three paths: small integers, exact integers of any size, and binary floating point
// with a 64-bit mantissa for everything else. Operand errors and failed operations give 0.
#include "num.h"

#define KEEP __attribute__((used))

static const vnumber* num(const value* v) { return v != 0 && v->tag == T_NUMBER ? (const vnumber*)v : 0; }

// A small integer: an integer text within the 32-bit range, so that sums, differences and products
// never overflow 64 bits.
static int small_int(const vnumber* n, int64_t* out) {
  int64_t i;
  if (!rt_num_int64(n, &i) || i < INT32_MIN || i > INT32_MAX) return 0;
  *out = i;
  return 1;
}

enum { OP_PLUS, OP_MINUS, OP_MUL, OP_DIV, OP_REM };

static value* arith(int op, const vnumber* x, const vnumber* y) {
  int64_t a, b;
  if (small_int(x, &a) && small_int(y, &b)) {
    switch (op) {
      case OP_PLUS:
        return pexo_number_int(a + b);
      case OP_MINUS:
        return pexo_number_int(a - b);
      case OP_MUL:
        return pexo_number_int(a * b);
      case OP_DIV:
        if (b == 0) return 0;  // divide by zero
        if (a != 0 && a % b == 0) return pexo_number_int(a / b);
        break;
      case OP_REM:
        if (b == 0) return 0;  // modulo by zero
        return pexo_number_int(a % b);
    }
  }
  if (op != OP_DIV) {
    bigint ea, eb;
    if (rt_num_bigint(x, &ea) && rt_num_bigint(y, &eb)) {
      bigint r;
      switch (op) {
        case OP_PLUS:
          bi_add(&r, &ea, &eb);
          break;
        case OP_MINUS:
          bi_sub(&r, &ea, &eb);
          break;
        case OP_MUL:
          // Bounded like the evaluator's: about 2 * 100000 decimal digits.
          if ((uint64_t)(ea.n + eb.n) * 32 > (uint64_t)2 * MAX_BIGINT_DIGITS * 10 / 3 + 64) return 0;
          bi_mul(&r, &ea, &eb);
          break;
        default:
          if (eb.n == 0) return 0;  // modulo by zero
          bi_divmod(0, &r, &ea, &eb);
          break;
      }
      return bi_to_number(&r);
    }
  }
  if (op == OP_REM) return 0;  // modulo on floating-point number
  flt fa, fb;
  if (!rt_num_float(x, &fa) || !rt_num_float(y, &fb)) return 0;
  flt r;
  switch (op) {
    case OP_PLUS:
      r = flt_add(fa, fb);
      break;
    case OP_MINUS:
      r = flt_sub(fa, fb);
      break;
    case OP_MUL:
      r = flt_mul(fa, fb);
      break;
    default:
      if (fb.zero) return 0;  // divide by zero
      r = flt_div(fa, fb);
      break;
  }
  return flt_to_number(r);
}

KEEP value* pexo_arith_plus(value* a, value* b) {
  if (!num(a) || !num(b)) return 0;
  return arith(OP_PLUS, num(a), num(b));
}

value* pexo_set_diff(value* a, value* b);

// minus: the difference of two numbers, or of two sets.
KEEP value* pexo_arith_minus(value* a, value* b) {
  if (num(a) && num(b)) return arith(OP_MINUS, num(a), num(b));
  if (a != 0 && b != 0 && a->tag == T_SET && b->tag == T_SET) return pexo_set_diff(a, b);
  return 0;
}

KEEP value* pexo_arith_multiply(value* a, value* b) {
  if (!num(a) || !num(b)) return 0;
  return arith(OP_MUL, num(a), num(b));
}

KEEP value* pexo_arith_divide(value* a, value* b) {
  if (!num(a) || !num(b)) return 0;
  return arith(OP_DIV, num(a), num(b));
}

KEEP value* pexo_arith_rem(value* a, value* b) {
  if (!num(a) || !num(b)) return 0;
  return arith(OP_REM, num(a), num(b));
}

enum { R_ABS, R_ROUND, R_CEIL, R_FLOOR };

static value* rounding(int op, value* v) {
  const vnumber* n = num(v);
  if (!n) return 0;
  int64_t i;
  if (small_int(n, &i)) return op == R_ABS ? pexo_number_int(i < 0 ? -i : i) : v;
  flt f;
  if (!rt_num_float(n, &f)) return 0;
  flt one;
  flt_from_i64(&one, 1);
  flt r;
  switch (op) {
    case R_ABS:
      f.neg = 0;
      return flt_to_number(f);
    case R_ROUND: {
      // Ties away from zero: the sum is rounded before it is truncated.
      flt half = one;
      half.e -= 1;
      r = flt_trunc(f.neg ? flt_sub(f, half) : flt_add(f, half));
      break;
    }
    case R_CEIL: {
      flt t = flt_trunc(f);
      r = (flt_cmp(t, f) == 0 || f.neg) ? t : flt_add(t, one);
      break;
    }
    default: {
      flt t = flt_trunc(f);
      r = (flt_cmp(t, f) == 0 || !f.neg) ? t : flt_sub(t, one);
      break;
    }
  }
  if (r.inf) return 0;
  uint32_t len;
  char* t = flt_integral_text(r, &len);
  value* out = pexo_number_ref(t, len);
  pexo_free(t);
  return out;
}

KEEP value* pexo_arith_abs(value* v) { return rounding(R_ABS, v); }
KEEP value* pexo_arith_round(value* v) { return rounding(R_ROUND, v); }
KEEP value* pexo_arith_ceil(value* v) { return rounding(R_CEIL, v); }
KEEP value* pexo_arith_floor(value* v) { return rounding(R_FLOOR, v); }

static int elements(const value* v, value*** elems, uint32_t* n) {
  if (v == 0 || (v->tag != T_ARRAY && v->tag != T_SET)) return 0;
  *elems = ((const varray*)v)->elems;
  *n = ((const varray*)v)->len;
  return 1;
}

KEEP value* pexo_agg_sum(value* v) {
  value** e;
  uint32_t n;
  if (!elements(v, &e, &n)) return 0;
  int64_t total = 0;
  int machine = 1;
  for (uint32_t i = 0; i < n && machine; i++) {
    int64_t x;
    if (!num(e[i]) || !rt_num_int64(num(e[i]), &x) || __builtin_add_overflow(total, x, &total)) machine = 0;
  }
  if (machine) return pexo_number_int(total);
  bigint acc;
  bi_from_i64(&acc, 0);
  int exact = 1;
  for (uint32_t i = 0; i < n && exact; i++) {
    bigint x;
    if (!num(e[i]) || !rt_num_bigint(num(e[i]), &x)) {
      exact = 0;
    } else {
      bi_add(&acc, &acc, &x);
    }
  }
  if (exact) return bi_to_number(&acc);
  flt f = {0, 1, 0, 0, 0};
  for (uint32_t i = 0; i < n; i++) {
    flt x;
    if (!num(e[i]) || !rt_num_float(num(e[i]), &x)) return 0;
    f = flt_add(f, x);
  }
  return flt_to_number(f);
}

KEEP value* pexo_agg_product(value* v) {
  value** e;
  uint32_t n;
  if (!elements(v, &e, &n)) return 0;
  bigint acc;
  bi_from_i64(&acc, 1);
  int exact = 1;
  uint64_t digits = 0;
  for (uint32_t i = 0; i < n && exact; i++) {
    bigint x;
    if (!num(e[i]) || !rt_num_bigint(num(e[i]), &x)) {
      exact = 0;
    } else {
      uint32_t len;
      char* t = bi_to_dec(&x, &len);
      digits += len - (x.neg ? 1 : 0);
      pexo_free(t);
      if (digits > 2 * MAX_BIGINT_DIGITS) return 0;  // number too big
      bi_mul(&acc, &acc, &x);
    }
  }
  if (exact) return bi_to_number(&acc);
  // Binary floating point at 53 bits: each step rounds the exact product once.
  flt f;
  flt_from_i64(&f, 1);
  for (uint32_t i = 0; i < n; i++) {
    flt x;
    if (!num(e[i]) || !rt_num_float(num(e[i]), &x)) return 0;
    f = flt_mul53(f, x);
  }
  return flt_to_number53(f);
}

// Bits: integers of any size in two's complement, a negative number acting as an infinite run of
// leading one bits.
static int int_operand(const value* v, bigint* out) { return num(v) && rt_num_bigint(num(v), out); }

// The two's complement limbs of a, sign-extended to n limbs.
static uint32_t* twos(const bigint* a, uint32_t n) {
  uint32_t* d = pexo_malloc(n * 4);
  for (uint32_t i = 0; i < n; i++) d[i] = i < a->n ? a->d[i] : 0;
  if (a->neg) {
    uint64_t carry = 1;
    for (uint32_t i = 0; i < n; i++) {
      uint64_t t = (uint64_t)(uint32_t)~d[i] + carry;
      d[i] = (uint32_t)t;
      carry = t >> 32;
    }
  }
  return d;
}

static value* from_twos(uint32_t* d, uint32_t n) {
  bigint r = {0, n, d};
  if (n && (d[n - 1] & 0x80000000u)) {
    uint64_t carry = 1;
    for (uint32_t i = 0; i < n; i++) {
      uint64_t t = (uint64_t)(uint32_t)~d[i] + carry;
      d[i] = (uint32_t)t;
      carry = t >> 32;
    }
    r.neg = 1;
  }
  while (r.n && r.d[r.n - 1] == 0) r.n--;
  if (r.n == 0) r.neg = 0;
  return bi_to_number(&r);
}

enum { B_OR, B_AND, B_XOR };

static value* bitwise(int op, value* a, value* b) {
  bigint x, y;
  if (!int_operand(a, &x) || !int_operand(b, &y)) return 0;
  uint32_t n = (x.n > y.n ? x.n : y.n) + 1;
  uint32_t* p = twos(&x, n);
  uint32_t* q = twos(&y, n);
  for (uint32_t i = 0; i < n; i++) p[i] = op == B_OR ? (p[i] | q[i]) : op == B_AND ? (p[i] & q[i]) : (p[i] ^ q[i]);
  return from_twos(p, n);
}

KEEP value* pexo_bits_or(value* a, value* b) { return bitwise(B_OR, a, b); }
KEEP value* pexo_bits_and(value* a, value* b) { return bitwise(B_AND, a, b); }
KEEP value* pexo_bits_xor(value* a, value* b) { return bitwise(B_XOR, a, b); }

KEEP value* pexo_bits_negate(value* a) {
  bigint x;
  if (!int_operand(a, &x)) return 0;
  // ~x = -x - 1
  bigint one, r;
  bi_from_i64(&one, 1);
  x.neg = !x.neg && x.n;
  bi_sub(&r, &x, &one);
  return bi_to_number(&r);
}

#define MAX_SHIFT_RESULT_BITS (1u << 20)

KEEP value* pexo_bits_shiftleft(value* a, value* s) {
  bigint x, c;
  int64_t k;
  if (!int_operand(a, &x) || !int_operand(s, &c)) return 0;
  if (c.neg) return 0;  // must be an unsigned integer
  if (x.n == 0) return bi_to_number(&x);
  if (!bi_to_i64(&c, &k) || (uint64_t)bi_bitlen(&x) + (uint64_t)k > MAX_SHIFT_RESULT_BITS) {
    pexo_abort("bits.lsh: shifted value would exceed 1048576 bits");  // a bound ends the evaluation
  }
  bigint r;
  bi_shl(&r, &x, (uint32_t)k);
  return bi_to_number(&r);
}

KEEP value* pexo_bits_shiftright(value* a, value* s) {
  bigint x, c;
  int64_t k;
  if (!int_operand(a, &x) || !int_operand(s, &c)) return 0;
  if (c.neg) return 0;
  if (!bi_to_i64(&c, &k) || (uint64_t)k > bi_bitlen(&x)) return pexo_number_int(x.neg ? -1 : 0);
  // Rounding toward minus infinity: for a negative value, -((-x - 1) >> k) - 1.
  bigint r;
  if (x.neg) {
    bigint one, m;
    bi_from_i64(&one, 1);
    x.neg = 0;
    bi_sub(&m, &x, &one);
    bi_shr(&r, &m, (uint32_t)k);
    r.neg = 0;
    bi_add(&r, &r, &one);
    r.neg = 1;
  } else {
    bi_shr(&r, &x, (uint32_t)k);
  }
  return bi_to_number(&r);
}

// numbers.range: from a to b inclusive, upwards or downwards, at most a million numbers. A longer
// range ends the evaluation: a bound that is hit is an error, never an undefined result.
#define MAX_RANGE_LENGTH 1000000

KEEP value* pexo_numbers_range(value* a, value* b) {
  bigint x, y;
  if (!int_operand(a, &x) || !int_operand(b, &y)) return 0;
  int up = bi_cmp(&x, &y) <= 0;
  bigint span, one;
  bi_from_i64(&one, 1);
  if (up) {
    bi_sub(&span, &y, &x);
  } else {
    bi_sub(&span, &x, &y);
  }
  int64_t len;
  if (!bi_to_i64(&span, &len) || len + 1 > MAX_RANGE_LENGTH) {
    pexo_abort("numbers.range: range would exceed 1000000 numbers");
  }
  value* out = pexo_array_with_cap((uint32_t)(len + 1));
  for (int64_t i = 0; i <= len; i++) {
    pexo_array_append(out, bi_to_number(&x));
    if (up) {
      bi_add(&x, &x, &one);
    } else {
      bi_sub(&x, &x, &one);
    }
  }
  return out;
}

static int lower_eq(const char* s, uint32_t n, const char* w) {
  uint32_t m = (uint32_t)strlen(w);
  if (n != m) return 0;
  for (uint32_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != w[i]) return 0;
  }
  return 1;
}

// to_number: numbers pass, booleans are 1 or 0, null is 0, strings in number syntax (a leading "+"
// and leading zeros dropped, a bare point completed) become numbers.
KEEP value* pexo_to_number(value* v) {
  if (v == 0) return 0;
  switch (pexo_value_type(v)) {
    case T_NUMBER:
      return v;
    case T_BOOL: {
      int b;
      rt_bool_of(v, &b);
      return pexo_number_int(b);
    }
    case T_NULL:
      return pexo_number_int(0);
    case T_STRING:
      break;
    default:
      return 0;
  }
  const char* s;
  uint32_t n;
  rt_str(v, &s, &n);
  uint32_t k = 0;
  while (k < n && (s[k] == '+' || s[k] == '-')) k++;
  if (lower_eq(s + k, n - k, "inf") || lower_eq(s + k, n - k, "infinity") || lower_eq(s + k, n - k, "nan")) return 0;
  buf out = {0, 0, 0};
  uint32_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') buf_putc(&out, '-');
    i++;
  }
  uint32_t is = i;
  while (i < n && s[i] >= '0' && s[i] <= '9') i++;
  uint32_t ie = i;
  uint32_t fs = 0, fe = 0;
  if (i < n && s[i] == '.') {
    fs = ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    fe = i;
  }
  if (ie == is && fe == fs) return 0;  // invalid syntax
  uint32_t nz = is;
  while (nz < ie && s[nz] == '0') nz++;
  if (nz == ie) {
    buf_putc(&out, '0');
  } else {
    buf_put(&out, s + nz, ie - nz);
  }
  if (fe > fs) {
    buf_putc(&out, '.');
    buf_put(&out, s + fs, fe - fs);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    uint32_t es = i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    uint32_t d = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    if (i == d) return 0;
    buf_put(&out, s + es, i - es);
  }
  if (i != n) return 0;
  // Out of the double range: the evaluator's reading overflows.
  decimal dec;
  if (!dec_parse(out.p, out.len, &dec)) return 0;
  vnumber probe = {T_NUMBER, NUM_REF, out.len, 0, out.p};
  flt f;
  if (!rt_num_float(&probe, &f) || flt_round53(f).inf) return 0;
  return pexo_number_ref(out.p, out.len);
}
