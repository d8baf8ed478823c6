// The evaluation interface: evaluation contexts, one-call evaluation (pexo_eval), the function
// mapping for dynamic calls, memoisation of rule results, and policy error reporting.
#include "rt.h"

#define KEEP __attribute__((used))

typedef struct {
  value* input;
  value* data;
  value* result;
  int32_t entrypoint;
} eval_ctx;

EXPORT(pexo_eval_ctx_new) eval_ctx* pexo_eval_ctx_new(void) {
  eval_ctx* c = pexo_malloc(sizeof(eval_ctx));
  c->input = c->data = c->result = 0;
  c->entrypoint = 0;
  return c;
}

EXPORT(pexo_eval_ctx_set_input) void pexo_eval_ctx_set_input(eval_ctx* c, value* v) { c->input = v; }
EXPORT(pexo_eval_ctx_set_data) void pexo_eval_ctx_set_data(eval_ctx* c, value* v) { c->data = v; }
EXPORT(pexo_eval_ctx_set_entrypoint) void pexo_eval_ctx_set_entrypoint(eval_ctx* c, int32_t ep) { c->entrypoint = ep; }
EXPORT(pexo_eval_ctx_get_result) value* pexo_eval_ctx_get_result(eval_ctx* c) { return c->result; }

// The evaluation of the context's entry point. A compiled module replaces this body; the runtime on
// its own has no entry points and leaves the result unset.
__attribute__((weak, noinline, used)) int32_t eval(eval_ctx* c) {
  (void)c;
  return 0;
}

value* pexo_value_parse(const char* text, uint32_t len);
char* pexo_value_dump(const value* v);
void pexo_heap_ptr_set(uint32_t top);

EXPORT(pexo_eval)
char* pexo_eval(int32_t reserved, int32_t entrypoint, value* data, const char* input, uint32_t input_len,
                uint32_t heap_ptr, int32_t format) {
  if (reserved != 0) pexo_abort("invalid reserved argument");
  pexo_heap_ptr_set(heap_ptr);
  value* in = 0;
  if (input_len > 0) {
    in = pexo_value_parse(input, input_len);
    if (in == 0) pexo_abort("invalid input: not a value");
  }
  eval_ctx* c = pexo_eval_ctx_new();
  c->input = in;
  c->data = data;
  c->entrypoint = entrypoint;
  eval(c);
  return format == 0 ? pexo_json_dump(c->result) : pexo_value_dump(c->result);
}

// Nothing to prepare: the decimal routines keep no tables. Kept for the start function's contract.
KEEP void pexo_mpd_init(void) {}

// The function mapping: rule paths to table slots, parsed once at start-up.
static value* mapping;

KEEP void pexo_mapping_init(const char* text, uint32_t len) {
  if (mapping != 0) return;
  mapping = rt_parse(text, len, 0);
  if (mapping == 0) pexo_abort("invalid function mapping");
}

// The table slot of the function at the path (an array of strings), 0 when none is mapped there.
KEEP int32_t pexo_mapping_lookup(const value* path) {
  if (mapping == 0 || path == 0 || path->tag != T_ARRAY) return 0;
  const varray* p = (const varray*)path;
  const value* node = mapping;
  for (uint32_t i = 0; i < p->len; i++) {
    if (node == 0 || node->tag != T_OBJECT) return 0;
    node = pexo_value_get(node, p->elems[i]);
  }
  int64_t slot;
  if (!rt_int_of(node, &slot) || slot < 0 || slot > INT32_MAX) return 0;
  return (int32_t)slot;
}

// Memoisation: a stack of tables from function index to result; only the innermost table answers,
// so results computed under a replacement never leak out of it, nor in.
typedef struct memo_level {
  struct memo_level* up;
  uint32_t len, cap;
  int32_t* keys;
  value** vals;
} memo_level;

static memo_level* memo;

static memo_level* memo_new(memo_level* up) {
  memo_level* m = pexo_malloc(sizeof(memo_level));
  m->up = up;
  m->len = m->cap = 0;
  m->keys = 0;
  m->vals = 0;
  return m;
}

KEEP void pexo_memoize_init(void) { memo = memo_new(0); }
KEEP void pexo_memoize_push(void) { memo = memo_new(memo); }
KEEP void pexo_memoize_pop(void) {
  if (memo != 0 && memo->up != 0) memo = memo->up;
}

static int memo_find(const memo_level* m, int32_t idx, uint32_t* at) {
  uint32_t lo = 0, hi = m->len;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (m->keys[mid] == idx) {
      *at = mid;
      return 1;
    }
    if (m->keys[mid] < idx) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *at = lo;
  return 0;
}

KEEP value* pexo_memoize_get(int32_t idx) {
  uint32_t at;
  if (memo == 0 || !memo_find(memo, idx, &at)) return 0;
  return memo->vals[at];
}

KEEP void pexo_memoize_insert(int32_t idx, value* v) {
  if (memo == 0) pexo_memoize_init();
  uint32_t at;
  if (memo_find(memo, idx, &at)) {
    memo->vals[at] = v;
    return;
  }
  if (memo->len == memo->cap) {
    memo->cap = memo->cap ? memo->cap * 2 : 8;
    memo->keys = pexo_realloc(memo->keys, memo->cap * sizeof(int32_t));
    memo->vals = pexo_realloc(memo->vals, memo->cap * sizeof(value*));
  }
  memmove(memo->keys + at + 1, memo->keys + at, (memo->len - at) * sizeof(int32_t));
  memmove(memo->vals + at + 1, memo->vals + at, (memo->len - at) * sizeof(value*));
  memo->keys[at] = idx;
  memo->vals[at] = v;
  memo->len++;
}

static void put_int(buf* b, int32_t v) {
  char tmp[12];
  int n = 0;
  uint32_t u = v < 0 ? (uint32_t)(-(int64_t)v) : (uint32_t)v;
  do {
    tmp[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) buf_putc(b, '-');
  while (n) buf_putc(b, tmp[--n]);
}

// Reports a policy error at a source location ("file:row:col: message") and aborts.
KEEP void pexo_runtime_error(const char* file, int32_t row, int32_t col, const char* msg) {
  buf b = {0, 0, 0};
  buf_put(&b, file, (uint32_t)strlen(file));
  buf_putc(&b, ':');
  put_int(&b, row);
  buf_putc(&b, ':');
  put_int(&b, col);
  buf_put(&b, ": ", 2);
  buf_put(&b, msg, (uint32_t)strlen(msg));
  buf_putc(&b, 0);
  pexo_abort(b.p);
}
