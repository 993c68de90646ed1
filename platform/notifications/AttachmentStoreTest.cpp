#include "platform/notifications/AttachmentStore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavro::testing::TempDir;

class AttachmentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", cacheHome.path().c_str(), 1);
    // What the host sets from the extension's Info.plist.
    setAttachmentStoreOwner("com.tavro.Tavro.NotificationService");
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  std::shared_ptr<UNNotificationAttachment> attachmentFor(const fs::path& path,
                                                          const std::string& bytes) {
    tavro::testing::writeFile(path, bytes);
    auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
        "tavro.artwork", URL::fileURLWithPath(path));
    EXPECT_TRUE(attachment.ok());
    return attachment.ok() ? *attachment : nullptr;
  }

  // A file written into the store through a writer, as the download writes it.
  fs::path written(const std::string& name, const std::string& bytes) {
    auto writer = AttachmentFileWriter::create(name);
    EXPECT_TRUE(writer.ok()) << writer.error().description;
    EXPECT_TRUE((*writer)->write(bytes).ok());
    auto path = (*writer)->commit();
    EXPECT_TRUE(path.ok()) << path.error().description;
    return *path;
  }

  TempDir tmp{"tavro-store-tmp"};
  TempDir cacheHome{"tavro-store-cache"};
  fs::path store = cacheHome.path() / "com.tavro.Tavro.NotificationService" / "Attachments";
  fs::path file = tmp.path() / "0A1B2C3D-0000-4000-8000-000000000000.png";
};

TEST_F(AttachmentStoreTest, TakesFilesIntoThePrivateStoreUnderTheCacheHome) {
  auto attachment = attachmentFor(file, "\x89PNG artwork");
  ASSERT_TRUE(attachment);
  auto moved = takeOwnership(*attachment);
  ASSERT_TRUE(moved.ok()) << moved.error().description;
  EXPECT_EQ(*moved, store / file.filename());
  EXPECT_EQ(tavro::testing::readFile(*moved), "\x89PNG artwork");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(tavro::testing::modeOf(store), 0700u);
  markDelivered(*moved);

  // A file written where it will live stays there.
  const fs::path inStore = written("B.png", "\x89PNG in place");
  auto kept = takeOwnership(*attachmentFor(inStore, "\x89PNG in place"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, inStore);
  EXPECT_EQ(tavro::testing::readFile(inStore), "\x89PNG in place");
  markDelivered(inStore);
}

TEST_F(AttachmentStoreTest, RemovesTheFileWhenTheStoreCannotTakeIt) {
  auto attachment = attachmentFor(file, "\x89PNG artwork");
  ASSERT_TRUE(attachment);
  // A file where the store's folder would go.
  tavro::testing::writeFile(cacheHome.path() / "com.tavro.Tavro.NotificationService", "in the way");
  auto moved = takeOwnership(*attachment);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().domain, kPOSIXErrorDomain);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AttachmentStoreTest, AWriterShowsNoPartialFileAndLeavesNothingWithoutACommit) {
  {
    auto writer = AttachmentFileWriter::create("C.png");
    ASSERT_TRUE(writer.ok()) << writer.error().description;
    ASSERT_TRUE((*writer)->write("part one, ").ok());
    ASSERT_TRUE((*writer)->write("part two").ok());
    EXPECT_EQ((*writer)->bytesWritten(), 18u);
    // Only the hidden temporary file exists so far, readable by the owner alone.
    const auto names = tavro::testing::entriesOf(store);
    ASSERT_EQ(names.size(), 1u);
    const std::string temporary = *names.begin();
    EXPECT_EQ(temporary.rfind(".C.png.", 0), 0u) << temporary;
    EXPECT_EQ(tavro::testing::modeOf(store / temporary), 0600u);

    auto committed = (*writer)->commit();
    ASSERT_TRUE(committed.ok());
    EXPECT_EQ(*committed, store / "C.png");
    EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{"C.png"});
    EXPECT_EQ(tavro::testing::readFile(*committed), "part one, part two");
    EXPECT_EQ(tavro::testing::modeOf(*committed), 0600u);
  }
  EXPECT_TRUE(fs::exists(store / "C.png")) << "a committed file belongs to its attachment";
  discardAttachmentFile(store / "C.png");

  {
    auto writer = AttachmentFileWriter::create("D.png");
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->write("abandoned").ok());
  }
  EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{});
}

// Ages and sizes by modification time: the store is pruned oldest first, and a
// file in flight survives whatever its age and the total.
TEST_F(AttachmentStoreTest, PrunesByAgeAndSizeOldestFirstButNeverAFileInFlight) {
  const auto now = fs::file_time_type::clock::now();
  struct Row {
    const char* name;
    std::chrono::hours age;
    std::size_t bytes;
  };
  static constexpr Row kFiles[] = {
      {"week-old.png", std::chrono::hours(24 * 8), 10},
      {"oldest-recent.png", std::chrono::hours(48), 400},
      {"older-recent.png", std::chrono::hours(24), 400},
      {"newest.png", std::chrono::hours(1), 400},
      {".crashed.png.X.tmp", std::chrono::hours(2), 5},  // a dead process's write
  };
  for (const Row& row : kFiles) {
    tavro::testing::writeFile(store / row.name, std::string(row.bytes, 'x'));
    fs::last_write_time(store / row.name, now - row.age);
  }
  // Older than all of them and in flight: written, not yet delivered.
  const fs::path inFlight = written("in-flight.png", std::string(400, 'y'));
  fs::last_write_time(inFlight, now - std::chrono::hours(24 * 30));

  struct Step {
    const char* what;
    AttachmentStoreLimits limits;
    std::set<std::string> left;
  };
  const Step steps[] = {
      {"within limits but for age",
       {std::chrono::hours(24 * 7), 10'000},
       {"oldest-recent.png", "older-recent.png", "newest.png", "in-flight.png"}},
      {"beyond the size: oldest first until within",
       {std::chrono::hours(24 * 7), 1'300},
       {"older-recent.png", "newest.png", "in-flight.png"}},
      {"nothing allowed", {std::chrono::hours(24 * 7), 0}, {"in-flight.png"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    pruneAttachmentStore(step.limits, now);
    EXPECT_EQ(tavro::testing::entriesOf(store), step.left);
  }

  markDelivered(inFlight);
  pruneAttachmentStore({std::chrono::hours(24 * 7), 0}, now);
  EXPECT_EQ(tavro::testing::entriesOf(store), std::set<std::string>{});
}

// Closing is for good, so it runs in a child of its own.
TEST_F(AttachmentStoreTest, ClosingRemovesEveryFileNotDeliveredAndRefusesNewOnes) {
  const auto result = tavro::testing::runInChild([&]() -> std::string {
    const fs::path delivered = written("delivered.png", "shown");
    markDelivered(delivered);
    const fs::path waiting = written("waiting.png", "not shown yet");
    auto writing = AttachmentFileWriter::create("writing.png");
    if (!writing.ok() || !(*writing)->write("half").ok()) return "could not start a writer";
    auto moved = takeOwnership(*attachmentFor(file, "\x89PNG moved in"));
    if (!moved.ok()) return "could not move a file in";

    std::string report = "removed " + std::to_string(closeAttachmentStore());
    for (const auto& name : tavro::testing::entriesOf(store)) report += " left " + name;
    const auto late = (*writing)->commit();
    report += late.ok() ? " late commit ok" : " late commit " + std::to_string(late.error().code);
    const auto fresh = AttachmentFileWriter::create("fresh.png");
    report += fresh.ok() ? " new writer ok" : " new writer " + std::to_string(fresh.error().code);
    static_cast<void>(waiting);
    return report;
  });
  ASSERT_EQ(result.kind, tavro::testing::ChildResult::Kind::done) << result.text;
  EXPECT_EQ(result.text, "removed 3 left delivered.png late commit " + std::to_string(ECANCELED) +
                             " new writer " + std::to_string(ECANCELED));
}

}  // namespace
}  // namespace platform
