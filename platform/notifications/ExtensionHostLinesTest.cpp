/*
 * Checks in-process how input bytes become numbered request lines and how bracket nesting is
 * measured. The first test feeds each row's pieces through a fresh splitter and compares the lines
 * its sink collected. The second needs no state: each row is one text, one limit and the expected
 * answer.
 */
#include "platform/notifications/ExtensionHostLines.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

std::vector<RequestLine> split(const std::vector<std::string>& pieces) {
  std::vector<RequestLine> lines;
  RequestLineSplitter splitter([&](RequestLine line) { lines.push_back(std::move(line)); });
  for (const auto& piece : pieces) splitter.feed(piece);
  splitter.finish();
  return lines;
}

// However the input arrives, lines come out whole and numbered, and a line
// beyond the bound is never held: only its beginning is kept.
TEST(ExtensionHostLinesTest, SplitsLinesAsTheyArriveAndKeepsOnlyTheStartOfAnOverlongOne) {
  // The bound is 1 MiB, written out: the constant changed fails here too.
  const std::string megabyte(std::size_t{1024} * 1024, 'x');
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::pair<std::string, bool>> lines;  // text, tooLong
  };
  const Row rows[] = {
      {"pieces across lines", {"{\"a\"", ":1}\n{", "}\n"}, {{"{\"a\":1}", false}, {"{}", false}}},
      {"a last line without newline", {"a\n\nb"}, {{"a", false}, {"", false}, {"b", false}}},
      {"exactly the bound", {megabyte, "\n"}, {{megabyte, false}}},
      {"one byte beyond", {megabyte, "y\n"}, {{std::string(80, 'x'), true}}},
      {"three bytes beyond, in pieces",
       {megabyte.substr(0, 1000), megabyte.substr(1000), "y", "zz\nnext\n"},
       {{std::string(80, 'x'), true}, {"next", false}}},
      {"beyond at the end of input", {megabyte, megabyte}, {{std::string(80, 'x'), true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto lines = split(row.pieces);
    ASSERT_EQ(lines.size(), row.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Blank and overlong lines take a number too, so "next" after the overlong line is number 2.
      EXPECT_EQ(lines[i].number, static_cast<long>(i + 1));
      EXPECT_TRUE(lines[i].text == row.lines[i].first) << lines[i].text.size();
      EXPECT_EQ(lines[i].tooLong, row.lines[i].second);
      // Checks capacity, since a short text can still own a buffer that grew past the bound; 64
      // bytes are left for rounding.
      EXPECT_LE(lines[i].text.capacity(), kMaximumRequestLineBytes + 64);
    }
  }
}

TEST(ExtensionHostLinesTest, CountsNestingOutsideStringsOnly) {
  struct Row {
    const char* text;
    int limit;
    bool deeper;
  };
  // Three levels pass limit 3 but exceed 2. In the fifth row the escaped backslash lets the next
  // quote close the string, so the brackets after it count. In the last, closers must not take the
  // depth below zero, or the two openers would end at -2 instead of 2.
  static constexpr Row kRows[] = {
      {R"({"a":[{"b":1}]})", 3, false},  {R"({"a":[{"b":1}]})", 2, true},
      {R"({"a":"[[[[{{{{"})", 1, false}, {R"({"a":"\"[[[["})", 1, false},
      {R"({"a":"\\"} [[)", 1, true},     {"]]]]{[", 1, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(nestedDeeperThan(row.text, row.limit), row.deeper);
  }
}

}  // namespace
}  // namespace platform
