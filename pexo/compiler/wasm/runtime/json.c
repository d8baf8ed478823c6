// JSON and value text: one parser and one writer, each with a value mode that also reads and writes
// sets ("set()", "{1, 2}") and keys of any kind. The parser bounds the nesting of arrays and objects,
// so hostile input ends with a parse failure (0) rather than exhausting the stack; the strict reader
// of the JSON built-ins then checks the text again without recursing, to tell a bad text from a
// valid one that is only too deep.
#include "rt.h"

#define KEEP __attribute__((used))
#define MAX_DEPTH 1000

void buf_put(buf* b, const char* s, uint32_t n) {
  if (b->len + n + 1 > b->cap) {
    uint32_t cap = b->cap ? b->cap : 64;
    while (cap < b->len + n + 1) cap *= 2;
    b->p = pexo_realloc(b->p, cap);
    b->cap = cap;
  }
  memcpy(b->p + b->len, s, n);
  b->len += n;
}

void buf_putc(buf* b, char c) { buf_put(b, &c, 1); }

typedef struct {
  const char* s;
  uint32_t n;
  uint32_t i;
  int value_mode;
  int depth;
  int strict;  // valid UTF-8, no duplicate keys, numbers within the engine's magnitude bound
  int deep;    // an array or object lay deeper than MAX_DEPTH
} parser;

static void skip_ws(parser* p) {
  while (p->i < p->n) {
    char c = p->s[p->i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    p->i++;
  }
}

static int lit(parser* p, const char* w) {
  uint32_t n = (uint32_t)strlen(w);
  if (p->n - p->i < n || memcmp(p->s + p->i, w, n) != 0) return 0;
  p->i += n;
  return 1;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void rt_put_utf8(buf* b, uint32_t cp) {
  char t[4];
  if (cp < 0x80) {
    buf_putc(b, (char)cp);
  } else if (cp < 0x800) {
    t[0] = (char)(0xc0 | (cp >> 6));
    t[1] = (char)(0x80 | (cp & 0x3f));
    buf_put(b, t, 2);
  } else if (cp < 0x10000) {
    t[0] = (char)(0xe0 | (cp >> 12));
    t[1] = (char)(0x80 | ((cp >> 6) & 0x3f));
    t[2] = (char)(0x80 | (cp & 0x3f));
    buf_put(b, t, 3);
  } else {
    t[0] = (char)(0xf0 | (cp >> 18));
    t[1] = (char)(0x80 | ((cp >> 12) & 0x3f));
    t[2] = (char)(0x80 | ((cp >> 6) & 0x3f));
    t[3] = (char)(0x80 | (cp & 0x3f));
    buf_put(b, t, 4);
  }
}

static int read_hex4(parser* p, uint32_t* out) {
  if (p->n - p->i < 4) return 0;
  uint32_t v = 0;
  for (int k = 0; k < 4; k++) {
    int h = hexval(p->s[p->i + k]);
    if (h < 0) return 0;
    v = v * 16 + (uint32_t)h;
  }
  p->i += 4;
  *out = v;
  return 1;
}

static value* parse_string(parser* p) {
  p->i++;  // opening quote
  buf b = {0, 0, 0};
  for (;;) {
    if (p->i >= p->n) return 0;
    uint8_t c = (uint8_t)p->s[p->i];
    if (c == '"') {
      p->i++;
      break;
    }
    if (c < 0x20) return 0;
    if (c != '\\') {
      uint32_t j = p->i;
      while (j < p->n && p->s[j] != '"' && p->s[j] != '\\' && (uint8_t)p->s[j] >= 0x20) j++;
      if (p->strict) {
        for (uint32_t k = p->i; k < j;) {
          uint32_t cp;
          int len = rt_utf8_decode(p->s + k, j - k, &cp);
          if (len == 0) return 0;
          k += (uint32_t)len;
        }
      }
      buf_put(&b, p->s + p->i, j - p->i);
      p->i = j;
      continue;
    }
    if (++p->i >= p->n) return 0;
    char e = p->s[p->i++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        buf_putc(&b, e);
        break;
      case 'b':
        buf_putc(&b, '\b');
        break;
      case 'f':
        buf_putc(&b, '\f');
        break;
      case 'n':
        buf_putc(&b, '\n');
        break;
      case 'r':
        buf_putc(&b, '\r');
        break;
      case 't':
        buf_putc(&b, '\t');
        break;
      case 'u': {
        uint32_t cp;
        if (!read_hex4(p, &cp)) return 0;
        if (cp >= 0xd800 && cp < 0xdc00) {
          uint32_t lo;
          uint32_t save = p->i;
          if (p->n - p->i >= 6 && p->s[p->i] == '\\' && p->s[p->i + 1] == 'u') {
            p->i += 2;
            if (read_hex4(p, &lo) && lo >= 0xdc00 && lo < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              p->i = save;
              cp = 0xfffd;
            }
          } else {
            cp = 0xfffd;
          }
        } else if (cp >= 0xdc00 && cp < 0xe000) {
          cp = 0xfffd;
        }
        rt_put_utf8(&b, cp);
        break;
      }
      default:
        return 0;
    }
  }
  if (b.p == 0) return rt_string_copy("", 0);
  b.p[b.len] = 0;
  return pexo_string(b.p, b.len);
}

static value* parse_number(parser* p) {
  uint32_t start = p->i;
  if (p->i < p->n && p->s[p->i] == '-') p->i++;
  if (p->i >= p->n) return 0;
  if (p->s[p->i] == '0') {
    p->i++;
  } else if (p->s[p->i] >= '1' && p->s[p->i] <= '9') {
    while (p->i < p->n && p->s[p->i] >= '0' && p->s[p->i] <= '9') p->i++;
  } else {
    return 0;
  }
  if (p->i < p->n && p->s[p->i] == '.') {
    p->i++;
    uint32_t d = p->i;
    while (p->i < p->n && p->s[p->i] >= '0' && p->s[p->i] <= '9') p->i++;
    if (p->i == d) return 0;
  }
  if (p->i < p->n && (p->s[p->i] == 'e' || p->s[p->i] == 'E')) {
    p->i++;
    if (p->i < p->n && (p->s[p->i] == '+' || p->s[p->i] == '-')) p->i++;
    uint32_t d = p->i;
    while (p->i < p->n && p->s[p->i] >= '0' && p->s[p->i] <= '9') p->i++;
    if (p->i == d) return 0;
  }
  if (p->strict) {
    // The magnitude bound: m * 2^e with |e| up to 100000, about 30103 decimal places either way.
    extern int rt_number_in_bounds(const char* s, uint32_t n);
    if (!rt_number_in_bounds(p->s + start, p->i - start)) return 0;
  }
  return pexo_number_ref(p->s + start, p->i - start);
}

static value* parse_value(parser* p);

static value* parse_array(parser* p) {
  p->i++;
  value* a = pexo_array();
  skip_ws(p);
  if (p->i < p->n && p->s[p->i] == ']') {
    p->i++;
    return a;
  }
  for (;;) {
    value* v = parse_value(p);
    if (v == 0) return 0;
    pexo_array_append(a, v);
    skip_ws(p);
    if (p->i >= p->n) return 0;
    char c = p->s[p->i++];
    if (c == ']') return a;
    if (c != ',') return 0;
  }
}

// An object, or in value mode a set when the first element is not followed by a colon.
static value* parse_object(parser* p) {
  p->i++;
  skip_ws(p);
  if (p->i < p->n && p->s[p->i] == '}') {
    p->i++;
    return pexo_object();
  }
  value* first;
  if (p->value_mode) {
    first = parse_value(p);
  } else {
    if (p->i >= p->n || p->s[p->i] != '"') return 0;
    first = parse_string(p);
  }
  if (first == 0) return 0;
  skip_ws(p);
  if (p->value_mode && p->i < p->n && p->s[p->i] != ':') {
    value* s = pexo_set();
    pexo_set_add(s, first);
    for (;;) {
      skip_ws(p);
      if (p->i >= p->n) return 0;
      char c = p->s[p->i++];
      if (c == '}') return s;
      if (c != ',') return 0;
      value* v = parse_value(p);
      if (v == 0) return 0;
      pexo_set_add(s, v);
    }
  }
  value* o = pexo_object();
  value* key = first;
  for (;;) {
    skip_ws(p);
    if (p->i >= p->n || p->s[p->i] != ':') return 0;
    p->i++;
    value* v = parse_value(p);
    if (v == 0) return 0;
    if (p->strict && pexo_value_get(o, key) != 0) return 0;  // duplicate key
    pexo_object_insert(o, key, v);
    skip_ws(p);
    if (p->i >= p->n) return 0;
    char c = p->s[p->i++];
    if (c == '}') return o;
    if (c != ',') return 0;
    skip_ws(p);
    if (p->value_mode) {
      key = parse_value(p);
    } else {
      if (p->i >= p->n || p->s[p->i] != '"') return 0;
      key = parse_string(p);
    }
    if (key == 0) return 0;
  }
}

static value* parse_value(parser* p) {
  skip_ws(p);
  if (p->i >= p->n) return 0;
  value* v = 0;
  char c = p->s[p->i];
  switch (c) {
    case '{':
    case '[':
      if (p->depth >= MAX_DEPTH) {
        p->deep = 1;
        return 0;
      }
      p->depth++;
      v = c == '{' ? parse_object(p) : parse_array(p);
      p->depth--;
      break;
    case '"':
      v = parse_string(p);
      break;
    case 't':
      v = lit(p, "true") ? pexo_boolean(1) : 0;
      break;
    case 'f':
      v = lit(p, "false") ? pexo_boolean(0) : 0;
      break;
    case 'n':
      v = lit(p, "null") ? pexo_null() : 0;
      break;
    case 's':
      if (p->value_mode && lit(p, "set()")) v = pexo_set();
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) v = parse_number(p);
      break;
  }
  return v;
}

// The value of a whole text, or 0 when the text is not one value (surrounding white space allowed).
value* rt_parse(const char* text, uint32_t len, int value_mode) {
  parser p = {text, len, 0, value_mode, 0, 0, 0};
  value* v = parse_value(&p);
  if (v == 0) return 0;
  skip_ws(&p);
  return p.i == p.n ? v : 0;
}

// The key after an object's "{" or ",", with its colon: 0 when it is missing or repeats one of
// `keys` (an object of the level's keys, which gains it).
static int check_key(parser* p, value* keys) {
  skip_ws(p);
  if (p->i >= p->n || p->s[p->i] != '"') return 0;
  value* k = parse_string(p);
  if (k == 0) return 0;
  skip_ws(p);
  if (p->i >= p->n || p->s[p->i] != ':') return 0;
  p->i++;
  if (pexo_value_get(keys, k) != 0) return 0;
  pexo_object_insert(keys, k, pexo_null());
  return 1;
}

// Whether the text from p->i on is one strict JSON value, at any depth: the open arrays and
// objects are kept on a stack of their own instead of the call stack, one word per level (the
// object of an open object's keys, 0 for an open array).
static int check_value(parser* p) {
  value** open = 0;
  uint32_t n = 0, cap = 0;
  int ok = 0;
  for (;;) {
    skip_ws(p);
    if (p->i >= p->n) break;
    char c = p->s[p->i];
    int closed = 0;  // the value just read is complete
    if (c == '{' || c == '[') {
      p->i++;
      skip_ws(p);
      if (p->i < p->n && p->s[p->i] == (c == '{' ? '}' : ']')) {
        p->i++;
        closed = 1;
      } else {
        if (n == cap) {
          cap = cap ? 2 * cap : 64;
          open = pexo_realloc(open, cap * (uint32_t)sizeof(value*));
        }
        open[n++] = c == '{' ? pexo_object() : 0;
        if (c == '{' && !check_key(p, open[n - 1])) break;
      }
    } else {
      if (parse_value(p) == 0) break;
      closed = 1;
    }
    int bad = 0;
    while (closed && n > 0) {
      skip_ws(p);
      if (p->i >= p->n) {
        bad = 1;
        break;
      }
      char d = p->s[p->i++];
      if (d == ',') {
        if (open[n - 1] != 0 && !check_key(p, open[n - 1])) {
          bad = 1;
          break;
        }
        closed = 0;
      } else if (d == (open[n - 1] != 0 ? '}' : ']')) {
        n--;
      } else {
        bad = 1;
        break;
      }
    }
    if (bad) break;
    if (closed) {
      ok = 1;
      break;
    }
  }
  pexo_free(open);
  return ok;
}

// The value of a strict JSON text; 0 when the text is not one value, and then *deep is set when it
// is one that lies deeper than the parser reads.
static value* parse_strict(const char* text, uint32_t len, int* deep) {
  *deep = 0;
  parser p = {text, len, 0, 0, 0, 1, 0};
  value* v = parse_value(&p);
  if (v != 0) {
    skip_ws(&p);
    if (p.i == p.n) return v;
  }
  if (p.deep) {
    parser q = {text, len, 0, 0, 0, 1, 0};
    if (check_value(&q)) {
      skip_ws(&q);
      *deep = q.i == q.n;
    }
  }
  return 0;
}

value* rt_parse_strict(const char* text, uint32_t len) {
  int deep;
  value* v = parse_strict(text, len, &deep);
  // A valid text past the depth bound ends the evaluation, as the evaluator's bound does.
  if (deep) pexo_abort("json.unmarshal: json: exceeded max depth of 1000");
  return v;
}

int rt_json_valid(const char* text, uint32_t len) {
  int deep;
  return parse_strict(text, len, &deep) != 0 || deep;
}

EXPORT(pexo_json_parse) value* pexo_json_parse(const char* text, uint32_t len) { return rt_parse(text, len, 0); }
EXPORT(pexo_value_parse) value* pexo_value_parse(const char* text, uint32_t len) { return rt_parse(text, len, 1); }

static const char hexdigits[] = "0123456789abcdef";

// A quoted string: quotes, backslashes and control characters escaped; with `html` also <, > and &
// (as \u003c, \u003e, \u0026) and the line separators U+2028 and U+2029. Bytes that are not UTF-8
// become U+FFFD.
void rt_put_quoted(buf* b, const char* s, uint32_t n, int html) {
  buf_putc(b, '"');
  uint32_t i = 0;
  while (i < n) {
    uint8_t c = (uint8_t)s[i];
    if (c < 0x80) {
      const char* esc = 0;
      char u[6];
      switch (c) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            u[0] = '\\';
            u[1] = 'u';
            u[2] = '0';
            u[3] = '0';
            u[4] = hexdigits[c >> 4];
            u[5] = hexdigits[c & 15];
            buf_put(b, u, 6);
            i++;
            continue;
          }
      }
      if (esc) {
        buf_put(b, esc, (uint32_t)strlen(esc));
      } else {
        buf_putc(b, (char)c);
      }
      i++;
      continue;
    }
    uint32_t cp, len;
    len = (uint32_t)rt_utf8_decode(s + i, n - i, &cp);
    if (len == 0) {
      buf_put(b, "\xef\xbf\xbd", 3);
      i++;
      continue;
    }
    if (html && (cp == 0x2028 || cp == 0x2029)) {
      buf_put(b, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    } else {
      buf_put(b, s + i, len);
    }
    i += len;
  }
  buf_putc(b, '"');
}

// The length of the UTF-8 sequence at s with its code point, or 0 when it is not valid UTF-8.
int rt_utf8_decode(const char* str, uint32_t n, uint32_t* cp) {
  const uint8_t* s = (const uint8_t*)str;
  if (n == 0) return 0;
  uint8_t c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int len;
  uint32_t v, min;
  if ((c & 0xe0) == 0xc0) {
    len = 2;
    v = c & 0x1f;
    min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3;
    v = c & 0x0f;
    min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4;
    v = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n < (uint32_t)len) return 0;
  for (int k = 1; k < len; k++) {
    if ((s[k] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (s[k] & 0x3f);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v < 0xe000)) return 0;
  *cp = v;
  return len;
}

static void dump(buf* b, const value* v, int value_mode, int html);
static int spaced;  // the term text form: ", " and ": " between elements and members

static void dump_key(buf* b, const value* k, int value_mode, int html) {
  const char* p;
  uint32_t n;
  if (rt_str(k, &p, &n)) {
    rt_put_quoted(b, p, n, html);
  } else if (value_mode) {
    dump(b, k, 1, html);
  } else {
    // A key that is not a string is written as the string of its JSON text.
    buf t = {0, 0, 0};
    dump(&t, k, 0, html);
    rt_put_quoted(b, t.p, t.len, html);
    pexo_free(t.p);
  }
}

static void dump(buf* b, const value* v, int value_mode, int html) {
  if (v == 0) {
    buf_put(b, "null", 4);
    return;
  }
  switch (pexo_value_type(v)) {
    case T_NULL:
      buf_put(b, "null", 4);
      return;
    case T_BOOL:
      if (((const vbool*)v)->v) {
        buf_put(b, "true", 4);
      } else {
        buf_put(b, "false", 5);
      }
      return;
    case T_NUMBER: {
      char tmp[24];
      uint32_t n;
      const char* t = rt_num_text((const vnumber*)v, &n, tmp);
      buf_put(b, t, n);
      return;
    }
    case T_STRING:
      rt_put_quoted(b, ((const vstring*)v)->ptr, ((const vstring*)v)->len, html);
      return;
    case T_ARRAY: {
      const varray* a = (const varray*)v;
      buf_putc(b, '[');
      for (uint32_t i = 0; i < a->len; i++) {
        if (i) buf_put(b, ", ", spaced ? 2 : 1);
        dump(b, a->elems[i], value_mode, html);
      }
      buf_putc(b, ']');
      return;
    }
    case T_SET: {
      const varray* a = (const varray*)v;
      if (value_mode && a->len == 0) {
        buf_put(b, "set()", 5);
        return;
      }
      buf_putc(b, value_mode ? '{' : '[');
      for (uint32_t i = 0; i < a->len; i++) {
        if (i) buf_put(b, ", ", spaced ? 2 : 1);
        dump(b, a->elems[i], value_mode, html);
      }
      buf_putc(b, value_mode ? '}' : ']');
      return;
    }
    case T_OBJECT: {
      const vobject* o = (const vobject*)v;
      buf_putc(b, '{');
      for (uint32_t i = 0; i < o->len; i++) {
        if (i) buf_put(b, ", ", spaced ? 2 : 1);
        dump_key(b, o->keys[i], value_mode, html);
        buf_put(b, ": ", spaced ? 2 : 1);
        dump(b, o->vals[i], value_mode, html);
      }
      buf_putc(b, '}');
      return;
    }
  }
}

void rt_dump(buf* b, const value* v, int value_mode) { dump(b, v, value_mode, 0); }

void rt_dump_term(buf* b, const value* v) {
  spaced = 1;
  dump(b, v, 1, 0);
  spaced = 0;
}
void rt_dump_html(buf* b, const value* v) { dump(b, v, 0, 1); }

static char* finish(buf* b) {
  buf_putc(b, 0);
  return b->p;
}

EXPORT(pexo_json_dump) char* pexo_json_dump(const value* v) {
  buf b = {0, 0, 0};
  dump(&b, v, 0, 0);
  return finish(&b);
}

EXPORT(pexo_value_dump) char* pexo_value_dump(const value* v) {
  buf b = {0, 0, 0};
  dump(&b, v, 1, 0);
  return finish(&b);
}
