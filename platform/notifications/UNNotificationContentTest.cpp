/*
 * Checks that a mutable copy and the snapshot it came from do not affect each other, that user
 * info stays a JSON object, and that a snapshot is of the plain class.
 */
#include "platform/notifications/UNNotificationContent.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UNNotificationContentTest, MutableCopyIsIndependentOfItsOriginal) {
  UNMutableNotificationContent source;
  source.setTitle("t");
  source.setBadge(3);
  // The nested braces build the object {"tavro": {"k": 1}}, since nlohmann::json reads a list of
  // string-led pairs as an object.
  source.setUserInfo({{"tavro", {{"k", 1}}}});
  // copy() keeps only the base part, so mutableCopy below starts from plain content.
  const std::shared_ptr<UNNotificationContent> original = source.copy();

  auto copy = std::dynamic_pointer_cast<UNMutableNotificationContent>(original->mutableCopy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->title(), "t");
  EXPECT_EQ(copy->badge(), 3);
  copy->setTitle("changed");
  copy->setUserInfo({{"other", true}});
  EXPECT_EQ(original->title(), "t");
  EXPECT_EQ(original->userInfo(), nlohmann::json({{"tavro", {{"k", 1}}}}));
  EXPECT_EQ(copy->userInfo(), nlohmann::json({{"other", true}}));

  // User info is a map: anything else becomes an empty one.
  copy->setUserInfo(nlohmann::json::array({1, 2}));
  EXPECT_EQ(copy->userInfo(), nlohmann::json::object());
  // A snapshot is not mutable content.
  EXPECT_EQ(std::dynamic_pointer_cast<UNMutableNotificationContent>(copy->copy()), nullptr);
}

}  // namespace
}  // namespace platform
