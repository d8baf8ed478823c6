// The value model: constructors, collection operations, lookup, iteration, the total order, merging
// and paths. Objects keep their members sorted by key and sets their elements in value order, so
// lookups are binary searches and iteration follows the order of values.
#include "rt.h"

#define KEEP __attribute__((used))
// Functions whose body a compiled module replaces: weak, so that no caller inside the runtime takes
// a shortcut through their present body.
#define REPLACEABLE __attribute__((weak, noinline, used))

static const value null_value = {T_NULL};
static const vbool true_value = {T_BOOL, 1};
static const vbool false_value = {T_BOOL, 0};

KEEP value* pexo_null(void) { return (value*)&null_value; }

REPLACEABLE value* pexo_boolean(int b) { return (value*)(b ? &true_value : &false_value); }

KEEP value* pexo_number_int(int64_t i) {
  vnumber* n = pexo_malloc(sizeof(vnumber));
  n->tag = T_NUMBER;
  n->kind = NUM_INT;
  n->i = i;
  n->len = 0;
  n->text = 0;
  return (value*)n;
}

KEEP value* pexo_number_ref(const char* text, uint32_t len) {
  // A plain integer text that fits 64 bits is kept as an integer.
  int64_t v = 0;
  uint32_t i = 0;
  int neg = 0;
  if (len > 0 && text[0] == '-') {
    neg = 1;
    i = 1;
  }
  if (len > i && len - i <= 18 && (text[i] != '0' || len - i == 1)) {
    uint32_t j = i;
    for (; j < len && text[j] >= '0' && text[j] <= '9'; j++) v = v * 10 + (text[j] - '0');
    if (j == len && !(neg && v == 0)) return pexo_number_int(neg ? -v : v);
  }
  vnumber* n = pexo_malloc(sizeof(vnumber));
  char* t = pexo_malloc(len + 1);
  memcpy(t, text, len);
  t[len] = 0;
  n->tag = T_NUMBER;
  n->kind = NUM_REF;
  n->i = 0;
  n->len = len;
  n->text = t;
  return (value*)n;
}

KEEP value* pexo_number_size(uint32_t n) { return pexo_number_int((int64_t)n); }

value* pexo_string(const char* bytes, uint32_t len) {
  vstring* s = pexo_malloc(sizeof(vstring));
  s->tag = T_STRING;
  s->pad[0] = s->pad[1] = s->pad[2] = 0;
  s->len = len;
  s->ptr = bytes;
  return (value*)s;
}

value* rt_string_copy(const char* bytes, uint32_t len) {
  char* p = pexo_malloc(len + 1);
  memcpy(p, bytes, len);
  p[len] = 0;
  return pexo_string(p, len);
}

KEEP value* pexo_string_terminated(const char* s) { return rt_string_copy(s, (uint32_t)strlen(s)); }

KEEP value* pexo_array_with_cap(uint32_t cap) {
  varray* a = pexo_malloc(sizeof(varray));
  a->tag = T_ARRAY;
  a->len = 0;
  a->cap = cap;
  a->elems = cap ? pexo_malloc(cap * sizeof(value*)) : 0;
  return (value*)a;
}

value* pexo_array(void) { return pexo_array_with_cap(0); }

KEEP value* pexo_object(void) {
  vobject* o = pexo_malloc(sizeof(vobject));
  o->tag = T_OBJECT;
  o->len = o->cap = 0;
  o->keys = o->vals = 0;
  return (value*)o;
}

KEEP value* pexo_set(void) {
  vset* s = pexo_malloc(sizeof(vset));
  s->tag = T_SET;
  s->len = s->cap = 0;
  s->elems = 0;
  return (value*)s;
}

static uint32_t grow_cap(uint32_t cap) { return cap < 4 ? 4 : cap * 2; }

KEEP void pexo_array_append(value* av, value* v) {
  if (av == 0 || av->tag != T_ARRAY || v == 0) return;
  varray* a = (varray*)av;
  if (a->len == a->cap) {
    a->cap = grow_cap(a->cap);
    a->elems = pexo_realloc(a->elems, a->cap * sizeof(value*));
  }
  a->elems[a->len++] = v;
}

// Binary search of n sorted values: 1 with *at at the equal one, else 0 with *at where it belongs.
static int find_sorted(value* const* items, uint32_t n, const value* v, uint32_t* at) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = pexo_value_compare(items[mid], v);
    if (c == 0) {
      *at = mid;
      return 1;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *at = lo;
  return 0;
}

int rt_obj_find(const vobject* o, const value* key, uint32_t* at) { return find_sorted(o->keys, o->len, key, at); }

int rt_set_find(const vset* s, const value* v, uint32_t* at) { return find_sorted(s->elems, s->len, v, at); }

KEEP void pexo_object_insert(value* ov, value* k, value* v) {
  if (ov == 0 || ov->tag != T_OBJECT || k == 0 || v == 0) return;
  vobject* o = (vobject*)ov;
  uint32_t at;
  if (rt_obj_find(o, k, &at)) {
    o->vals[at] = v;
    return;
  }
  // Members usually arrive in key order, so appending is the common case.
  if (o->len == o->cap) {
    o->cap = grow_cap(o->cap);
    o->keys = pexo_realloc(o->keys, o->cap * sizeof(value*));
    o->vals = pexo_realloc(o->vals, o->cap * sizeof(value*));
  }
  memmove(o->keys + at + 1, o->keys + at, (o->len - at) * sizeof(value*));
  memmove(o->vals + at + 1, o->vals + at, (o->len - at) * sizeof(value*));
  o->keys[at] = k;
  o->vals[at] = v;
  o->len++;
}

KEEP void pexo_set_add(value* sv, value* v) {
  if (sv == 0 || sv->tag != T_SET || v == 0) return;
  vset* s = (vset*)sv;
  uint32_t at;
  if (rt_set_find(s, v, &at)) return;
  if (s->len == s->cap) {
    s->cap = grow_cap(s->cap);
    s->elems = pexo_realloc(s->elems, s->cap * sizeof(value*));
  }
  memmove(s->elems + at + 1, s->elems + at, (s->len - at) * sizeof(value*));
  s->elems[at] = v;
  s->len++;
}

KEEP int32_t pexo_value_type(const value* v) {
  if (v == 0) return 0;
  switch (v->tag) {
    case T_ISTRING:
      return T_STRING;
    case T_IBOOL:
      return T_BOOL;
    default:
      return v->tag;
  }
}

int rt_bool_of(const value* v, int* out) {
  if (v == 0 || (v->tag != T_BOOL && v->tag != T_IBOOL)) return 0;
  *out = ((const vbool*)v)->v != 0;
  return 1;
}

int rt_str(const value* v, const char** p, uint32_t* n) {
  if (v == 0 || (v->tag != T_STRING && v->tag != T_ISTRING)) return 0;
  *p = ((const vstring*)v)->ptr;
  *n = ((const vstring*)v)->len;
  return 1;
}

static int cmp_bytes(const char* a, uint32_t na, const char* b, uint32_t nb) {
  uint32_t n = na < nb ? na : nb;
  int c = memcmp(a, b, n);
  if (c != 0) return c;
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

static int order_of(int type) {
  switch (type) {
    case T_NULL:
      return 0;
    case T_BOOL:
      return 1;
    case T_NUMBER:
      return 2;
    case T_STRING:
      return 3;
    case T_ARRAY:
      return 4;
    case T_OBJECT:
      return 5;
    default:
      return 6;
  }
}

// The total order of values: by kind (null, boolean, number, string, array, object, set), then by
// content; collections element by element, a prefix first. Negative, zero or positive.
KEEP int pexo_value_compare(const value* a, const value* b) {
  if (a == b) return 0;
  if (a == 0) return -1;
  if (b == 0) return 1;
  int ta = pexo_value_type(a), tb = pexo_value_type(b);
  if (ta != tb) return order_of(ta) < order_of(tb) ? -1 : 1;
  switch (ta) {
    case T_NULL:
      return 0;
    case T_BOOL: {
      int x = ((const vbool*)a)->v != 0, y = ((const vbool*)b)->v != 0;
      return x == y ? 0 : (x < y ? -1 : 1);
    }
    case T_NUMBER:
      return rt_num_compare((const vnumber*)a, (const vnumber*)b);
    case T_STRING: {
      const vstring* x = (const vstring*)a;
      const vstring* y = (const vstring*)b;
      return cmp_bytes(x->ptr, x->len, y->ptr, y->len);
    }
    case T_ARRAY:
    case T_SET: {
      const varray* x = (const varray*)a;
      const varray* y = (const varray*)b;
      uint32_t n = x->len < y->len ? x->len : y->len;
      for (uint32_t i = 0; i < n; i++) {
        int c = pexo_value_compare(x->elems[i], y->elems[i]);
        if (c) return c;
      }
      return x->len == y->len ? 0 : (x->len < y->len ? -1 : 1);
    }
    case T_OBJECT: {
      const vobject* x = (const vobject*)a;
      const vobject* y = (const vobject*)b;
      uint32_t n = x->len < y->len ? x->len : y->len;
      for (uint32_t i = 0; i < n; i++) {
        int c = pexo_value_compare(x->keys[i], y->keys[i]);
        if (c) return c;
        c = pexo_value_compare(x->vals[i], y->vals[i]);
        if (c) return c;
      }
      return x->len == y->len ? 0 : (x->len < y->len ? -1 : 1);
    }
  }
  return 0;
}

// The function table starts with slot 0 empty and this entry after it, so the element segment the
// compiler appends for plan functions starts at slot 2 or later: no plan function gets index 0, the
// number the mapping lookup answers for "no function". (Only a global retained object keeps it.)
__attribute__((used)) int (*const pexo_table_entry)(const value*, const value*) = pexo_value_compare;

int rt_int_of(const value* v, int64_t* out) {
  if (v == 0 || v->tag != T_NUMBER) return 0;
  const vnumber* n = (const vnumber*)v;
  if (n->kind == NUM_INT) {
    *out = n->i;
    return 1;
  }
  return 0;
}

KEEP value* pexo_value_get(const value* c, const value* key) {
  if (c == 0 || key == 0) return 0;
  switch (c->tag) {
    case T_ARRAY: {
      int64_t i;
      const varray* a = (const varray*)c;
      if (!rt_int_of(key, &i) || i < 0 || i >= (int64_t)a->len) return 0;
      return a->elems[i];
    }
    case T_OBJECT: {
      uint32_t at;
      const vobject* o = (const vobject*)c;
      return rt_obj_find(o, key, &at) ? o->vals[at] : 0;
    }
    case T_SET: {
      uint32_t at;
      const vset* s = (const vset*)c;
      return rt_set_find(s, key, &at) ? s->elems[at] : 0;
    }
  }
  return 0;
}

// The key after `key` in the collection's order (the first when key is 0), or 0 at the end.
KEEP value* pexo_value_iter(const value* c, const value* key) {
  if (c == 0) return 0;
  switch (c->tag) {
    case T_ARRAY: {
      const varray* a = (const varray*)c;
      int64_t i = -1;
      if (key != 0 && !rt_int_of(key, &i)) return 0;
      if (i + 1 >= (int64_t)a->len) return 0;
      return pexo_number_int(i + 1);
    }
    case T_OBJECT: {
      const vobject* o = (const vobject*)c;
      uint32_t at = 0;
      if (key != 0 && rt_obj_find(o, key, &at)) at++;
      return at < o->len ? o->keys[at] : 0;
    }
    case T_SET: {
      const vset* s = (const vset*)c;
      uint32_t at = 0;
      if (key != 0 && rt_set_find(s, key, &at)) at++;
      return at < s->len ? s->elems[at] : 0;
    }
  }
  return 0;
}

uint32_t rt_utf8_count(const char* p, uint32_t n) {
  uint32_t c = 0;
  for (uint32_t i = 0; i < n; i++) c += ((uint8_t)p[i] & 0xc0) != 0x80;
  return c;
}

KEEP uint32_t pexo_value_length(const value* v) {
  if (v == 0) return 0;
  switch (pexo_value_type(v)) {
    case T_ARRAY:
    case T_SET:
      return ((const varray*)v)->len;
    case T_OBJECT:
      return ((const vobject*)v)->len;
    case T_STRING:
      return rt_utf8_count(((const vstring*)v)->ptr, ((const vstring*)v)->len);
  }
  return 0;
}

KEEP void pexo_value_number_set_int(value* v, int64_t i) {
  if (v == 0 || v->tag != T_NUMBER) return;
  vnumber* n = (vnumber*)v;
  n->kind = NUM_INT;
  n->i = i;
}

KEEP value* pexo_value_shallow_copy(const value* v) {
  if (v == 0) return 0;
  switch (v->tag) {
    case T_ARRAY:
    case T_SET: {
      const varray* a = (const varray*)v;
      varray* r = (varray*)pexo_array_with_cap(a->len);
      r->tag = a->tag;
      memcpy(r->elems, a->elems, a->len * sizeof(value*));
      r->len = a->len;
      return (value*)r;
    }
    case T_OBJECT: {
      const vobject* o = (const vobject*)v;
      vobject* r = (vobject*)pexo_object();
      r->cap = r->len = o->len;
      if (o->len) {
        r->keys = pexo_malloc(o->len * sizeof(value*));
        r->vals = pexo_malloc(o->len * sizeof(value*));
        memcpy(r->keys, o->keys, o->len * sizeof(value*));
        memcpy(r->vals, o->vals, o->len * sizeof(value*));
      }
      return (value*)r;
    }
  }
  return (value*)v;
}

// The merge of two objects: members of one side only are kept, members of both sides must be
// objects on both sides and are merged the same way; anything else fails with 0. A value that is
// not an object on one side leaves the other side as the result.
KEEP value* pexo_value_merge(value* a, value* b) {
  if (a == 0) return b;
  if (b == 0) return a;
  if (a->tag != T_OBJECT || b->tag != T_OBJECT) return 0;
  vobject* x = (vobject*)a;
  vobject* y = (vobject*)b;
  vobject* r = (vobject*)pexo_value_shallow_copy(a);
  for (uint32_t i = 0; i < y->len; i++) {
    uint32_t at;
    if (rt_obj_find(x, y->keys[i], &at)) {
      value* m = pexo_value_merge(x->vals[at], y->vals[i]);
      if (m == 0) return 0;
      pexo_object_insert((value*)r, y->keys[i], m);
    } else {
      pexo_object_insert((value*)r, y->keys[i], y->vals[i]);
    }
  }
  return (value*)r;
}

static const value* path_elem(const value* path, uint32_t i) {
  const varray* p = (const varray*)path;
  return p->elems[i];
}

static value* add_path(value* base, const value* path, uint32_t i, value* v) {
  const varray* p = (const varray*)path;
  if (i == p->len) return v;
  const value* key = path_elem(path, i);
  value* copy;
  value* child = 0;
  if (base != 0 && base->tag == T_OBJECT) {
    copy = pexo_value_shallow_copy(base);
    child = pexo_value_get(base, key);
  } else if (base != 0 && base->tag == T_ARRAY) {
    int64_t idx;
    varray* a = (varray*)base;
    if (!rt_int_of(key, &idx) || idx < 0 || idx > (int64_t)a->len) return 0;
    copy = pexo_value_shallow_copy(base);
    if (idx == (int64_t)a->len) {
      value* nv = add_path(0, path, i + 1, v);
      if (nv == 0) return 0;
      pexo_array_append(copy, nv);
      return copy;
    }
    value* nv = add_path(a->elems[idx], path, i + 1, v);
    if (nv == 0) return 0;
    ((varray*)copy)->elems[idx] = nv;
    return copy;
  } else {
    copy = pexo_object();
  }
  value* nv = add_path(child, path, i + 1, v);
  if (nv == 0) return 0;
  pexo_object_insert(copy, (value*)key, nv);
  return copy;
}

// A copy of base with v at the path (an array of keys); objects are made where the path is missing.
// Returns 0 when the path is not an array or runs through an array with a bad index.
EXPORT(pexo_value_add_path) value* pexo_value_add_path(value* base, value* path, value* v) {
  if (path == 0 || path->tag != T_ARRAY || v == 0) return 0;
  return add_path(base, path, 0, v);
}

static value* remove_path(value* base, const value* path, uint32_t i) {
  const varray* p = (const varray*)path;
  const value* key = path_elem(path, i);
  if (base == 0) return 0;
  if (base->tag == T_OBJECT) {
    vobject* o = (vobject*)base;
    uint32_t at;
    if (!rt_obj_find(o, key, &at)) return base;
    vobject* copy = (vobject*)pexo_value_shallow_copy(base);
    if (i + 1 == p->len) {
      memmove(copy->keys + at, copy->keys + at + 1, (copy->len - at - 1) * sizeof(value*));
      memmove(copy->vals + at, copy->vals + at + 1, (copy->len - at - 1) * sizeof(value*));
      copy->len--;
    } else {
      copy->vals[at] = remove_path(o->vals[at], path, i + 1);
    }
    return (value*)copy;
  }
  if (base->tag == T_ARRAY) {
    varray* a = (varray*)base;
    int64_t idx;
    if (!rt_int_of(key, &idx) || idx < 0 || idx >= (int64_t)a->len) return base;
    varray* copy = (varray*)pexo_value_shallow_copy(base);
    if (i + 1 == p->len) {
      memmove(copy->elems + idx, copy->elems + idx + 1, (copy->len - idx - 1) * sizeof(value*));
      copy->len--;
    } else {
      copy->elems[idx] = remove_path(a->elems[idx], path, i + 1);
    }
    return (value*)copy;
  }
  return base;
}

// A copy of base without the member at the path; base itself when nothing is there. An empty path
// removes the whole document (0).
EXPORT(pexo_value_remove_path) value* pexo_value_remove_path(value* base, value* path) {
  if (path == 0 || path->tag != T_ARRAY) return base;
  if (((varray*)path)->len == 0) return 0;
  return remove_path(base, path, 0);
}

// Releases the value's own storage. Members are not released: values are shared freely between
// collections, so only the holder of the last reference could know they are unused.
EXPORT(pexo_value_free) void pexo_value_free(value* v) {
  if (v == 0) return;
  switch (v->tag) {
    case T_NUMBER:
      if (((vnumber*)v)->kind == NUM_REF) pexo_free((void*)((vnumber*)v)->text);
      break;
    case T_STRING:
      pexo_free((void*)((vstring*)v)->ptr);
      break;
    case T_ARRAY:
    case T_SET:
      pexo_free(((varray*)v)->elems);
      break;
    case T_OBJECT:
      pexo_free(((vobject*)v)->keys);
      pexo_free(((vobject*)v)->vals);
      break;
    default:
      return;  // null, booleans and interned values are never released
  }
  pexo_free(v);
}
