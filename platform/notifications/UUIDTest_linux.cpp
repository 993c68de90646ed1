/*
 * Checks generated UUIDs for form, uniqueness and equality, with a hand-written matcher for the
 * text in place of a regular expression.
 */
#include "platform/notifications/UUID.h"

#include <gtest/gtest.h>

#include <set>

namespace platform {
namespace {

// Upper-case hex in groups of 8-4-4-4-12, version 4, RFC 4122 variant. (std::regex
// trips a false maybe-uninitialized warning of GCC 12 at -O2.)
bool isVersion4UUIDText(const std::string& text) {
  // Checked first, because the fixed indexes 14 and 19 below need the full length of 32 digits and
  // 4 hyphens.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // These characters open the third and fourth groups, so they are the high digits of bytes 6 and
  // 8. Variant bits 10xx allow just 8, 9, A and B.
  return text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'A' || text[19] == 'B');
}

TEST(UUIDTest, TextIsUpperCaseHexWithHyphensAndVersion4Bits) {
  for (int i = 0; i < 200; ++i) {
    const UUID uuid;
    SCOPED_TRACE(uuid.uuidString());
    EXPECT_TRUE(isVersion4UUIDText(uuid.uuidString()));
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
