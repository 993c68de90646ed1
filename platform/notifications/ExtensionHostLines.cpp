/*
 * Turns raw bytes into request lines, lines into payloads and payloads into notification content,
 * and formats the line for a delivered notification. RequestLineSplitter collects bytes arriving
 * in pieces of whatever size and passes finished lines to its sink. parseRequestLine sorts a line
 * into blank, refused or a payload, and contentFromPayload reads the payload's texts. Length is
 * limited while a line is still being collected and depth before it is parsed, so oversized input
 * is turned away early. Only the splitter keeps state between calls.
 */
#include "platform/notifications/ExtensionHostLines.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/url/URL.h"

namespace platform {

namespace {

// The payload's platform section and its keys, as a push sender writes them.
constexpr std::string_view kApsKey = "aps";
constexpr std::string_view kAlertKey = "alert";
constexpr std::string_view kAlertTitleKey = "title";
constexpr std::string_view kAlertSubtitleKey = "subtitle";
constexpr std::string_view kAlertBodyKey = "body";
constexpr std::string_view kSoundKey = "sound";
constexpr std::string_view kSoundNameKey = "name";
constexpr std::string_view kBadgeKey = "badge";
constexpr std::string_view kThreadIdKey = "thread-id";
constexpr std::string_view kCategoryKey = "category";

// How much of a refused line standard error shows.
constexpr std::size_t kShownPrefix = 80;

// The dots mark a cut: 80 bytes are shown whole, 81 as the first 80 and "...".
std::string shown(std::string_view text) {
  if (text.size() <= kShownPrefix) return std::string(text);
  return std::string(text.substr(0, kShownPrefix)) + "...";
}

std::optional<std::string> stringAt(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Leaves the check to the JSON library, whose dump() throws a type_error for a string that is not
// valid UTF-8. The text is thus judged by the same rules that apply when it is written.
bool isValidUTF8(const std::string& text) {
  try {
    static_cast<void>(nlohmann::json(text).dump());
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

// A line may be spread over several calls: without a newline the piece is kept in current_ and the
// next call goes on from there. One call may also complete several lines, each passed to the sink
// in turn.
void RequestLineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!current_.tooLong) {
      // Checked before appending, so the stored text does not grow past the limit, however long
      // the line. Once a line is too long, the rest of it up to the newline is thrown away.
      if (current_.text.size() + piece.size() > kMaximumRequestLineBytes) {
        // Only the beginning is kept, for the line on standard error.
        current_.tooLong = true;
        // With 30 bytes stored, 50 more are taken from the piece to fill the 80 shown; with 80 or
        // more stored, the resize below cuts instead.
        if (current_.text.size() < kShownPrefix)
          current_.text.append(piece.substr(0, kShownPrefix - current_.text.size()));
        current_.text.resize(std::min(current_.text.size(), kShownPrefix));
        // Gives back the memory, which may have grown to nearly the whole limit.
        current_.text.shrink_to_fit();
      } else {
        current_.text.append(piece);
      }
    }
    if (newline == std::string_view::npos) return;
    emit();
    bytes.remove_prefix(newline + 1);
  }
}

// To be called at the end of input, for a last line without a newline. After a final newline
// nothing is pending and no extra line is emitted.
void RequestLineSplitter::finish() {
  if (!current_.text.empty() || current_.tooLong) emit();
}

void RequestLineSplitter::emit() {
  // The fresh line, numbered one higher, is swapped in before the sink runs, so current_ is
  // already ready for the next line when the sink gets this one.
  RequestLine line{current_.number + 1, {}, false};
  std::swap(line, current_);
  sink_(std::move(line));
}

// Counts open brackets in one pass without recursion. With a limit of 1, "[[1]]" is too deep at
// its second bracket, while "[1],[2]" is not. Whether brackets match is left to the parser.
bool nestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets inside strings do not nest. The character after a backslash is skipped, so an
    // escaped quote does not end the string.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

ParsedRequestLine parseRequestLine(const RequestLine& line) {
  const std::string prefix = "line " + std::to_string(line.number) + ": not a notification request";
  // Has to come first: a line that was too long holds only its beginning, which must not be taken
  // for a blank line or parsed.
  if (line.tooLong) {
    return RefusedLine{prefix + " (longer than " + std::to_string(kMaximumRequestLineBytes) +
                       " bytes): " + line.text + "..."};
  }
  if (line.text.find_first_not_of(" \t\r") == std::string::npos) return BlankLine{};
  // Checked before parsing: the parser would take any depth, and everything
  // that copies, compares or writes the payload afterwards recurses.
  if (nestedDeeperThan(line.text, kMaximumRequestDepth)) {
    return RefusedLine{prefix + " (nested deeper than " + std::to_string(kMaximumRequestDepth) +
                       " levels): " + shown(line.text)};
  }
  // Parsing without exceptions: a syntax error gives a discarded value, refused below together
  // with arrays, numbers and other values that are not objects.
  nlohmann::json payload = nlohmann::json::parse(line.text, nullptr, false);
  if (payload.is_discarded() || !payload.is_object())
    return RefusedLine{prefix + " (a JSON object): " + shown(line.text)};
  return payload;
}

// Values of an unexpected kind are passed over, so a payload without a usable "aps" section still
// gives a notification that carries its user info.
std::shared_ptr<UNNotificationContent> contentFromPayload(const nlohmann::json& payload) {
  UNMutableNotificationContent content;
  content.setUserInfo(payload);
  const auto aps = payload.find(kApsKey);
  if (aps == payload.end() || !aps->is_object()) return content.copy();

  if (const auto alert = aps->find(kAlertKey); alert != aps->end()) {
    // The short form, a plain string, is the body alone; title and subtitle are not set.
    if (alert->is_string()) {
      content.setBody(alert->get<std::string>());
    } else if (alert->is_object()) {
      content.setTitle(stringAt(*alert, kAlertTitleKey).value_or(""));
      content.setSubtitle(stringAt(*alert, kAlertSubtitleKey).value_or(""));
      content.setBody(stringAt(*alert, kAlertBodyKey).value_or(""));
    }
  }
  if (const auto sound = aps->find(kSoundKey); sound != aps->end()) {
    if (sound->is_string()) {
      content.setSound(sound->get<std::string>());
    } else if (sound->is_object()) {
      // A sound object without a string name leaves the notification with no sound.
      content.setSound(stringAt(*sound, kSoundNameKey));
    }
  }
  if (const auto badge = aps->find(kBadgeKey); badge != aps->end() && badge->is_number_integer()) {
    if (badge->is_number_unsigned()) {
      const auto value = badge->get<std::uint64_t>();
      // Where long has 64 bits, 9223372036854775807 is the largest badge taken; one more and the
      // badge stays unset.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
        content.setBadge(static_cast<long>(value));
      }
    } else {
      content.setBadge(badge->get<long>());
    }
  }
  content.setThreadIdentifier(stringAt(*aps, kThreadIdKey).value_or(""));
  content.setCategoryIdentifier(stringAt(*aps, kCategoryKey).value_or(""));
  return content.copy();
}

std::string deliveredLine(const std::string& identifier, const UNNotificationContent& content,
                          const std::vector<DeliveredAttachment>& attachments) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const DeliveredAttachment& delivered : attachments) {
    const std::string path = delivered.file.string();
    // A path need not be valid UTF-8, but JSON text must be: such a file has null under "file",
    // and its reader has to go by "url".
    files.push_back({{"identifier", delivered.attachment->identifier()},
                     {"url", URL::fileURLWithPath(delivered.file).absoluteString()},
                     {"file", isValidUTF8(path) ? nlohmann::ordered_json(path) : nullptr},
                     {"type", delivered.attachment->type().identifier()}});
  }
  nlohmann::ordered_json line;
  line["identifier"] = identifier;
  line["title"] = content.title();
  line["subtitle"] = content.subtitle();
  line["body"] = content.body();
  line["sound"] = content.sound() ? nlohmann::ordered_json(*content.sound()) : nullptr;
  line["badge"] = content.badge() ? nlohmann::ordered_json(*content.badge()) : nullptr;
  line["threadIdentifier"] = content.threadIdentifier();
  line["categoryIdentifier"] = content.categoryIdentifier();
  line["userInfo"] = content.userInfo();
  line["attachments"] = std::move(files);
  // An indent of -1 keeps the record on one line, so the newline added here ends it. Invalid UTF-8
  // in a text is written as the replacement character; by default dump() would throw and the
  // notification would be lost.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace platform
