// Exact numbers: arbitrary-precision integers, decimal number texts, and binary floating values with
// a 64-bit mantissa rounded to nearest with ties to even (the precision the evaluator computes
// non-integer results in, so that both print the same shortest texts).
#ifndef PEXO_RT_NUM_H
#define PEXO_RT_NUM_H

#include "rt.h"

// A signed integer of any size: magnitude in 32-bit limbs, least significant first, no leading zero
// limbs (zero has n == 0).
typedef struct {
  int neg;
  uint32_t n;
  uint32_t* d;
} bigint;

void bi_from_i64(bigint* r, int64_t v);
int bi_to_i64(const bigint* a, int64_t* out);  // 1 when it fits
void bi_add(bigint* r, const bigint* a, const bigint* b);
void bi_sub(bigint* r, const bigint* a, const bigint* b);
void bi_mul(bigint* r, const bigint* a, const bigint* b);
// Truncating division: q = a / b rounded toward zero, m = a - q*b. b must not be zero.
void bi_divmod(bigint* q, bigint* m, const bigint* a, const bigint* b);
void bi_shl(bigint* r, const bigint* a, uint32_t bits);
void bi_shr(bigint* r, const bigint* a, uint32_t bits);  // of the magnitude
int bi_cmp(const bigint* a, const bigint* b);
int bi_cmp_mag(const bigint* a, const bigint* b);
uint32_t bi_bitlen(const bigint* a);
// Base-10 text (with "-" when negative), zero-terminated in a new buffer.
char* bi_to_dec(const bigint* a, uint32_t* len);
void bi_from_dec(bigint* r, const char* digits, uint32_t n);  // digits only
void bi_pow10(bigint* r, uint32_t e);

// A number text taken apart: value = (neg ? -1 : 1) * digits * 10^exp, digits without leading or
// trailing zeros (none at all for zero).
typedef struct {
  int neg;
  const char* digits;
  uint32_t ndigits;
  int64_t exp;
} decimal;

int dec_parse(const char* s, uint32_t n, decimal* out);  // 1 when s is a number text
// The exact integer of a decimal that denotes one, within the digit limit; 0 otherwise.
#define MAX_BIGINT_DIGITS 100000
int dec_to_bigint(const decimal* d, bigint* out);

// The integer of a number text that reads as one without an exponent (digits, an optional fraction of
// zeros) within 64 bits.
int rt_num_int64(const vnumber* n, int64_t* out);
// The decimal of a number value.
int rt_num_decimal(const vnumber* n, decimal* out);
// The exact integer of a number value that denotes one (1e3 and 2.50e1 included).
int rt_num_bigint(const vnumber* n, bigint* out);

// A binary floating value: (neg ? -1 : 1) * m * 2^e with m's top bit set, or zero, or infinite.
typedef struct {
  int neg;
  int zero;
  int inf;
  int32_t e;
  uint64_t m;
} flt;

// The correctly rounded floating value of a number; 0 with "number too big" beyond the range.
int rt_num_float(const vnumber* n, flt* out);
void flt_from_i64(flt* r, int64_t v);
flt flt_add(flt a, flt b);
flt flt_sub(flt a, flt b);
flt flt_mul(flt a, flt b);
flt flt_div(flt a, flt b);
flt flt_trunc(flt a);
int flt_is_integral(flt a);
int flt_cmp(flt a, flt b);
// The shortest number text that reads back to the same value (see arith.c for the layout rules).
char* flt_to_text(flt f, uint32_t* len);
// The exact base-10 text of an integral value.
char* flt_integral_text(flt f, uint32_t* len);
// A number value from a float; 0 for an infinite one.
value* flt_to_number(flt f);
value* bi_to_number(const bigint* b);
// The double format: a product rounded once to 53 bits, a value rounded to 53 bits, and the shortest
// text that reads back at 53 bits (0 for an infinite value).
flt flt_mul53(flt a, flt b);
flt flt_round53(flt a);
value* flt_to_number53(flt f);

#endif
