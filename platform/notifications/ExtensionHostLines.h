#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/notifications/UNNotificationContent.h"

// The extension host's line formats: notification requests in, delivered
// notifications out (docs/notifications.md). Plain functions, so that the tests
// and the fuzz target drive them without a process.
namespace platform {

// Real push payloads are at most 4 KB and a few levels deep; these bounds are far
// beyond any of them and keep a hostile line from exhausting memory or the stack.
inline constexpr std::size_t kMaximumRequestLineBytes = 1024 * 1024;
inline constexpr int kMaximumRequestDepth = 64;

// One line of standard input. A line longer than kMaximumRequestLineBytes is not
// kept: `text` then holds only its beginning, and `tooLong` is set.
struct RequestLine {
  long number = 0;  // from 1
  std::string text;
  bool tooLong = false;
};

// Splits the bytes of standard input into lines as they arrive, never holding more
// than kMaximumRequestLineBytes of one line.
class RequestLineSplitter final {
 public:
  using Sink = std::function<void(RequestLine)>;
  explicit RequestLineSplitter(Sink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  // The end of input: a last line without a newline is handed over too.
  void finish();

 private:
  void emit();
  Sink sink_;
  RequestLine current_{1, {}, false};
};

// A blank line (nothing to do), a payload, or why the line is refused: the text of
// the one line for standard error, without the program's name.
struct BlankLine {};
struct RefusedLine {
  std::string reason;
};
using ParsedRequestLine = std::variant<BlankLine, nlohmann::json, RefusedLine>;

// A request is a JSON object, no deeper than kMaximumRequestDepth, in a line no
// longer than kMaximumRequestLineBytes; anything else is refused. Never throws
// for any input.
ParsedRequestLine parseRequestLine(const RequestLine& line);

// Whether `text` nests arrays and objects deeper than `limit`, counting only
// brackets outside strings. Iterative, so any text is safe to ask about.
bool nestedDeeperThan(std::string_view text, int limit);

// The content the platform would make of a payload: texts from its "aps" section,
// the whole payload as user info. Values of the wrong kind are ignored.
std::shared_ptr<UNNotificationContent> contentFromPayload(const nlohmann::json& payload);

// An attachment as delivered: the file is where the store keeps it.
struct DeliveredAttachment {
  std::shared_ptr<UNNotificationAttachment> attachment;
  std::filesystem::path file;
};

// The line written for a delivered notification, newline included. The file of
// each attachment is written as its file URL (percent-encoded, so any path can be
// written) and, when the path is valid UTF-8, as the path itself; any text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes. Throws only
// std::bad_alloc.
std::string deliveredLine(const std::string& identifier, const UNNotificationContent& content,
                          const std::vector<DeliveredAttachment>& attachments);

}  // namespace platform
