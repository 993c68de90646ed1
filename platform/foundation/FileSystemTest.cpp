/*
 * Runs FileSystem::real() against real folders: each test sets up a TempDir, makes its calls and
 * checks results, contents, modes or the names left behind. Where a test needs lost privileges,
 * failing syncs or a private mount, the call runs in a child process that sends back a line of
 * text, and skipOrExpect skips or compares it. The tests of failing atomic writes share one
 * pattern: the expected errno comes back, what was there before survives, and no temporary file
 * remains.
 */
#include "platform/foundation/FileSystem.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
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

#include "platform/foundation/testing/ForkedChild.h"
#include "platform/foundation/testing/ScopedEnv.h"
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

// Leaves out the description, so a comparison depends on domain and code alone: a missing file
// gives "NSPOSIXErrorDomain 2" on Linux. Being plain text, it can also be returned from a child.
std::string describe(const Result<void>& r) {
  return r ? "ok" : r.error().domain + " " + std::to_string(r.error().code);
}

// GTEST_SKIP and ASSERT_EQ return from this helper only. Statements after the call in a test body
// still run, so they must hold for a skipped child too, as the checks for unchanged old content
// do.
void skipOrExpect(const ChildResult& result, const std::string& expected) {
  if (result.kind == ChildResult::Kind::skipped) GTEST_SKIP() << result.text;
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
  // Keeps the three fallback rows inside the TempDir instead of the home of whoever runs the test.
  ScopedEnv homeEnv("HOME", home.string());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Three rows expect the same folder, so both trees are removed each round; otherwise a later
    // row would find the folder already there and its creation with mode 0700 would go untested.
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
  // mkdir's mode is subject to the umask, chmod's is not. 0751 differs from the 0700 requested
  // below, so a changed mode on the existing folder would show.
  ASSERT_EQ(::chmod(existing.c_str(), 0751), 0);
  // A umask that would strip the owner's write bit shows that the mode is set, not masked.
  const mode_t oldMask = ::umask(0277);
  // Under this umask mkdir alone would give 0700 & ~0277 = 0500, and an ordinary user could not
  // then create "b" inside "a". Each folder therefore needs its chmod before the next one is made.
  auto created = FileSystem::real().createDirectories(existing / "a" / "b", 0700);
  // Appending "" yields a path with a trailing slash and no filename; it must count as the same,
  // now existing, folder.
  auto again = FileSystem::real().createDirectories(existing / "a" / "b" / "", 0700);
  ::umask(oldMask);
  // Checked only after the umask is restored: a failing ASSERT_TRUE leaves the test and would
  // otherwise carry 0277 into later ones.
  ASSERT_TRUE(created) << created.error().description;
  ASSERT_TRUE(again) << again.error().description;
  EXPECT_EQ(modeOf(existing), 0751u);
  EXPECT_EQ(modeOf(existing / "a"), 0700u);
  EXPECT_EQ(modeOf(existing / "a" / "b"), 0700u);

  // The same rule when the existing folder is the requested path itself: success, and 0755 stays
  // although 0700 was asked for.
  ASSERT_EQ(::chmod((existing / "a").c_str(), 0755), 0);
  ASSERT_TRUE(FileSystem::real().createDirectories(existing / "a", 0700));
  EXPECT_EQ(modeOf(existing / "a"), 0755u);
}

TEST(FileSystemTest, CreateDirectoriesRefusesAFileInTheWay) {
  TempDir tmp;
  writeFile(tmp.path() / "file", "x");
  // The errno depends on where the file stands: as the last component it gives EEXIST, as an
  // intermediate one, in the next check, ENOTDIR.
  EXPECT_EQ(describe(FileSystem::real().createDirectories(tmp.path() / "file", 0700)),
            "NSPOSIXErrorDomain " + std::to_string(EEXIST));
  EXPECT_EQ(describe(FileSystem::real().createDirectories(tmp.path() / "file" / "sub", 0700)),
            "NSPOSIXErrorDomain " + std::to_string(ENOTDIR));
}

TEST(FileSystemTest, ReadFileReturnsEveryByte) {
  TempDir tmp;
  // Longer than three 65536-byte chunks (196608), so the content has to be joined from several
  // reads. The pattern set below runs through all 256 byte values, so a stop at a zero byte would
  // show as well.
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
  // On Linux a folder can be opened read-only; it is the read that fails with EISDIR, so this
  // covers an error after a successful open.
  auto folder = FileSystem::real().readFile(tmp.path() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_FALSE(isFileNotFound(folder.error()));
  EXPECT_EQ(folder.error(), (Error{"NSPOSIXErrorDomain", EISDIR, {}}));
}

TEST(FileSystemTest, ReadFileWithoutPermissionIsNotAMissingFile) {
  TempDir tmp;
  // Lets the child's user search the folder. Otherwise EACCES could come from the folder, and the
  // mode of the file itself would go untested.
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path secret = tmp.path() / "secret";
  writeFile(secret, "x");
  fs::permissions(secret, fs::perms(0600));
  skipOrExpect(runInChild([&]() -> std::string {
                 if (auto why = tavro::testing::becomeUnprivileged(); !why.empty())
                   return tavro::testing::skipBecause(why);
                 auto r = FileSystem::real().readFile(secret);
                 if (r) return "read succeeded";
                 return r.error().domain + " " + std::to_string(r.error().code) +
                        (isFileNotFound(r.error()) ? " missing" : " present");
               }),
               "NSPOSIXErrorDomain " + std::to_string(EACCES) + " present");
}

TEST(FileSystemTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp.path() / "record.json";
  ASSERT_TRUE(FileSystem::real().writeFileAtomically(target, "first"));
  EXPECT_EQ(readFile(target), "first");
  // Empty content is still a replacement: the target must end up with zero length, not keep
  // "first".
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
  // The temporary file is written in full here and only the rename is refused, so this also checks
  // the cleanup after a late failure.
  auto r = FileSystem::real().writeFileAtomically(target, "new");
  EXPECT_EQ(describe(r), "NSPOSIXErrorDomain " + std::to_string(EISDIR));
  EXPECT_EQ(readFile(target / "inside"), "kept");
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"record.json"});
}

TEST(FileSystemTest, AtomicWriteIntoAMissingFolderFails) {
  TempDir tmp;
  // ENOENT ends the search for a temporary name at once, since only EEXIST leads to another
  // attempt. The missing folder must not be created on the way.
  auto r = FileSystem::real().writeFileAtomically(tmp.path() / "none" / "record.json", "new");
  EXPECT_EQ(describe(r), "NSPOSIXErrorDomain " + std::to_string(ENOENT));
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{});
}

// In a child only: from here on fsync and fdatasync fail with EIO, as they do when
// the disk refuses the data. Empty on success, else why it was impossible.
std::string makeSyncsFail() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return "no seccomp filter for this architecture";
#endif
  // Jump offsets count the instructions to skip. A foreign architecture is allowed at once,
  // because its call numbers mean something else. A match on fsync skips two instructions and a
  // match on fdatasync skips one, both landing on the final errno return; any other call falls
  // through to the allow before it. Adding an instruction means recounting these offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is set, so the order
  // matters. An installed filter cannot be removed, hence the child.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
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
  skipOrExpect(runInChild([&]() -> std::string {
                 if (auto why = makeSyncsFail(); !why.empty())
                   return tavro::testing::skipBecause(why);
                 return describe(FileSystem::real().writeFileAtomically(target, "new"));
               }),
               "NSPOSIXErrorDomain " + std::to_string(EIO));
  // EIO alone would not prove the order: a write that synced only the folder after its rename
  // would report it too, but would leave "new" here.
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(entriesOf(tmp.path()), std::set<std::string>{"record.json"});
}

TEST(FileSystemTest, AtomicWriteIntoAReadOnlyFolderKeepsTheOldContent) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path dir = tmp.path() / "ro";
  writeFile(dir / "record.json", "old");
  ASSERT_EQ(
      ::chown(dir.c_str(), tavro::testing::kUnprivilegedUid, tavro::testing::kUnprivilegedGid), 0);
  ASSERT_EQ(::chown((dir / "record.json").c_str(), tavro::testing::kUnprivilegedUid,
                    tavro::testing::kUnprivilegedGid),
            0);
  // Done last, since record.json had to be put in first. The child's user owns the folder but
  // lacks the write bit, so creating the temporary file fails with EACCES.
  fs::permissions(dir, fs::perms(0555));
  skipOrExpect(
      runInChild([&]() -> std::string {
        if (auto why = tavro::testing::becomeUnprivileged(); !why.empty())
          return tavro::testing::skipBecause(why);
        return describe(FileSystem::real().writeFileAtomically(dir / "record.json", "new"));
      }),
      "NSPOSIXErrorDomain " + std::to_string(EACCES));
  EXPECT_EQ(readFile(dir / "record.json"), "old");
  EXPECT_EQ(entriesOf(dir), std::set<std::string>{"record.json"});
}

TEST(FileSystemTest, AtomicWriteThatRunsOutOfSpaceMidwayKeepsTheOldContent) {
  TempDir tmp;
  const fs::path mount = tmp.path() / "tiny";
  fs::create_directory(mount);
  // Everything happens inside the child: the tmpfs exists only in its namespace.
  skipOrExpect(runInChild([&]() -> std::string {
                 if (auto why = tavro::testing::mountPrivateTmpfs(mount, 64 * 1024); !why.empty())
                   return tavro::testing::skipBecause(why);
                 const fs::path target = mount / "record.json";
                 if (!FileSystem::real().writeFileAtomically(target, "old")) return "setup failed";
                 // Leave a few pages free so that the write starts and then fails.
                 const std::string filler(40 * 1024, 'f');
                 if (!FileSystem::real().writeFileAtomically(mount / "filler", filler))
                   return "fill failed";
                 // With 4 KiB pages the mount holds 16: the filler takes 10 and the old record 1,
                 // leaving at most 5, or 20 KiB, for these 64 KiB.
                 const std::string big(64 * 1024, 'n');
                 std::string out = describe(FileSystem::real().writeFileAtomically(target, big));
                 auto after = FileSystem::real().readFile(target);
                 out += after && *after == "old" ? ", old content" : ", content changed";
                 // The names come from a std::set and so in sorted order, which keeps the expected
                 // text stable. A leftover temporary file would appear as an extra name.
                 for (const auto& name : entriesOf(mount)) out += " " + name;
                 return out;
               }),
               "NSPOSIXErrorDomain " + std::to_string(ENOSPC) + ", old content filler record.json");
}

TEST(FileSystemTest, RemoveItemRemovesAFileAndReportsAMissingOne) {
  TempDir tmp;
  writeFile(tmp.path() / "f", "x");
  EXPECT_TRUE(FileSystem::real().removeItem(tmp.path() / "f"));
  EXPECT_FALSE(fs::exists(tmp.path() / "f"));
  // Removing the same path twice shows that unlink's ENOENT is passed on, and that isFileNotFound
  // recognises it from removeItem as well as from readFile.
  auto again = FileSystem::real().removeItem(tmp.path() / "f");
  ASSERT_FALSE(again);
  EXPECT_TRUE(isFileNotFound(again.error()));
}

}  // namespace
}  // namespace platform
