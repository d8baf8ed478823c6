#pragma once
// Lock annotations for readers and for clang's -Wthread-safety. They expand to nothing under g++.
// Libraries that define the same macros (abseil, Google Benchmark) win: the meaning is the same.

#if defined(__clang__)
#define OSTREL_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define OSTREL_THREAD_ANNOTATION_(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) OSTREL_THREAD_ANNOTATION_(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) OSTREL_THREAD_ANNOTATION_(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) OSTREL_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) OSTREL_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) OSTREL_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) OSTREL_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#endif
