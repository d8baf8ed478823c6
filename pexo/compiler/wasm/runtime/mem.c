// Byte routines and the heap allocator. The heap runs from the address given to pexo_malloc_init up
// to a bump pointer (the heap's top); freed blocks go to one free list per power-of-two size class
// and are reused before the top moves. A host may stash the free lists before an evaluation, reset
// the top afterwards and restore the stash, which returns the heap to its state before the call.
#include "rt.h"

void* memcpy(void* dst, const void* src, size_t n) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  while (n >= 4 && (((uintptr_t)d | (uintptr_t)s) & 3) == 0) {
    *(uint32_t*)d = *(const uint32_t*)s;
    d += 4;
    s += 4;
    n -= 4;
  }
  while (n--) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  uint8_t* d = dst;
  const uint8_t* s = src;
  if (d == s || n == 0) return dst;
  if (d < s) return memcpy(dst, src, n);
  while (n--) d[n] = s[n];
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  uint8_t* d = dst;
  while (n--) *d++ = (uint8_t)c;
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const uint8_t* x = a;
  const uint8_t* y = b;
  for (size_t i = 0; i < n; i++) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

_Noreturn void pexo_abort(const char* msg) {
  pexo_abort_(msg);
  __builtin_trap();
}

_Noreturn void rt_fail(const char* msg) { pexo_abort(msg); }

// Allocator state (zero-initialised, below the heap base).
#define NCLASS 28
#define HDR 8
#define MAGIC 0xa1100c00u
static uint32_t heap_start;
static uint32_t heap_top;
static void* free_lists[NCLASS];
static void* stash_lists[NCLASS];

static int size_class(uint32_t size) {
  int c = 0;
  uint32_t s = 16;
  while (s < size) {
    s <<= 1;
    c++;
  }
  return c;
}

static uint32_t class_size(int c) { return 16u << c; }

__attribute__((used)) void pexo_malloc_init(uint32_t start) {
  heap_start = (start + 7) & ~7u;
  heap_top = heap_start;
  for (int i = 0; i < NCLASS; i++) free_lists[i] = stash_lists[i] = 0;
}

static void ensure_memory(uint32_t end) {
  uint32_t have = (uint32_t)__builtin_wasm_memory_size(0) * 65536u;
  if (end <= have) return;
  uint32_t pages = (end - have + 65535u) / 65536u;
  if (__builtin_wasm_memory_grow(0, pages) == (size_t)-1) rt_fail("out of memory");
}

EXPORT(pexo_malloc) void* pexo_malloc(uint32_t size) {
  if (heap_start == 0) rt_fail("heap not initialised");
  if (size > (1u << 30)) rt_fail("out of memory");
  int c = size_class(size);
  void* p = free_lists[c];
  if (p != 0) {
    free_lists[c] = *(void**)p;
    ((uint32_t*)p)[-1] = 0;
    return p;
  }
  uint32_t total = class_size(c) + HDR;
  if (heap_top > UINT32_MAX - total) rt_fail("out of memory");
  uint32_t block = heap_top;
  ensure_memory(block + total);
  heap_top += total;
  ((uint32_t*)(uintptr_t)block)[0] = MAGIC | (uint32_t)c;
  ((uint32_t*)(uintptr_t)block)[1] = 0;
  return (void*)(uintptr_t)(block + HDR);
}

EXPORT(pexo_free) void pexo_free(void* p) {
  uint32_t a = (uint32_t)(uintptr_t)p;
  // Only heap blocks are released: static data, interned values and addresses outside the heap are
  // left alone.
  if (a < heap_start + HDR || a >= heap_top) return;
  uint32_t* h = (uint32_t*)(uintptr_t)(a - HDR);
  // An address that is not the start of a block in use (a second release, an inner address) is
  // ignored rather than corrupting the free lists.
  if ((h[0] & ~0xffu) != MAGIC || (h[0] & 0xff) >= NCLASS || h[1] != 0) return;
  uint32_t c = h[0] & 0xff;
  h[1] = 1;
  *(void**)p = free_lists[c];
  free_lists[c] = p;
}

void* pexo_realloc(void* p, uint32_t size) {
  if (p == 0) return pexo_malloc(size);
  uint32_t a = (uint32_t)(uintptr_t)p;
  uint32_t old = 0;
  if (a >= heap_start + HDR && a < heap_top) {
    uint32_t* h = (uint32_t*)(uintptr_t)(a - HDR);
    if ((h[0] & ~0xffu) == MAGIC && (h[0] & 0xff) < NCLASS) old = class_size((int)(h[0] & 0xff));
  }
  if (old >= size) return p;
  void* n = pexo_malloc(size);
  if (old) memcpy(n, p, old);
  pexo_free(p);
  return n;
}

EXPORT(pexo_heap_ptr_get) uint32_t pexo_heap_ptr_get(void) { return heap_top; }

EXPORT(pexo_heap_ptr_set) void pexo_heap_ptr_set(uint32_t top) {
  // Blocks above the new top no longer exist, so the current free lists are dropped.
  heap_top = top;
  for (int i = 0; i < NCLASS; i++) free_lists[i] = 0;
}

EXPORT(pexo_heap_blocks_stash) void pexo_heap_blocks_stash(void) {
  for (int i = 0; i < NCLASS; i++) {
    stash_lists[i] = free_lists[i];
    free_lists[i] = 0;
  }
}

EXPORT(pexo_heap_stash_clear) void pexo_heap_stash_clear(void) {
  for (int i = 0; i < NCLASS; i++) stash_lists[i] = 0;
}

EXPORT(pexo_heap_blocks_restore) void pexo_heap_blocks_restore(void) {
  for (int i = 0; i < NCLASS; i++) {
    if (stash_lists[i] == 0) continue;
    void** tail = (void**)stash_lists[i];
    while (*tail) tail = (void**)*tail;
    *tail = free_lists[i];
    free_lists[i] = stash_lists[i];
    stash_lists[i] = 0;
  }
}
