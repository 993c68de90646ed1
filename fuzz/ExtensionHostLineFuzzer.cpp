// Any bytes as the extension host's standard input, without a network: each line
// the host takes is handed to the extension (whose artwork download fails at once)
// and comes out as exactly one delivered line, valid JSON, with the artwork keys
// gone; every other line is refused. Nothing crashes, throws or recurses without
// bound, whatever the nesting or the length.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notification_service/NotificationService.h"
#include "platform/foundation/Error.h"
#include "platform/notifications/ExtensionHostLines.h"

// The one network operation, replaced: every download fails as a refused
// connection would, so the delivery logic runs as it ships.
asio::awaitable<std::shared_ptr<platform::UNNotificationAttachment>>
NotificationService::downloadArtwork(platform::URL, platform::UTType) {
  throw platform::ErrorException(platform::Error{"NSURLErrorDomain", -1004, "no network here"});
  co_return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<platform::RequestLine> lines;
  platform::RequestLineSplitter splitter(
      [&](platform::RequestLine line) { lines.push_back(std::move(line)); });
  splitter.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  splitter.finish();

  for (const platform::RequestLine& line : lines) {
    if (line.text.size() > platform::kMaximumRequestLineBytes) __builtin_trap();
    const platform::ParsedRequestLine parsed = platform::parseRequestLine(line);
    const auto* payload = std::get_if<nlohmann::json>(&parsed);
    if (payload == nullptr) continue;
    if (!payload->is_object()) __builtin_trap();

    auto service = std::make_shared<NotificationService>();
    std::promise<std::shared_ptr<platform::UNNotificationContent>> shown;
    int calls = 0;
    service->didReceive(
        std::make_shared<platform::UNNotificationRequest>("E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                                                          platform::contentFromPayload(*payload)),
        [&](std::shared_ptr<platform::UNNotificationContent> content) {
          if (++calls == 1) shown.set_value(std::move(content));
        });
    const auto content = shown.get_future().get();
    if (!content) __builtin_trap();
    const std::string out =
        platform::deliveredLine("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", *content, {});
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) __builtin_trap();
    const nlohmann::json delivered = nlohmann::json::parse(out, nullptr, false);
    if (delivered.is_discarded()) __builtin_trap();
    const nlohmann::json& section = delivered["userInfo"]["tavro"];
    if (!section.is_object() || section.contains("artworkUrl") || section.contains("artworkType"))
      __builtin_trap();
    service->serviceExtensionTimeWillExpire();  // nothing left to deliver
    if (calls != 1) __builtin_trap();
  }
  return 0;
}
