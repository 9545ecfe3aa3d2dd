#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/child.hpp"
#include "support/lock_fault.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using test::read_text;
using test::TempDir;
using test::write_text;

using ::testing::HasSubstr;

namespace {
constexpr std::string_view kLockLog = "tolvara_connect_lib::lock_test";
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
}  // namespace

TEST(Files, PrivateFileIsOwnerOnlyEvenOverAnOpenFile) {
  TempDir dir;
  auto p = dir / "sub/deeper/secret.json";
  ASSERT_TRUE(files::write_private_file(p, "one"));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_text(p), "one");

  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(files::write_private_file(p, "two"));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_text(p), "two");
}

TEST(Files, PrivateFileModeDoesNotDependOnUmask) {
  TempDir dir;
  mode_t old = ::umask(0);
  auto r = files::write_private_file(dir / "k", "x");
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_of(dir / "k"), 0600u);
}

TEST(Files, FailedRenameKeepsTheOldContentAndLeavesNoTemporary) {
  TempDir dir;
  fs::create_directory(dir / "target");  // a folder where the file should go
  write_text(dir / "target/inside", "keep");
  auto r = files::write_private_file(dir / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(dir / "target/inside"), "keep");
  EXPECT_EQ(entries(dir.path()), 1u);  // only the folder itself
}

TEST(Files, AWriterKilledAtAnyMomentLeavesAWholeFileAndNoPile) {
  // A child rewrites one file without end and is killed at a random moment, again and
  // again: the file is always one of the two contents, whole, and the temporary files of
  // killed writers do not pile up beside it.
  struct Case {
    const char* name;
    std::function<std::expected<void, files::IoError>(const fs::path&, std::string_view)> write;
    unsigned mode;
  } cases[] = {
      {"atomic", [](const fs::path& p, std::string_view b) { return files::write_atomic(p, b); }, 0640},
      {"private", [](const fs::path& p, std::string_view b) { return files::write_private_file(p, b); }, 0600},
  };
  const std::string one(200 * 1024, '1'), two(300 * 1024, '2');
  std::mt19937 rng(std::random_device{}());
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir / "state.json";
    ASSERT_TRUE(c.write(target, one));
    fs::permissions(target, fs::perms(c.mode));
    std::size_t most_beside = 0;
    for (int kill = 0; kill < 150; ++kill) {
      pid_t child = test::fork_alone();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (int i = 0;; ++i) (void)c.write(target, i % 2 ? one : two);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      std::string now = read_text(target);
      ASSERT_TRUE(now == one || now == two) << c.name << ": " << now.size() << " bytes after kill " << kill;
      EXPECT_EQ(mode_of(target), c.mode) << c.name;
      most_beside = std::max(most_beside, entries(dir.path()) - 1);
    }
    EXPECT_LE(most_beside, 1u) << c.name;  // at most the one left by the last writer killed
    ASSERT_TRUE(c.write(target, two));
    EXPECT_EQ(entries(dir.path()), 1u) << c.name;
    EXPECT_EQ(read_text(target), two) << c.name;
  }
}

TEST(Files, AWriteRemovesTheTemporariesOfKilledWritersOfTheSameFileOnly) {
  // A write of the file does it, and so does the clean-up alone.
  for (bool write : {true, false}) {
    TempDir dir;
    write_text(dir / ".state.json.tmpAbC123", "left by a killed writer");
    write_text(dir / ".state.json.tmpLive00", "a writer at work");
    write_text(dir / ".other.json.tmpAbC123", "another file's");
    write_text(dir / ".state.json.tmpAbC1234", "not one of ours");
    int live = ::open((dir / ".state.json.tmpLive00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    if (write) {
      ASSERT_TRUE(files::write_atomic(dir / "state.json", "{}"));
    } else {
      files::remove_leftover_temporaries(dir / "state.json");
    }
    ::close(live);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    std::set<std::string> kept{".state.json.tmpLive00", ".other.json.tmpAbC123", ".state.json.tmpAbC1234"};
    if (write) kept.insert("state.json");
    EXPECT_EQ(names, kept) << write;
  }
}

TEST(Files, AWriteThatReplacesNothingLeavesWhatIsThere) {
  TempDir dir;
  files::AtomicWrite once;
  once.links = files::LinkPolicy::replace_link;
  once.replace = false;
  ASSERT_TRUE(files::write_atomic(dir / "copy", "first", once));
  auto again = files::write_atomic(dir / "copy", "second", once);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_TRUE(again.error().renaming);
  EXPECT_EQ(read_text(dir / "copy"), "first");
  // A link that leads nowhere is something there too.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_FALSE(files::write_atomic(dir / "link", "x", once));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(entries(dir.path()), 2u);  // no temporary file stays
}

TEST(Files, NoParentFolder) {
  for (const char* p : {"/", ""}) {
    auto r = files::write_private_file(p, "x");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message, "no parent folder");
  }
}

TEST(Files, AtomicWriteKeepsALinkAndWritesItsTarget) {
  TempDir dir;
  write_text(dir / "real/config.json", "old");
  fs::permissions(dir / "real/config.json", fs::perms(0640));
  fs::create_symlink("real/config.json", dir / "link.json");
  ASSERT_TRUE(files::write_atomic(dir / "link.json", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(read_text(dir / "real/config.json"), "new");
  EXPECT_EQ(mode_of(dir / "real/config.json"), 0640u);  // the file's own mode is kept
}

TEST(Files, PrivateWriteReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  write_text(dir / "elsewhere", "victim");
  fs::create_symlink(dir / "elsewhere", dir / "secrets.json");
  ASSERT_TRUE(files::write_private_file(dir / "secrets.json", "s"));
  EXPECT_FALSE(fs::is_symlink(dir / "secrets.json"));
  EXPECT_EQ(read_text(dir / "elsewhere"), "victim");
}

TEST(Files, ReadPrivateFile) {
  TempDir dir;
  struct Case {
    std::string name, bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "value\n", "value\n"},
      {"empty", "", ""},
      {"dpapi-prefixed", "dpapi:AAAA", std::nullopt},
      {"five-bytes", "dpapi", "dpapi"},
      {"blank-first", " dpapi:x", " dpapi:x"},
      {"not-utf8", std::string("\xff\xfe", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(dir / c.name, c.bytes);
    EXPECT_EQ(files::read_private_file(dir / c.name), c.want) << c.name;
  }
  EXPECT_EQ(files::read_private_file(dir / "missing"), std::nullopt);
  // Only a regular file at the path itself: not a link to one, and a fifo does not block.
  fs::create_symlink(dir / "plain", dir / "link");
  EXPECT_EQ(files::read_private_file(dir / "link"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(files::read_private_file(dir / "fifo"), std::nullopt);
  EXPECT_EQ(files::read_private_file(dir.path()), std::nullopt);  // a folder
}

TEST(Files, RegularFileReadIsBoundedByWhatIsRead) {
  TempDir dir;
  write_text(dir / "ten", "0123456789");
  EXPECT_EQ(files::read_regular_file(dir / "ten", 10), "0123456789");
  EXPECT_EQ(files::read_regular_file(dir / "ten", 9), std::nullopt);
  // A file that holds more than its size says, as one that grows while it is read does:
  // the system's own files give their size as 0.
  std::string maps = read_text("/proc/self/maps");
  ASSERT_GT(maps.size(), 64u);
  EXPECT_FALSE(files::read_regular_file("/proc/self/maps", 64).has_value());
  EXPECT_TRUE(files::read_regular_file("/proc/self/maps", 1 << 20).has_value());
}

TEST(Files, SetAsideKeepsTheUnreadableFile) {
  TempDir dir;
  write_text(dir / "profiles.json", "{not json");
  files::set_aside_unreadable(dir / "profiles.json", "test");
  EXPECT_FALSE(fs::exists(dir / "profiles.json"));
  EXPECT_EQ(read_text(dir / "profiles.json.bad"), "{not json");
}

// A file's new content holds the end of the program from the moment it is begun until it is
// in place or dropped: an end in between waits for it.
TEST(Files, AFileBeingWrittenHoldsTheEnd) {
  TempDir dir;
  {
    auto pending = files::PendingFile::create(dir / "records.json", "[1]");
    ASSERT_TRUE(pending);
    EXPECT_EQ(runtime::work_to_keep_left(), std::vector<std::string>{"a file write"});
    auto moved = std::move(*pending);
    EXPECT_EQ(runtime::work_to_keep_held(), 1u);
    ASSERT_TRUE(moved.commit());
    EXPECT_EQ(runtime::work_to_keep_held(), 0u);
    EXPECT_EQ(read_text(dir / "records.json"), "[1]");
  }
  {
    auto dropped = files::PendingFile::create(dir / "records.json", "[2]");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(runtime::work_to_keep_held(), 1u);
  }
  EXPECT_EQ(runtime::work_to_keep_held(), 0u);
  EXPECT_EQ(read_text(dir / "records.json"), "[1]");
  // A write that fails lets go too.
  write_text(dir / "taken", "x");
  EXPECT_FALSE(files::write_atomic(dir / "taken" / "below", "y"));
  EXPECT_EQ(runtime::work_to_keep_held(), 0u);
}

TEST(Files, Utf8Lossy) {
  EXPECT_EQ(text::utf8_lossy("a\xff"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text::utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_FALSE(text::valid_utf8("\xED\xA0\x80"));  // a lone surrogate
  EXPECT_FALSE(text::valid_utf8("\xC0\xAF"));      // an overlong form
}

// The lock holds against another process, and the kernel lets it go when that process is
// killed outright; the waiter's limit is an error that names the lock file.
TEST(ProcessLock, HoldsAcrossProcessesAndGoesWithAKilledHolder) {
  TempDir dir;
  const fs::path file = dir / "some.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = test::fork_alone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = files::ProcessLock::acquire(file, std::chrono::milliseconds(0), kLockLog);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto refused = files::ProcessLock::acquire(file, std::chrono::milliseconds(100), kLockLog);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(file.string()), std::string::npos) << refused.error().message;

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto taken = files::ProcessLock::acquire(file, std::chrono::milliseconds(0), kLockLog);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(mode_of(file), 0600u);
  // One holder at a time, also within one process; let go, it can be taken again.
  EXPECT_FALSE(files::ProcessLock::acquire(file, std::chrono::milliseconds(0), kLockLog));
  taken->release();
  EXPECT_TRUE(files::ProcessLock::acquire(file, std::chrono::milliseconds(0), kLockLog));
}

// Where the place cannot hold a lock, the lock holds nothing and says why (naming the lock
// file) instead of stopping the work: something other than a regular file at the path
// (never followed, never opened in a way that blocks), a file system whose flock answers
// ENOLCK, EOPNOTSUPP or EINVAL. Each lock file's reason is logged once.
TEST(ProcessLock, GoesOnUnlockedWhereThePlaceCannotLock) {
  TempDir logs;
  log::init(log::Console::none, log::FileOptions{.folder = logs.path()});
  for (const auto& place : test::kUnlockablePlaces) {
    SCOPED_TRACE(place.name);
    TempDir dir;
    const fs::path file = dir / "some.lock";
    test::UnlockableAt unlockable(place, file);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = files::ProcessLock::acquire(file, std::chrono::milliseconds(5000), kLockLog);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(r->held());
      EXPECT_THAT(r->unlocked_reason(), HasSubstr(file.string()));
      EXPECT_THAT(r->unlocked_reason(), HasSubstr(place.reason));
    }
    log::flush();
    const std::string said = read_text(logs.path() / "tolvara-connect.log");
    const auto first = said.find(file.string());
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(file.string(), first + 1), std::string::npos) << "said twice:\n" << said;
    EXPECT_TRUE(unlockable.links_untouched());
  }
  log::init(log::Console::none, std::nullopt);
  // Only another holder makes a caller wait.
  TempDir dir;
  auto held = files::ProcessLock::acquire(dir / "plain.lock", std::chrono::milliseconds(0), kLockLog);
  ASSERT_TRUE(held && held->held());
  auto busy = files::ProcessLock::acquire(dir / "plain.lock", std::chrono::milliseconds(0), kLockLog);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(files::ProcessLock::held_elsewhere(busy.error()));
}

// One lock file that cannot lock for two reasons, one after the other: each is said once.
TEST(ProcessLock, EachReasonOfALockFileIsSaidOnce) {
  TempDir logs, dir;
  log::init(log::Console::none, log::FileOptions{.folder = logs.path()});
  const fs::path file = dir / "some.lock";
  for (const int error : {ENOLCK, EOPNOTSUPP, ENOLCK, EOPNOTSUPP}) {
    test::FlockFault fault(error);
    auto r = files::ProcessLock::acquire(file, std::chrono::milliseconds(0), kLockLog);
    ASSERT_TRUE(r && !r->held());
  }
  log::flush();
  const std::string said = read_text(logs.path() / "tolvara-connect.log");
  log::init(log::Console::none, std::nullopt);
  auto count = [&said](const std::string& part) {
    std::size_t n = 0;
    for (auto at = said.find(part); at != std::string::npos; at = said.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("could not lock " + file.string() + ": No locks available"), 1u) << said;
  EXPECT_EQ(count("could not lock " + file.string() + ": Operation not supported"), 1u) << said;
}

// Any other failure of the lock file is an error that names it and what failed, and the
// work must not go on unlocked beside a holder: no descriptors left (a real EMFILE, from a
// full descriptor table), an I/O error at its open, flock out of memory. Nothing is said of
// going on unlocked.
TEST(ProcessLock, AFailureThatPassesIsAnError) {
  TempDir logs, dir;
  log::init(log::Console::none, log::FileOptions{.folder = logs.path()});
  const fs::path file = dir / "some.lock";
  auto other = files::ProcessLock::acquire(file, std::chrono::milliseconds(0), kLockLog);
  ASSERT_TRUE(other && other->held());
  struct Case {
    const char* name;
    std::function<std::expected<files::ProcessLock, files::IoError>()> acquire;
    const char* reason;
  };
  const auto try_once = [&file] { return files::ProcessLock::acquire(file, std::chrono::milliseconds(0), kLockLog); };
  const Case cases[] = {
      {"no descriptors left",
       [&] {
         rlimit before{};
         EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
         rlimit few = before;
         few.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
         EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
         std::vector<int> filling{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
         for (int fd; (fd = ::fcntl(filling.front(), F_DUPFD_CLOEXEC, 0)) >= 0;) filling.push_back(fd);
         const int full = errno;
         auto r = try_once();
         for (const int fd : filling) ::close(fd);
         EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
         EXPECT_EQ(full, EMFILE);
         return r;
       },
       "could not open the lock file"},
      {"an I/O error at the open",
       [&] {
         test::OpenFault fault(file, EIO);
         return try_once();
       },
       "could not open the lock file"},
      {"flock out of memory",
       [&] {
         test::FlockFault fault(ENOMEM);
         return try_once();
       },
       "could not lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.acquire();
    ASSERT_FALSE(r) << r->unlocked_reason();
    EXPECT_THAT(r.error().message, HasSubstr(c.reason));
    EXPECT_THAT(r.error().message, HasSubstr(file.string()));
    EXPECT_FALSE(files::ProcessLock::held_elsewhere(r.error()));
  }
  log::flush();
  EXPECT_EQ(read_text(logs.path() / "tolvara-connect.log").find("going on without locking"), std::string::npos);
  log::init(log::Console::none, std::nullopt);
}

// The writers' own temporary files and the temporary folders are locked by the same rule as
// the lock files: where flock answers that the file system cannot lock, all go on; where it
// fails otherwise, all fail (a write leaves nothing behind).
TEST(ProcessLock, WritersAndTemporaryFoldersFollowTheLocksRule) {
  struct Case {
    int flock_error;
    bool goes_on;
  };
  const Case cases[] = {
      {ENOLCK, true}, {EOPNOTSUPP, true}, {EINVAL, true}, {ENOMEM, false}, {EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::error_code(c.flock_error, std::generic_category()).message());
    TempDir dir;
    test::FlockFault fault(c.flock_error);
    auto lock = files::ProcessLock::acquire(dir / "some.lock", std::chrono::milliseconds(0), kLockLog);
    EXPECT_EQ(lock.has_value(), c.goes_on);
    EXPECT_EQ(files::write_atomic(dir / "state.json", "{}").has_value(), c.goes_on);
    EXPECT_EQ(files::write_private_file(dir / "secret", "x").has_value(), c.goes_on);
    EXPECT_EQ(files::TempFolder::create("tva-lock-rule-").has_value(), c.goes_on);
    // The lock file and what was written; no temporary file is left.
    EXPECT_EQ(entries(dir.path()), c.goes_on ? 3u : 1u);
  }
}

// In a read-only folder an existing lock file still locks (through a descriptor opened for
// reading), and a missing one lets the work go on unlocked. Runs in a child of its own mount
// namespace, where the folder is bound read-only.
TEST(ProcessLock, LocksInAReadOnlyFolder) {
  TempDir dir;
  const fs::path ro = dir / "ro";
  fs::create_directory(ro);
  write_text(ro / "present.lock", "");
  int holder[2];
  ASSERT_EQ(::pipe(holder), 0);
  const pid_t child = test::fork_alone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    if (::open((ro / "probe").c_str(), O_WRONLY | O_CREAT, 0600) >= 0 || errno != EROFS) ::_exit(3);
    auto present = files::ProcessLock::acquire(ro / "present.lock", std::chrono::milliseconds(0), kLockLog);
    if (!present || !present->held()) ::_exit(4);
    // The lock is real: the parent cannot take it while this child holds it.
    char c = 'y';
    (void)!::write(holder[1], &c, 1);
    (void)!::read(holder[0], &c, 1);
    auto absent = files::ProcessLock::acquire(ro / "absent.lock", std::chrono::milliseconds(0), kLockLog);
    if (!absent || absent->held() || absent->unlocked_reason().find("Read-only file system") == std::string::npos)
      ::_exit(5);
    ::_exit(0);
  }
  char c = 0;
  // The child either signals that it holds the lock, or ends (the pipe's write end stays
  // open in this process, so read only when the child got that far).
  int status = 0;
  pollfd ready{holder[0], POLLIN, 0};
  while (::poll(&ready, 1, 100) == 0) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
  }
  if (ready.revents & POLLIN) {
    ASSERT_EQ(::read(holder[0], &c, 1), 1);
    EXPECT_FALSE(files::ProcessLock::acquire(ro / "present.lock", std::chrono::milliseconds(0), kLockLog))
        << "the read-only lock file did not lock";
    (void)!::write(holder[1], &c, 1);
    ::waitpid(child, &status, 0);
  }
  ::close(holder[0]);
  ::close(holder[1]);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace for a read-only bind mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the folder was not read-only; 4: the present lock file was not locked; "
                                       "5: the absent one did not go on unlocked";
}

// The log's tail: the last bytes of a regular file, said to be cut when more came before
// them, never waiting on a fifo at the name.
TEST(Files, TheTailOfAFileIsItsLastBytesAndAFifoGivesNothing) {
  test::TempDir dir;
  test::write_text(dir / "short.log", "one\ntwo\n");
  test::write_text(dir / "long.log", std::string(100, 'a') + "the end\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  const auto whole = files::read_file_tail(dir / "short.log", 64);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, "one\ntwo\n");
  EXPECT_FALSE(whole->cut);
  const auto cut = files::read_file_tail(dir / "long.log", 8);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->bytes, "the end\n");
  EXPECT_TRUE(cut->cut);
  EXPECT_FALSE(files::read_file_tail(dir / "fifo.log", 64));
  EXPECT_FALSE(files::read_file_tail(dir / "missing.log", 64));
}
