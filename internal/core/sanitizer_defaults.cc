// Linked into every test executable: sanitizer settings for code we do not build ourselves.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
// gRPC, abseil, protobuf and OpenSSL come from the system, built without ThreadSanitizer: it cannot
// see their own synchronisation, so the races it reports inside them (and inside their inline code
// compiled into our tests) are false.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         "race:grpc::internal::\n"
         "race:grpc::experimental::\n"
         "race:grpc::ServerBuilder\n";
}
// Those suppressed reports come by the million on a call that moves a few megabytes; the sanitizer
// keeps every address it reported once in a list it searches on each new report, and that search
// made one such test run for more than ten minutes. Reports stay unique by their stacks.
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0"; }
#endif

#if defined(__SANITIZE_ADDRESS__)
// c-ares, under the system gRPC, keeps resolver state for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
// The leak checker lists the suppressions it used on standard error at exit; tests that run our
// programs compare their standard error whole, so the list stays off.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
