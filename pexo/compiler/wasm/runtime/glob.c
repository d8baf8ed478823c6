// glob.match: the glob is translated into an anchored regular expression over its separators, as
// the evaluator does, and matched with the regular-expression machinery. A glob with a syntax error
// has no result. Every function here has "parser_" in its name, like the regular-expression code.
#include "rt.h"

#define KEEP __attribute__((used))

int parser_regex_full_match(const char* pattern, uint32_t n, const char* subject, uint32_t m);

// Translation state: i is the cursor into the n code points of the glob, and out collects the
// expression. Once err is set the translation stops and the output is not used.
typedef struct {
  const uint32_t* p;
  uint32_t n, i;
  const uint32_t* seps;
  uint32_t nseps;
  buf* out;
  int err;
} parser_glob;

static void parser_glob_hex(buf* b, uint32_t cp) {
  static const char hex[] = "0123456789abcdef";
  char t[8];
  int k = 0;
  // Digits come out lowest first and are written back in reverse; the do loop gives zero one
  // digit. A dot becomes \x{2e}.
  do {
    t[k++] = hex[cp & 15];
    cp >>= 4;
  } while (cp);
  buf_put(b, "\\x{", 3);
  while (k) buf_putc(b, t[--k]);
  buf_putc(b, '}');
}

static int parser_glob_alnum(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character inside a regular-expression class, escaped.
static void parser_glob_class_char(buf* b, uint32_t cp) {
  // Hex escapes keep characters such as ], ^ and - from acting as class syntax.
  if (cp < 0x80 && !parser_glob_alnum(cp)) {
    parser_glob_hex(b, cp);
  } else {
    rt_put_utf8(b, cp);
  }
}

// A literal character, quoted as the regular-expression syntax wants.
static void parser_glob_quote(buf* b, uint32_t cp) {
  if (cp == 0) {
    buf_put(b, "\\x00", 4);
    return;
  }
  // Letters and digits stay bare, since a backslash could turn them into an escape such as \d.
  if (cp < 0x80 && !parser_glob_alnum(cp) && cp != '_') buf_putc(b, '\\');
  rt_put_utf8(b, cp);
}

// Writes the expression for one character that is not a separator. With "." and "/" as separators
// it is [^\x{2e}\x{2f}]; without separators a plain dot does, and (?s) lets it match a newline
// too.
static void parser_glob_one(parser_glob* g) {
  if (g->nseps == 0) {
    buf_putc(g->out, '.');
    return;
  }
  buf_put(g->out, "[^", 2);
  for (uint32_t i = 0; i < g->nseps; i++) parser_glob_class_char(g->out, g->seps[i]);
  buf_putc(g->out, ']');
}

static void parser_glob_seq(parser_glob* g, int depth);

// Translates a class, starting with the cursor on its opening bracket and leaving it after the
// closing one. Empty and unclosed classes and reversed ranges are errors.
static void parser_glob_class(parser_glob* g) {
  g->i++;
  int neg = g->i < g->n && g->p[g->i] == '!';
  if (neg) g->i++;
  buf body = {0, 0, 0};
  uint32_t items = 0;
  while (g->i < g->n && g->p[g->i] != ']') {
    uint32_t lo = g->p[g->i];
    if (lo == '\\' && g->i + 1 < g->n) lo = g->p[++g->i];
    g->i++;
    // A hyphen just before the closing bracket is a literal, not a range.
    if (g->i + 1 < g->n && g->p[g->i] == '-' && g->p[g->i + 1] != ']') {
      uint32_t hi = g->p[g->i + 1];
      // An escaped upper bound takes one more step, so that the cursor still ends up after it.
      if (hi == '\\' && g->i + 2 < g->n) hi = g->p[++g->i + 1];
      g->i += 2;
      if (hi < lo) {
        g->err = 1;
        return;
      }
      parser_glob_class_char(&body, lo);
      buf_putc(&body, '-');
      parser_glob_class_char(&body, hi);
    } else {
      parser_glob_class_char(&body, lo);
    }
    items++;
  }
  if (g->i >= g->n || items == 0) {
    g->err = 1;
    return;
  }
  g->i++;
  buf_put(g->out, neg ? "[^" : "[", neg ? 2 : 1);
  buf_put(g->out, body.p, body.len);
  if (neg) {
    // A negated class must not match a separator either: with "." as separator, [!a-c] becomes
    // [^a-c\x{2e}].
    for (uint32_t i = 0; i < g->nseps; i++) parser_glob_class_char(g->out, g->seps[i]);
  }
  buf_putc(g->out, ']');
  pexo_free(body.p);
}

static void parser_glob_alternatives(parser_glob* g, int depth) {
  // depth counts the enclosing braces, so a hundred nested levels pass and the next one aborts.
  if (depth >= 100) {
    // A bound that is hit ends the evaluation, as the evaluator's does; it is never a failed match.
    static const char head[] = "glob.match: glob: alternatives nested too deeply at ";
    buf m = {0, 0, 0};
    buf_put(&m, head, sizeof head - 1);
    rt_dump(&m, pexo_number_int(g->i), 0);
    buf_putc(&m, 0);
    pexo_abort(m.p);
  }
  g->i++;
  buf_put(g->out, "(?:", 3);
  for (;;) {
    // The sequence stops on a comma or closing brace without consuming it, or at the end of the
    // text, which means the brace was never closed. {a,b} becomes (?:a|b), and an empty
    // alternative is allowed.
    parser_glob_seq(g, depth + 1);
    if (g->err) return;
    if (g->i >= g->n) {
      g->err = 1;
      return;
    }
    if (g->p[g->i++] == '}') break;
    buf_putc(g->out, '|');
  }
  buf_putc(g->out, ')');
}

static void parser_glob_seq(parser_glob* g, int depth) {
  while (g->i < g->n && !g->err) {
    uint32_t c = g->p[g->i];
    // Outside braces a comma or closing brace is an ordinary character and is quoted below.
    if (depth > 0 && (c == ',' || c == '}')) return;
    switch (c) {
      case '*':
        // The double star is tested first because it crosses separators, while a single one
        // repeats parser_glob_one and stops at them.
        if (g->i + 1 < g->n && g->p[g->i + 1] == '*') {
          buf_put(g->out, ".*", 2);
          g->i += 2;
        } else {
          parser_glob_one(g);
          buf_putc(g->out, '*');
          g->i++;
        }
        break;
      case '?':
        parser_glob_one(g);
        g->i++;
        break;
      case '[':
        parser_glob_class(g);
        break;
      case '{':
        parser_glob_alternatives(g, depth);
        break;
      case '\\':
        if (g->i + 1 >= g->n) {
          g->err = 1;
          return;
        }
        parser_glob_quote(g->out, g->p[g->i + 1]);
        g->i += 2;
        break;
      default:
        parser_glob_quote(g->out, c);
        g->i++;
    }
  }
}

// The code points of a text, an invalid byte as U+FFFD.
static uint32_t* parser_glob_runes(const char* s, uint32_t n, uint32_t* count) {
  // Each code point uses at least one byte, so n entries are enough; the extra one keeps the size
  // above zero for empty text.
  uint32_t* out = pexo_malloc((n + 1) * 4);
  uint32_t k = 0;
  for (uint32_t i = 0; i < n;) {
    uint32_t cp;
    int len = rt_utf8_decode(s + i, n - i, &cp);
    if (len == 0) {
      cp = 0xfffd;
      len = 1;
    }
    out[k++] = cp;
    i += (uint32_t)len;
  }
  *count = k;
  return out;
}

KEEP value* pexo_glob_match(value* pattern, value* delims, value* subject) {
  const char *ps, *ts;
  uint32_t pn, tn;
  if (!rt_str(pattern, &ps, &pn) || delims == 0 || !rt_str(subject, &ts, &tn)) return 0;
  uint32_t nseps = 0;
  uint32_t* seps = 0;
  int dt = pexo_value_type(delims);
  // An array lists the separators, and an empty one means a dot. Null means no separators at all,
  // so a single star then matches any text. Other types give no result.
  if (dt == T_ARRAY) {
    const varray* a = (const varray*)delims;
    // One place per element, plus one so that the default dot fits when the array is empty.
    seps = pexo_malloc((a->len + 1) * 4);
    for (uint32_t i = 0; i < a->len; i++) {
      const char* d;
      uint32_t dn;
      // Each element must be one character.
      if (!rt_str(a->elems[i], &d, &dn) || rt_utf8_count(d, dn) != 1) return 0;
      uint32_t c;
      uint32_t* rs = parser_glob_runes(d, dn, &c);
      for (uint32_t k = 0; k < c; k++) seps[nseps++] = rs[k];
    }
    if (a->len == 0) seps[nseps++] = '.';
  } else if (dt != T_NULL) {
    return 0;
  }
  uint32_t count;
  uint32_t* runes = parser_glob_runes(ps, pn, &count);
  buf out = {0, 0, 0};
  // With the default dot, the glob *.com becomes (?s)^(?:[^\x{2e}]*\.com)$, which matches a.com
  // but not a.b.com.
  buf_put(&out, "(?s)^(?:", 8);
  parser_glob g = {runes, count, 0, seps, nseps, &out, 0};
  parser_glob_seq(&g, 0);
  if (g.err || g.i < g.n) return 0;
  buf_put(&out, ")$", 2);
  int r = parser_regex_full_match(out.p, out.len, ts, tn);
  // A negative return is kept apart from a failed match: it gives no result instead of false.
  if (r < 0) return 0;
  return pexo_boolean(r);
}
