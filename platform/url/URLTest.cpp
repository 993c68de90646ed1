/*
 * Checks URL from parsing to rebuilding: which strings are accepted, how the components come back,
 * and what the path-building calls produce. A table drives the parsing test, while the others
 * compare single URLs with their exact strings. Much of it pins down the difference between a
 * component that is absent and one that is present but empty.
 */
#include "platform/url/URL.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace platform {
namespace {

using namespace std::string_view_literals;

// When parses is false the component fields are not compared, so such rows leave them null.
struct Expected {
  std::string_view input;  // "..."sv where it holds a NUL
  bool parses;
  const char* scheme;    // nullptr: absent
  const char* host;      // nullptr: absent
  const char* user;      // nullptr: absent
  const char* password;  // nullptr: absent
};

std::optional<std::string> opt(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

TEST(URLTest, ParsesComponentsAsWritten) {
  static constexpr Expected kRows[] = {
      {"https://cdn.example.com/a.png", true, "https", "cdn.example.com", nullptr, nullptr},
      {"HTTPS://cdn.example.com/a.png", true, "HTTPS", "cdn.example.com", nullptr, nullptr},
      {"HtTpS://h/a", true, "HtTpS", "h", nullptr, nullptr},
      {"http://h/a", true, "http", "h", nullptr, nullptr},
      {"//h/a.png", true, nullptr, "h", nullptr, nullptr},
      {"a.png", true, nullptr, nullptr, nullptr, nullptr},
      {"https://u%40x:p%3Aw@h/", true, "https", "h", "u@x", "p:w"},
      {"https://:pw@h/", true, "https", "h", "", "pw"},
      {"https://:@h/", true, "https", "h", "", ""},
      {"https://@h/", true, "https", "h", "", nullptr},
      {"https://%75@h/", true, "https", "h", "u", nullptr},
      {"https://u:@h/", true, "https", "h", "u", ""},
      {"https://u@h/", true, "https", "h", "u", nullptr},
      {"https://u:p:q@h/", true, "https", "h", "u", "p:q"},
      {"https://[::1]:8443/a", true, "https", "::1", nullptr, nullptr},
      {"https://127.0.0.1:99999/a", true, "https", "127.0.0.1", nullptr, nullptr},
      {"https:host", true, "https", nullptr, nullptr, nullptr},
      {"https:///path", true, "https", nullptr, nullptr, nullptr},
      {"https://h/a b", false, nullptr, nullptr, nullptr, nullptr},
      {"https://h/%zz", false, nullptr, nullptr, nullptr, nullptr},
      {"https://h/\xC3\xA9", false, nullptr, nullptr, nullptr, nullptr},
      {"https://h\\a", false, nullptr, nullptr, nullptr, nullptr},
      {"https://h:port/", false, nullptr, nullptr, nullptr, nullptr},
      {"https://h/ok.png\0 not a url"sv, false, nullptr, nullptr, nullptr, nullptr},
      {"https://h/ok.png\0"sv, false, nullptr, nullptr, nullptr, nullptr},
      {"", true, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Expected& row : kRows) {
    SCOPED_TRACE(row.input);
    // Copies by the view's length, so a NUL inside the input reaches fromString instead of cutting
    // the string short.
    const auto url = URL::fromString(std::string(row.input));
    ASSERT_EQ(url.has_value(), row.parses);
    // Reached without a URL just for rows that expect a refusal, since the assertion above has
    // already compared the outcome.
    if (!url) continue;
    EXPECT_EQ(url->absoluteString(), row.input);
    EXPECT_EQ(url->scheme(), opt(row.scheme));
    EXPECT_EQ(url->host(), opt(row.host));
    EXPECT_EQ(url->user(), opt(row.user));
    EXPECT_EQ(url->password(), opt(row.password));
  }
}

TEST(URLTest, GivesThePartsAsWrittenForTheClient) {
  // The escapes stay as written, so "%41" does not become "A", and the query ends before the '#'.
  const URL v6 = *URL::fromString("https://[::1]:8443/a%20b/c?q=%41&r#frag");
  EXPECT_EQ(v6.percentEncodedHost(), "[::1]");
  EXPECT_EQ(v6.port(), "8443");
  EXPECT_EQ(v6.percentEncodedPath(), "/a%20b/c");
  EXPECT_EQ(v6.percentEncodedQuery(), "q=%41&r");
  // A ':' with no digits after it counts as no port, and the host keeps its capital letter.
  const URL plain = *URL::fromString("https://u:p@Host.example:/");
  EXPECT_EQ(plain.percentEncodedHost(), "Host.example");
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.percentEncodedQuery(), std::nullopt);
  // A bare '?' gives an empty query, not an absent one.
  EXPECT_EQ(URL::fromString("https://h/?")->percentEncodedQuery(), "");
}

TEST(URLTest, FileURLsRoundTripPathsAndGrowByComponentAndExtension) {
  const URL dir = URL::fileURLWithPath("/tmp/a b/ü");
  EXPECT_TRUE(dir.isFileURL());
  EXPECT_EQ(dir.scheme(), "file");
  EXPECT_EQ(dir.host(), std::nullopt);
  EXPECT_EQ(dir.path(), "/tmp/a b/ü");
  // The space becomes %20, and the two UTF-8 bytes of "ü" are escaped one by one as %C3%BC.
  EXPECT_EQ(dir.absoluteString(), "file:///tmp/a%20b/%C3%BC");

  // The order matters: the extension goes onto whatever segment is last, here the component just
  // added.
  const URL file = dir.appendingPathComponent("E621E1F8-C36C-495A").appendingPathExtension("png");
  EXPECT_EQ(file.path(), "/tmp/a b/ü/E621E1F8-C36C-495A.png");
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b/%C3%BC/E621E1F8-C36C-495A.png");

  // A '/' or ':' inside a component stays part of that one name.
  EXPECT_EQ(URL::fileURLWithPath("/").appendingPathComponent("x/y:z").path(), "/x/y:z");
  // path() decodes the escapes, so the string is what shows that the component is still one
  // segment: '/' is held as %2F and ':' as %3A.
  EXPECT_EQ(URL::fileURLWithPath("/").appendingPathComponent("x/y:z").absoluteString(),
            "file:///x%2Fy%3Az");

  // The path already ends in '/', so no second one is added before "n". User, host and port
  // survive because the authority is carried over as written.
  const URL remote = *URL::fromString("https://u@h:8443/dir/?q=1#f");
  EXPECT_EQ(remote.appendingPathComponent("n").absoluteString(), "https://u@h:8443/dir/n");
  // The brackets must survive the rebuild, or the address's colons would run into the port's.
  EXPECT_EQ(URL::fromString("https://[::1]:9/a")->appendingPathExtension("gif").absoluteString(),
            "https://[::1]:9/a.gif");
  EXPECT_FALSE(remote.isFileURL());
}

}  // namespace
}  // namespace platform
