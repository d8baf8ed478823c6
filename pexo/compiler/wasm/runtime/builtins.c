// Native built-ins over values: type tests, comparisons, sets, arrays, aggregates, objects, document
// paths, membership and graphs. Each returns the address of its result, or 0 (undefined) where the
// evaluator's built-in of the same name reports an operand error or has no result.
#include "num.h"

// Marks a function as used so that the toolchain keeps its symbol even when nothing in C calls it.
#define KEEP __attribute__((used))

// A null address is of no type, so a type test with this also covers an undefined operand, and
// callers need no separate null check before it.
static int is(const value* v, int type) { return v != 0 && pexo_value_type(v) == type; }

// The elements of an array (in order) or a set (in value order).
static int elements(const value* v, value*** elems, uint32_t* n) {
  // Sets are read through the varray type below, so varray and vset must keep elems and len at the
  // same places. The pointer handed out is the collection's own storage, so callers may read it
  // but must not write to it.
  if (!is(v, T_ARRAY) && !is(v, T_SET)) return 0;
  *elems = ((const varray*)v)->elems;
  *n = ((const varray*)v)->len;
  return 1;
}

static value* str_lit(const char* s) { return rt_string_copy(s, (uint32_t)strlen(s)); }

// Types.
KEEP value* pexo_types_is_number(value* v) { return v ? pexo_boolean(is(v, T_NUMBER)) : 0; }
KEEP value* pexo_types_is_string(value* v) { return v ? pexo_boolean(is(v, T_STRING)) : 0; }
KEEP value* pexo_types_is_boolean(value* v) { return v ? pexo_boolean(is(v, T_BOOL)) : 0; }
KEEP value* pexo_types_is_array(value* v) { return v ? pexo_boolean(is(v, T_ARRAY)) : 0; }
KEEP value* pexo_types_is_set(value* v) { return v ? pexo_boolean(is(v, T_SET)) : 0; }
KEEP value* pexo_types_is_object(value* v) { return v ? pexo_boolean(is(v, T_OBJECT)) : 0; }
KEEP value* pexo_types_is_null(value* v) { return v ? pexo_boolean(is(v, T_NULL)) : 0; }

KEEP value* pexo_types_name(value* v) {
  // Indexed directly by the value's type tag, so the order of the names must follow the numbering
  // of the T_ constants.
  static const char* names[] = {"", "null", "boolean", "number", "string", "array", "object", "set"};
  if (v == 0) return 0;
  return str_lit(names[pexo_value_type(v)]);
}

// Comparison.
#define CMP(name, test)                  \
  KEEP value* name(value* a, value* b) { \
    if (a == 0 || b == 0) return 0;      \
    int c = pexo_value_compare(a, b);    \
    return pexo_boolean(test);           \
  }
// The second argument is an expression over c, the local the macro declares, which is negative,
// zero or positive as a sorts before, with or after b. An undefined operand makes the whole
// comparison undefined, not false.
CMP(pexo_cmp_eq, c == 0)
CMP(pexo_cmp_neq, c != 0)
CMP(pexo_cmp_gt, c > 0)
CMP(pexo_cmp_gte, c >= 0)
CMP(pexo_cmp_lt, c < 0)
CMP(pexo_cmp_lte, c <= 0)

// Sets.
static int set_has(const value* s, const value* v) {
  // The lookup also reports a position, which membership has no use for.
  uint32_t at;
  return rt_set_find((const vset*)s, v, &at);
}

KEEP value* pexo_set_diff(value* a, value* b) {
  if (!is(a, T_SET) || !is(b, T_SET)) return 0;
  value* r = pexo_set();
  const vset* x = (const vset*)a;
  for (uint32_t i = 0; i < x->len; i++) {
    if (!set_has(b, x->elems[i])) pexo_set_add(r, x->elems[i]);
  }
  return r;
}

KEEP value* pexo_set_intersection(value* a, value* b) {
  if (!is(a, T_SET) || !is(b, T_SET)) return 0;
  value* r = pexo_set();
  const vset* x = (const vset*)a;
  for (uint32_t i = 0; i < x->len; i++) {
    if (set_has(b, x->elems[i])) pexo_set_add(r, x->elems[i]);
  }
  return r;
}

KEEP value* pexo_set_union(value* a, value* b) {
  if (!is(a, T_SET) || !is(b, T_SET)) return 0;
  // With one side empty the other operand is returned as it is, without a copy. A result can
  // therefore share its address with an input and must not be changed in place by whoever receives
  // it.
  if (((vset*)a)->len == 0) return b;
  if (((vset*)b)->len == 0) return a;
  // Members are added to a copy, because a may still be referenced elsewhere.
  value* r = pexo_value_shallow_copy(a);
  const vset* y = (const vset*)b;
  for (uint32_t i = 0; i < y->len; i++) pexo_set_add(r, y->elems[i]);
  return r;
}

KEEP value* pexo_sets_intersection(value* s) {
  if (!is(s, T_SET)) return 0;
  const vset* x = (const vset*)s;
  // An intersection over no sets is defined here as the empty set, not as undefined.
  if (x->len == 0) return pexo_set();
  value* acc = 0;
  for (uint32_t i = 0; i < x->len; i++) {
    if (!is(x->elems[i], T_SET)) return 0;
    // acc is null on the first round only, where the first member set becomes the running result.
    // Later rounds build new sets, so that first member is never modified, and a lone member is
    // returned as it is.
    acc = acc ? pexo_set_intersection(acc, x->elems[i]) : x->elems[i];
  }
  return acc;
}

KEEP value* pexo_sets_union(value* s) {
  if (!is(s, T_SET)) return 0;
  const vset* x = (const vset*)s;
  value* r = pexo_set();
  // The types are checked in a pass of their own, so the merge below can cast each member without
  // testing it.
  for (uint32_t i = 0; i < x->len; i++) {
    if (!is(x->elems[i], T_SET)) return 0;
  }
  for (uint32_t i = 0; i < x->len; i++) {
    const vset* m = (const vset*)x->elems[i];
    for (uint32_t j = 0; j < m->len; j++) pexo_set_add(r, m->elems[j]);
  }
  return r;
}

// Arrays.
KEEP value* pexo_array_concat(value* a, value* b) {
  if (!is(a, T_ARRAY) || !is(b, T_ARRAY)) return 0;
  const varray* x = (const varray*)a;
  const varray* y = (const varray*)b;
  // As with set union, an empty side gives back the other operand itself rather than a copy.
  if (x->len == 0) return b;
  if (y->len == 0) return a;
  value* r = pexo_array_with_cap(x->len + y->len);
  for (uint32_t i = 0; i < x->len; i++) pexo_array_append(r, x->elems[i]);
  for (uint32_t i = 0; i < y->len; i++) pexo_array_append(r, y->elems[i]);
  return r;
}

KEEP value* pexo_array_flatten(value* a) {
  if (!is(a, T_ARRAY)) return 0;
  const varray* x = (const varray*)a;
  value* r = pexo_array_with_cap(x->len);
  for (uint32_t i = 0; i < x->len; i++) {
    // Only one level is opened: [1, [2, [3]]] becomes [1, 2, [3]]. The capacity reserved above is
    // a starting size, and appending the inner elements can take the result past it.
    if (is(x->elems[i], T_ARRAY)) {
      const varray* in = (const varray*)x->elems[i];
      for (uint32_t j = 0; j < in->len; j++) pexo_array_append(r, in->elems[j]);
    } else {
      pexo_array_append(r, x->elems[i]);
    }
  }
  return r;
}

KEEP value* pexo_array_reverse(value* a) {
  if (!is(a, T_ARRAY)) return 0;
  const varray* x = (const varray*)a;
  value* r = pexo_array_with_cap(x->len);
  // The test reads i before the decrement, so the body sees len - 1 down to 0, and an empty array
  // ends at once without the unsigned counter wrapping into the body.
  for (uint32_t i = x->len; i-- > 0;) pexo_array_append(r, x->elems[i]);
  return r;
}

// Succeeds only for a number that rt_num_int64 can give as a 64-bit integer; for another operand
// the slice is undefined.
static int int_operand(const value* v, int64_t* out) { return is(v, T_NUMBER) && rt_num_int64((const vnumber*)v, out); }

KEEP value* pexo_array_slice(value* a, value* start, value* stop) {
  int64_t s, e;
  if (!is(a, T_ARRAY) || !int_operand(start, &s) || !int_operand(stop, &e)) return 0;
  const varray* x = (const varray*)a;
  int64_t n = x->len;
  // Stop is clamped to 0..n first and start then to 0..stop, so e - s cannot be negative. On three
  // elements, start -5 and stop 2 give positions 0 and 1, while start 2 and stop 1 become 1 and 1
  // and give an empty array.
  if (e < 0) e = 0;
  if (e > n) e = n;
  if (s < 0) s = 0;
  if (s > e) s = e;
  // A slice that covers the whole array returns the operand without copying it.
  if (s == 0 && e == n) return a;
  value* r = pexo_array_with_cap((uint32_t)(e - s));
  for (int64_t i = s; i < e; i++) pexo_array_append(r, x->elems[i]);
  return r;
}

// Aggregates (sum and product are with the arithmetic).
KEEP value* pexo_agg_count(value* v) {
  if (v == 0) return 0;
  switch (pexo_value_type(v)) {
    case T_ARRAY:
    case T_SET:
    case T_OBJECT:
      return pexo_number_int(pexo_value_length(v));
    case T_STRING: {
      // Characters, an invalid byte counting as one.
      const char* p;
      uint32_t n, i = 0, count = 0;
      rt_str(v, &p, &n);
      while (i < n) {
        uint8_t c = (uint8_t)p[i];
        // The leading bits of the first byte give the length of a UTF-8 sequence: 110 means 2
        // bytes, 1110 means 3 and 11110 means 4. A stray continuation byte gives 0, which marks it
        // as no valid start.
        uint32_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length is tested against the end of the string before the continuation bytes are
        // read, so a sequence cut off at the end is not read past it.
        int ok = len > 0 && i + len <= n;
        for (uint32_t k = 1; ok && k < len; k++) ok = ((uint8_t)p[i + k] & 0xc0) == 0x80;
        // A failed sequence advances by one byte, and scanning resumes at the next. The bytes C3
        // A9 count as one character, but C3 41 count as two.
        i += ok ? len : 1;
        count++;
      }
      return pexo_number_int(count);
    }
  }
  return 0;
}

KEEP value* pexo_agg_max(value* v) {
  if (is(v, T_ARRAY)) {
    const varray* a = (const varray*)v;
    if (a->len == 0) return 0;
    value* cur = pexo_null();
    for (uint32_t i = 0; i < a->len; i++) {
      // On a tie the later element replaces the current one, so among equal values the last is
      // returned.
      if (pexo_value_compare(cur, a->elems[i]) <= 0) cur = a->elems[i];
    }
    return cur;
  }
  if (is(v, T_SET)) {
    const vset* s = (const vset*)v;
    // Set elements are kept in value order, so the largest is the last one and no scan is needed.
    return s->len ? s->elems[s->len - 1] : 0;
  }
  return 0;
}

KEEP value* pexo_agg_min(value* v) {
  if (is(v, T_ARRAY)) {
    const varray* a = (const varray*)v;
    if (a->len == 0) return 0;
    value* cur = a->elems[0];
    // Starting at 0 compares the first element with itself, which is harmless. As in the maximum,
    // a tie moves on to the later element.
    for (uint32_t i = 0; i < a->len; i++) {
      if (pexo_value_compare(cur, a->elems[i]) >= 0) cur = a->elems[i];
    }
    return cur;
  }
  if (is(v, T_SET)) {
    const vset* s = (const vset*)v;
    return s->len ? s->elems[0] : 0;
  }
  return 0;
}

// A stable merge sort of value addresses.
static void merge_sort(value** a, value** tmp, uint32_t n) {
  if (n < 2) return;
  uint32_t h = n / 2;
  // Both halves can use the same scratch space, since each call has copied its result back into a
  // before the next one starts. tmp needs room for n addresses.
  merge_sort(a, tmp, h);
  merge_sort(a + h, tmp, n - h);
  // In the merge the right side is taken only when it is strictly smaller, so equal elements keep
  // their original order.
  uint32_t i = 0, j = h, k = 0;
  while (i < h && j < n) tmp[k++] = pexo_value_compare(a[j], a[i]) < 0 ? a[j++] : a[i++];
  while (i < h) tmp[k++] = a[i++];
  while (j < n) tmp[k++] = a[j++];
  memcpy(a, tmp, n * sizeof(value*));
}

KEEP value* pexo_agg_sort(value* v) {
  value** e;
  uint32_t n;
  if (!elements(v, &e, &n)) return 0;
  varray* r = (varray*)pexo_array_with_cap(n);
  // The elements are copied straight into the storage reserved for n of them, without going
  // through append, so the length has to be set by hand afterwards.
  memcpy(r->elems, e, n * sizeof(value*));
  r->len = n;
  // A set arrives in value order already, so the copy is the finished result; only an array of two
  // or more elements has to be sorted.
  if (is(v, T_ARRAY) && n > 1) {
    value** tmp = pexo_malloc(n * sizeof(value*));
    merge_sort(r->elems, tmp, n);
    pexo_free(tmp);
  }
  return (value*)r;
}

static int is_true(const value* v) {
  int b;
  // b is read only after rt_bool_of reports success, because otherwise it may not have been set.
  return rt_bool_of(v, &b) && b;
}

KEEP value* pexo_agg_all(value* v) {
  value** e;
  uint32_t n;
  if (!elements(v, &e, &n)) return 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!is_true(e[i])) return pexo_boolean(0);
  }
  // Reached with no elements too, so an empty collection counts as all true, while the any test
  // below gives false for it.
  return pexo_boolean(1);
}

KEEP value* pexo_agg_any(value* v) {
  value** e;
  uint32_t n;
  if (!elements(v, &e, &n)) return 0;
  for (uint32_t i = 0; i < n; i++) {
    if (is_true(e[i])) return pexo_boolean(1);
  }
  return pexo_boolean(0);
}

// Membership.
KEEP value* builtin_member(value* x, value* c) {
  if (x == 0 || c == 0) return 0;
  int found = 0;
  if (is(c, T_ARRAY)) {
    const varray* a = (const varray*)c;
    for (uint32_t i = 0; i < a->len && !found; i++) found = pexo_value_compare(a->elems[i], x) == 0;
  } else if (is(c, T_SET)) {
    found = set_has(c, x);
  } else if (is(c, T_OBJECT)) {
    const vobject* o = (const vobject*)c;
    // Membership in an object looks at its values, not its keys, and so needs a linear scan.
    for (uint32_t i = 0; i < o->len && !found; i++) found = pexo_value_compare(o->vals[i], x) == 0;
  }
  return pexo_boolean(found);
}

// Term lookup as the evaluator's: arrays by integer index, objects by key, sets by membership.
static value* term_get(const value* c, const value* key) {
  if (c == 0) return 0;
  if (is(c, T_ARRAY)) {
    int64_t i;
    const varray* a = (const varray*)c;
    // The index is checked as a signed 64-bit number before it is used, so negative, fractional
    // and too large indexes all count as not found.
    if (!is(key, T_NUMBER) || !rt_num_int64((const vnumber*)key, &i) || i < 0 || i >= (int64_t)a->len) return 0;
    return a->elems[i];
  }
  return pexo_value_get(c, key);
}

KEEP value* builtin_member3(value* k, value* v, value* c) {
  if (k == 0 || v == 0 || c == 0) return 0;
  int found = 0;
  if (is(c, T_SET)) {
    // A set member is its own key, so the pair matches only when key and value are equal and that
    // value is in the set.
    found = set_has(c, k) && pexo_value_compare(k, v) == 0;
  } else if (is(c, T_ARRAY) || is(c, T_OBJECT)) {
    value* got = term_get(c, k);
    found = got != 0 && pexo_value_compare(got, v) == 0;
  }
  return pexo_boolean(found);
}

// Objects.
KEEP value* builtin_object_get(value* o, value* key, value* dflt) {
  if (!is(o, T_OBJECT) || key == 0 || dflt == 0) return 0;
  // An array key is a path to follow, not a key to look up. An empty path returns the object
  // itself, and the first step that finds nothing gives the default.
  if (is(key, T_ARRAY)) {
    const varray* p = (const varray*)key;
    value* cur = o;
    for (uint32_t i = 0; i < p->len; i++) {
      cur = term_get(cur, p->elems[i]);
      if (cur == 0) return dflt;
    }
    return cur;
  }
  value* v = pexo_value_get(o, key);
  return v ? v : dflt;
}

KEEP value* builtin_object_keys(value* o) {
  if (!is(o, T_OBJECT)) return 0;
  const vobject* x = (const vobject*)o;
  value* r = pexo_set();
  for (uint32_t i = 0; i < x->len; i++) pexo_set_add(r, x->keys[i]);
  return r;
}

// The key operand of object.remove and object.filter as a set.
static value* keys_param(value* k) {
  // Whatever the operand's kind, the result is a set, so callers can cast it to vset; the repeated
  // keys of an array collapse into one. A set operand is passed on uncopied and must only be read.
  if (is(k, T_SET)) return k;
  if (is(k, T_ARRAY)) {
    const varray* a = (const varray*)k;
    value* s = pexo_set();
    for (uint32_t i = 0; i < a->len; i++) pexo_set_add(s, a->elems[i]);
    return s;
  }
  if (is(k, T_OBJECT)) return builtin_object_keys(k);
  return 0;
}

KEEP value* builtin_object_remove(value* o, value* k) {
  if (!is(o, T_OBJECT)) return 0;
  value* keys = keys_param(k);
  if (keys == 0) return 0;
  const vobject* x = (const vobject*)o;
  value* r = pexo_object();
  for (uint32_t i = 0; i < x->len; i++) {
    if (!set_has(keys, x->keys[i])) pexo_object_insert(r, x->keys[i], x->vals[i]);
  }
  return r;
}

// The evaluator's document filter: a null filter keeps the whole value, an object filter keeps the
// members it names (array positions by their decimal strings). 0 for a filter of another kind.
static value* filter_value(value* v, const value* f);

// The children of a collection with their keys: object keys, set members as their own keys, and
// for arrays no keys (the index is the key).
typedef struct {
  uint32_t n;
  value* const* keys;
  value* const* vals;
} children;

static children children_of(const value* v) {
  children c = {0, 0, 0};
  // A scalar falls through the switch with n at 0, which is what ends the recursion in walk_node.
  switch (pexo_value_type(v)) {
    case T_ARRAY:
      c.n = ((const varray*)v)->len;
      c.vals = ((const varray*)v)->elems;
      break;
    case T_OBJECT:
      c.n = ((const vobject*)v)->len;
      c.keys = ((const vobject*)v)->keys;
      c.vals = ((const vobject*)v)->vals;
      break;
    case T_SET:
      c.n = ((const vset*)v)->len;
      c.keys = c.vals = ((const vset*)v)->elems;
      break;
  }
  return c;
}

static value* index_key(uint32_t i) {
  char tmp[12];
  int n = 0;
  char rev[12];
  // The digits come out lowest first and are reversed below: 42 is collected as "24" and then
  // turned round. The do loop runs at least once, so index 0 gives "0", and the 10 digits of the
  // largest 32-bit index fit the buffers.
  do {
    rev[n++] = (char)('0' + i % 10);
    i /= 10;
  } while (i);
  for (int k = 0; k < n; k++) tmp[k] = rev[n - 1 - k];
  return rt_string_copy(tmp, (uint32_t)n);
}

static value* filter_value(value* v, const value* f) {
  if (is(f, T_NULL)) return v;
  if (!is(f, T_OBJECT)) return 0;
  switch (pexo_value_type(v)) {
    case T_NUMBER:
    case T_STRING:
    case T_BOOL:
    case T_NULL:
      // A scalar has no members to select, so a filter path that reaches below it keeps it whole.
      return v;
    case T_ARRAY:
    case T_OBJECT:
    case T_SET: {
      int t = pexo_value_type(v);
      children c = children_of(v);
      value* r = t == T_ARRAY ? pexo_array() : t == T_OBJECT ? pexo_object() : pexo_set();
      for (uint32_t i = 0; i < c.n; i++) {
        value* key = c.keys ? c.keys[i] : index_key(i);
        value* sub = pexo_value_get(f, key);
        if (sub == 0) continue;
        value* x = filter_value(c.vals[i], sub);
        // A failure further down makes the entire result undefined instead of dropping just this
        // member.
        if (x == 0) return 0;
        if (t == T_ARRAY) {
          // Kept elements close up: filtering [7, 8, 9] by positions "0" and "2" gives [7, 9],
          // with 9 now at index 1.
          pexo_array_append(r, x);
        } else if (t == T_OBJECT) {
          pexo_object_insert(r, key, x);
        } else {
          pexo_set_add(r, x);
        }
      }
      return r;
    }
  }
  return 0;
}

KEEP value* builtin_object_filter(value* o, value* k) {
  if (!is(o, T_OBJECT)) return 0;
  value* keys = keys_param(k);
  if (keys == 0) return 0;
  const vset* ks = (const vset*)keys;
  value* f = pexo_object();
  // A null under each key keeps that member whole, so this shares filter_value with json.filter.
  for (uint32_t i = 0; i < ks->len; i++) pexo_object_insert(f, ks->elems[i], pexo_null());
  return filter_value(o, f);
}

// object.union: objects merge recursively, otherwise the right side wins.
static value* merge_overwrite(value* x, value* y) {
  if (!is(x, T_OBJECT) || !is(y, T_OBJECT)) return y;
  const vobject* a = (const vobject*)x;
  const vobject* b = (const vobject*)y;
  value* r = pexo_value_shallow_copy(x);
  for (uint32_t i = 0; i < b->len; i++) {
    uint32_t at;
    // The lookup runs on the original a, not on the growing r, so the position found is still
    // right for a->vals after earlier inserts.
    if (rt_obj_find(a, b->keys[i], &at)) {
      pexo_object_insert(r, b->keys[i], merge_overwrite(a->vals[at], b->vals[i]));
    } else {
      pexo_object_insert(r, b->keys[i], b->vals[i]);
    }
  }
  return r;
}

KEEP value* builtin_object_union(value* a, value* b) {
  if (!is(a, T_OBJECT) || !is(b, T_OBJECT)) return 0;
  if (((vobject*)a)->len == 0) return b;
  if (((vobject*)b)->len == 0 || pexo_value_compare(a, b) == 0) return a;
  return merge_overwrite(a, b);
}

// object.union_n's working tree: later operands win; a non-object on either side freezes the present
// member, so no earlier object merges into it.
typedef struct unode {
  // Set for a value that is not an object. A node without a leaf is an object, possibly one with
  // no members, and is rendered from keys and kids.
  value* leaf;
  int frozen;
  value* keys;  // object from key to the index of the child in kids
  struct unode** kids;
  uint32_t nkids, cap;
} unode;

static unode* unode_from(value* v);

static void unode_add(unode* n, value* k, unode* child) {
  if (n->nkids == n->cap) {
    n->cap = n->cap ? n->cap * 2 : 4;
    n->kids = pexo_realloc(n->kids, n->cap * sizeof(unode*));
  }
  // The child is recorded by its index, not its address, so the entry stays valid when kids is
  // moved by a later reallocation. It must be stored before nkids is advanced.
  pexo_object_insert(n->keys, k, pexo_number_int(n->nkids));
  n->kids[n->nkids++] = child;
}

static unode* unode_new(void) {
  unode* n = pexo_malloc(sizeof(unode));
  n->leaf = 0;
  n->frozen = 0;
  n->keys = pexo_object();
  n->kids = 0;
  n->nkids = n->cap = 0;
  return n;
}

static unode* unode_from(value* v) {
  unode* n = unode_new();
  if (!is(v, T_OBJECT)) {
    n->leaf = v;
    return n;
  }
  const vobject* o = (const vobject*)v;
  for (uint32_t i = 0; i < o->len; i++) unode_add(n, o->keys[i], unode_from(o->vals[i]));
  return n;
}

static void unode_merge_earlier(unode* n, const vobject* src) {
  for (uint32_t i = 0; i < src->len; i++) {
    value* idx = pexo_value_get(n->keys, src->keys[i]);
    if (idx == 0) {
      unode_add(n, src->keys[i], unode_from(src->vals[i]));
      continue;
    }
    unode* e = n->kids[((vnumber*)idx)->i];
    // A later operand already holds this key, so its value stays. When either side is not an
    // object the member is frozen. With {"a":{"x":1}}, {"a":5} and {"a":{"y":2}}, taken from the
    // last, the 5 freezes {"y":2}, so x is not merged and the result is {"a":{"y":2}}.
    if (e->leaf || !is(src->vals[i], T_OBJECT)) {
      e->frozen = 1;
      continue;
    }
    if (!e->frozen) unode_merge_earlier(e, (const vobject*)src->vals[i]);
  }
}

static value* unode_render(const unode* n) {
  if (n->leaf) return n->leaf;
  value* r = pexo_object();
  const vobject* k = (const vobject*)n->keys;
  for (uint32_t i = 0; i < k->len; i++) {
    pexo_object_insert(r, k->keys[i], unode_render(n->kids[((vnumber*)k->vals[i])->i]));
  }
  return r;
}

KEEP value* builtin_object_union_n(value* arr) {
  if (!is(arr, T_ARRAY)) return 0;
  const varray* a = (const varray*)arr;
  for (uint32_t i = 0; i < a->len; i++) {
    if (!is(a->elems[i], T_OBJECT)) return 0;
  }
  if (a->len == 0) return pexo_object();
  if (a->len == 1) return a->elems[0];
  unode* root = unode_new();
  // Operands are taken from last to first, so a key already present in the tree comes from a later
  // operand and has precedence.
  for (uint32_t i = a->len; i-- > 0;) {
    const vobject* o = (const vobject*)a->elems[i];
    if (o->len > 0) unode_merge_earlier(root, o);
  }
  return unode_render(root);
}

// json.remove and json.filter: paths as strings in pointer form or arrays of segments, gathered into
// one paths object in which the shortest of overlapping paths wins.
#define MAX_PATH_SEGMENTS 1000

static value* unescape_segment(const char* p, uint32_t n) {
  // "~1" to "/" first, then "~0" to "~".
  char* a = pexo_malloc(n + 1);
  uint32_t k = 0;
  for (uint32_t j = 0; j < n; j++) {
    // This pass must come before the "~0" pass. The segment "~01" passes through here unchanged
    // and then becomes "~1"; in the other order it would first turn into "~1" and then wrongly
    // into "/".
    if (p[j] == '~' && j + 1 < n && p[j + 1] == '1') {
      a[k++] = '/';
      j++;
    } else {
      a[k++] = p[j];
    }
  }
  char* b = pexo_malloc(k + 1);
  uint32_t m = 0;
  for (uint32_t j = 0; j < k; j++) {
    if (a[j] == '~' && j + 1 < k && a[j + 1] == '0') {
      b[m++] = '~';
      j++;
    } else {
      b[m++] = a[j];
    }
  }
  pexo_free(a);
  b[m] = 0;
  return pexo_string(b, m);
}

static value* parse_path(value* t) {
  const char* s;
  uint32_t n;
  if (rt_str(t, &s, &n)) {
    value* out = pexo_array();
    // An empty string is the path with no segments, which pnode_add ignores.
    if (n == 0) return out;
    uint32_t i = 0;
    while (i < n && s[i] == '/') i++;
    s += i;
    n -= i;
    uint32_t start = 0;
    for (;;) {
      uint32_t end = start;
      while (end < n && s[end] != '/') end++;
      // Splitting keeps empty segments: "/a/b" and "a/b" both give a and b, while "a//b" has an
      // empty segment in the middle and "a/" has one at the end.
      pexo_array_append(out, unescape_segment(s + start, end - start));
      if (end >= n) break;
      start = end + 1;
    }
    return out;
  }
  if (is(t, T_ARRAY)) return t;
  return 0;
}

typedef struct pnode {
  int leaf;
  value* kids;  // object from segment to pnode address (as an int number)
} pnode;

static pnode* pnode_new(void) {
  pnode* n = pexo_malloc(sizeof(pnode));
  n->leaf = 0;
  n->kids = pexo_object();
  return n;
}

static pnode* pnode_child(pnode* n, value* k) {
  value* got = pexo_value_get(n->kids, k);
  // Nodes are kept in a value object by storing their address as an integer, so a node has to stay
  // allocated at the same place for as long as the tree is used.
  if (got) return (pnode*)(uintptr_t)((vnumber*)got)->i;
  pnode* c = pnode_new();
  pexo_object_insert(n->kids, k, pexo_number_int((int64_t)(uintptr_t)c));
  return c;
}

static void pnode_add(pnode* root, const varray* p) {
  if (p->len == 0) return;
  pnode* n = root;
  for (uint32_t i = 0; i + 1 < p->len; i++) {
    n = pnode_child(n, p->elems[i]);
    // A shorter path already ends here and covers everything below it, so the longer one adds
    // nothing.
    if (n->leaf) return;
  }
  pnode* last = pnode_child(n, p->elems[p->len - 1]);
  last->leaf = 1;
  // Dropping the children lets a shorter path replace longer ones added earlier. Whether "a/b" or
  // "a" comes first, the tree ends with a as a leaf.
  last->kids = pexo_object();
}

static value* pnode_object(const pnode* n) {
  value* o = pexo_object();
  const vobject* k = (const vobject*)n->kids;
  for (uint32_t i = 0; i < k->len; i++) {
    const pnode* c = (const pnode*)(uintptr_t)((vnumber*)k->vals[i])->i;
    pexo_object_insert(o, k->keys[i], c->leaf ? pexo_null() : pnode_object(c));
  }
  return o;
}

// Ends the evaluation of builtin `fn` for a path of `len` segments: a bound that is hit is an error,
// never an undefined result.
_Noreturn static void path_too_long(const char* fn, uint32_t len) {
  static const char tail[] = " segments exceeds the limit of 1000";
  // Must hold the name, the 10 characters of the middle text, up to 10 digits and the tail with
  // its terminator. The names passed in this file have 11 characters, which leaves room to spare.
  char msg[96];
  uint32_t n = (uint32_t)strlen(fn);
  memcpy(msg, fn, n);
  memcpy(msg + n, ": path of ", 10);
  n += 10;
  char digits[10];
  uint32_t d = 0;
  do {
    digits[d++] = (char)('0' + len % 10);
    len /= 10;
  } while (len != 0);
  while (d > 0) msg[n++] = digits[--d];
  memcpy(msg + n, tail, sizeof tail);
  pexo_abort(msg);
}

static value* paths_object(value* t, const char* fn) {
  value** e;
  uint32_t n;
  if (!elements(t, &e, &n)) return 0;
  pnode* root = pnode_new();
  for (uint32_t i = 0; i < n; i++) {
    value* p = parse_path(e[i]);
    if (p == 0) return 0;
    // Exactly 1000 segments are still accepted. The check precedes pnode_add, so it also bounds
    // how deep pnode_object and the filters recurse. The limit is spelled out in the message text
    // as well, and the two must change together.
    if (((varray*)p)->len > MAX_PATH_SEGMENTS) path_too_long(fn, ((varray*)p)->len);
    pnode_add(root, (const varray*)p);
  }
  return pnode_object(root);
}

// The value without the parts the filter names; *removed when the value itself goes. 0 on a value
// the document model does not hold.
static value* remove_filter(value* v, const value* f, int* removed) {
  *removed = 0;
  // No entry in the filter means nothing below this value is removed, so it is shared with the
  // result instead of copied.
  if (f == 0) return v;
  if (is(f, T_NULL)) {
    *removed = 1;
    return 0;
  }
  if (!is(f, T_OBJECT)) return v;
  switch (pexo_value_type(v)) {
    case T_ARRAY: {
      const varray* a = (const varray*)v;
      value* r = pexo_array();
      for (uint32_t i = 0; i < a->len; i++) {
        int gone;
        value* x = remove_filter(a->elems[i], pexo_value_get(f, index_key(i)), &gone);
        // gone has to be tested before x, because a removed element also returns 0; only a 0
        // without gone is a failure. Removing "/a/0" from {"a":[7,8]} gives {"a":[8]}.
        if (gone) continue;
        if (x == 0) return 0;
        pexo_array_append(r, x);
      }
      return r;
    }
    case T_OBJECT: {
      const vobject* o = (const vobject*)v;
      value* r = pexo_object();
      for (uint32_t i = 0; i < o->len; i++) {
        int gone;
        value* x = remove_filter(o->vals[i], pexo_value_get(f, o->keys[i]), &gone);
        if (gone) continue;
        if (x == 0) return 0;
        pexo_object_insert(r, o->keys[i], x);
      }
      return r;
    }
    case T_SET: {
      const vset* s = (const vset*)v;
      value* r = pexo_set();
      for (uint32_t i = 0; i < s->len; i++) {
        int gone;
        value* x = remove_filter(s->elems[i], pexo_value_get(f, s->elems[i]), &gone);
        if (gone) continue;
        if (x == 0) return 0;
        pexo_set_add(r, x);
      }
      return r;
    }
  }
  return v;
}

KEEP value* builtin_json_remove(value* o, value* paths) {
  if (!is(o, T_OBJECT)) return 0;
  value* f = paths_object(paths, "json.remove");
  if (f == 0) return 0;
  int gone;
  // The filter built from paths is always an object at the top, so the value itself is never
  // removed and gone needs no check.
  return remove_filter(o, f, &gone);
}

KEEP value* builtin_json_filter(value* o, value* paths) {
  if (!is(o, T_OBJECT)) return 0;
  value* f = paths_object(paths, "json.filter");
  if (f == 0) return 0;
  return filter_value(o, f);
}

// walk: every [path, node] pair of the value in pre-order, as one array (the relation's answers).
static void walk_node(value* out, value* node, value* path) {
  value* pair = pexo_array_with_cap(2);
  // The path is one array shared by the whole walk and changed in place, so each pair needs its
  // own copy. For {"a":[7]} the paths are [], ["a"] and ["a", 0].
  pexo_array_append(pair, pexo_value_shallow_copy(path));
  pexo_array_append(pair, node);
  pexo_array_append(out, pair);
  children c = children_of(node);
  for (uint32_t i = 0; i < c.n; i++) {
    // Extends the shared path by this child's key; lowering the length after the recursive call
    // takes it off again, so that siblings start from the same prefix.
    pexo_array_append(path, c.keys ? c.keys[i] : pexo_number_int(i));
    walk_node(out, c.vals[i], path);
    ((varray*)path)->len--;
  }
}

KEEP value* pexo_value_transitive_closure(value* v) {
  if (v == 0) return 0;
  value* out = pexo_array();
  walk_node(out, v, pexo_array());
  return out;
}

// graph.reachable: breadth first from the start vertices; a vertex without an entry in the graph is
// not reached.
KEEP value* builtin_graph_reachable(value* graph, value* start) {
  value** e;
  uint32_t n;
  if (!is(graph, T_OBJECT) || !elements(start, &e, &n)) return 0;
  value* queue = pexo_array();
  for (uint32_t i = 0; i < n; i++) pexo_array_append(queue, e[i]);
  value* reached = pexo_set();
  // The queue grows while it is being read, so its length and elements are fetched anew on each
  // round instead of being held in locals.
  for (uint32_t head = 0; head < ((varray*)queue)->len; head++) {
    value* v = ((varray*)queue)->elems[head];
    value* edges = pexo_value_get(graph, v);
    if (edges == 0) continue;
    value** w;
    uint32_t m;
    // Edges that are neither an array nor a set lead nowhere, but the vertex itself still counts
    // as reached. From "a" in {"a":["b","c"],"b":[]} the result is {"a","b"}, as "c" has no entry.
    if (elements(edges, &w, &m)) {
      for (uint32_t j = 0; j < m; j++) {
        if (!set_has(reached, w[j])) pexo_array_append(queue, w[j]);
      }
    }
    pexo_set_add(reached, v);
  }
  return reached;
}
