#include "platform/foundation/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/ScopedEnv.h"
#include "tests/fixtures/SeccompFilter.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {
namespace fs = std::filesystem;
using tavro::testing::ChildResult;
using tavro::testing::entriesOf;
using tavro::testing::modeOf;
using tavro::testing::readFile;
using tavro::testing::runInChild;
using tavro::testing::ScopedEnv;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

std::string describe(const Result<void>& r) {
  return r ? "ok" : r.error().domain + " " + std::to_string(r.error().code);
}

// A child that skipped is skipped by the test's own body: GTEST_SKIP() ends only the
// function it is written in.
void expectDone(const ChildResult& result, const std::string& expected) {
  ASSERT_EQ(result.kind, ChildResult::Kind::done) << result.text;
  EXPECT_EQ(result.text, expected);
}

TEST(FileSystemTest, ApplicationSupportDirectoryFollowsXdgDataHomeOnlyWhenAbsolute) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path absolute = tmp.path() / "xdg" / "data";
  struct Row {
    const char* name;
    std::optional<std::string> xdgDataHome;
    fs::path expected;
  };
  const Row rows[] = {
      {"absolute", absolute.string(), absolute},
      {"relative", std::string("relative/data"), home / ".local" / "share"},
      {"empty", std::string(""), home / ".local" / "share"},
      {"unset", std::nullopt, home / ".local" / "share"},
  };
  ScopedEnv homeEnv("HOME", home.string());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tmp.path() / "xdg");
    fs::remove_all(home);
    ScopedEnv xdg("XDG_DATA_HOME", row.xdgDataHome);
    auto dir = FileSystem::real().applicationSupportDirectory();
    ASSERT_TRUE(dir) << dir.error().description;
    EXPECT_EQ(*dir, row.expected);
    EXPECT_TRUE(fs::is_directory(row.expected));
    EXPECT_EQ(modeOf(row.expected), 0700u);
    EXPECT_FALSE(fs::exists(tmp.path() / "relative"));
  }
}

TEST(FileSystemTest, CreateDirectoriesGivesExactModeToNewFoldersOnly) {
  TempDir tmp;
  const fs::path existing = tmp.path() / "existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 0751), 0);
  // A umask that would strip the owner's write bit shows that the mode is set, not masked.
  const mode_t oldMask = ::umask(0277);
  auto created = FileSystem::real().createDirectories(existing / "a" / "b", 0700);
  auto again = FileSystem::real().createDirectories(existing / "a" / "b" / "", 0700);
  ::umask(oldMask);
  ASSERT_TRUE(created) << created.error().description;
  ASSERT_TRUE(again) << again.error().description;
  EXPECT_EQ(modeOf(existing), 0751u);
  EXPECT_EQ(modeOf(existing / "a"), 0700u);
  EXPECT_EQ(modeOf(existing / "a" / "b"), 0700u);

  ASSERT_EQ(::chmod((existing / "a").c_str(), 0755), 0);
  ASSERT_TRUE(FileSystem::real().createDirectories(existing / "a", 0700));
  EXPECT_EQ(modeOf(existing / "a"), 0755u);
}

TEST(FileSystemTest, CreateDirectoriesRefusesAFileInTheWay) {
  TempDir tmp;
  writeFile(tmp.path() / "file", "x");
  EXPECT_EQ(describe(FileSystem::real().createDirectories(tmp.path() / "file", 0700)),
            "NSPOSIXErrorDomain " + std::to_string(EEXIST));
  EXPECT_EQ(describe(FileSystem::real().createDirectories(tmp.path() / "file" / "sub", 0700)),
            "NSPOSIXErrorDomain " + std::to_string(ENOTDIR));
}

TEST(FileSystemTest, ReadFileReturnsEveryByte) {
  TempDir tmp;
  std::string bytes(200'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  writeFile(tmp.path() / "big", bytes);
  auto read = FileSystem::real().readFile(tmp.path() / "big");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);
}

TEST(FileSystemTest, ReadFileTellsAMissingFileFromOtherFailures) {
  TempDir tmp;
  auto missing = FileSystem::real().readFile(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isFileNotFound(missing.error()));
  EXPECT_EQ(missing.error(), (Error{"NSPOSIXErrorDomain", ENOENT, {}}));

  fs::create_directory(tmp.path() / "folder");
  auto folder = FileSystem::real().readFile(tmp.path() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_FALSE(isFileNotFound(folder.error()));
  EXPECT_EQ(folder.error(), (Error{"NSPOSIXErrorDomain", EISDIR, {}}));
}

// Each of these blocked for ever (a FIFO) or read until memory ran out (/dev/zero)
// before the file was checked for being a regular file.
TEST(FileSystemTest, ReadFileReadsOnlyARegularFileWithinItsBound) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp.path() / "zero");
  fs::create_symlink(fifo, tmp.path() / "to-fifo");
  writeFile(tmp.path() / "exact", std::string(1000, 'x'));
  writeFile(tmp.path() / "over", std::string(1001, 'x'));
  // A sparse file that claims far more than it holds: refused by its size.
  {
    const fs::path sparse = tmp.path() / "sparse";
    writeFile(sparse, "");
    fs::resize_file(sparse, 1ull << 40);
  }
  struct Row {
    const char* name;
    std::string expected;
  };
  const Row rows[] = {
      {"fifo", "NSPOSIXErrorDomain " + std::to_string(EINVAL)},
      {"to-fifo", "NSPOSIXErrorDomain " + std::to_string(EINVAL)},
      {"zero", "NSPOSIXErrorDomain " + std::to_string(EINVAL)},
      {"exact", "1000 bytes"},
      {"over", "NSPOSIXErrorDomain " + std::to_string(EFBIG)},
      {"sparse", "NSPOSIXErrorDomain " + std::to_string(EFBIG)},
  };
  // In a child with an alarm, so that a read that blocks fails the test instead of hanging it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectDone(runInChild([&]() -> std::string {
                 ::alarm(5);
                 auto r = FileSystem::real().readFile(tmp.path() / row.name, 1000);
                 if (r) return std::to_string(r->size()) + " bytes";
                 return r.error().domain + " " + std::to_string(r.error().code);
               }),
               row.expected);
  }
}

// A file that grows while it is read: the read stops one byte beyond the bound.
TEST(FileSystemTest, ReadFileOfAFileThatGrowsStopsJustBeyondTheBound) {
  TempDir tmp;
  const fs::path growing = tmp.path() / "growing";
  writeFile(growing, "");
  expectDone(runInChild([&]() -> std::string {
               auto writer = tavro::testing::ChildProcess::fork([&]() -> int {
                 const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND);
                 const std::string block(4096, 'g');
                 for (;;) (void)!::write(fd, block.data(), block.size());
               });
               if (!writer.started()) return writer.failure();
               ::usleep(20'000);
               ::alarm(5);
               auto r = FileSystem::real().readFile(growing, 64 * 1024);
               writer.kill();
               if (r) return std::to_string(r->size()) + " bytes";
               return r.error().domain + " " + std::to_string(r.error().code);
             }),
             "NSPOSIXErrorDomain " + std::to_string(EFBIG));
}

TEST(FileSystemTest, ReadFileWithoutPermissionIsNotAMissingFile) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path secret = tmp.path() / "secret";
  writeFile(secret, "x");
  // No bit for anyone: this stops the owner too, unless the owner is root (then the
  // child is another user).
  fs::permissions(secret, fs::perms::none);
  const ChildResult child = runInChild([&]() -> std::string {
    if (auto why = tavro::testing::becomeUnprivileged(); !why.empty())
      return tavro::testing::skipBecause(why);
    auto r = FileSystem::real().readFile(secret);
    if (r) return "read succeeded";
    return r.error().domain + " " + std::to_string(r.error().code) +
           (isFileNotFound(r.error()) ? " missing" : " present");
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  expectDone(child, "NSPOSIXErrorDomain " + std::to_string(EACCES) + " present");
}

TEST(FileSystemTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "record.json";
  ASSERT_TRUE(FileSystem::real().writeFileAtomically(target, "first"));
  EXPECT_EQ(readFile(target), "first");
  ASSERT_TRUE(FileSystem::real().writeFileAtomically(target, ""));
  EXPECT_EQ(readFile(target), "");
  ASSERT_TRUE(FileSystem::real().writeFileAtomically(target, "second"));
  EXPECT_EQ(readFile(target), "second");
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"record.json"});
}

TEST(FileSystemTest, AtomicWriteOverAFolderKeepsTheFolder) {
  TempDir tmp;
  const fs::path target = tmp.path() / "record.json";
  writeFile(target / "inside", "kept");
  auto r = FileSystem::real().writeFileAtomically(target, "new");
  EXPECT_EQ(describe(r), "NSPOSIXErrorDomain " + std::to_string(EISDIR));
  EXPECT_EQ(readFile(target / "inside"), "kept");
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"record.json"});
}

TEST(FileSystemTest, AtomicWriteIntoAMissingFolderFails) {
  TempDir tmp;
  auto r = FileSystem::real().writeFileAtomically(tmp.path() / "none" / "record.json", "new");
  EXPECT_EQ(describe(r), "NSPOSIXErrorDomain " + std::to_string(ENOENT));
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{});
}

// In a child only: from here on fsync and fdatasync fail with EIO, as they do when
// the disk refuses the data. Empty on success, else why it was impossible.
std::string makeSyncsFail() {
  std::vector<sock_filter> filter = tavro::testing::filterOfThisArchitecture();
  filter.insert(filter.end(), {
                                  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
                                  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
                                  tavro::testing::returnAllow(),
                                  tavro::testing::returnErrno(EIO),
                              });
  if (tavro::testing::installFilter(filter) != nullptr) {
    return "seccomp filters are not allowed here";
  }
  return "";
}

// A killed process keeps what it wrote, so only a failing fsync shows whether the
// data was flushed before the rename: the write must fail with the old file intact.
TEST(FileSystemTest, AtomicWriteWhoseFlushFailsKeepsTheOldContent) {
  TempDir tmp;
  const fs::path target = tmp.path() / "record.json";
  writeFile(target, "old");
  const ChildResult child = runInChild([&]() -> std::string {
    if (auto why = makeSyncsFail(); !why.empty()) return tavro::testing::skipBecause(why);
    return describe(FileSystem::real().writeFileAtomically(target, "new"));
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  expectDone(child, "NSPOSIXErrorDomain " + std::to_string(EIO));
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"record.json"});
}

TEST(FileSystemTest, AtomicWriteIntoAReadOnlyFolderKeepsTheOldContent) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path dir = tmp.path() / "ro";
  writeFile(dir / "record.json", "old");
  for (const fs::path& p : {dir, dir / "record.json"}) {
    ASSERT_EQ(tavro::testing::giveToChildUser(p), "");
  }
  fs::permissions(dir, fs::perms(0555));
  const ChildResult child = runInChild([&]() -> std::string {
    if (auto why = tavro::testing::becomeUnprivileged(); !why.empty())
      return tavro::testing::skipBecause(why);
    return describe(FileSystem::real().writeFileAtomically(dir / "record.json", "new"));
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  expectDone(child, "NSPOSIXErrorDomain " + std::to_string(EACCES));
  EXPECT_EQ(readFile(dir / "record.json"), "old");
  EXPECT_EQ(entriesOf(dir), std::set<std::string>{"record.json"});
}

// Write and search without read, as a user may set the record folder: the rename
// succeeds, the folder cannot be opened for its sync, and that is no failed save.
TEST(FileSystemTest, AtomicWriteIntoAFolderThatCannotBeReadSucceeds) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path dir = tmp.path() / "write-only";
  writeFile(dir / "record.json", "old");
  for (const fs::path& p : {dir, dir / "record.json"}) {
    ASSERT_EQ(tavro::testing::giveToChildUser(p), "");
  }
  fs::permissions(dir, fs::perms(0300));
  const ChildResult child = runInChild([&]() -> std::string {
    if (auto why = tavro::testing::becomeUnprivileged(); !why.empty())
      return tavro::testing::skipBecause(why);
    if (::open(dir.c_str(), O_RDONLY | O_DIRECTORY) >= 0 || errno != EACCES)
      return "the folder can be opened: the test shows nothing";
    std::string out = describe(FileSystem::real().writeFileAtomically(dir / "record.json", "new"));
    auto after = FileSystem::real().readFile(dir / "record.json");
    return out + ", " + (after ? *after : "unreadable");
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  expectDone(child, "ok, new");
  fs::permissions(dir, fs::perms(0700));
  EXPECT_EQ(entriesOf(dir), std::set<std::string>{"record.json"});
}

// A save killed between creating its temporary file and the rename leaves the file
// behind; the sweep removes those of its naming unless a living writer holds them.
TEST(FileSystemTest, StaleTemporaryFilesOfTheTargetAreRemovedAndLiveOnesKept) {
  TempDir tmp;
  const fs::path target = tmp.path() / "record.json";
  writeFile(target, "current");
  const std::set<std::string> stale = {".record.json.abc123.tmp", ".record.json.zzzzzz.tmp"};
  for (const auto& name : stale) writeFile(tmp.path() / name, "half");
  const std::set<std::string> others = {".record.json.ABC123.tmp", ".record.json.abc12.tmp",
                                        ".other.json.abc123.tmp",  "record.json.abc123.tmp",
                                        ".record.json.abc123.tm",  ".record.json.abc1234.tmp"};
  for (const auto& name : others) writeFile(tmp.path() / name, "not ours");
  // One held by a living writer, as a save in another process would hold it.
  const fs::path live = tmp.path() / ".record.json.live00.tmp";
  writeFile(live, "being written");
  const int held = ::open(live.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // And a FIFO of our naming, which must be neither opened for ever nor removed.
  ASSERT_EQ(::mkfifo((tmp.path() / ".record.json.fifo00.tmp").c_str(), 0600), 0);

  FileSystem::real().removeStaleTemporaryFiles(target);
  std::set<std::string> expected = others;
  expected.insert({"record.json", ".record.json.live00.tmp", ".record.json.fifo00.tmp"});
  EXPECT_EQ(entriesOf(tmp.path()), expected);
  ::close(held);
  FileSystem::real().removeStaleTemporaryFiles(target);
  expected.erase(".record.json.live00.tmp");
  EXPECT_EQ(entriesOf(tmp.path()), expected) << "released, the writer's file is stale";
  EXPECT_EQ(readFile(target), "current");
}

TEST(FileSystemTest, AtomicWriteThatRunsOutOfSpaceMidwayKeepsTheOldContent) {
  TempDir tmp;
  const fs::path mount = tmp.path() / "tiny";
  fs::create_directory(mount);
  // Everything happens inside the child: the tmpfs exists only in its namespace.
  const ChildResult child = runInChild([&]() -> std::string {
    if (auto why = tavro::testing::mountPrivateTmpfs(mount, 64 * 1024); !why.empty())
      return tavro::testing::skipBecause(why);
    const fs::path target = mount / "record.json";
    if (!FileSystem::real().writeFileAtomically(target, "old")) return "setup failed";
    // Leave a few pages free so that the write starts and then fails.
    const std::string filler(40 * 1024, 'f');
    if (!FileSystem::real().writeFileAtomically(mount / "filler", filler)) return "fill failed";
    const std::string big(64 * 1024, 'n');
    std::string out = describe(FileSystem::real().writeFileAtomically(target, big));
    auto after = FileSystem::real().readFile(target);
    out += after && *after == "old" ? ", old content" : ", content changed";
    for (const auto& name : entriesOf(mount)) out += " " + name;
    return out;
  });
  if (child.kind == ChildResult::Kind::skipped) GTEST_SKIP() << child.text;
  expectDone(child,
             "NSPOSIXErrorDomain " + std::to_string(ENOSPC) + ", old content filler record.json");
}

TEST(FileSystemTest, RemoveItemRemovesAFileAndReportsAMissingOne) {
  TempDir tmp;
  writeFile(tmp.path() / "f", "x");
  EXPECT_TRUE(FileSystem::real().removeItem(tmp.path() / "f"));
  EXPECT_FALSE(fs::exists(tmp.path() / "f"));
  auto again = FileSystem::real().removeItem(tmp.path() / "f");
  ASSERT_FALSE(again);
  EXPECT_TRUE(isFileNotFound(again.error()));
}

}  // namespace
}  // namespace platform
