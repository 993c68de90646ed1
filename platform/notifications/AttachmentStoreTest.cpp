#include "platform/notifications/AttachmentStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <set>
#include <vector>

#include "platform/notifications/UUID.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::TempDir;

constexpr const char* kOwner = "com.tavro.Tavro.NotificationService";

std::string storeName(const char* extension = "png") {
  return UUID().uuidString() + "." + extension;
}

// What a folder holds: regular files with their sizes, links and folders by kind.
std::uintmax_t bytesIn(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  }
  return total;
}

class AttachmentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CACHE_HOME", cacheHome.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  // What the host does at start, named after the extension's Info.plist.
  void open(const AttachmentStoreLimits& limits = {}) {
    auto opened = openAttachmentStore(kOwner, limits);
    ASSERT_TRUE(opened.ok()) << opened.error().description;
    EXPECT_EQ(opened->path, store);
    struct stat byDescriptor {};
    struct stat byPath {};
    ASSERT_EQ(::fstat(opened->descriptor, &byDescriptor), 0);
    ASSERT_EQ(::stat(store.c_str(), &byPath), 0);
    EXPECT_EQ(byDescriptor.st_ino, byPath.st_ino) << "the descriptor is not the store's folder";
  }

  std::shared_ptr<UNNotificationAttachment> attachmentFor(const fs::path& path,
                                                          const std::string& bytes) {
    tavro::testing::writeFile(path, bytes);
    auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
        "tavro.artwork", URL::fileURLWithPath(path));
    EXPECT_TRUE(attachment.ok());
    return attachment.ok() ? *attachment : nullptr;
  }

  // A file written into the store through a writer, as the download writes it.
  fs::path written(const std::string& bytes) {
    auto writer = AttachmentFileWriter::create(storeName());
    EXPECT_TRUE(writer.ok()) << writer.error().description;
    if (!writer.ok()) return {};
    EXPECT_TRUE((*writer)->write(bytes).ok());
    auto path = (*writer)->commit();
    EXPECT_TRUE(path.ok()) << path.error().description;
    return path.ok() ? *path : fs::path();
  }

  // A file another run of the extension left, `age` ago.
  fs::path leftByAnotherRun(const std::string& name, std::size_t bytes,
                            fs::file_time_type::duration age) {
    const fs::path path = store / name;
    tavro::testing::writeFile(path, std::string(bytes, 'o'));
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  TempDir tmp{"tavro-store-tmp"};
  TempDir cacheHome{"tavro-store-cache"};
  fs::path owner = cacheHome.path() / kOwner;
  fs::path store = owner / "Attachments";
  fs::path file = tmp.path() / "extensions-own.png";
};

TEST_F(AttachmentStoreTest, KeepsWhatItWroteAndCopiesAnExtensionsOwnFileLeavingItAlone) {
  open();
  EXPECT_EQ(tavro::testing::modeOf(owner), 0700u);
  EXPECT_EQ(tavro::testing::modeOf(store), 0700u);

  const fs::path inStore = written("\x89PNG in place");
  auto kept = takeOwnership(*attachmentFor(inStore, "\x89PNG in place"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, inStore);

  // The extension's file stays the extension's: the store takes a copy under a
  // name of its own, and discarding never reaches back to it.
  auto copied = takeOwnership(*attachmentFor(file, "\x89PNG artwork"));
  ASSERT_TRUE(copied.ok()) << copied.error().description;
  EXPECT_EQ(copied->parent_path(), store);
  EXPECT_EQ(copied->extension(), ".png");
  EXPECT_EQ(copied->stem().string().size(), 36u);
  EXPECT_EQ(tavro::testing::readFile(*copied), "\x89PNG artwork");
  EXPECT_EQ(tavro::testing::modeOf(*copied), 0600u);
  EXPECT_EQ(tavro::testing::readFile(file), "\x89PNG artwork");
  EXPECT_FALSE(discardAttachmentFile(file));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(discardAttachmentFile(*copied));
  EXPECT_FALSE(fs::exists(*copied));
}

// What takeOwnership refuses to copy, and what it refuses of the store itself.
TEST_F(AttachmentStoreTest, RefusesToCopyALinkOrAnOversizedFileAndTakesNoLinkInTheStore) {
  open();
  const fs::path victim = tmp.path() / "victim.png";
  tavro::testing::writeFile(victim, "\x89PNG the user's");
  const fs::path outsideLink = tmp.path() / "link.png";
  fs::create_symlink(victim, outsideLink);
  const fs::path storeLink = store / storeName();
  fs::create_symlink(victim, storeLink);
  const fs::path large = tmp.path() / "large.png";
  tavro::testing::writeFile(large, "\x89PNG");
  fs::resize_file(large, 16 * 1024 * 1024 + 1);

  struct Row {
    const char* what;
    fs::path path;
    int code;
  };
  const Row rows[] = {
      {"a link outside the store", outsideLink, ELOOP},
      {"a link at a file name of the store's", storeLink, ELOOP},
      {"more than 16 MiB", large, EFBIG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The attachment itself is valid: it looks through the link.
    auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
        "tavro.artwork", URL::fileURLWithPath(row.path));
    ASSERT_TRUE(attachment.ok());
    auto taken = takeOwnership(**attachment);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().domain, kPOSIXErrorDomain);
    EXPECT_EQ(taken.error().code, row.code) << taken.error().description;
    EXPECT_TRUE(fs::exists(fs::symlink_status(row.path)));
  }
  discardAttachmentFile(storeLink);
  EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{storeLink.filename()});
  EXPECT_EQ(tavro::testing::readFile(victim), "\x89PNG the user's");
}

// Below the cache folder nothing is followed: a link at either level of the store
// refuses the store, and the folder it points to is left exactly as it was
// (nothing written into it, nothing pruned from it). The cache folder itself is
// where the environment says, a link included.
TEST_F(AttachmentStoreTest, OpensTheStoreThroughNoLinkBelowTheCacheFolder) {
  const auto now = fs::file_time_type::clock::now();
  struct Row {
    const char* what;
    const char* link;  // relative to the cache home; the store's own path when empty
    int code;          // 0: opens
  };
  static constexpr Row kRows[] = {
      {"a link at the store", "com.tavro.Tavro.NotificationService/Attachments", ELOOP},
      {"a link at the owner's folder", "com.tavro.Tavro.NotificationService", ELOOP},
      {"a file at the store", "", ENOTDIR},
      {"a link at the cache folder", ".", 0},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    TempDir home{"tavro-store-home"};
    TempDir elsewhere{"tavro-store-elsewhere"};
    // The user's files where the link points: a month-old document, one of
    // today, a large one, and one named like an artwork.
    const std::string artworkName = storeName();
    const std::set<std::string> victims = {"old.pdf", "today.txt", "large.bin", artworkName};
    for (const auto& name : victims) tavro::testing::writeFile(elsewhere.path() / name, "mine");
    fs::resize_file(elsewhere.path() / "large.bin", 300 * 1024 * 1024);
    fs::last_write_time(elsewhere.path() / "old.pdf", now - 24h * 30);
    fs::last_write_time(elsewhere.path() / artworkName, now - 24h * 30);

    fs::path cache = home.path() / "cache";
    const std::string link = row.link;
    if (link == ".") {
      fs::create_symlink(elsewhere.path(), cache);
    } else if (link.empty()) {
      tavro::testing::writeFile(cache / kOwner / "Attachments", "in the way");
    } else {
      fs::create_directories((cache / link).parent_path());
      fs::create_symlink(elsewhere.path(), cache / link);
    }
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

    auto opened = openAttachmentStore(kOwner);
    pruneAttachmentStore({}, now + 24h);
    auto writer = AttachmentFileWriter::create(storeName());
    auto taken = takeOwnership(*attachmentFor(file, "\x89PNG artwork"));
    if (row.code == 0) {
      ASSERT_TRUE(opened.ok()) << opened.error().description;
      EXPECT_EQ(opened->path, cache / kOwner / "Attachments");
      EXPECT_TRUE(fs::is_directory(elsewhere.path() / kOwner / "Attachments"));
      EXPECT_TRUE(writer.ok());
      EXPECT_TRUE(taken.ok());
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().code, row.code) << opened.error().description;
      // Every later operation fails alike, so that notifications go without artwork.
      ASSERT_FALSE(writer.ok());
      EXPECT_EQ(writer.error().code, row.code);
      ASSERT_FALSE(taken.ok());
      EXPECT_EQ(taken.error().code, row.code);
      EXPECT_EQ(tavro::testing::entriesOf(elsewhere.path()), victims);
    }
    for (const auto& name : victims)
      EXPECT_TRUE(fs::exists(elsewhere.path() / name)) << name << " was removed";
    EXPECT_TRUE(fs::exists(file));
  }
}

// A store that another user owns is refused (whoever owns it can plant and
// remove what they like in it); one of the user's own that others may write is
// closed to them first.
TEST_F(AttachmentStoreTest, RefusesAStoreOfAnotherUserAndClosesOneLeftOpen) {
  struct Row {
    const char* what;
    bool ownerFolder;  // the owner's folder rather than the store itself
    bool otherUser;    // chowned to nobody; else made 0777
  };
  static constexpr Row kRows[] = {
      {"a store of another user", false, true},
      {"an owner's folder of another user", true, true},
      {"a world-writable store", false, false},
      {"a world-writable owner's folder", true, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(owner);
    fs::create_directories(store);
    const fs::path level = row.ownerFolder ? owner : store;
    if (row.otherUser) {
      if (::geteuid() != 0) continue;  // giving a folder to another user needs root
      ASSERT_EQ(::chown(level.c_str(), tavro::testing::kUnprivilegedUid,
                        tavro::testing::kUnprivilegedGid),
                0);
      auto opened = openAttachmentStore(kOwner);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().code, EPERM) << opened.error().description;
      EXPECT_FALSE(AttachmentFileWriter::create(storeName()).ok());
      EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{});
    } else {
      fs::permissions(level, fs::perms::all);
      open();
      EXPECT_EQ(tavro::testing::modeOf(level), 0700u);
      EXPECT_TRUE(fs::exists(written("\x89PNG")));
    }
  }
}

TEST_F(AttachmentStoreTest, AWriterShowsNoPartialFileAndLeavesNothingWithoutACommit) {
  open();
  const std::string name = storeName();
  {
    auto writer = AttachmentFileWriter::create(name);
    ASSERT_TRUE(writer.ok()) << writer.error().description;
    ASSERT_TRUE((*writer)->write("part one, ").ok());
    ASSERT_TRUE((*writer)->write("part two").ok());
    EXPECT_EQ((*writer)->bytesWritten(), 18u);
    // Only the hidden temporary file exists so far, readable by the owner alone.
    const auto names = tavro::testing::entriesOf(store);
    ASSERT_EQ(names.size(), 1u);
    const std::string temporary = *names.begin();
    EXPECT_EQ(temporary.rfind("." + name + ".", 0), 0u) << temporary;
    EXPECT_EQ(tavro::testing::modeOf(store / temporary), 0600u);

    // A link planted at the final name is replaced, never followed.
    const fs::path victim = tmp.path() / "victim";
    tavro::testing::writeFile(victim, "the user's");
    fs::create_symlink(victim, store / name);
    auto committed = (*writer)->commit();
    ASSERT_TRUE(committed.ok());
    EXPECT_EQ(*committed, store / name);
    EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{name});
    EXPECT_FALSE(fs::is_symlink(*committed));
    EXPECT_EQ(tavro::testing::readFile(*committed), "part one, part two");
    EXPECT_EQ(tavro::testing::modeOf(*committed), 0600u);
    EXPECT_EQ(tavro::testing::readFile(victim), "the user's");
  }
  EXPECT_TRUE(fs::exists(store / name)) << "a committed file belongs to its attachment";
  discardAttachmentFile(store / name);

  {
    auto writer = AttachmentFileWriter::create(storeName());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->write("abandoned").ok());
  }
  EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{});

  // Only names the store can recognise again, and prune, are written.
  const std::string uuid = UUID().uuidString();
  std::string lower = uuid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& bad :
       {"../" + uuid + ".png", uuid + ".png/x", std::string("x.png"), "." + uuid + ".png",
        uuid + ".PNG", uuid + ".", uuid, lower + ".png"}) {
    SCOPED_TRACE(bad);
    auto writer = AttachmentFileWriter::create(bad);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().code, EINVAL);
  }
  EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{});
}

// The store's rules, step by step on one store of 1,000 bytes: what always goes,
// the bound reached by removing other runs' files before this run's, oldest
// first, never a file on screen or in flight, a future date counted as now, and
// nothing that is not a regular file of the store's naming.
TEST_F(AttachmentStoreTest, PrunesOnlyItsOwnFilesInTheirOrderAndNeverOneOnScreen) {
  open({std::chrono::hours(24 * 7), 1'000, std::chrono::hours(1)});
  const auto now = fs::file_time_type::clock::now();
  const std::string weekOld = storeName(), twoHours = storeName(), halfAnHour = storeName(),
                    dated2100 = storeName(), later = storeName(), fresh = storeName(),
                    linkName = storeName(), folderName = storeName();
  // This run's, written while the store was near empty: one in flight (dated a month ago), one
  // delivered.
  const fs::path inFlight = written(std::string(400, 'f'));
  fs::last_write_time(inFlight, now - 24h * 30);
  const fs::path shown = written(std::string(400, 's'));
  markDelivered(shown);
  leftByAnotherRun(weekOld, 10, 24h * 8);
  leftByAnotherRun(twoHours, 400, 2h);
  leftByAnotherRun(halfAnHour, 400, 30min);
  const fs::path future = leftByAnotherRun(dated2100, 400, 0s);
  fs::last_write_time(future, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                                  std::chrono::sys_days{std::chrono::year{2100} / 1 / 1})));
  const std::string crashed = "." + storeName() + "." + UUID().uuidString() + ".tmp";
  const std::string writing = "." + storeName() + "." + UUID().uuidString() + ".tmp";
  leftByAnotherRun(crashed, 5, 2h);
  leftByAnotherRun(writing, 5, 1min);  // another process's write under way
  // Not the store's: never touched, whatever their age.
  const fs::path victim = tmp.path() / "victim";
  tavro::testing::writeFile(victim, "the user's");
  leftByAnotherRun("notes.txt", 10, 24h * 30);
  fs::create_symlink(victim, store / linkName);
  fs::create_directory(store / folderName);
  for (const std::string& name : {std::string("notes.txt"), linkName, folderName}) {
    const timespec old[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (store / name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }

  struct Step {
    const char* what;
    std::chrono::minutes after;  // the prune's now, after the test's start
    std::optional<std::pair<std::string, std::chrono::minutes>> plant;  // another run's, of 400
    std::set<std::string> left;  // besides those not the store's
    bool withinBound;            // else what is left may not go
  };
  const Step steps[] = {
      {"what a crash left and what is older than a week go; then what is off screen",
       0min,
       std::nullopt,
       {halfAnHour, dated2100, writing, inFlight.filename(), shown.filename()},
       false},
      {"two hours on: other runs' files first, oldest first, until within; this run's "
       "older one stays",
       120min,
       std::pair{later, 30min},
       {inFlight.filename(), shown.filename()},
       true},
      {"then this run's, once off screen; never one in flight",
       120min,
       std::pair{fresh, 110min},
       {inFlight.filename(), fresh},
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.plant) {
      const fs::path planted = store / step.plant->first;
      tavro::testing::writeFile(planted, std::string(400, 'p'));
      fs::last_write_time(planted, now + step.plant->second);
    }
    EXPECT_TRUE(pruneAttachmentStore({}, now + step.after));
    std::set<std::string> left = step.left;
    left.insert({"notes.txt", linkName, folderName});
    EXPECT_EQ(tavro::testing::entriesOf(store), left);
    if (step.withinBound) {
      EXPECT_LE(bytesIn(store), 1'000u);
    }
    if (fs::exists(future)) {
      EXPECT_LE(fs::last_write_time(future), now) << "a date in the future was kept";
    }
  }
  EXPECT_EQ(tavro::testing::readFile(victim), "the user's");
}

// The limits the host opens the store with (no limits of its own): a file goes
// after a week, a crashed writer's temporary after an hour; beyond 256 MiB, files
// go once their notification is no longer taken to be on screen, an hour. Each is
// tried a minute on either side of it, and the bound to the byte. The files are
// sparse: only their sizes count.
TEST_F(AttachmentStoreTest, TheHostsLimitsAreAWeekAnHourAnd256MiB) {
  open();
  const auto now = fs::file_time_type::clock::now();
  const auto temporaryName = [] { return "." + storeName() + "." + UUID().uuidString() + ".tmp"; };
  const std::string underAWeek = storeName(), overAWeek = storeName(),
                    youngTemporary = temporaryName(), oldTemporary = temporaryName(),
                    filler = storeName(), onScreen = storeName(), justOnScreen = storeName(),
                    justOffScreen = storeName();
  constexpr std::uintmax_t kBound = std::uintmax_t{256} * 1024 * 1024;
  struct Plant {
    std::string name;
    std::uintmax_t bytes;
    std::chrono::minutes age;
  };
  struct Step {
    const char* what;
    std::vector<Plant> plants;
    std::set<std::string> left;
  };
  const Step steps[] = {
      {"a week and an hour, within the bound",
       {{underAWeek, 10, 7 * 24h - 1min},
        {overAWeek, 10, 7 * 24h + 1min},
        {youngTemporary, 10, 59min},
        {oldTemporary, 10, 61min}},
       {underAWeek, youngTemporary}},
      {"exactly at the bound: nothing more goes",
       {{filler, kBound - 20, 120min}},
       {underAWeek, youngTemporary, filler}},
      {"a byte beyond: the oldest that may go",
       {{onScreen, 1, 59min}},
       {youngTemporary, filler, onScreen}},
      {"far beyond: all that is off screen, nothing on it",
       {{justOffScreen, kBound, 61min}, {justOnScreen, kBound, 59min}},
       {youngTemporary, onScreen, justOnScreen}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const Plant& plant : step.plants) {
      const fs::path path = store / plant.name;
      tavro::testing::writeFile(path, "");
      fs::resize_file(path, plant.bytes);
      fs::last_write_time(path, now - plant.age);
    }
    EXPECT_TRUE(pruneAttachmentStore({}, now));
    EXPECT_EQ(tavro::testing::entriesOf(store), step.left);
  }
}

// The bound holds while files are written: a write that would go beyond it
// removes what may go first, and fails when nothing may.
TEST_F(AttachmentStoreTest, HoldsItsBoundWhileFilesAreWritten) {
  open({std::chrono::hours(24 * 7), 1'000, std::chrono::hours(1)});
  const fs::path offScreen = leftByAnotherRun(storeName(), 300, 2h);
  const fs::path onScreen = leftByAnotherRun(storeName(), 300, 10min);
  const fs::path first = written(std::string(300, 'a'));
  ASSERT_FALSE(first.empty());
  markDelivered(first);
  EXPECT_TRUE(fs::exists(offScreen));

  auto second = AttachmentFileWriter::create(storeName());
  ASSERT_TRUE(second.ok());
  // More than every file that may go would free: none is removed for nothing.
  const auto tooMuch = (*second)->write(std::string(700, 'b'));
  ASSERT_FALSE(tooMuch.ok());
  EXPECT_EQ(tooMuch.error().code, EDQUOT);
  EXPECT_TRUE(fs::exists(offScreen));
  ASSERT_TRUE((*second)->write(std::string(300, 'b')).ok());
  EXPECT_FALSE(fs::exists(offScreen)) << "room was not made by the file that may go";
  EXPECT_LE(bytesIn(store), 1'000u);

  struct Row {
    std::size_t bytes;
    bool fits;
  };
  static constexpr Row kRows[] = {{101, false}, {100, true}, {1, false}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.bytes);
    const auto written = (*second)->write(std::string(row.bytes, 'b'));
    EXPECT_EQ(written.ok(), row.fits);
    if (!written.ok()) {
      EXPECT_EQ(written.error().code, EDQUOT);
    }
    EXPECT_LE(bytesIn(store), 1'000u);
  }
  // Full of what may not go: a new file is refused before any byte.
  auto third = AttachmentFileWriter::create(storeName());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().code, EDQUOT);
  EXPECT_TRUE(fs::exists(onScreen));
  EXPECT_TRUE(fs::exists(first));

  // The bytes of a file given up are free again.
  second->reset();
  EXPECT_TRUE(AttachmentFileWriter::create(storeName()).ok());
}

// Closing is for good, so it runs in a child of its own.
TEST_F(AttachmentStoreTest, ClosingRemovesEveryFileNotDeliveredAndRefusesNewOnes) {
  const auto result = tavro::testing::runInChild([&]() -> std::string {
    if (!openAttachmentStore(kOwner).ok()) return "could not open the store";
    const fs::path delivered = written("shown");
    markDelivered(delivered);
    const fs::path waiting = written("not shown yet");
    auto writing = AttachmentFileWriter::create(storeName());
    if (!writing.ok() || !(*writing)->write("half").ok()) return "could not start a writer";
    auto copied = takeOwnership(*attachmentFor(file, "\x89PNG copied in"));
    if (!copied.ok()) return "could not copy a file in";

    std::string report = "removed " + std::to_string(closeAttachmentStore());
    for (const auto& name : tavro::testing::entriesOf(store)) {
      report += name == delivered.filename() ? " left the delivered one" : " left " + name;
    }
    const auto late = (*writing)->commit();
    report += late.ok() ? " late commit ok" : " late commit " + std::to_string(late.error().code);
    const auto fresh = AttachmentFileWriter::create(storeName());
    report += fresh.ok() ? " new writer ok" : " new writer " + std::to_string(fresh.error().code);
    static_cast<void>(waiting);
    return report;
  });
  ASSERT_EQ(result.kind, tavro::testing::ChildResult::Kind::done) << result.text;
  EXPECT_EQ(result.text, "removed 3 left the delivered one late commit " +
                             std::to_string(ECANCELED) + " new writer " +
                             std::to_string(ECANCELED));
}

}  // namespace
}  // namespace platform
