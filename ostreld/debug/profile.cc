// CPU profiles: a SIGPROF handler records the interrupted thread's stack into a buffer allocated
// before the timer starts; the collector turns the buffer into distinct stacks once the timer has
// stopped and no handler runs any more. Names come from the program's own symbol table (read from
// the executable file, since a program's functions are not all in its dynamic symbol table) and from
// the dynamic loader for shared libraries.
#include "ostreld/debug/profile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include "internal/core/format.h"
#include "internal/core/mutex.h"

namespace ostrel::debug {

namespace {

// Samples per second of processor time; 100 gives a period of 10 ms, and both the timer and the
// reported period derive from it.
constexpr int kHz = 100;
// Deeper stacks keep their innermost 64 frames, of which the first two are skipped later, leaving
// at most 62.
constexpr int kMaxFrames = 64;
// The handler's own frame and the signal return trampoline precede the interrupted frame.
constexpr int kSkipFrames = 2;

// A new slot has depth 0, so one that was claimed but not filled is dropped by the collector; pcs
// stays uninitialised up to that point.
struct Sample {
  int depth = 0;
  void* pcs[kMaxFrames];
};

// Shared with the signal handler; set up before the timer starts and read after it stopped.
std::atomic<Sample*> g_samples{nullptr};
std::atomic<size_t> g_capacity{0};
// Counts claimed slots and keeps rising past the capacity, which is how the number of dropped
// samples is known.
std::atomic<size_t> g_next{0};
// Handlers now running; the buffer may be read and freed only after this has reached 0 with
// g_samples already null.
std::atomic<int> g_inside{0};
ostrel::Mutex g_profile_mu;  // one profile at a time

// Runs on whichever thread the signal interrupts, so it takes no lock and writes only to memory
// allocated beforehand. errno is put back because the interrupted code may be about to read it.
void OnProfilingSignal(int, siginfo_t*, void*) {
  const int saved = errno;
  // Must come before the load of g_samples. In the other order a handler could hold the buffer's
  // pointer while the collector sees a count of 0 and frees the buffer.
  g_inside.fetch_add(1);
  Sample* samples = g_samples.load();
  if (samples != nullptr) {
    // The atomic increment gives each handler a slot of its own, so handlers on several threads
    // can write at once.
    const size_t i = g_next.fetch_add(1);
    if (i < g_capacity.load()) samples[i].depth = backtrace(samples[i].pcs, kMaxFrames);
  }
  g_inside.fetch_sub(1);
  errno = saved;
}

// --- Symbols --------------------------------------------------------------------------------------

struct Symbol {
  uintptr_t start;
  uintptr_t size;
  std::string name;
};

// One executable segment of a loaded object; an object with several such segments yields several
// entries. The range is start up to, but not including, limit.
struct LoadedObject {
  std::string path;
  uintptr_t base = 0;   // load bias
  uintptr_t start = 0;  // executable segment
  uintptr_t limit = 0;
  uintptr_t file_offset = 0;
};

std::vector<LoadedObject> LoadedObjects() {
  std::vector<LoadedObject> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* objs = static_cast<std::vector<LoadedObject>*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // Only executable segments can hold the addresses found in a stack.
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          LoadedObject o;
          o.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
          o.base = info->dlpi_addr;
          // With a load bias of 0x500000, a segment at 0x1000 of size 0x2000 covers 0x501000 up to
          // 0x503000.
          o.start = info->dlpi_addr + ph.p_vaddr;
          o.limit = o.start + ph.p_memsz;
          o.file_offset = ph.p_offset;
          objs->push_back(std::move(o));
        }
        // A return value other than 0 would end the walk over the objects.
        return 0;
      },
      &out);
  // The program itself comes first, without a name.
  if (!out.empty() && out.front().path.empty()) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink writes no terminator, hence the explicit length. If it fails the path stays empty,
    // no symbols can be read from it, and look-ups rely on the dynamic loader alone.
    if (n > 0) out.front().path.assign(exe, static_cast<size_t>(n));
  }
  return out;
}

// Reads exactly n bytes or fails; pread may deliver fewer than asked, so the loop goes on from
// where it stopped. End of file counts as failure.
bool ReadAt(int fd, uint64_t offset, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// The function symbols of an ELF file, relative to its load bias, sorted by address.
std::vector<Symbol> ReadFunctionSymbols(const std::string& path) {
  std::vector<Symbol> out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  ElfW(Ehdr) eh;
  // The section headers are read straight into an array of the native type, so their entry size
  // must match; the bound on their number limits the allocation.
  if (ReadAt(fd, 0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_shentsize == sizeof(ElfW(Shdr)) && eh.e_shnum > 0 && eh.e_shnum < 4096) {
    std::vector<ElfW(Shdr)> sh(eh.e_shnum);
    if (ReadAt(fd, eh.e_shoff, sh.data(), sh.size() * sizeof(ElfW(Shdr)))) {
      // The full table when the file has one, else the dynamic one.
      for (uint32_t want : {static_cast<uint32_t>(SHT_SYMTAB), static_cast<uint32_t>(SHT_DYNSYM)}) {
        for (const auto& s : sh) {
          // sh_link is the index of the string table that holds this symbol table's names, so it
          // has to lie within the section list.
          if (s.sh_type != want || s.sh_link >= sh.size() || s.sh_entsize != sizeof(ElfW(Sym))) continue;
          const auto& strs = sh[s.sh_link];
          // Both sizes come from the file, so they are capped at 256 MiB before memory is
          // allocated for them.
          if (s.sh_size > (256u << 20) || strs.sh_size > (256u << 20)) continue;
          std::vector<ElfW(Sym)> syms(s.sh_size / sizeof(ElfW(Sym)));
          std::string names(strs.sh_size, '\0');
          if (!ReadAt(fd, s.sh_offset, syms.data(), syms.size() * sizeof(ElfW(Sym))) ||
              !ReadAt(fd, strs.sh_offset, names.data(), names.size())) {
            continue;
          }
          for (const auto& sym : syms) {
            // Skips symbols without an address, such as functions imported from other objects, and
            // name offsets outside the string table.
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= names.size()) continue;
            out.push_back({sym.st_value, sym.st_size, std::string(names.c_str() + sym.st_name)});
          }
        }
        // The dynamic table is consulted only when the full one gave no function, so no function
        // is listed from both.
        if (!out.empty()) break;
      }
    }
  }
  close(fd);
  // Lookup does a binary search and depends on this order.
  std::sort(out.begin(), out.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  return out;
}

// The demangler returns a buffer from malloc, hence std::free as the deleter. A name that is not
// mangled, such as "main", gives a status other than 0 and is returned unchanged.
std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && d != nullptr ? std::string(d.get()) : name;
}

// The program's symbols and the objects' ranges, read once.
struct SymbolTable {
  std::vector<LoadedObject> objects;
  std::vector<Symbol> program;  // relative to objects.front().base

  // The first call reads the tables, and the language makes concurrent first calls wait for it.
  // The table is never freed, so the reference stays valid until the process ends. Objects loaded
  // afterwards are missing from it.
  static const SymbolTable& Get() {
    static const SymbolTable* t = [] {
      auto* table = new SymbolTable();
      table->objects = LoadedObjects();
      if (!table->objects.empty()) table->program = ReadFunctionSymbols(table->objects.front().path);
      return table;
    }();
    return *t;
  }

  // Finds the last function that starts at or before the address and checks that the address lies
  // inside it. With functions at 0x100 (size 0x20) and 0x140, 0x11f belongs to the first, while
  // 0x130 falls in the gap and goes on to the dynamic loader. An empty result means that no name
  // is known.
  std::string Lookup(uintptr_t pc) const {
    if (!objects.empty() && !program.empty()) {
      const uintptr_t rel = pc - objects.front().base;
      auto it = std::upper_bound(program.begin(), program.end(), rel,
                                 [](uintptr_t v, const Symbol& s) { return v < s.start; });
      if (it != program.begin()) {
        --it;
        // A symbol of size 0 still matches its exact start address.
        if (rel < it->start + std::max<uintptr_t>(it->size, 1)) return Demangle(it->name);
      }
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) return Demangle(info.dli_sname);
    return "";
  }
};

// --- Encoding of the profile message -----------------------------------------------------------------

void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The key of a protobuf field: the field number above three bits of wire type, so field 5 with
// wire type 2 gives 42.
void Tag(std::string& out, int field, int wire) {
  Varint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire));
}
// Zero is left out because a protobuf reader takes a missing integer as 0.
void IntField(std::string& out, int field, uint64_t v) {
  if (v == 0) return;
  Tag(out, field, 0);
  Varint(out, v);
}
// Unlike IntField this writes empty values too; the string table needs that, since leaving out its
// empty first entry would shift every index.
void BytesField(std::string& out, int field, std::string_view b) {
  Tag(out, field, 2);
  Varint(out, b.size());
  out.append(b);
}
// The values follow one another under a single key, and zeros are kept because a value's position
// carries its meaning.
void PackedField(std::string& out, int field, const std::vector<uint64_t>& vs) {
  std::string packed;
  for (uint64_t v : vs) Varint(packed, v);
  BytesField(out, field, packed);
}

class Strings {
 public:
  // The profile format requires the empty string at index 0.
  Strings() { Index(""); }
  uint64_t Index(const std::string& s) {
    // The list's size is the index a new string will get; for a known string emplace changes
    // nothing and the old index is returned.
    auto [it, added] = index_.emplace(s, list_.size());
    if (added) list_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::map<std::string, uint64_t> index_;
  std::vector<std::string> list_;
};

Result<std::string> Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the 15 window bits selects the gzip wrapper instead of zlib's own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Unexpected(Error("failed to start compression"));
  }
  // deflateBound gives the largest possible output, so a single call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Unexpected(Error("failed to compress the profile"));
  return out;
}

// The frame's address for naming: a return address points behind its call.
uintptr_t LookupPC(const std::vector<uintptr_t>& stack, size_t i) { return i == 0 ? stack[i] : stack[i] - 1; }

// The name of frame i of a stack: its function's, or its address when the symbols do not tell.
std::string FrameName(const SymbolTable& table, const std::vector<uintptr_t>& stack, size_t i) {
  // The look-up may use the address lowered by 1, but the fallback prints the address as recorded.
  std::string name = table.Lookup(LookupPC(stack, i));
  return name.empty() ? Format("0x%x", static_cast<uint64_t>(stack[i])) : name;
}

}  // namespace

std::string Symbolize(uintptr_t pc) { return SymbolTable::Get().Lookup(pc); }

// Blocks the caller for the whole duration. The signal handler and the timer belong to the whole
// process, so a second call meanwhile fails at once instead of waiting.
Result<CPUProfile> CollectCPUProfile(std::chrono::seconds duration) {
  if (!g_profile_mu.try_lock()) return Unexpected(Error("profiling already in use"));
  ostrel::MutexLock lock(g_profile_mu, std::adopt_lock);
  // The first call of backtrace loads the unwinder, which a signal handler must not do.
  void* warm[4];
  (void)backtrace(warm, 4);
  (void)SymbolTable::Get();

  const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  // Room for every processor being busy throughout: 30 s on 4 processors needs 30 * 100 * 4 =
  // 12000 slots. The cap of 65536 bounds the memory, and samples beyond it are counted as dropped.
  const size_t capacity = std::min<size_t>(
      static_cast<size_t>(std::max<int64_t>(duration.count(), 1)) * kHz * static_cast<size_t>(cpus), 1u << 16);
  std::unique_ptr<Sample[]> buffer(new Sample[capacity]);
  g_capacity = capacity;
  g_next = 0;
  // Stored last, since a pointer that is not null tells the handler that the capacity and the
  // counter are ready.
  g_samples = buffer.get();

  struct sigaction sa {};
  sa.sa_sigaction = OnProfilingSignal;
  // SA_RESTART lets many system calls interrupted on other threads resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  if (sigaction(SIGPROF, &sa, &old) != 0) {
    g_samples = nullptr;
    return Unexpected(Errorf("failed to install the profiling signal handler: %s", std::strerror(errno)));
  }
  CPUProfile p;
  p.period = std::chrono::nanoseconds(1'000'000'000 / kHz);
  p.start_unix_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  itimerval tv{};
  tv.it_interval.tv_usec = 1'000'000 / kHz;
  // The first expiry needs a value as well: a timer whose it_value is zero stays disarmed.
  tv.it_value = tv.it_interval;
  const auto t0 = std::chrono::steady_clock::now();
  // ITIMER_PROF advances with the processor time of the whole process, so an idle process yields
  // hardly any samples.
  if (setitimer(ITIMER_PROF, &tv, nullptr) != 0) {
    // Saved first, because the sigaction call below may overwrite errno.
    const int err = errno;
    sigaction(SIGPROF, &old, nullptr);
    g_samples = nullptr;
    return Unexpected(Errorf("failed to start the profiling timer: %s", std::strerror(err)));
  }
  // Sleeping here samples everybody else; the collector itself uses no processor time meanwhile.
  timespec ts{static_cast<time_t>(duration.count()), 0};
  // nanosleep stores the time left in ts, so a sleep cut short by a signal continues with the
  // remainder. SA_RESTART does not cover this call.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  itimerval off{};
  // The handler stays installed after this, since the default action of a late SIGPROF would end
  // the process.
  setitimer(ITIMER_PROF, &off, nullptr);
  p.duration = std::chrono::steady_clock::now() - t0;
  // A signal already on its way still finds the handler, which records nothing once the buffer is gone.
  g_samples = nullptr;
  while (g_inside.load() != 0) sched_yield();

  // With 70000 ticks and a capacity of 65536, 65536 samples are taken and 4464 reported as
  // dropped.
  const size_t taken = std::min(g_next.load(), capacity);
  p.dropped = static_cast<int64_t>(g_next.load() - taken);
  std::map<std::vector<uintptr_t>, int64_t> counts;
  for (size_t i = 0; i < taken; ++i) {
    const Sample& s = buffer[i];
    // Nothing is left of such a sample after the handler's frames; it counts neither as a sample
    // nor as dropped.
    if (s.depth <= kSkipFrames) continue;
    std::vector<uintptr_t> stack;
    for (int f = kSkipFrames; f < s.depth; ++f) stack.push_back(reinterpret_cast<uintptr_t>(s.pcs[f]));
    // Equal stacks, innermost frame first, merge into one entry with a count.
    ++counts[stack];
  }
  for (auto& [stack, n] : counts) p.stacks.emplace_back(stack, n);
  return p;
}

// Builds a pprof profile message by hand and compresses it. Samples refer to locations, locations
// to mappings and functions, and names to the string table, all by number.
Result<std::string> EncodeProfile(const CPUProfile& p) {
  const SymbolTable& table = SymbolTable::Get();
  Strings strings;
  std::string msg;
  auto value_type = [&](int field, const char* type, const char* unit) {
    std::string vt;
    IntField(vt, 1, strings.Index(type));
    IntField(vt, 2, strings.Index(unit));
    BytesField(msg, field, vt);
  };
  // The order of these two types fixes the order of the two values in each sample below: the
  // count, then the nanoseconds.
  value_type(1, "samples", "count");
  value_type(1, "cpu", "nanoseconds");

  std::map<uintptr_t, uint64_t> locations;    // address → location id
  std::map<std::string, uint64_t> functions;  // name → function id
  struct LocationRow {
    uintptr_t addr;
    uint64_t id, function;
  };
  std::vector<LocationRow> location_rows;
  for (const auto& [stack, n] : p.stacks) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < stack.size(); ++i) {
      // Ids start at 1 because 0 means "none" in this format and IntField would leave it out.
      auto [it, added] = locations.emplace(stack[i], locations.size() + 1);
      if (added) {
        // Addresses inside the same function share one function entry, keyed by its name.
        auto f = functions.emplace(FrameName(table, stack, i), functions.size() + 1).first;
        location_rows.push_back({stack[i], it->second, f->second});
      }
      ids.push_back(it->second);
    }
    std::string sample;
    PackedField(sample, 1, ids);
    // 7 samples at a period of 10 ms are written as 7 and 70000000.
    PackedField(sample, 2, {static_cast<uint64_t>(n), static_cast<uint64_t>(n * p.period.count())});
    BytesField(msg, 2, sample);
  }
  for (size_t i = 0; i < table.objects.size(); ++i) {
    const LoadedObject& o = table.objects[i];
    std::string m;
    // The id is the position plus 1, which mapping_of below has to match.
    IntField(m, 1, i + 1);
    IntField(m, 2, o.start);
    IntField(m, 3, o.limit);
    IntField(m, 4, o.file_offset);
    IntField(m, 5, strings.Index(o.path));
    IntField(m, 7, 1);  // has functions
    BytesField(msg, 3, m);
  }
  auto mapping_of = [&](uintptr_t pc) -> uint64_t {
    for (size_t i = 0; i < table.objects.size(); ++i) {
      if (pc >= table.objects[i].start && pc < table.objects[i].limit) return i + 1;
    }
    // An address outside every known range gets no mapping, as IntField omits the 0.
    return 0;
  };
  for (const LocationRow& row : location_rows) {
    std::string loc, line;
    IntField(loc, 1, row.id);
    IntField(loc, 2, mapping_of(row.addr));
    IntField(loc, 3, row.addr);
    IntField(line, 1, row.function);
    BytesField(loc, 4, line);
    BytesField(msg, 4, loc);
  }
  for (const auto& [name, id] : functions) {
    std::string f;
    IntField(f, 1, id);
    IntField(f, 2, strings.Index(name));
    // The same text serves as the display name and as the system name.
    IntField(f, 3, strings.Index(name));
    BytesField(msg, 5, f);
  }
  IntField(msg, 9, static_cast<uint64_t>(p.start_unix_nanos));
  IntField(msg, 10, static_cast<uint64_t>(p.duration.count()));
  value_type(11, "cpu", "nanoseconds");  // the sampling period's type
  IntField(msg, 12, static_cast<uint64_t>(p.period.count()));
  // The string table last: every index above is assigned by now.
  for (const std::string& s : strings.list()) BytesField(msg, 6, s);
  return Gzip(msg);
}

// Makes a table by function: flat counts samples where the function was innermost, cum those where
// it was anywhere on the stack.
std::string ProfileText(const CPUProfile& p) {
  const SymbolTable& table = SymbolTable::Get();
  std::map<std::string, int64_t> flat, cum;
  int64_t total = 0;
  for (const auto& [stack, n] : p.stacks) {
    total += n;
    std::vector<std::string> seen;
    for (size_t i = 0; i < stack.size(); ++i) {
      const std::string name = FrameName(table, stack, i);
      if (i == 0) flat[name] += n;
      // Counts a recursive function once per stack; otherwise its cum share could exceed 100%. A
      // stack f, g, f seen 3 times adds 3 to the cum of f, not 6.
      if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
        cum[name] += n;
        seen.push_back(name);
      }
    }
  }
  // Uses find because indexing the map would insert an entry for each function that was never
  // innermost.
  auto flat_of = [&flat](const std::string& name) -> int64_t {
    auto it = flat.find(name);
    return it == flat.end() ? 0 : it->second;
  };
  // cum holds every function seen, including all those in flat, so its entries make up the full
  // set of rows.
  std::vector<std::pair<std::string, int64_t>> rows(cum.begin(), cum.end());
  std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    const int64_t fa = flat_of(a.first), fb = flat_of(b.first);
    // Largest flat first, then largest cum; the name settles ties, so the order is the same each
    // time.
    return fa != fb ? fa > fb : a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  const double secs = std::chrono::duration<double>(p.duration).count();
  std::string out = Format("cpu profile: %d samples in %s s, one sample per %d ms of processor time, %d dropped\n\n",
                           total, FormatFloat(secs), static_cast<int64_t>(p.period.count() / 1'000'000), p.dropped);
  out += "    flat  flat%     cum   cum%  function\n";
  // Without samples every share is 0 instead of a division by zero.
  auto pct = [&](int64_t n) { return total == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(total); };
  char line[128];
  for (const auto& [name, c] : rows) {
    const int64_t f = flat_of(name);
    std::snprintf(line, sizeof line, "%8lld %5.1f%% %7lld %5.1f%%  ", static_cast<long long>(f), pct(f),
                  static_cast<long long>(c), pct(c));
    // The name is appended outside the fixed buffer, so long function names are not cut off.
    out += line + name + "\n";
  }
  return out;
}

}  // namespace ostrel::debug
