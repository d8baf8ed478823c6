/*
 * Exercises the backup at three levels: the naming and copy functions called directly, Plugin::Run
 * inside the test process, and the built program as a child process. Sources come mostly from
 * MakeDB, and results are judged by the returned status, the output and a listing of the backup
 * directory, where a failed run must leave nothing new. The lock tests keep the source open
 * through the handle MakeDB returns. They take the plugin's notice, or the child's state under
 * /proc, as the sign that the run has got far enough, so they need not guess a delay.
 */
#include "internal/core/mutex.h"
#include "ostrel-backup/backup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/testing.h"
#include "vornkv/testutil.h"
#include "vornkv/vornkv.h"

// POSIX leaves this declaration to the program; RunProgram hands it on so that the child gets the
// same environment.
extern char** environ;

namespace ostrel::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vornkv::testutil::TempDir;

// Builds the time from local calendar fields, the inverse of the localtime_r call in
// backupFileName, so the expected stamps hold in whatever time zone the test runs. struct tm
// counts years from 1900 and months from 0: 2026 and 11 become 126 and 10.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A negative value lets mktime work out whether summer time applies; 0 would shift dates in
  // summer by an hour.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

TEST(BackupFileName, TimeStampGoesBeforeTheLastExtension) {
  const auto now = LocalTime(2026, 11, 14, 14, 20, 29);
  // Only the last dot starts the extension, so "a.b.db" keeps "a.b" before the stamp. ".db" is all
  // extension, which leaves an empty stem and a name that starts with "-". A backslash ends a
  // directory just as a slash does.
  struct Case {
    const char* db;
    const char* want;
  } cases[] = {
      {"/data/store.db", "/bk/store-20261114T142029.db"}, {"/data/state", "/bk/state-20261114T142029"},
      {"/data/a.b.db", "/bk/a.b-20261114T142029.db"},     {"/data/.db", "/bk/-20261114T142029.db"},
      {"C:\\data\\win.db", "/bk/win-20261114T142029.db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backupFileName(Plugin{c.db, "/bk"}, now), c.want) << c.db;
  }
}

// Returns the database still open, which is how tests play a server that holds the lock. Tests
// that want a free file drop the handle at once, in a block of its own, because Run waits for the
// lock without limit.
std::unique_ptr<vornkv::DB> MakeDB(const std::string& path, int keys) {
  auto db = vornkv::Open(path, 0600, nullptr);
  EXPECT_THAT(db, IsOk());
  EXPECT_THAT((*db)->Update([&](vornkv::Tx& tx) -> Status {
    OSTREL_ASSIGN_OR_RETURN(auto* b, tx.CreateBucketIfNotExists("objects"));
    // The zero-padded numbers make the keys arrive in sorted order. With 200-byte values, 3000
    // keys come to 600,000 bytes of values, so the copy covers far more than a few pages.
    for (int i = 0; i < keys; ++i) OSTREL_RETURN_IF_ERROR(b->Put(fmt::format("k{:06}", i), std::string(200, 'v')));
    return OkStatus();
  }),
              IsOk());
  return std::move(*db);
}

// The order of a directory listing is unspecified, so callers compare counts or use an unordered
// match.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

TEST(Run, CopiesSnapshotWithPrivateMode) {
  TempDir dir;
  const std::string dbpath = dir.File("store.db");
  { MakeDB(dbpath, 3000); }
  std::filesystem::create_directory(dir.File("bk"));
  ::testing::internal::CaptureStdout();
  Status st = Plugin{dbpath, dir.File("bk")}.Run(Context::Background());
  // The capture ends before the first ASSERT, so an early return cannot leave stdout redirected
  // for later tests.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_THAT(st, IsOk());
  auto files = Entries(dir.File("bk"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(out, "\n" + files[0] + "\n");
  EXPECT_THAT(files[0], ::testing::MatchesRegex(".*/store-[0-9]{8}T[0-9]{6}\\.db"));
  struct stat sb;
  ASSERT_EQ(::stat(files[0].c_str(), &sb), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The copy opens as a database holding the same data.
  vornkv::Options o;
  o.ReadOnly = true;
  auto copy = vornkv::Open(files[0], 0600, &o);
  ASSERT_THAT(copy, IsOk());
  EXPECT_EQ(vornkv::testutil::Dump(**copy, "objects").size(), 3000u);
  EXPECT_THAT(vornkv::testutil::CheckMessages(**copy), IsEmpty());
}

// A copy that cannot be put in place fails the run and leaves nothing behind in the backup folder.
TEST(Run, FailedRunLeavesNoPartialFile) {
  TempDir dir;
  const std::string dbpath = dir.File("store.db");
  { MakeDB(dbpath, 100); }
  std::filesystem::create_directory(dir.File("bk"));
  // Folders stand at the names of the next few seconds, so the finished copy cannot be renamed there.
  const Plugin plugin{dbpath, dir.File("bk")};
  const auto now = std::chrono::system_clock::now();
  // Run takes its own time stamp, so the folders cover the current second and the next four in
  // case the clock ticks on first. A regular file cannot be renamed onto a directory, so the
  // failure comes at the last step, when the temporary file is already complete.
  for (int s = 0; s < 5; ++s) {
    std::filesystem::create_directory(backupFileName(plugin, now + std::chrono::seconds(s)));
  }
  // Listed after the folders are made, so that a leftover temporary file would be the only
  // difference.
  const auto before = Entries(dir.File("bk"));
  Status st = plugin.Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("failed to create backup file ("));
  EXPECT_THAT(Entries(dir.File("bk")), ::testing::UnorderedElementsAreArray(before));
}

// A source whose meta passes its checksum but names no pages, or more than the file holds, is no
// database: the run fails with a clear error and leaves no backup behind.
TEST(Run, SourceMetaThatIsNotADatabaseFails) {
  TempDir dir;
  const std::string clean = dir.File("clean.db");
  { MakeDB(clean, 10); }
  std::filesystem::create_directory(dir.File("bk"));
  // The high-water marks tried are zero, a small one that is still refused, and 2^63, which is
  // more than a file could hold.
  for (uint64_t pages : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 63}) {
    SCOPED_TRACE(pages);
    const std::string dbpath = dir.File("store.db");
    // EditMetas changes the file in place, so each round starts again from the untouched copy.
    vornkv::testutil::WriteFile(dbpath, vornkv::testutil::ReadFile(clean));
    vornkv::testutil::EditMetas(dbpath, [&](vornkv::detail::Meta& m) { m.pgid = pages; });
    Status st = Plugin{dbpath, dir.File("bk")}.Run(Context::Background());
    ASSERT_FALSE(st.has_value());
    // The "backup failed: " prefix shows that the open succeeded and the copy itself was refused.
    // By then the temporary file exists, so the empty listing below also proves that Run removed
    // it.
    EXPECT_THAT(st.error().message(), HasSubstr("backup failed: invalid database: the meta's high-water mark of " +
                                                std::to_string(pages) + " pages does not fit the file"));
    EXPECT_THAT(Entries(dir.File("bk")), IsEmpty());
  }
}

TEST(Run, OpenFailures) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("bk"));
  vornkv::testutil::WriteFile(dir.File("junk.db"), std::string(8192, 'j'));
  vornkv::testutil::WriteFile(dir.File("empty.db"), "");
  // The inner parentheses keep the commas between the braces from splitting the macro's arguments.
  // Run opens the source before it creates a file, so these failures never reach the backup
  // directory.
  EXPECT_THAT((Plugin{dir.File("junk.db"), dir.File("bk")}.Run(Context::Background())),
              HasMessage("failed to open database file (" + dir.File("junk.db") + "): invalid database"));
  EXPECT_THAT((Plugin{dir.File("empty.db"), dir.File("bk")}.Run(Context::Background())),
              HasMessage(HasSubstr("failed to open database file (" + dir.File("empty.db") + "): ")));
  // Nothing is left in the backup directory.
  EXPECT_THAT(Entries(dir.File("bk")), IsEmpty());
  // An unwritable backup directory.
  { MakeDB(dir.File("ok.db"), 1); }
  // The source opens here and creating the temporary file fails. The message names the final path,
  // not the temporary one, which is why "/ok-" can be matched.
  EXPECT_THAT((Plugin{dir.File("ok.db"), dir.File("missing")}.Run(Context::Background())),
              HasMessage(HasSubstr("failed to create backup file (" + dir.File("missing") + "/ok-")));
}

TEST(Run, WaitsForTheServerThenCopies) {
  // Proves the wait on the server's exclusive lock: the copy happens only after the holder closes.
  TempDir dir;
  const std::string dbpath = dir.File("store.db");
  // Holds the exclusive lock until Close below.
  auto server = MakeDB(dbpath, 10);
  std::filesystem::create_directory(dir.File("bk"));
  std::atomic<bool> done{false};
  Status result;
  // The notice, made at once, tells that the copy waits on the lock.
  std::promise<void> waiting;
  Plugin p{dbpath, dir.File("bk")};
  p.LockNoticeAfter = std::chrono::milliseconds(0);
  // A promise may be set only once; this relies on Run giving its notice at most once.
  p.Notice = [&](const std::string&) { waiting.set_value(); };
  // Run blocks until the lock is free, so it needs a thread of its own while this one holds the
  // database and then closes it.
  std::thread t([&] {
    ::testing::internal::CaptureStdout();
    result = p.Run(Context::Background());
    ::testing::internal::GetCapturedStdout();
    done = true;
  });
  EXPECT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Checked before the close: a run that ignored the lock could have finished or created its
  // temporary file by now.
  EXPECT_FALSE(done.load());
  EXPECT_THAT(Entries(dir.File("bk")), IsEmpty());
  ASSERT_THAT(server->Close(), IsOk());
  t.join();
  // Plain reads of result are fine after the join, which orders them after the thread's write.
  EXPECT_THAT(result, IsOk());
  EXPECT_EQ(Entries(dir.File("bk")).size(), 1u);
}

// A wait on the lock is announced once, after the notice delay, and the copy still follows the
// holder's close. A database nobody holds is copied without a notice.
TEST(Run, LockedDatabaseIsAnnouncedOnceThenCopied) {
  TempDir dir;
  const std::string dbpath = dir.File("store.db");
  auto server = MakeDB(dbpath, 10);
  std::filesystem::create_directory(dir.File("bk"));
  ostrel::Mutex mu;
  std::vector<std::string> notices;
  std::promise<void> announced;
  Plugin p{dbpath, dir.File("bk")};
  p.LockNoticeAfter = std::chrono::milliseconds(100);
  p.Notice = [&](const std::string& text) {
    ostrel::MutexLock lock(mu);
    notices.push_back(text);
    // The size check lets a second notice reach the vector, where the count below reports it,
    // instead of making set_value throw.
    if (notices.size() == 1) announced.set_value();
  };
  Status result;
  std::thread t([&] {
    ::testing::internal::CaptureStdout();
    result = p.Run(Context::Background());
    ::testing::internal::GetCapturedStdout();
  });
  ASSERT_EQ(announced.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THAT(Entries(dir.File("bk")), IsEmpty());  // still waiting
  ASSERT_THAT(server->Close(), IsOk());
  t.join();
  EXPECT_THAT(result, IsOk());
  EXPECT_EQ(Entries(dir.File("bk")).size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "database " + dbpath +
                            " is locked by another process (such as a running ostreld); waiting for it to be "
                            "released (interrupt to stop)");

  // The second run shares the callback and therefore this vector, so the first notice has to go.
  notices.clear();
  Plugin free_db{dbpath, dir.File("bk")};
  // With no delay the first failed try would already be announced, so an empty list means that the
  // first open succeeded.
  free_db.LockNoticeAfter = std::chrono::milliseconds(0);
  free_db.Notice = p.Notice;
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(free_db.Run(Context::Background()), IsOk());
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(notices, IsEmpty());
}

TEST(Run, CancelEndsTheWaitForTheLock) {
  TempDir dir;
  const std::string dbpath = dir.File("store.db");
  auto server = MakeDB(dbpath, 10);
  std::filesystem::create_directory(dir.File("bk"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the copy waits on the lock, which the notice, made at once, tells.
  Plugin p{dbpath, dir.File("bk")};
  p.LockNoticeAfter = std::chrono::milliseconds(0);
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding by
  // name. The notice runs on the thread that called Run, so no second thread is needed: the next
  // try times out, sees the ended context and gives up.
  p.Notice = [cancel = cancel](const std::string&) { cancel(); };
  Status st = p.Run(ctx);
  EXPECT_THAT(st, ErrorIs(ErrCanceled()));
  // Run returns a cancellation as it is, without the "failed to open database file" prefix that
  // other open errors get.
  EXPECT_THAT(st, HasMessage("context canceled"));
  EXPECT_THAT(Entries(dir.File("bk")), IsEmpty());
}

TEST(BackupDB, CanceledCopyStopsAndReturnsContextError) {
  TempDir dir;
  auto db = MakeDB(dir.File("store.db"), 3000);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before the copy starts, so the copy thread and the cancellation race. A
  // result already stored wins over the cancellation.
  cancel();
  int fd = ::open(dir.File("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  Status st = backupDB(ctx, *db, fd);
  ::close(fd);
  // Either the copy finished first or the cancellation was seen; both end cleanly.
  if (!st) {
    // The plain text is certain because backupDB chooses its result before it tells the writer to
    // stop. A copy halted midway therefore cannot return its own "backup failed: " error.
    EXPECT_THAT(st, HasMessage("context canceled"));
  }
  // backupDB has joined its copy thread, so no read transaction is left when the database closes.
  ASSERT_THAT(db->Close(), IsOk());
}

// The program itself: command-line errors, the signal during the wait, output and exit codes.
struct Ran {
  // The raw wait status, to be read with WIFEXITED and WEXITSTATUS. If the spawn fails it stays
  // -1, which on Linux does not count as a normal exit, so the callers' ASSERT_TRUE catches it.
  int status = -1;
  std::string out, err;
};

// Runs the program to its end and collects its status and both outputs. while_running gets the
// process id and runs before the output is read. Stdout is read to its end before stderr, so the
// program's error text has to fit into the pipe's buffer.
Ran RunProgram(std::vector<std::string> args, std::function<void(pid_t)> while_running = nullptr) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These take effect in the child only: its stdout and stderr become the write ends of the two
  // pipes.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string bin = OSTREL_BACKUP_BIN;
  // posix_spawn wants mutable strings and a closing null pointer, so the pointers refer to the
  // local bin and to args, which is taken by value.
  std::vector<char*> argv{bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Ran r;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (while_running) while_running(pid);
  // Reads until end of file, which a pipe reports only when no write end is open. That is why the
  // parent closes its own two before this.
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  };
  r.out = slurp(out[0]);
  r.err = slurp(err[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

TEST(Program, CommandLineErrorsExit80WithHelp) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("bk"));
  vornkv::testutil::WriteFile(dir.File("f"), "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "ostrel-backup: error: "},
      {{"vorndb", "--backup-dir", dir.File("bk")}, "--db-file"},
      {{"vorndb", "--db-file", dir.File("bk"), "--backup-dir", dir.File("bk")}, "exists but is a directory"},
      {{"vorndb", "--db-file", dir.File("f"), "--backup-dir", dir.File("f")}, "exists but is not a directory"},
      {{"vorndb", "--db-file", dir.File("nope"), "--backup-dir", dir.File("bk")}, "No such file or directory"},
      {{"other"}, "ostrel-backup: error: "},
  };
  // Each command-line error must give exit code 80, the help on stdout and the error on stderr.
  // The cases pin just the telling part of the message.
  for (const Case& c : cases) {
    Ran r = RunProgram(c.args);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 80) << r.err;
    EXPECT_THAT(r.out, HasSubstr("ostrel backup utility"));
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.err, ::testing::StartsWith("ostrel-backup: error: "));
  }
}

TEST(Program, VersionFlagAndUnknownCommand) {
  Ran v = RunProgram({"--version"});
  ASSERT_TRUE(WIFEXITED(v.status));
  EXPECT_EQ(WEXITSTATUS(v.status), 0) << v.err;
  // The pattern names linux-amd64, so it matches only a build for that platform.
  EXPECT_THAT(v.out, ::testing::MatchesRegex("ostrel-backup [^ ]+ g[^ ]+ linux-amd64 \\[[^]]+\\]\n"));
  Ran u = RunProgram({"nosuch"});
  ASSERT_TRUE(WIFEXITED(u.status));
  EXPECT_EQ(WEXITSTATUS(u.status), 80);
  EXPECT_EQ(u.err, "ostrel-backup: error: The following argument was not expected: nosuch\n");
}

TEST(Program, SuccessPrintsAbsolutePath) {
  TempDir dir;
  { MakeDB(dir.File("store.db"), 5); }
  std::filesystem::create_directory(dir.File("bk"));
  Ran r = RunProgram({"vorndb", "--db-file", dir.File("store.db"), "--backup-dir", dir.File("bk")});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("\n/.*/bk/store-[0-9T]+\\.db\n"));
}

// Relative paths on the command line: the backup's path is still printed absolute.
TEST(Program, RelativeBackupDirPrintsAbsolutePath) {
  TempDir dir;
  { MakeDB(dir.File("store.db"), 5); }
  std::filesystem::create_directory(dir.File("bk"));
  const auto cwd = std::filesystem::current_path();
  // The child inherits the working directory at its start, so the test moves into the temporary
  // directory just for the spawn.
  std::filesystem::current_path(dir.File(""));
  Ran r = RunProgram({"vorndb", "--db-file", "store.db", "--backup-dir", "bk"});
  // Restored before the assertions, so that a failure cannot leave later tests in a directory that
  // is about to go.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("\n/.*/bk/store-[0-9T]+\\.db\n"));
}

// Whether the process blocks SIGTERM, from the SigBlk mask in /proc/<pid>/status.
bool SignalsBlocked(pid_t pid) {
  std::string status = vornkv::testutil::ReadFile(fmt::format("/proc/{}/status", pid));
  size_t at = status.find("SigBlk:");
  // Without the line the answer is false, and the caller's loop simply asks again.
  if (at == std::string::npos) return false;
  // The mask is hexadecimal and follows the 7 characters of "SigBlk:"; stoull skips the white
  // space between.
  uint64_t mask = std::stoull(status.substr(at + 7), nullptr, 16);
  // Signal n has bit n - 1: SIGTERM is 15 on Linux, so a mask of 4000 (hex) shifted right by 14
  // gives 1.
  return (mask >> (SIGTERM - 1)) & 1;
}

// Whether the process has the file at path open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  // The links under /proc show resolved paths, so the wanted path is resolved too, in case the
  // temporary directory lies behind a symbolic link.
  const std::filesystem::path want = std::filesystem::canonical(path, ec);
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    // A descriptor may be closed between the listing and this read; the error code turns that into
    // a mismatch instead of an exception.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == want) return true;
  }
  return false;
}

TEST(Program, SignalEndsTheWaitForTheServer) {
  TempDir dir;
  // Stays open for the whole test, so the lock never comes free and only the signal can end the
  // wait.
  auto server = MakeDB(dir.File("store.db"), 5);
  std::filesystem::create_directory(dir.File("bk"));
  Ran r = RunProgram({"vorndb", "--db-file", dir.File("store.db"), "--backup-dir", dir.File("bk")}, [&](pid_t pid) {
    // Signal only once the program has taken the signals over (it blocks them for its listener).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A SIGTERM that came before the program blocks it would kill the process outright. Both loops
    // share one deadline of 10 seconds, after which the signal is sent anyway, so a program that
    // never gets this far fails the checks below instead of hanging the test.
    while (!SignalsBlocked(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Signal once it waits on the lock: it has the database file open.
    while (!HasOpen(pid, dir.File("store.db")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGTERM);
  });
  // Tells a regular exit from death by the signal, which would leave no exit code to check.
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  // Run prints the path only after the rename, so a cancelled run has nothing on stdout.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ostrel-backup: error: context canceled\n");
  EXPECT_THAT(Entries(dir.File("bk")), IsEmpty());
}

}  // namespace
}  // namespace ostrel::backup
