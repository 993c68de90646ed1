/*
 * Checks the text form of generated UUIDs against a regular expression, and their uniqueness and
 * equality over many fresh values.
 */
#include "platform/notifications/UUID.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace platform {
namespace {

TEST(UUIDTest, TextIsUpperCaseHexWithHyphensAndVersion4Bits) {
  // The literal 4 is the version digit; [89AB] are the hex digits whose top two bits are 10, the
  // variant.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 200; ++i) {
    const UUID uuid;
    SCOPED_TRACE(uuid.uuidString());
    EXPECT_TRUE(std::regex_match(uuid.uuidString(), form));
  }
}

TEST(UUIDTest, EveryUUIDIsNewAndEqualOnlyToItsCopies) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(UUID().uuidString()).second);
  const UUID a;
  const UUID copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_FALSE(a == UUID());
}

}  // namespace
}  // namespace platform
