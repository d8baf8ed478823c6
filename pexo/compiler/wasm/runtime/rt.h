// The runtime module's shared declarations: the value model in linear memory, the allocator, the
// byte helpers and the export/import attributes. Everything runs single-threaded inside one module
// instance.
//
// Value layout (every value starts with its one-byte type tag):
//   null     tag 1
//   boolean  tag 2, then 1 or 0 (the compiler's interned booleans use tag 9 with the same layout)
//   number   tag 3, kind byte (NUM_INT: int64 `i`; NUM_REF: decimal text `text`, `len`)
//   string   tag 4, three zero bytes, u32 byte length, u32 address of the bytes (the compiler's
//            interned strings use tag 8 with the same layout)
//   array    tag 5, u32 length, u32 capacity, address of the element addresses
//   object   tag 6, u32 length, u32 capacity, addresses of the keys and of the values, in key order
//   set      tag 7, u32 length, u32 capacity, address of the element addresses, in value order
#ifndef PEXO_RT_H
#define PEXO_RT_H

#include <stddef.h>
#include <stdint.h>

#define EXPORT(name) __attribute__((export_name(#name)))
#define IMPORT(name) __attribute__((import_module("env"), import_name(#name)))

enum {
  T_NULL = 1,
  T_BOOL = 2,
  T_NUMBER = 3,
  T_STRING = 4,
  T_ARRAY = 5,
  T_OBJECT = 6,
  T_SET = 7,
  T_ISTRING = 8,
  T_IBOOL = 9,
};

enum { NUM_INT = 0, NUM_REF = 1 };

typedef struct value {
  uint8_t tag;
} value;

typedef struct {
  uint8_t tag;
  uint8_t v;
} vbool;

typedef struct {
  uint8_t tag;
  uint8_t pad[3];
  uint32_t len;
  const char* ptr;
} vstring;

typedef struct {
  uint8_t tag;
  uint8_t kind;
  uint32_t len;
  int64_t i;
  const char* text;
} vnumber;

typedef struct {
  uint8_t tag;
  uint32_t len;
  uint32_t cap;
  value** elems;
} varray;

typedef struct {
  uint8_t tag;
  uint32_t len;
  uint32_t cap;
  value** keys;
  value** vals;
} vobject;

typedef varray vset;

// Imports: the host's dispatchers for external built-ins with 0 to 4 argument values (id, context,
// arguments; the result value or 0 for undefined) and the host's abort.
IMPORT(pexo_builtin0) value* pexo_builtin0(int32_t id, int32_t ctx);
IMPORT(pexo_builtin1) value* pexo_builtin1(int32_t id, int32_t ctx, value* a1);
IMPORT(pexo_builtin2) value* pexo_builtin2(int32_t id, int32_t ctx, value* a1, value* a2);
IMPORT(pexo_builtin3) value* pexo_builtin3(int32_t id, int32_t ctx, value* a1, value* a2, value* a3);
IMPORT(pexo_builtin4) value* pexo_builtin4(int32_t id, int32_t ctx, value* a1, value* a2, value* a3, value* a4);
IMPORT(pexo_abort) void pexo_abort_(const char* msg);

// Calls the host's dispatcher for n argument values; more than four abort.
value* pexo_builtin_call(int32_t n, int32_t id, value** args);

// Bytes.
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);

// Allocation; failure aborts through the host.
void* pexo_malloc(uint32_t size);
void* pexo_realloc(void* p, uint32_t size);
void pexo_free(void* p);

_Noreturn void pexo_abort(const char* msg);
_Noreturn void rt_fail(const char* msg);

// Construction.
value* pexo_null(void);
value* pexo_boolean(int b);
value* pexo_number_int(int64_t i);
value* pexo_number_ref(const char* text, uint32_t len);
value* pexo_number_size(uint32_t n);
value* pexo_string(const char* bytes, uint32_t len);  // takes the bytes as they are (no copy)
value* rt_string_copy(const char* bytes, uint32_t len);
value* pexo_string_terminated(const char* s);
value* pexo_array_with_cap(uint32_t cap);
value* pexo_array(void);
value* pexo_object(void);
value* pexo_set(void);
void pexo_array_append(value* a, value* v);
void pexo_object_insert(value* o, value* k, value* v);
void pexo_set_add(value* s, value* v);

// Access.
int32_t pexo_value_type(const value* v);
int pexo_value_compare(const value* a, const value* b);
value* pexo_value_get(const value* c, const value* key);
uint32_t pexo_value_length(const value* v);
int rt_bool_of(const value* v, int* out);                           // 1 when v is a boolean
int rt_str(const value* v, const char** p, uint32_t* n);            // 1 when v is a string
int rt_obj_find(const vobject* o, const value* key, uint32_t* at);  // 1 when found; *at is the slot
int rt_set_find(const vset* s, const value* v, uint32_t* at);
int rt_int_of(const value* v, int64_t* out);  // 1 when v is a number denoting an int64
value* pexo_value_shallow_copy(const value* v);
value* pexo_value_iter(const value* c, const value* key);

// UTF-8.
// The length of the valid UTF-8 sequence at s with its code point, or 0.
int rt_utf8_decode(const char* s, uint32_t n, uint32_t* cp);
uint32_t rt_utf8_count(const char* s, uint32_t n);

// JSON and values.
value* rt_parse(const char* text, uint32_t len, int value_mode);
// Appends the text of v to the buffer; returns 0 when a number cannot be written.
typedef struct {
  char* p;
  uint32_t len;
  uint32_t cap;
} buf;
void buf_put(buf* b, const char* s, uint32_t n);
void buf_putc(buf* b, char c);
void rt_dump(buf* b, const value* v, int value_mode);
// JSON with <, >, & and the line separators escaped, as json.marshal writes it.
void rt_dump_html(buf* b, const value* v);
void rt_put_quoted(buf* b, const char* s, uint32_t n, int html);
void rt_put_utf8(buf* b, uint32_t cp);
char* pexo_json_dump(const value* v);

// Numbers (num.c).
// A number's decimal text, with its length.
const char* rt_num_text(const vnumber* n, uint32_t* len, char tmp[24]);
int rt_num_compare(const vnumber* a, const vnumber* b);
int rt_num_valid(const char* s, uint32_t n);

#endif
