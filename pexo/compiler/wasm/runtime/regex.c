// Regular expressions in the syntax the evaluator accepts, with linear-time matching: a parser to a
// syntax tree, a compiler to a small instruction program, and a Pike VM that runs all threads in step
// over the text, in priority order, so that matches are leftmost-first with the submatches of the
// preferred thread.
// Nothing recurses on the text; parsing and compiling recurse on the pattern's nesting, which is
// bounded. Every function of this machinery has "parser_" in its name: compiled policies that use no
// pattern built-in can then leave it out.
#include "unicode.h"
#include "num.h"

#define KEEP __attribute__((used))
#define MAX_NEST 200
#define MAX_REPEAT 1000
#define MAX_PROG 20000
#define INVALID_BYTE 0x110000u  // code points past Unicode stand for bytes that are not UTF-8

// Character classes: sorted, disjoint, non-adjacent ranges of code points.
typedef struct {
  uint32_t lo, hi;
} rrange;

typedef struct {
  rrange* r;
  uint32_t n, cap;
} rclass;

static void parser_class_add(rclass* c, uint32_t lo, uint32_t hi) {
  if (c->n == c->cap) {
    c->cap = c->cap ? c->cap * 2 : 8;
    c->r = pexo_realloc(c->r, c->cap * sizeof(rrange));
  }
  c->r[c->n].lo = lo;
  c->r[c->n].hi = hi;
  c->n++;
}

static void parser_class_normalize(rclass* c) {
  // Insertion sort (classes are small), then merge.
  for (uint32_t i = 1; i < c->n; i++) {
    rrange x = c->r[i];
    uint32_t j = i;
    while (j > 0 && c->r[j - 1].lo > x.lo) {
      c->r[j] = c->r[j - 1];
      j--;
    }
    c->r[j] = x;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < c->n; i++) {
    if (k > 0 && c->r[i].lo <= c->r[k - 1].hi + 1) {
      if (c->r[i].hi > c->r[k - 1].hi) c->r[k - 1].hi = c->r[i].hi;
    } else {
      c->r[k++] = c->r[i];
    }
  }
  c->n = k;
}

static void parser_class_negate(rclass* c) {
  parser_class_normalize(c);
  rclass out = {0, 0, 0};
  uint32_t next = 0;
  for (uint32_t i = 0; i < c->n; i++) {
    if (c->r[i].lo > next) parser_class_add(&out, next, c->r[i].lo - 1);
    next = c->r[i].hi + 1;
  }
  if (next <= 0x10ffff) parser_class_add(&out, next, 0x10ffff);
  *c = out;
}

static int parser_class_has(const rclass* c, uint32_t cp) {
  uint32_t lo = 0, hi = c->n;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (c->r[mid].hi < cp) {
      lo = mid + 1;
    } else if (c->r[mid].lo > cp) {
      hi = mid;
    } else {
      return 1;
    }
  }
  return 0;
}

// Adds the simple case variants of every member, through the runs of the case tables.
static void parser_class_fold(rclass* c) {
  parser_class_normalize(c);
  rclass orig = *c;
  const case_run* tables[2] = {case_upper, case_lower};
  unsigned lens[2] = {case_upper_len, case_lower_len};
  for (int t = 0; t < 2; t++) {
    for (unsigned k = 0; k < lens[t]; k++) {
      const case_run* r = &tables[t][k];
      for (int cp = r->start; cp <= r->end; cp += r->stride) {
        uint32_t to = (uint32_t)(cp + r->delta);
        // Both directions: a member's variant, and the code points whose variant is a member.
        if (parser_class_has(&orig, (uint32_t)cp)) parser_class_add(c, to, to);
        if (parser_class_has(&orig, to)) parser_class_add(c, (uint32_t)cp, (uint32_t)cp);
      }
    }
  }
  parser_class_normalize(c);
}

// Syntax tree.
enum {
  N_EMPTY,
  N_CLASS,
  N_ANY,    // any character but \n
  N_ANYNL,  // any character
  N_CAT,
  N_ALT,
  N_REPEAT,
  N_GROUP,
  N_BOL,
  N_EOL,
  N_BOT,
  N_EOT,
  N_WORDB,
  N_NWORDB,
};

typedef struct node {
  int kind;
  rclass cls;
  struct node** kids;
  uint32_t nkids, capkids;
  int min, max;  // N_REPEAT; max -1 for no bound
  int greedy;
  int cap;  // N_GROUP: capture index, -1 for none
} node;

typedef struct {
  const char* s;
  uint32_t n, i;
  int flags;  // F_* below
  int ncap;
  int depth;
  const char* err;
  value* names;  // capture names seen, for duplicates
} pstate;

enum { F_I = 1, F_M = 2, F_S = 4, F_U = 8 };

static node* parser_new(int kind) {
  node* x = pexo_malloc(sizeof(node));
  memset(x, 0, sizeof(node));
  x->kind = kind;
  x->cap = -1;
  return x;
}

static void parser_push(node* p, node* k) {
  if (p->nkids == p->capkids) {
    p->capkids = p->capkids ? p->capkids * 2 : 4;
    p->kids = pexo_realloc(p->kids, p->capkids * sizeof(node*));
  }
  p->kids[p->nkids++] = k;
}

static int parser_fail(pstate* p, const char* why) {
  if (!p->err) p->err = why;
  return 0;
}

static int parser_next_cp(pstate* p, uint32_t* cp) {
  int len = rt_utf8_decode(p->s + p->i, p->n - p->i, cp);
  if (len == 0) return parser_fail(p, "invalid UTF-8");
  p->i += (uint32_t)len;
  return 1;
}

static node* parser_literal(pstate* p, uint32_t cp) {
  node* x = parser_new(N_CLASS);
  parser_class_add(&x->cls, cp, cp);
  if (p->flags & F_I) parser_class_fold(&x->cls);
  return x;
}

static void parser_perl_class(rclass* c, char k) {
  switch (k) {
    case 'd':
    case 'D':
      parser_class_add(c, '0', '9');
      break;
    case 's':
    case 'S':
      parser_class_add(c, '\t', '\n');
      parser_class_add(c, '\f', '\r');
      parser_class_add(c, ' ', ' ');
      break;
    case 'w':
    case 'W':
      parser_class_add(c, '0', '9');
      parser_class_add(c, 'A', 'Z');
      parser_class_add(c, '_', '_');
      parser_class_add(c, 'a', 'z');
      break;
  }
  if (k >= 'A' && k <= 'Z') parser_class_negate(c);
}

static int parser_category_letter(char c) {
  return c == 'C' || c == 'L' || c == 'M' || c == 'N' || c == 'P' || c == 'S' || c == 'Z';
}

// A Unicode class after the backslash, at 'p' or 'P': \pL, \p{Name} or \p{^Name}, where the name
// is Any, a one-letter general category (the union of its two-letter ones), a two-letter category
// or a script. Adds its ranges to c; 0 on an error.
static int parser_unicode_class(pstate* p, rclass* c) {
  int neg = p->s[p->i] == 'P';
  p->i++;
  if (p->i >= p->n) return parser_fail(p, "invalid character class range");
  const char* name = p->s + p->i;
  uint32_t len;
  if (p->s[p->i] == '{') {
    uint32_t start = ++p->i;
    while (p->i < p->n && p->s[p->i] != '}') p->i++;
    if (p->i >= p->n) return parser_fail(p, "invalid character class range");
    name = p->s + start;
    len = p->i - start;
    p->i++;
  } else {
    uint32_t start = p->i, cp;
    if (!parser_next_cp(p, &cp)) return 0;
    len = p->i - start;
  }
  if (len > 0 && name[0] == '^') {
    neg = !neg;
    name++;
    len--;
  }
  rclass u = {0, 0, 0};
  if (len == 3 && memcmp(name, "Any", 3) == 0) {
    parser_class_add(&u, 0, 0x10ffff);
  } else {
    int letter = len == 1 && parser_category_letter(name[0]);
    for (unsigned k = 0; k < unicode_classes_len; k++) {
      const unicode_class* uc = &unicode_classes[k];
      uint32_t nl = (uint32_t)strlen(uc->name);
      int two = nl == 2 && uc->name[1] >= 'a' && uc->name[1] <= 'z' && parser_category_letter(uc->name[0]);
      if ((nl == len && memcmp(uc->name, name, len) == 0) || (letter && two && uc->name[0] == name[0])) {
        for (unsigned j = 0; j < uc->n; j++) parser_class_add(&u, uc->ranges[2 * j], uc->ranges[2 * j + 1]);
      }
    }
  }
  if (u.n == 0) return parser_fail(p, "invalid character class range");
  if (p->flags & F_I) parser_class_fold(&u);
  if (neg) {
    parser_class_negate(&u);
  } else {
    parser_class_normalize(&u);
  }
  for (uint32_t j = 0; j < u.n; j++) parser_class_add(c, u.r[j].lo, u.r[j].hi);
  pexo_free(u.r);
  return 1;
}

static int parser_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape after the backslash that stands for one code point: \a \f \t \n \r \v, octal, \x, and
// escaped punctuation. 1 with *cp set; 0 on an error; -1 when the escape is no single code point.
static int parser_escape_cp(pstate* p, uint32_t* cp) {
  if (p->i >= p->n) return parser_fail(p, "trailing backslash at end of expression");
  char c = p->s[p->i];
  switch (c) {
    case 'a':
      *cp = 7;
      break;
    case 'f':
      *cp = '\f';
      break;
    case 't':
      *cp = '\t';
      break;
    case 'n':
      *cp = '\n';
      break;
    case 'r':
      *cp = '\r';
      break;
    case 'v':
      *cp = '\v';
      break;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      if (p->i + 1 >= p->n || p->s[p->i + 1] < '0' || p->s[p->i + 1] > '7')
        return parser_fail(p, "invalid escape sequence");
      // fall through
    case '0': {
      uint32_t v = 0;
      int k = 0;
      while (k < 3 && p->i < p->n && p->s[p->i] >= '0' && p->s[p->i] <= '7') {
        v = v * 8 + (uint32_t)(p->s[p->i] - '0');
        p->i++;
        k++;
      }
      *cp = v;
      return 1;
    }
    case 'x': {
      p->i++;
      if (p->i >= p->n) return parser_fail(p, "invalid escape sequence");
      if (p->s[p->i] == '{') {
        p->i++;
        uint32_t v = 0;
        int k = 0;
        while (p->i < p->n && parser_hex(p->s[p->i]) >= 0) {
          v = v * 16 + (uint32_t)parser_hex(p->s[p->i]);
          if (v > 0x10ffff) return parser_fail(p, "invalid escape sequence");
          p->i++;
          k++;
        }
        if (k == 0 || p->i >= p->n || p->s[p->i] != '}') return parser_fail(p, "invalid escape sequence");
        p->i++;
        *cp = v;
        return 1;
      }
      if (p->i + 1 >= p->n || parser_hex(p->s[p->i]) < 0 || parser_hex(p->s[p->i + 1]) < 0) {
        return parser_fail(p, "invalid escape sequence");
      }
      *cp = (uint32_t)(parser_hex(p->s[p->i]) * 16 + parser_hex(p->s[p->i + 1]));
      p->i += 2;
      return 1;
    }
    default:
      if ((uint8_t)c < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        *cp = (uint32_t)c;
        break;
      }
      return -1;
  }
  p->i++;
  return 1;
}

static const struct {
  const char* name;
  uint8_t n;
  uint8_t ranges[8];  // n pairs of inclusive bounds
} posix_classes[] = {
    {"alnum", 3, {'0', '9', 'A', 'Z', 'a', 'z'}},
    {"alpha", 2, {'A', 'Z', 'a', 'z'}},
    {"ascii", 1, {0, 0x7f}},
    {"blank", 2, {'\t', '\t', ' ', ' '}},
    {"cntrl", 2, {0, 0x1f, 0x7f, 0x7f}},
    {"digit", 1, {'0', '9'}},
    {"graph", 1, {'!', '~'}},
    {"lower", 1, {'a', 'z'}},
    {"print", 1, {' ', '~'}},
    {"punct", 4, {'!', '/', ':', '@', '[', '`', '{', '~'}},
    {"space", 2, {'\t', '\r', ' ', ' '}},
    {"upper", 1, {'A', 'Z'}},
    {"word", 4, {'0', '9', 'A', 'Z', '_', '_', 'a', 'z'}},
    {"xdigit", 3, {'0', '9', 'A', 'F', 'a', 'f'}},
};

// A class body after '['.
static node* parser_class(pstate* p) {
  node* x = parser_new(N_CLASS);
  int neg = 0;
  if (p->i < p->n && p->s[p->i] == '^') {
    neg = 1;
    p->i++;
  }
  int first = 1;
  for (;;) {
    if (p->i >= p->n) {
      parser_fail(p, "missing closing ]");
      return 0;
    }
    char c = p->s[p->i];
    if (c == ']' && !first) {
      p->i++;
      break;
    }
    first = 0;
    if (c == '[' && p->i + 1 < p->n && p->s[p->i + 1] == ':') {
      uint32_t end = p->i + 2;
      while (end + 1 < p->n && !(p->s[end] == ':' && p->s[end + 1] == ']')) end++;
      if (end + 1 < p->n) {
        uint32_t ns = p->i + 2;
        int pneg = ns < end && p->s[ns] == '^';
        if (pneg) ns++;
        int found = 0;
        for (unsigned k = 0; k < sizeof posix_classes / sizeof posix_classes[0]; k++) {
          const char* nm = posix_classes[k].name;
          if (strlen(nm) == end - ns && memcmp(nm, p->s + ns, end - ns) == 0) {
            rclass pc = {0, 0, 0};
            const uint8_t* r = posix_classes[k].ranges;
            for (uint32_t j = 0; j < posix_classes[k].n; j++) parser_class_add(&pc, r[2 * j], r[2 * j + 1]);
            if (pneg) parser_class_negate(&pc);
            for (uint32_t j = 0; j < pc.n; j++) parser_class_add(&x->cls, pc.r[j].lo, pc.r[j].hi);
            found = 1;
          }
        }
        if (!found) {
          parser_fail(p, "invalid character class range");
          return 0;
        }
        p->i = end + 2;
        continue;
      }
    }
    uint32_t lo;
    if (c == '\\') {
      p->i++;
      if (p->i < p->n && (p->s[p->i] == 'd' || p->s[p->i] == 'D' || p->s[p->i] == 's' || p->s[p->i] == 'S' ||
                          p->s[p->i] == 'w' || p->s[p->i] == 'W')) {
        rclass pc = {0, 0, 0};
        parser_perl_class(&pc, p->s[p->i]);
        for (uint32_t j = 0; j < pc.n; j++) parser_class_add(&x->cls, pc.r[j].lo, pc.r[j].hi);
        p->i++;
        continue;
      }
      if (p->i < p->n && (p->s[p->i] == 'p' || p->s[p->i] == 'P')) {
        if (!parser_unicode_class(p, &x->cls)) return 0;
        continue;
      }
      int r = parser_escape_cp(p, &lo);
      if (r <= 0) {
        parser_fail(p, "invalid escape sequence");
        return 0;
      }
    } else if (!parser_next_cp(p, &lo)) {
      return 0;
    }
    uint32_t hi = lo;
    if (p->i + 1 < p->n && p->s[p->i] == '-' && p->s[p->i + 1] != ']') {
      p->i++;
      if (p->s[p->i] == '\\') {
        p->i++;
        int r = parser_escape_cp(p, &hi);
        if (r <= 0) {
          parser_fail(p, "invalid escape sequence");
          return 0;
        }
      } else if (!parser_next_cp(p, &hi)) {
        return 0;
      }
      if (hi < lo) {
        parser_fail(p, "invalid character class range");
        return 0;
      }
    }
    parser_class_add(&x->cls, lo, hi);
  }
  if (p->flags & F_I) parser_class_fold(&x->cls);
  if (neg) {
    parser_class_negate(&x->cls);
  } else {
    parser_class_normalize(&x->cls);
  }
  return x;
}

static node* parser_alt(pstate* p);

// Flags "(?flags)" or "(?flags:" after "(?"; returns 1 for a group, 2 for a bare flag change.
static int parser_flags(pstate* p, int* flags) {
  int f = *flags, neg = 0, any = 0;
  while (p->i < p->n) {
    char c = p->s[p->i++];
    switch (c) {
      case 'i':
      case 'm':
      case 's':
      case 'U': {
        int bit = c == 'i' ? F_I : c == 'm' ? F_M : c == 's' ? F_S : F_U;
        if (neg) {
          f &= ~bit;
        } else {
          f |= bit;
        }
        any = 1;
        break;
      }
      case '-':
        if (neg) return parser_fail(p, "invalid or unsupported Perl syntax");
        neg = 1;
        any = 0;
        break;
      case ':':
      case ')':
        if (neg && !any) return parser_fail(p, "invalid or unsupported Perl syntax");
        if (!any && !neg && c == ')') return parser_fail(p, "invalid or unsupported Perl syntax");
        *flags = f;
        return c == ':' ? 1 : 2;
      default:
        return parser_fail(p, "invalid or unsupported Perl syntax");
    }
  }
  return parser_fail(p, "missing closing )");
}

static node* parser_atom(pstate* p) {
  char c = p->s[p->i];
  switch (c) {
    case '(': {
      p->i++;
      if (++p->depth > MAX_NEST) {
        parser_fail(p, "expression nests too deeply");
        return 0;
      }
      int saved = p->flags;
      node* g = parser_new(N_GROUP);
      if (p->i < p->n && p->s[p->i] == '?') {
        p->i++;
        if (p->i + 1 < p->n && p->s[p->i] == 'P' && p->s[p->i + 1] == '<') {
          p->i += 2;
          uint32_t start = p->i;
          while (p->i < p->n && ((p->s[p->i] >= '0' && p->s[p->i] <= '9') || (p->s[p->i] >= 'a' && p->s[p->i] <= 'z') ||
                                 (p->s[p->i] >= 'A' && p->s[p->i] <= 'Z') || p->s[p->i] == '_')) {
            p->i++;
          }
          if (p->i == start || p->i >= p->n || p->s[p->i] != '>') {
            parser_fail(p, "invalid named capture group");
            return 0;
          }
          value* name = rt_string_copy(p->s + start, p->i - start);
          if (pexo_value_get(p->names, name)) {
            parser_fail(p, "duplicate capture group name");
            return 0;
          }
          pexo_object_insert(p->names, name, pexo_null());
          p->i++;
          g->cap = ++p->ncap;
        } else {
          int f = p->flags;
          int r = parser_flags(p, &f);
          if (r == 0) return 0;
          if (r == 2) {
            // A flag change for the rest of the enclosing group.
            p->flags = f;
            p->depth--;
            return parser_new(N_EMPTY);
          }
          p->flags = f;
        }
      } else {
        g->cap = ++p->ncap;
      }
      node* body = parser_alt(p);
      if (body == 0) return 0;
      if (p->i >= p->n || p->s[p->i] != ')') {
        parser_fail(p, "missing closing )");
        return 0;
      }
      p->i++;
      p->flags = saved;
      p->depth--;
      parser_push(g, body);
      return g;
    }
    case '[':
      p->i++;
      return parser_class(p);
    case '.':
      p->i++;
      return parser_new(p->flags & F_S ? N_ANYNL : N_ANY);
    case '^':
      p->i++;
      return parser_new(p->flags & F_M ? N_BOL : N_BOT);
    case '$':
      p->i++;
      return parser_new(p->flags & F_M ? N_EOL : N_EOT);
    case '\\': {
      p->i++;
      if (p->i >= p->n) {
        parser_fail(p, "trailing backslash at end of expression");
        return 0;
      }
      char e = p->s[p->i];
      switch (e) {
        case 'd':
        case 'D':
        case 's':
        case 'S':
        case 'w':
        case 'W': {
          node* x = parser_new(N_CLASS);
          parser_perl_class(&x->cls, e);
          p->i++;
          return x;
        }
        case 'p':
        case 'P': {
          node* x = parser_new(N_CLASS);
          if (!parser_unicode_class(p, &x->cls)) return 0;
          return x;
        }
        case 'b':
          p->i++;
          return parser_new(N_WORDB);
        case 'B':
          p->i++;
          return parser_new(N_NWORDB);
        case 'A':
          p->i++;
          return parser_new(N_BOT);
        case 'z':
          p->i++;
          return parser_new(N_EOT);
        case 'Q': {
          p->i++;
          node* cat = parser_new(N_CAT);
          while (p->i < p->n) {
            if (p->s[p->i] == '\\' && p->i + 1 < p->n && p->s[p->i + 1] == 'E') {
              p->i += 2;
              break;
            }
            if (p->s[p->i] == '\\' && p->i + 1 < p->n && p->s[p->i + 1] == '\\') p->i++;
            uint32_t cp;
            if (!parser_next_cp(p, &cp)) return 0;
            parser_push(cat, parser_literal(p, cp));
          }
          return cat;
        }
        default: {
          uint32_t cp;
          int r = parser_escape_cp(p, &cp);
          if (r <= 0) {
            parser_fail(p, "invalid escape sequence");
            return 0;
          }
          return parser_literal(p, cp);
        }
      }
    }
    case '*':
    case '+':
    case '?':
      parser_fail(p, "missing argument to repetition operator");
      return 0;
    default: {
      uint32_t cp;
      if (!parser_next_cp(p, &cp)) return 0;
      return parser_literal(p, cp);
    }
  }
}

// "{n}", "{n,}" or "{n,m}" at p->i; 0 when the text there is no repetition (a literal "{").
static int parser_braces(pstate* p, int* min, int* max) {
  uint32_t i = p->i + 1;
  int64_t a = 0, b;
  int digits = 0;
  while (i < p->n && p->s[i] >= '0' && p->s[i] <= '9') {
    if (a <= 100000) a = a * 10 + (p->s[i] - '0');
    i++;
    digits++;
  }
  if (digits == 0 || i >= p->n) return 0;
  if (p->s[i] == '}') {
    b = a;
  } else if (p->s[i] == ',') {
    i++;
    digits = 0;
    b = 0;
    while (i < p->n && p->s[i] >= '0' && p->s[i] <= '9') {
      if (b <= 100000) b = b * 10 + (p->s[i] - '0');
      i++;
      digits++;
    }
    if (i >= p->n || p->s[i] != '}') return 0;
    if (digits == 0) b = -1;
  } else {
    return 0;
  }
  p->i = i + 1;
  *min = (int)(a > 100000 ? 100001 : a);
  *max = (int)(b > 100000 ? 100001 : b);
  return 1;
}

static node* parser_repeat(pstate* p, node* atom) {
  int repeated = 0;
  while (p->i < p->n) {
    char c = p->s[p->i];
    int min, max;
    if (c == '*') {
      min = 0;
      max = -1;
      p->i++;
    } else if (c == '+') {
      min = 1;
      max = -1;
      p->i++;
    } else if (c == '?') {
      min = 0;
      max = 1;
      p->i++;
    } else if (c == '{') {
      if (!parser_braces(p, &min, &max)) return atom;
      if (min > MAX_REPEAT || max > MAX_REPEAT || (max >= 0 && max < min)) {
        parser_fail(p, "bad repetition operator");
        return 0;
      }
    } else {
      return atom;
    }
    if (repeated) {
      parser_fail(p, "bad repetition operator");
      return 0;
    }
    node* r = parser_new(N_REPEAT);
    r->min = min;
    r->max = max;
    r->greedy = !(p->flags & F_U);
    if (p->i < p->n && p->s[p->i] == '?') {
      r->greedy = !r->greedy;
      p->i++;
    }
    parser_push(r, atom);
    atom = r;
    repeated = 1;
  }
  return atom;
}

static node* parser_cat(pstate* p) {
  node* cat = parser_new(N_CAT);
  while (p->i < p->n && p->s[p->i] != '|' && p->s[p->i] != ')') {
    node* a = parser_atom(p);
    if (a == 0) return 0;
    a = parser_repeat(p, a);
    if (a == 0) return 0;
    parser_push(cat, a);
  }
  return cat;
}

static node* parser_alt(pstate* p) {
  node* alt = parser_new(N_ALT);
  for (;;) {
    node* c = parser_cat(p);
    if (c == 0) return 0;
    parser_push(alt, c);
    if (p->i < p->n && p->s[p->i] == '|') {
      p->i++;
      continue;
    }
    return alt;
  }
}

// Program.
enum { I_CLASS, I_ANY, I_ANYNL, I_SPLIT, I_JMP, I_SAVE, I_ASSERT, I_MATCH };

typedef struct {
  int op;
  int x, y;           // I_SPLIT targets (x preferred), I_JMP target, I_SAVE slot, I_ASSERT kind
  const rclass* cls;  // I_CLASS
} inst;

typedef struct {
  inst* code;
  int n, cap;
  int ncap;  // capture groups, not counting the whole match
  int too_large;
} prog;

static int parser_emit(prog* g, int op, int x, int y, const rclass* cls) {
  if (g->n >= MAX_PROG) {
    g->too_large = 1;
    return g->n;
  }
  if (g->n == g->cap) {
    g->cap = g->cap ? g->cap * 2 : 64;
    g->code = pexo_realloc(g->code, (uint32_t)g->cap * sizeof(inst));
  }
  inst* in = &g->code[g->n];
  in->op = op;
  in->x = x;
  in->y = y;
  in->cls = cls;
  return g->n++;
}

static void parser_compile(prog* g, const node* x) {
  if (g->too_large) return;
  switch (x->kind) {
    case N_EMPTY:
      return;
    case N_CLASS:
      parser_emit(g, I_CLASS, 0, 0, &x->cls);
      return;
    case N_ANY:
      parser_emit(g, I_ANY, 0, 0, 0);
      return;
    case N_ANYNL:
      parser_emit(g, I_ANYNL, 0, 0, 0);
      return;
    case N_CAT:
      for (uint32_t i = 0; i < x->nkids; i++) parser_compile(g, x->kids[i]);
      return;
    case N_ALT: {
      if (x->nkids == 1) {
        parser_compile(g, x->kids[0]);
        return;
      }
      int* jumps = pexo_malloc(x->nkids * sizeof(int));
      for (uint32_t i = 0; i < x->nkids; i++) {
        if (i + 1 < x->nkids) {
          int split = parser_emit(g, I_SPLIT, 0, 0, 0);
          if (g->too_large) return;
          g->code[split].x = g->n;
          parser_compile(g, x->kids[i]);
          jumps[i] = parser_emit(g, I_JMP, 0, 0, 0);
          if (g->too_large) return;
          g->code[split].y = g->n;
        } else {
          parser_compile(g, x->kids[i]);
        }
      }
      for (uint32_t i = 0; i + 1 < x->nkids; i++) g->code[jumps[i]].x = g->n;
      pexo_free(jumps);
      return;
    }
    case N_GROUP:
      if (x->cap >= 0) parser_emit(g, I_SAVE, 2 * x->cap, 0, 0);
      parser_compile(g, x->kids[0]);
      if (x->cap >= 0) parser_emit(g, I_SAVE, 2 * x->cap + 1, 0, 0);
      return;
    case N_REPEAT: {
      const node* e = x->kids[0];
      for (int i = 0; i < x->min; i++) parser_compile(g, e);
      if (x->max < 0) {
        // e*: L1: split L2, L3; L2: e; jmp L1; L3:
        int l1 = parser_emit(g, I_SPLIT, 0, 0, 0);
        if (g->too_large) return;
        parser_compile(g, e);
        parser_emit(g, I_JMP, l1, 0, 0);
        if (g->too_large) return;
        if (x->greedy) {
          g->code[l1].x = l1 + 1;
          g->code[l1].y = g->n;
        } else {
          g->code[l1].x = g->n;
          g->code[l1].y = l1 + 1;
        }
        return;
      }
      // (e(e(e)?)?)? for the optional copies.
      int opt = x->max - x->min;
      int* splits = pexo_malloc((uint32_t)(opt + 1) * sizeof(int));
      for (int i = 0; i < opt; i++) {
        splits[i] = parser_emit(g, I_SPLIT, 0, 0, 0);
        if (g->too_large) return;
        g->code[splits[i]].x = g->n;
        parser_compile(g, e);
      }
      for (int i = 0; i < opt; i++) {
        if (g->too_large) return;
        if (x->greedy) {
          g->code[splits[i]].x = splits[i] + 1;
          g->code[splits[i]].y = g->n;
        } else {
          g->code[splits[i]].x = g->n;
          g->code[splits[i]].y = splits[i] + 1;
        }
      }
      pexo_free(splits);
      return;
    }
    default:
      parser_emit(g, I_ASSERT, x->kind, 0, 0);
      return;
  }
}

// A compiled pattern, or 0 with *err set.
static prog* parser_regex(const char* s, uint32_t n, const char** err) {
  pstate p = {s, n, 0, 0, 0, 0, 0, pexo_object()};
  node* root = parser_alt(&p);
  if (root != 0 && p.i < p.n) parser_fail(&p, "unexpected )");
  if (root == 0 || p.err) {
    *err = p.err ? p.err : "invalid regular expression";
    return 0;
  }
  prog* g = pexo_malloc(sizeof(prog));
  memset(g, 0, sizeof(prog));
  g->ncap = p.ncap;
  parser_emit(g, I_SAVE, 0, 0, 0);
  parser_compile(g, root);
  parser_emit(g, I_SAVE, 1, 0, 0);
  parser_emit(g, I_MATCH, 0, 0, 0);
  if (g->too_large) {
    *err = "pattern too large - compile failed";
    return 0;
  }
  return g;
}

// The Pike VM.
typedef struct {
  int pc;
  int* caps;
} thread;

typedef struct {
  thread* t;
  int n;
  int* caps;  // n slots of ncaps ints
  int* mark;  // per pc: the step it was last added in
} tlist;

typedef struct {
  const char* s;
  uint32_t n;
} text;

static int parser_word_at(const text* t, int64_t i) {
  if (i < 0 || i >= (int64_t)t->n) return 0;
  char c = t->s[i];
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

static int parser_assert(int kind, const text* t, uint32_t sp) {
  switch (kind) {
    case N_BOT:
      return sp == 0;
    case N_EOT:
      return sp == t->n;
    case N_BOL:
      return sp == 0 || t->s[sp - 1] == '\n';
    case N_EOL:
      return sp == t->n || t->s[sp] == '\n';
    case N_WORDB:
      return parser_word_at(t, (int64_t)sp - 1) != parser_word_at(t, sp);
    case N_NWORDB:
      return parser_word_at(t, (int64_t)sp - 1) == parser_word_at(t, sp);
  }
  return 0;
}

// Adds the thread at pc with its epsilon closure, in priority order, without native recursion: an
// explicit stack holds pending pcs and the capture slots to restore.
typedef struct {
  int pc;  // >= 0: visit; < 0: restore slot -pc-1 to val
  int val;
} frame;

static void parser_add(const prog* g, tlist* l, int step, int pc0, int* caps, int ncaps, const text* t, uint32_t sp,
                       frame* stack) {
  int top = 0;
  stack[top].pc = pc0;
  stack[top].val = 0;
  top++;
  while (top > 0) {
    frame f = stack[--top];
    if (f.pc < 0) {
      caps[-f.pc - 1] = f.val;
      continue;
    }
    int pc = f.pc;
    if (l->mark[pc] == step) continue;
    l->mark[pc] = step;
    const inst* in = &g->code[pc];
    switch (in->op) {
      case I_JMP:
        stack[top].pc = in->x;
        top++;
        break;
      case I_SPLIT:
        // y below x: x runs first.
        stack[top].pc = in->y;
        top++;
        stack[top].pc = in->x;
        top++;
        break;
      case I_SAVE:
        stack[top].pc = -in->x - 1;
        stack[top].val = caps[in->x];
        top++;
        caps[in->x] = (int)sp;
        stack[top].pc = pc + 1;
        top++;
        break;
      case I_ASSERT:
        if (parser_assert(in->x, t, sp)) {
          stack[top].pc = pc + 1;
          top++;
        }
        break;
      default: {
        thread* th = &l->t[l->n];
        th->pc = pc;
        th->caps = l->caps + l->n * ncaps;
        memcpy(th->caps, caps, (uint32_t)ncaps * sizeof(int));
        l->n++;
        break;
      }
    }
  }
}

// Searches t from `from` (unanchored); on a match fills caps (2 per group, -1 when unset).
static int parser_search(const prog* g, const text* t, uint32_t from, int* out) {
  int ncaps = 2 * (g->ncap + 1);
  int n = g->n;
  tlist a, b;
  tlist* lists[2] = {&a, &b};
  for (int k = 0; k < 2; k++) {
    lists[k]->t = pexo_malloc((uint32_t)n * sizeof(thread));
    lists[k]->caps = pexo_malloc((uint32_t)(n * ncaps) * sizeof(int));
    lists[k]->mark = pexo_malloc((uint32_t)n * sizeof(int));
    for (int i = 0; i < n; i++) lists[k]->mark[i] = -1;
    lists[k]->n = 0;
  }
  // Each pc is pushed once per closure, and a save adds a restore frame: 3 frames per instruction.
  frame* stack = pexo_malloc((uint32_t)(3 * n + 4) * sizeof(frame));
  int* caps = pexo_malloc((uint32_t)ncaps * sizeof(int));
  int matched = 0;
  tlist* cl = &a;
  tlist* nl = &b;
  int step = 0;
  for (uint32_t sp = from;;) {
    if (!matched) {
      for (int i = 0; i < ncaps; i++) caps[i] = -1;
      parser_add(g, cl, step, 0, caps, ncaps, t, sp, stack);
    }
    // No thread left: done once matched or at the end; else the next position starts one.
    if (cl->n == 0 && (matched || sp >= t->n)) break;
    uint32_t cp = 0, len = 0;
    if (sp < t->n) {
      int l = rt_utf8_decode(t->s + sp, t->n - sp, &cp);
      if (l == 0) {
        cp = INVALID_BYTE;
        l = 1;
      }
      len = (uint32_t)l;
    }
    nl->n = 0;
    int next = step + 1;
    for (int i = 0; i < cl->n; i++) {
      thread* th = &cl->t[i];
      const inst* in = &g->code[th->pc];
      int ok = 0;
      switch (in->op) {
        case I_MATCH:
          memcpy(out, th->caps, (uint32_t)ncaps * sizeof(int));
          matched = 1;
          i = cl->n;  // lower-priority threads are cut off
          continue;
        case I_CLASS:
          ok = sp < t->n && parser_class_has(in->cls, cp);
          break;
        case I_ANY:
          ok = sp < t->n && cp != '\n' && cp < INVALID_BYTE;
          break;
        case I_ANYNL:
          ok = sp < t->n && cp < INVALID_BYTE;
          break;
      }
      if (ok) parser_add(g, nl, next, th->pc + 1, th->caps, ncaps, t, sp + len, stack);
    }
    step = next;
    tlist* tmp = cl;
    cl = nl;
    nl = tmp;
    if (sp >= t->n) {
      // Threads still waiting at the end can only match without consuming: one more round.
      if (cl->n == 0) break;
      for (int i = 0; i < cl->n; i++) {
        if (g->code[cl->t[i].pc].op == I_MATCH) {
          memcpy(out, cl->t[i].caps, (uint32_t)ncaps * sizeof(int));
          matched = 1;
          break;
        }
      }
      break;
    }
    sp += len;
  }
  for (int k = 0; k < 2; k++) {
    pexo_free(lists[k]->t);
    pexo_free(lists[k]->caps);
    pexo_free(lists[k]->mark);
  }
  pexo_free(stack);
  pexo_free(caps);
  return matched;
}

// The successive non-overlapping matches (at most n when n >= 0) as arrays of capture offsets. An
// empty match right after the previous match is skipped; after an empty match the search moves on
// by one character.
static value* parser_find_all(const prog* g, const text* t, int64_t n, int with_groups) {
  value* out = pexo_array();
  if (n == 0) return out;
  int ncaps = 2 * (g->ncap + 1);
  int* caps = pexo_malloc((uint32_t)ncaps * sizeof(int));
  uint32_t pos = 0;
  int64_t prev_end = -1;
  int64_t count = 0;
  while (pos <= t->n) {
    if (!parser_search(g, t, pos, caps)) break;
    uint32_t start = (uint32_t)caps[0], end = (uint32_t)caps[1];
    int accept = !(start == end && (int64_t)start == prev_end);
    if (accept) {
      value* m;
      if (with_groups) {
        m = pexo_array();
        for (int k = 0; k <= g->ncap; k++) {
          int s = caps[2 * k], e = caps[2 * k + 1];
          pexo_array_append(m, s < 0 || e < 0 ? rt_string_copy("", 0) : rt_string_copy(t->s + s, (uint32_t)(e - s)));
        }
      } else {
        m = rt_string_copy(t->s + start, end - start);
      }
      pexo_array_append(out, m);
      count++;
      if (n > 0 && count >= n) break;
    }
    if (end > pos) {
      pos = end;
    } else {
      uint32_t step = 1;
      if (pos < t->n) {
        uint8_t c = (uint8_t)t->s[pos];
        step = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      }
      pos += step;
    }
    prev_end = end;
  }
  pexo_free(caps);
  return out;
}

KEEP value* pexo_regex_is_valid(value* pattern) {
  const char* s;
  uint32_t n;
  const char* err;
  if (pattern == 0) return 0;
  if (!rt_str(pattern, &s, &n)) return pexo_boolean(0);
  return pexo_boolean(parser_regex(s, n, &err) != 0);
}

KEEP value* pexo_regex_match(value* pattern, value* subject) {
  const char *s, *x;
  uint32_t n, m;
  const char* err;
  if (!rt_str(pattern, &s, &n) || !rt_str(subject, &x, &m)) return 0;
  prog* g = parser_regex(s, n, &err);
  if (g == 0) return 0;
  int* caps = pexo_malloc((uint32_t)(2 * (g->ncap + 1)) * sizeof(int));
  text t = {x, m};
  return pexo_boolean(parser_search(g, &t, 0, caps));
}

KEEP value* pexo_regex_find_all_string_submatch(value* pattern, value* subject, value* count) {
  const char *s, *x;
  uint32_t n, m;
  int64_t k;
  const char* err;
  if (!rt_str(pattern, &s, &n) || !rt_str(subject, &x, &m)) return 0;
  if (count == 0 || count->tag != T_NUMBER || !rt_num_int64((const vnumber*)count, &k)) return 0;
  prog* g = parser_regex(s, n, &err);
  if (g == 0) return 0;
  text t = {x, m};
  return parser_find_all(g, &t, k, 1);
}

// For the glob matcher: whether the whole text matches the pattern; -1 when the pattern is invalid.
int parser_regex_full_match(const char* pattern, uint32_t n, const char* subject, uint32_t m) {
  const char* err;
  prog* g = parser_regex(pattern, n, &err);
  if (g == 0) return -1;
  int* caps = pexo_malloc((uint32_t)(2 * (g->ncap + 1)) * sizeof(int));
  text t = {subject, m};
  return parser_search(g, &t, 0, caps);
}
