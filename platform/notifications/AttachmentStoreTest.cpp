#include "platform/notifications/AttachmentStore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using tavro::testing::TempDir;

class AttachmentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  std::shared_ptr<UNNotificationAttachment> attachmentFor(const std::string& bytes) {
    tavro::testing::writeFile(file, bytes);
    auto attachment = UNNotificationAttachment::attachmentWithIdentifier(
        "tavro.artwork", URL::fileURLWithPath(file));
    EXPECT_TRUE(attachment.ok());
    return attachment.ok() ? *attachment : nullptr;
  }

  TempDir tmp{"tavro-store-tmp"};
  TempDir dataHome{"tavro-store-data"};
  fs::path file = tmp.path() / "0A1B2C3D-0000-4000-8000-000000000000.png";
};

TEST_F(AttachmentStoreTest, MovesTheFileIntoThePrivateStoreUnderItsName) {
  auto attachment = attachmentFor("\x89PNG artwork");
  ASSERT_TRUE(attachment);
  auto moved = takeOwnership(*attachment);
  ASSERT_TRUE(moved.ok()) << moved.error().description;
  const fs::path store = dataHome.path() / "com.tavro.Tavro.NotificationService" / "Attachments";
  EXPECT_EQ(*moved, store / file.filename());
  EXPECT_EQ(tavro::testing::readFile(*moved), "\x89PNG artwork");
  EXPECT_FALSE(fs::exists(file));
  struct stat info {};
  ASSERT_EQ(::stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(AttachmentStoreTest, RemovesTheFileWhenTheStoreCannotTakeIt) {
  auto attachment = attachmentFor("\x89PNG artwork");
  ASSERT_TRUE(attachment);
  // A file where the store's folder would go.
  tavro::testing::writeFile(dataHome.path() / "com.tavro.Tavro.NotificationService", "in the way");
  auto moved = takeOwnership(*attachment);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().domain, kPOSIXErrorDomain);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace platform
