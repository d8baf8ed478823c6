// The database as a whole: opening, the file lock and its wait, the page-size probe, a new file's
// layout, the read-only mapping and its size ladder, page allocation, growth and closing.

#include "vornkv/db.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "internal/core/format.h"
#include "internal/core/mutex.h"
#include "internal/core/timetext.h"
#include "vornkv/db_impl.h"
#include "vornkv/errors.h"
#include "vornkv/freelist.h"
#include "vornkv/node.h"
#include "vornkv/tx_internal.h"
#include "vornkv/writer.h"

namespace vornkv {

using detail::DBImpl;

using detail::Meta;
using detail::Page;
using detail::PageBuf;
using ostrel::Error;
using ostrel::Errorf;
using ostrel::Format;
using ostrel::OkStatus;
using ostrel::Result;
using ostrel::Status;
using ostrel::Unexpected;

namespace {

// The largest mapping accepted, 2^48 - 1 bytes. Besides mmapSize, allocate uses it to bound page
// ids, so that page arithmetic on a damaged meta cannot run past it.
constexpr int64_t kMaxMapSize = 0xFFFFFFFFFFFF;
// 1 GiB, the step by which mapping sizes rise once the powers of two in mmapSize are used up.
constexpr int64_t kMaxMmapStep = 1 << 30;
// The pause between two lock attempts, and also the margin flock leaves before the deadline.
constexpr auto kLockRetry = std::chrono::milliseconds(50);

// A duration as hours, minutes and seconds ("1m30s", "1.5s"), or below a second in ms, µs or ns.
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // The magnitude is negated in unsigned arithmetic because the most negative int64_t has no
  // positive counterpart; negating it as signed would overflow.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string out = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return out;
    std::string digits = std::to_string(rest);
    // Leading zeros lost by to_string are put back before the trailing ones are cut. For 1050000
    // ns with unit 1000000 the rest is 50000, padded to six digits as 050000 and trimmed to 05,
    // which gives "1.05ms".
    digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return out + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\u00b5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::string out;
  // Only the minutes are reduced modulo 60; hours grow without a day unit, so two days read
  // "48h0m0s".
  const uint64_t h = u / 3600000000000ull, m = u / 60000000000ull % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written whenever hours are, even when zero, so one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return sign + out + frac(u % 60000000000ull, 1000000000) + "s";
}

// A permission mode in the ten-character notation of a listing, "-rw-------" for 0600.
std::string ModeText(uint32_t mode) {
  // The leading character is fixed, since only regular files are described; the file type bits of
  // mode are not looked at.
  std::string out = "-";
  static constexpr char kLetters[] = "rwx";
  // Runs from the owner's read bit (8) down to the others' execute bit (0), and (8 - bit) % 3
  // picks r, w or x within each group. 0640 has bits 8, 7 and 5 set and gives "-rw-r-----".
  for (int bit = 8; bit >= 0; --bit) out += (mode >> bit) & 1 ? kLetters[(8 - bit) % 3] : '-';
  return out;
}

}  // namespace

Logger::~Logger() = default;

void DefaultLogger::Log(Level level, std::string_view message) {
  const char* word = "INFO";
  switch (level) {
    case Level::kDebug:
      if (!debug_) return;
      word = "DEBUG";
      break;
    case Level::kInfo:
      word = "INFO";
      break;
    case Level::kWarning:
      word = "WARN";
      break;
    case Level::kError:
      word = "ERROR";
      break;
  }
  // The whole line is built first and handed over in one fwrite, so that messages from several
  // threads do not mix within a line.
  std::string line;
  if (timestamps_) {
    line = ostrel::timetext::FormatLogStamp(std::time(nullptr)) + " ";
  }
  line += Format("%s: %s\n", word, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string Options::String() const {
  // OpenFile is shown as the address of the function object inside these options, or null when it
  // is empty, because a std::function has no printable value of its own.
  return Format(
      "{Timeout: %s, NoGrowSync: %t, NoFreelistSync: %t, PreLoadFreelist: %t, FreelistType: %s, ReadOnly: %t, "
      "MmapFlags: %x, InitialMmapSize: %d, PageSize: %d, MaxSize: %d, NoSync: %t, OpenFile: %p, Mlock: %t, "
      "Logger: %p, NoStatistics: %t}",
      DurationText(Timeout), NoGrowSync, NoFreelistSync, PreLoadFreelist, FreelistType, ReadOnly, MmapFlags,
      InitialMmapSize, PageSize, MaxSize, NoSync, static_cast<const void*>(OpenFile ? &OpenFile : nullptr), Mlock,
      static_cast<const void*>(Logger), NoStatistics);
}

// FreePageN, PendingPageN, FreeAlloc and FreelistInuse describe a state at one moment, so the
// later value is kept; only running totals are subtracted. With TxN 12 here and 5 in other, the
// result has TxN 7 and this object's FreePageN.
Stats Stats::Sub(const Stats* other) const {
  if (other == nullptr) return *this;
  Stats d;
  d.FreePageN = FreePageN;
  d.PendingPageN = PendingPageN;
  d.FreeAlloc = FreeAlloc;
  d.FreelistInuse = FreelistInuse;
  d.TxN = TxN - other->TxN;
  d.TxStats = TxStats.Sub(other->TxStats);
  d.OpenTxN = 0;
  return d;
}

DB::DB() = default;
DB::~DB() = default;
DBImpl::DBImpl() = default;

// Closes first, then waits until no batch is running, so that batch work still using this object
// ends before its members are destroyed. A close error has nowhere to go here; callers who need it
// must call Close themselves.
DBImpl::~DBImpl() {
  std::ignore = Close();
  ostrel::UniqueLock l(batchMu_);
  batchesDone_.wait(l, [&]() REQUIRES(batchMu_) { return batchesRunning_ == 0; });
}

void DBImpl::Logf(vornkv::Logger::Level level, const std::string& message) const {
  if (logger_ != nullptr) logger_->Log(level, message);
}

std::string DBImpl::String() const { return Format("DB<%q>", path_); }
std::string DBImpl::GoString() const { return Format("vorn.DB{path:%q}", path_); }

Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode, const Options* options) {
  static const Options kDefault;
  const Options& o = options != nullptr ? *options : kDefault;
  std::unique_ptr<DBImpl> db(new DBImpl());
  // Set before anything can fail: close returns at once while opened_ is false, and the failure
  // path below relies on it to release the file and the mapping.
  db->opened_ = true;
  db->NoSync = o.NoSync;
  db->NoGrowSync = o.NoGrowSync;
  db->MmapFlags = o.MmapFlags;
  db->NoFreelistSync = o.NoFreelistSync;
  db->PreLoadFreelist = o.PreLoadFreelist;
  db->FreelistType = o.FreelistType;
  db->Mlock = o.Mlock;
  db->MaxSize = o.MaxSize;
  db->keepStats_ = !o.NoStatistics;
  db->logger_ = o.Logger;
  db->openFile_ = o.OpenFile ? o.OpenFile : OpenFileFunc(&OpenOSFile);

  using L = vornkv::Logger::Level;
  if (db->logger_ != nullptr) {
    db->Logf(L::kInfo,
             Format("Opening db file (%s) with mode %s and with options: %s", path, ModeText(mode), o.String()));
  }
  // Closes what is open and logs the failed step's line, then the failed open.
  auto fail_line = [&](const Error& err, const std::string& line) -> Result<std::unique_ptr<DB>> {
    // Closing clears db->path_, so the messages here use the caller's path. It also clears
    // opened_, which makes the close in the destructor do nothing.
    std::ignore = db->close();
    if (db->logger_ != nullptr) {
      db->Logf(L::kError, line);
      db->Logf(L::kError, Format("Opening vornkv db (%s) failed: %v", path, err));
    }
    return Unexpected(err);
  };
  // The common line: "failed to <step> (<path>): <error>".
  auto fail = [&](const Error& err, std::string_view step) {
    return fail_line(err, Format("%s (%s): %v", step, path, err));
  };

  int flags = kOpenReadOnly;
  if (o.ReadOnly) {
    db->readOnly_ = true;
  } else {
    // A writer needs the free list before its first allocation, so the option is overridden; a
    // read-only database can leave it unloaded.
    db->PreLoadFreelist = true;
    flags = kOpenReadWrite | kOpenCreate;
  }
  auto file = db->openFile_(path, flags, mode);
  if (!file) return fail(file.error(), "failed to open db file");
  db->file_ = std::move(*file);
  db->path_ = db->file_->Name();

  // The lock is taken before the size is read. Two processes that open the same empty file for
  // writing could otherwise both see size 0 and both lay it out, one over the other's data.
  if (auto st = db->flock(!db->readOnly_, o.Timeout); !st) {
    return fail_line(st.error(),
                     Format("failed to lock db file (%s), readonly: %t, error: %v", path, db->readOnly_, st.error()));
  }
  // This first value is the page size for a new file and the fallback that getPageSize returns
  // when the file can be read but neither meta validates, so it must be set before both calls.
  db->pageSize_ = o.PageSize != 0 ? o.PageSize : OSPageSize();
  auto size = db->file_->Size();
  if (!size) return fail(size.error(), "failed to get db file's stats");
  if (*size == 0) {
    if (db->readOnly_) {
      // A read-only open never writes; an empty file is not a database.
      return fail(ErrInvalid(), "failed to initialize db file");
    }
    if (auto st = db->init(); !st) return fail(st.error(), "failed to initialize db file");
  } else {
    auto ps = db->getPageSize();
    if (!ps) return fail(ps.error(), "failed to get page size from db file");
    db->pageSize_ = *ps;
  }
  // The accepted range, 1 KiB to 16 MiB, matches the offsets probed by getPageSize. A power of two
  // shares no bit with its predecessor: 4096 & 4095 is 0, while 5000 & 4999 is 4992 and is
  // refused.
  if (db->pageSize_ < 1024 || db->pageSize_ > (1 << 24) || (db->pageSize_ & (db->pageSize_ - 1)) != 0) {
    return fail(ErrInvalid(), "failed to get page size from db file");
  }
  if (auto st = db->mmap(o.InitialMmapSize); !st) return fail(st.error(), "failed to map db file");

  // Loading reports damage by throwing Fatal; it is turned into an ordinary error here so that
  // Open closes the file and returns a Result.
  try {
    if (db->PreLoadFreelist) db->loadFreelist();
  } catch (const detail::Fatal& f) {
    return fail(f.error, "failed to load the free list of db file");
  }
  // The file was last committed without a stored free list but this database wants one. An empty
  // writing transaction is committed, since a commit writes the list out, and later opens can then
  // read it instead of scanning.
  if (!db->readOnly_ && !db->NoFreelistSync && !db->meta().IsFreelistPersisted()) {
    auto tx = db->Begin(true);
    Status st = tx ? (*tx)->Commit() : Status(Unexpected(tx.error()));
    if (!st) return fail_line(st.error(), Format("starting readwrite transaction failed: %v", st.error()));
  }
  if (db->logger_ != nullptr) db->Logf(L::kInfo, Format("Opening vornkv db (%s) successfully", path));
  return std::unique_ptr<DB>(std::move(db));
}

// Tries the lock at least once, whatever the timeout, and repeats only while someone else holds
// it; any other error ends the wait at once. The steady clock keeps changes of the system time
// from stretching or cutting the wait.
Status DBImpl::flock(bool exclusive, std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Status st = file_->TryLock(exclusive);
    if (st) return OkStatus();
    if (!ostrel::Is(st.error(), ErrLockHeld())) return st;
    // Gives up when another pause would overrun the deadline. With a timeout of 1 s that is once
    // 950 ms have passed; a timeout below 50 ms makes the right side negative, so the first failed
    // attempt is also the last.
    if (timeout.count() != 0 && std::chrono::steady_clock::now() - start > timeout - kLockRetry) {
      return Unexpected(ErrTimeout());
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Lays out the four pages of an empty database: two metas, an empty free list and an empty leaf as
// root. They go out in one write and are synced before Open maps the file.
Status DBImpl::init() {
  const size_t P = static_cast<size_t>(pageSize_);
  PageBuf buf(4 * P);
  char* base = reinterpret_cast<char*>(buf.mem);
  for (Pgid i = 0; i < 2; ++i) {
    auto* p = reinterpret_cast<Page*>(base + i * P);
    p->hdr.id = i;
    p->hdr.flags = detail::kMetaPageFlag;
    Meta m{};
    m.magic = detail::kMagic;
    m.version = detail::kVersion;
    m.pageSize = static_cast<uint32_t>(P);
    // The page numbers agree with the layout below: free list on page 2, root leaf on page 3, and
    // 4 as the high-water mark, the first id not yet in use.
    m.freelist = 2;
    m.root.root = 3;
    m.pgid = 4;
    // The metas get transaction ids 0 and 1, so meta() prefers page 1 in a new file.
    m.txid = i;
    // Taken after the other fields have their final values; a field changed later would make
    // Validate reject the meta.
    m.checksum = m.Sum64();
    std::memcpy(base + i * P + detail::kPageHeaderSize, &m, sizeof m);
  }
  auto* fl = reinterpret_cast<Page*>(base + 2 * P);
  fl->hdr.id = 2;
  fl->hdr.flags = detail::kFreelistPageFlag;
  auto* leaf = reinterpret_cast<Page*>(base + 3 * P);
  leaf->hdr.id = 3;
  leaf->hdr.flags = detail::kLeafPageFlag;
  if (auto st = file_->WriteAt(base, 4 * P, 0); !st) {
    Logf(vornkv::Logger::Level::kError, "writeAt failed: " + st.error().message());
    return st;
  }
  if (auto st = file_->Sync(); !st) {
    Logf(vornkv::Logger::Level::kError, "[linux-amd64] fdatasync failed: " + st.error().message());
    return st;
  }
  return OkStatus();
}

Result<int> DBImpl::getPageSize() {
  // A valid meta's page size always wins; the first meta sits at offset 16 of page 0, the second at
  // offset 16 of page 1, whose start is probed at every power of two from 1 KiB.
  std::vector<char> buf(4096);
  bool readable0 = false, readable1 = false;
  auto valid_at = [&](size_t got) -> std::optional<uint32_t> {
    // A short read must still hold the page header and a whole meta; otherwise bytes left in buf
    // from an earlier probe could be taken for this one's.
    if (got < detail::kPageHeaderSize + sizeof(Meta)) return std::nullopt;
    Meta m;
    std::memcpy(&m, buf.data() + detail::kPageHeaderSize, sizeof m);
    if (m.Validate() != nullptr) return std::nullopt;
    return m.pageSize;
  };
  auto got0 = file_->ReadAt(buf.data(), buf.size(), 0);
  if (got0 && *got0 == buf.size()) {
    readable0 = true;
    if (auto ps = valid_at(*got0)) return static_cast<int>(*ps);
  }
  OSTREL_ASSIGN_OR_RETURN(uint64_t S, file_->Size());
  for (int i = 0; i < 15; ++i) {
    // The offsets run from 1 KiB (i = 0) to 16 MiB (i = 14), the range of page sizes Open accepts.
    uint64_t off = uint64_t{1024} << i;
    // S < 1024 is tested first because S - 1024 is unsigned and would wrap around to a huge number
    // for a tiny file.
    if (S < 1024 || off >= S - 1024) break;
    auto got = file_->ReadAt(buf.data(), buf.size(), off);
    if (!got) continue;
    // A read that stops short counts only when it reached the end of the file, as with small
    // pages, where fewer than 4096 bytes may follow the offset.
    if (*got == buf.size() || *got == S - off) {
      readable1 = true;
      if (auto ps = valid_at(*got)) return static_cast<int>(*ps);
    }
  }
  // Something was readable but no meta was valid. The preset page size lets Open go on to mmap,
  // which validates both metas and returns the precise error.
  if (readable0 || readable1) return pageSize_;
  return Unexpected(ErrInvalid());
}

// Rounds a size up to the mapping ladder: powers of two from 32 KiB to 1 GiB, then whole GiB.
// 40000 bytes become 65536, and 1 GiB plus one byte becomes 2 GiB. Growing in such jumps keeps
// remapping rare.
Result<int64_t> DBImpl::mmapSize(int64_t size) const {
  for (int i = 15; i <= 30; ++i) {
    if (size <= (int64_t{1} << i)) return int64_t{1} << i;
  }
  if (size > kMaxMapSize) return Unexpected(Error("mmap too large"));
  int64_t sz = size;
  if (int64_t rem = sz % kMaxMmapStep; rem > 0) sz += kMaxMmapStep - rem;
  const int64_t P = pageSize_;
  if (sz % P != 0) sz = (sz / P + 1) * P;
  return std::min(sz, kMaxMapSize);
}

// Replaces the mapping with one that covers the file and at least minsz bytes. It takes mmaplock_
// itself, and every pointer into the old mapping is invalid afterwards. A failure after the unmap
// leaves nothing mapped.
Status DBImpl::mmap(int64_t minsz) {
  ostrel::MutexLock<ostrel::SharedLatch> l(mmaplock_);
  using L = vornkv::Logger::Level;
  auto fsize = file_->Size();
  if (!fsize) {
    Error e = Errorf("file stat error: %w", fsize.error());
    Logf(L::kError, "getting file size failed: " + e.message());
    return Unexpected(e);
  }
  const int64_t F = static_cast<int64_t>(*fsize);
  // Both metas are read through the mapping further down, so the file must hold at least pages 0
  // and 1.
  if (F < 2 * int64_t{pageSize_}) {
    Error e = Errorf("file size too small %d", F);
    Logf(L::kError, "getting file size failed: " + e.message());
    return Unexpected(e);
  }
  auto size = mmapSize(std::max(F, minsz));
  if (!size) {
    Logf(L::kError, "getting map size failed: " + size.error().message());
    return Unexpected(size.error());
  }
  // The limit is compared with the rounded ladder size, not with the file size. An existing file
  // that already fills its ladder step exactly is still mapped, even above the limit, since the
  // mapping adds nothing to it.
  if (MaxSize > 0 && *size > MaxSize && *size > F) {
    Logf(L::kError, Format("[linux-amd64] maximum db size reached, size: %d, db.MaxSize: %d", *size, MaxSize));
    return Unexpected(ErrMaxSizeReached());
  }
  // The writing transaction is dealt with while the old mapping still exists; after munmap,
  // anything it still read from there would be an access to unmapped memory.
  if (rwtx_ != nullptr) detail::TxInternal::Dereference(rwtx_);
  OSTREL_RETURN_IF_ERROR(munmap());
  auto data = file_->Map(static_cast<size_t>(*size));
  if (!data) {
    Logf(L::kError, Format("[linux-amd64] mmap failed, size: %d, error: %v", *size, data.error()));
    return Unexpected(data.error());
  }
  data_ = *data;
  datasz_ = *size;
  // The mapping is usually longer than the file, and touching a mapped page wholly past the end of
  // the file raises SIGBUS. readable_ marks how far reads may go; grow moves it when the file gets
  // longer.
  readable_ = static_cast<uint64_t>(std::min(F, datasz_));
  auto undo = [&](const Error& err) -> Status {
    if (auto st = munmap(); !st) return Unexpected(Errorf("%w; rollback unmap also failed: %v", err, st.error()));
    return Unexpected(err);
  };
  if (Mlock && ::mlock(data_, static_cast<size_t>(F)) != 0) {
    return undo(Errorf("mlock: %s", std::strerror(errno)));
  }
  meta0_ = page(0)->meta();
  meta1_ = reinterpret_cast<const Meta*>(data_ + pageSize_ + detail::kPageHeaderSize);
  const Error* e0 = meta0_->Validate();
  const Error* e1 = meta1_->Validate();
  // One valid meta is enough, because meta() falls back to the other; a commit interrupted while
  // writing one meta thus leaves the file usable. When both are bad, the first one's error is
  // reported.
  if (e0 != nullptr && e1 != nullptr) {
    Logf(L::kError, Format("both meta pages are invalid, meta0: %v, meta1: %v", *e0, *e1));
    return undo(*e0);
  }
  return OkStatus();
}

Status DBImpl::munmap() {
  Status st = OkStatus();
  if (data_ != nullptr) {
    if (Mlock) ::munlock(data_, static_cast<size_t>(datasz_));
    if (auto u = file_->Unmap(data_, static_cast<size_t>(datasz_)); !u) {
      Logf(vornkv::Logger::Level::kError,
           Format("[linux-amd64] munmap failed, db.datasz: %d, error: %v", datasz_, u.error()));
      st = Unexpected(Errorf("unmap error: %w", u.error()));
    }
  }
  // The fields are cleared even when unmapping failed, so that no later call reads through the old
  // address or unmaps it twice.
  data_ = nullptr;
  datasz_ = 0;
  readable_ = 0;
  meta0_ = meta1_ = nullptr;
  return st;
}

// Picks the valid meta with the higher transaction id and falls back to the older one. It returns
// a copy, which stays usable after a remap. Needs a mapping, since meta0_ and meta1_ are null
// without one.
Meta DBImpl::meta() const {
  const Meta* a = meta0_;
  const Meta* b = meta1_;
  if (meta1_->txid > meta0_->txid) std::swap(a, b);
  if (a->Validate() == nullptr) return *a;
  if (b->Validate() == nullptr) return *b;
  detail::ThrowFatal("vorn.DB.meta(): invalid meta pages");
}

namespace {
// Slabs kept between commits: a commit that writes up to 16 MiB of pages takes no new memory.
constexpr size_t kSlabCacheBytes = size_t{16} << 20;
}  // namespace

// Only the cache is touched under slabMu_; a new slab is allocated after the lock is released, so
// a slow allocation does not hold up other threads.
std::unique_ptr<detail::Slab> DBImpl::TakeSlab() {
  {
    ostrel::MutexLock l(slabMu_);
    if (!slabCache_.empty()) {
      auto s = std::move(slabCache_.back());
      slabCache_.pop_back();
      return s;
    }
  }
  return std::make_unique<detail::Slab>(detail::Slab::kBytes);
}

void DBImpl::ReturnSlab(std::unique_ptr<detail::Slab> slab) {
  // Slabs of another size are freed rather than kept, because TakeSlab hands out cached ones
  // without looking at their size.
  if (slab->bytes() != detail::Slab::kBytes) return;
  ostrel::MutexLock l(slabMu_);
  if ((slabCache_.size() + 1) * detail::Slab::kBytes > kSlabCacheBytes) return;
  slabCache_.push_back(std::move(slab));
}

namespace {

// A buffer of `count` pages in the caller's memory or in a slab of the writing transaction, its
// header set but for the id.
PageBuf NewPageBuf(Tx* rwtx, int page_size, int count, uint64_t* mem) {
  // Both factors are widened before multiplying: 128 pages of 16 MiB are 2^31 bytes, one more than
  // an int can hold.
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(page_size);
  PageBuf buf(mem != nullptr ? mem : detail::TxInternal::SlabPages(rwtx, bytes), bytes);
  // Slab memory holds old bytes: the header is set in full, the rest is written or zeroed later. The
  // caller's memory keeps its content.
  Page* p = buf.page();
  if (mem == nullptr) {
    p->hdr.flags = 0;
    p->hdr.count = 0;
  }
  // Counts the pages after the first, so a run of three pages has overflow 2.
  p->hdr.overflow = static_cast<uint32_t>(count - 1);
  buf.Use(detail::kPageHeaderSize);
  return buf;
}

}  // namespace

Result<PageBuf> DBImpl::bufferAt(Pgid id, int count, uint64_t* mem) {
  // Pages 0 and 1 are the metas and may not be rewritten this way, and the run must end at or
  // below the high-water mark. With the mark at 10 and three pages, id 7 is accepted and id 8
  // refused.
  if (id < 2 || count < 1 || id + static_cast<uint64_t>(count) > rwtx_->meta_.pgid) {
    return Unexpected(
        Error(Format("rewrite of %d pages at %d past the high-water mark %d", count, id, rwtx_->meta_.pgid)));
  }
  PageBuf buf = NewPageBuf(rwtx_, pageSize_, count, mem);
  buf.page()->hdr.id = id;
  return buf;
}

// Finds a run of count pages, first in the free list, then in the free list after reusable pages
// are merged in, and last at the high-water mark, where the mapping may have to grow. Needs an
// open writing transaction in rwtx_ and a loaded free list.
Result<PageBuf> DBImpl::allocate(Txid txid, int count, uint64_t* mem) {
  PageBuf buf = NewPageBuf(rwtx_, pageSize_, count, mem);
  Page* p = buf.page();
  // Id 0 can stand for "no run found" because page 0 is a meta and is never handed out.
  if (Pgid id = freelist_->Allocate(txid, count); id != 0) {
    p->hdr.id = id;
    return buf;
  }
  // Pages the transaction wrote out before its commit and has replaced since, before the file grows.
  if (freelist_->MergeReusable()) {
    if (Pgid id = freelist_->Allocate(txid, count); id != 0) {
      p->hdr.id = id;
      return buf;
    }
  }
  p->hdr.id = rwtx_->meta_.pgid;
  // A damaged meta may put the high-water mark anywhere: no file may reach past the largest mapping.
  const uint64_t max_pages = static_cast<uint64_t>(kMaxMapSize) / static_cast<uint64_t>(pageSize_);
  // The first test keeps max_pages - p->hdr.id from wrapping below zero in the second. The extra
  // page matches the one added to minsz below.
  if (p->hdr.id >= max_pages || static_cast<uint64_t>(count) + 1 > max_pages - p->hdr.id) {
    return Unexpected(Error("mmap too large"));
  }
  // One page more than the run needs. With 4096-byte pages, the mark at 7 and one page wanted,
  // minsz is 9 * 4096 = 36864; a 32768-byte mapping is then replaced by one of 65536.
  const int64_t minsz = static_cast<int64_t>(p->hdr.id + static_cast<uint64_t>(count) + 1) * pageSize_;
  if (MaxSize > 0) {
    auto sz = mmapSize(minsz);
    if (!sz) return Unexpected(Errorf("mmap size calculation error: %w", sz.error()));
    // The rounded size is what counts against the limit: with MaxSize 50000, a need of 36864 bytes
    // rounds to 65536 and is refused.
    if (*sz > MaxSize) {
      Logf(vornkv::Logger::Level::kError,
           Format("[linux-amd64] maximum db size reached, minSize: %d (allocSize: %d), db.MaxSize: %d", minsz, *sz,
                  MaxSize));
      return Unexpected(ErrMaxSizeReached());
    }
  }
  if (minsz >= datasz_) {
    if (auto st = mmap(minsz); !st) {
      // The limit error is passed on unwrapped so that callers can still recognise it; other
      // errors are folded into a message.
      if (ostrel::Is(st.error(), ErrMaxSizeReached())) return Unexpected(st.error());
      return Unexpected(Errorf("mmap allocate error: %s", st.error()));
    }
  }
  // The mark moves only after the mapping has succeeded, so a failed allocation leaves it where it
  // was.
  rwtx_->meta_.pgid += static_cast<uint64_t>(count);
  return buf;
}

// Makes the file at least sz bytes long and never shortens it. A file that is already long enough
// is left alone.
Status DBImpl::grow(int64_t sz) {
  auto fsize = file_->Size();
  if (!fsize) {
    Logf(vornkv::Logger::Level::kError, "getting file size failed: " + fsize.error().message());
    return Unexpected(fsize.error());
  }
  if (sz <= static_cast<int64_t>(*fsize)) return OkStatus();
  // The mapping does not extend the file here, so grow does: to the mapping size while the mapping is
  // small, then in steps of AllocSize beyond the needed size.
  int64_t target = datasz_ <= AllocSize ? datasz_ : sz + AllocSize;
  target = std::max(target, sz);
  if (!readOnly_) {
    if (auto st = file_->Truncate(static_cast<uint64_t>(target)); !st) {
      return Unexpected(Errorf("file resize error: %s", st.error()));
    }
    if (!NoGrowSync) {
      if (auto st = file_->Sync(); !st) {
        Logf(vornkv::Logger::Level::kError,
             Format("[linux-amd64] syncing file failed, db.datasz: %d, error: %v", datasz_, st.error()));
        return Unexpected(Errorf("file sync error: %s", st.error()));
      }
    }
  }
  // Capped at the mapping size, as a file longer than the mapping cannot be read through it beyond
  // datasz_.
  readable_ = static_cast<uint64_t>(std::min(target, datasz_));
  return OkStatus();
}

// Loads the list once, however many threads ask. If the load throws, call_once does not count it
// as done, and the next caller runs it again from the start.
void DBImpl::loadFreelist() {
  std::call_once(freelistLoad_, [&] {
    freelist_ = detail::NewFreelist(FreelistType);
    Meta m = meta();
    // Without a stored list the free pages are worked out by walking the whole database, which
    // takes time that grows with the file.
    if (!m.IsFreelistPersisted()) {
      freelist_->Init(freepages());
    } else {
      freelist_->Read(freelistPage(m));
    }
    freelistLoaded_ = true;
    if (keepStats_) {
      ostrel::MutexLock l(statlock_);
      stats_.FreePageN = freelist_->FreeCount();
    }
  });
  if (!freelistLoaded_) detail::ThrowFatal("free list is not loaded");
}

// Each check guards the read after it: the id is tested before the page header is touched, the
// overflow count before the span is trusted, and the span before the ids are used. Breaking any of
// them throws Fatal instead of reading past the file.
const Page* DBImpl::freelistPage(const Meta& m) const {
  if (m.freelist >= m.pgid) detail::ThrowFatal(Format("freelist page %d above high water mark", m.freelist));
  const uint64_t P = static_cast<uint64_t>(pageSize_);
  if (m.freelist >= readable_ / P) detail::ThrowFatal("freelist page lies outside the file");
  const Page* p = page(m.freelist);
  p->FastCheck(m.freelist);
  const uint64_t span = (uint64_t{p->hdr.overflow} + 1) * P;
  if (m.freelist * P + span > readable_) detail::ThrowFatal("freelist page lies outside the file");
  if (p->IsFreelistPage()) {
    auto [start, count] = p->FreelistPageCount();
    // Ids take 8 bytes each after the 16-byte header, so in a single 4096-byte page start + count
    // may reach (4096 - 16) / 8 = 510.
    if (detail::kPageHeaderSize + 8 * (start + count) > span) {
      detail::ThrowFatal(Format("freelist page %d: %d ids do not fit in the page", m.freelist, count));
    }
  }
  return p;
}

// Lists, in ascending order, the pages that no part of the current tree reaches. With the mark at
// 8 and pages 3, 5 and 6 reachable, the result is 2, 4 and 7.
std::vector<Pgid> DBImpl::freepages() {
  auto tx = beginTx();
  if (!tx) detail::ThrowFatal("freepages: failed to open read only tx");
  std::unordered_map<Pgid, const Page*> reachable;
  std::vector<Error> errs = detail::TxInternal::CollectReachable(tx->get(), reachable);
  const Pgid hwm = (*tx)->meta_.pgid;
  std::ignore = (*tx)->Rollback();
  // An incomplete walk must not be used: a page it missed would be listed as free and later
  // overwritten while still holding data.
  if (!errs.empty()) detail::ThrowFatal(Format("freepages: failed to get all reachable pages (%v)", errs[0]));
  std::vector<Pgid> fids;
  // Pages past the end of the file are no pages at all, whatever a damaged meta claims.
  const Pgid end = std::min<Pgid>(hwm, readable_.load() / static_cast<uint64_t>(pageSize_));
  // Starts at 2 because the meta pages are never free.
  for (Pgid i = 2; i < end; ++i) {
    if (reachable.count(i) == 0) fids.push_back(i);
  }
  return fids;
}

Status DBImpl::Close() {
  // The locks are taken in the order rwlock_, metalock_, mmaplock_. Code that holds more than one
  // of them must keep this order, or two threads can wait for each other forever.
  ostrel::MutexLock<ostrel::Latch> l1(rwlock_);
  ostrel::MutexLock l2(metalock_);
  ostrel::MutexLock<ostrel::SharedLatch> l3(mmaplock_);
  return close();
}

// Does the work without taking locks: Close calls it with all three held, while Open calls it on a
// failure before anyone else can see the object. Later steps run even when an earlier one fails,
// and the first error is returned.
Status DBImpl::close() {
  if (!opened_) return OkStatus();
  opened_ = false;
  writer_.reset();
  freelist_.reset();
  std::vector<Error> errs;
  if (data_ != nullptr) {
    if (Mlock) ::munlock(data_, static_cast<size_t>(datasz_));
    if (auto u = file_->Unmap(data_, static_cast<size_t>(datasz_)); !u)
      errs.push_back(Errorf("unmap error: %w", u.error()));
    data_ = nullptr;
    datasz_ = 0;
    readable_ = 0;
    meta0_ = meta1_ = nullptr;
  }
  if (file_ != nullptr) {
    if (!readOnly_) {
      if (auto st = file_->Unlock(); !st) errs.push_back(Errorf("vorn.Close(): funlock error: %w", st.error()));
    }
    if (auto st = file_->Close(); !st) errs.push_back(Errorf("db file close: %w", st.error()));
    file_.reset();
  }
  path_.clear();
  if (!errs.empty()) return Unexpected(errs[0]);
  return OkStatus();
}

// Flushes the file whatever NoSync says, so a caller that commits without syncing can choose its
// own moments to do it.
Status DBImpl::Sync() {
  if (logger_ != nullptr) Logf(vornkv::Logger::Level::kDebug, Format("Syncing vornkv db (%s)", path_));
  if (file_ == nullptr) return Unexpected(ErrDatabaseNotOpen());
  Status st = file_->Sync();
  if (logger_ != nullptr) {
    if (!st) {
      Logf(vornkv::Logger::Level::kError, Format("[linux-amd64] syncing vornkv db (%s) failed: %v", path_, st.error()));
    } else {
      Logf(vornkv::Logger::Level::kDebug, Format("Syncing vornkv db (%s) successfully", path_));
    }
  }
  return st;
}

Stats DBImpl::Stats() const {
  // The copy is made under the lock, so the caller gets figures from one moment and can keep them.
  ostrel::SharedLock l(statlock_);
  if (!keepStats_) return {};
  return stats_;
}

Info DBImpl::Info() const {
  // Nothing mapped (a closed database) reports address 0.
  return vornkv::Info{reinterpret_cast<uintptr_t>(data_), pageSize_};
}

// The public handle's operations, on the state behind it.
Status DB::Close() { return detail::Impl(*this).Close(); }
Status DB::Sync() { return detail::Impl(*this).Sync(); }
Stats DB::Stats() const { return detail::Impl(*this).Stats(); }
Info DB::Info() const { return detail::Impl(*this).Info(); }
// The reference is to the live path_, which close empties; copy the string if it is needed after
// closing.
const std::string& DB::Path() const { return detail::Impl(*this).path_; }
std::string DB::String() const { return detail::Impl(*this).String(); }
std::string DB::GoString() const { return detail::Impl(*this).GoString(); }
bool DB::IsReadOnly() const { return detail::Impl(*this).readOnly_; }
vornkv::Logger* DB::Logger() const { return detail::Impl(*this).logger_; }
Result<std::unique_ptr<Tx>> DB::Begin(bool writable) { return detail::Impl(*this).Begin(writable); }
Status DB::Update(const TxFunc& fn) { return detail::Impl(*this).Update(fn); }
Status DB::View(const TxFunc& fn) { return detail::Impl(*this).View(fn); }
Status DB::Batch(const TxFunc& fn) { return detail::Impl(*this).Batch(fn); }

}  // namespace vornkv
