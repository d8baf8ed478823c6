// Unicode tables, generated at build time (unicode_main.cc).
#ifndef PEXO_RT_UNICODE_H
#define PEXO_RT_UNICODE_H

// Simple case mappings as runs: code points start, start+stride, ... up to end map to cp + delta.

typedef struct {
  int start, end, delta, stride;
} case_run;

extern const case_run case_upper[];
extern const unsigned case_upper_len;
extern const case_run case_lower[];
extern const unsigned case_lower_len;

// The two-letter general categories and the scripts, sorted by name: n ranges as pairs of
// inclusive bounds.
typedef struct {
  const char* name;
  const unsigned* ranges;
  unsigned n;
} unicode_class;

extern const unicode_class unicode_classes[];
extern const unsigned unicode_classes_len;

#endif
