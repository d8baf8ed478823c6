#include "internal/core/memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "internal/core/format.h"
#include "internal/core/mutex.h"

namespace ostrel {

namespace {

// tcmalloc's C interface (gperftools/malloc_extension_c.h), looked up in the process rather than
// linked: only the server links the allocator, and the libraries here serve every program.
struct Tcmalloc {
  void (*release)() = nullptr;
  int (*property)(const char* name, size_t* value) = nullptr;

  size_t Property(const char* name) const {
    size_t v = 0;
    return property(name, &v) ? v : 0;
  }
};

// The process's tcmalloc, or nullptr when it allocates with another allocator. The library being
// loaded is not enough: its functions must be the ones malloc reaches (a sanitizer's or a preloaded
// allocator comes first), so a block just allocated must be one it owns.
const Tcmalloc* TheTcmalloc() {
  static const Tcmalloc* const tc = []() -> const Tcmalloc* {
    using Ownership = int (*)(const void*);
    auto ownership = reinterpret_cast<Ownership>(dlsym(RTLD_DEFAULT, "MallocExtension_GetOwnership"));
    if (ownership == nullptr) return nullptr;
    void* probe = std::malloc(64);
    const bool owned = ownership(probe) == 1;  // MallocExtension_kOwned
    std::free(probe);
    if (!owned) return nullptr;
    auto* t = new Tcmalloc();  // never destroyed: used until exit
    t->release = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
    t->property =
        reinterpret_cast<int (*)(const char*, size_t*)>(dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
    if (t->release == nullptr || t->property == nullptr) {
      delete t;
      return nullptr;
    }
    return t;
  }();
  return tc;
}

// One thread for every request of the process, made at the first request and never ended: it only
// waits while there is nothing to do, so the process may exit at any time.
class Releaser {
 public:
  Releaser() : thread_([this] { Run(); }) { thread_.detach(); }

  void Request() {
    ostrel::MutexLock lock(mu_);
    ++requested_;
    work_.notify_one();
  }
  void WaitServed() {
    ostrel::UniqueLock lock(mu_);
    const uint64_t want = requested_;
    done_.wait(lock, [&]() REQUIRES(mu_) { return served_ >= want; });
  }

 private:
  void Run() {
    ostrel::UniqueLock lock(mu_);
    for (;;) {
      work_.wait(lock, [&]() REQUIRES(mu_) { return served_ < requested_; });
      // A moment later, so that the work that asked has finished what it was doing (the pass locks
      // the heap's arenas in turn, and a call still answering would wait for it).
      lock.unlock();
      std::this_thread::sleep_for(kDelay);
      lock.lock();
      const uint64_t upto = requested_;
      lock.unlock();
      ReleaseFreeMemoryNow();
      lock.lock();
      served_ = upto;
      done_.notify_all();
    }
  }

  static constexpr std::chrono::milliseconds kDelay{200};

  ostrel::Mutex mu_;
  ostrel::CondVar work_, done_;
  uint64_t requested_ GUARDED_BY(mu_) = 0;
  uint64_t served_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

Releaser& TheReleaser() {
  static auto* r = new Releaser();  // never destroyed: its thread may be waiting at exit
  return *r;
}

}  // namespace

void ReleaseFreeMemory() { TheReleaser().Request(); }

void ReleaseFreeMemoryNow() {
  if (const Tcmalloc* tc = TheTcmalloc()) {
    tc->release();
  } else {
    malloc_trim(0);
  }
}

bool RunsOnTcmalloc() { return TheTcmalloc() != nullptr; }

std::string HeapSummary() {
  if (const Tcmalloc* tc = TheTcmalloc()) {
    const size_t free =
        tc->Property("tcmalloc.pageheap_free_bytes") + tc->Property("tcmalloc.central_cache_free_bytes") +
        tc->Property("tcmalloc.transfer_cache_free_bytes") + tc->Property("tcmalloc.thread_cache_free_bytes");
    return Format("allocator tcmalloc, heap %d bytes, in use %d bytes, free %d bytes, released %d bytes",
                  static_cast<uint64_t>(tc->Property("generic.heap_size")),
                  static_cast<uint64_t>(tc->Property("generic.current_allocated_bytes")), static_cast<uint64_t>(free),
                  static_cast<uint64_t>(tc->Property("tcmalloc.pageheap_unmapped_bytes")));
  }
  const struct mallinfo2 mi = mallinfo2();
  return Format("allocator arena %d bytes, in use %d bytes, free %d bytes, mmapped %d bytes",
                static_cast<uint64_t>(mi.arena), static_cast<uint64_t>(mi.uordblks), static_cast<uint64_t>(mi.fordblks),
                static_cast<uint64_t>(mi.hblkhd));
}

void WaitForMemoryReleaseForTesting() { TheReleaser().WaitServed(); }

}  // namespace ostrel
