/*
 * Renders a message in one pass over the format and hands it to the sink with the logger's
 * subsystem and category, or does nothing without a sink.
 */
#include "platform/logging/Logger.h"

#include <utility>

namespace platform {

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

void Logger::log(LogLevel level, std::string_view format, std::string_view text,
                 long number) const {
  if (sink_) sink_->write(level, subsystem_, category_, render(format, text, number));
}

std::string Logger::render(std::string_view format, std::string_view text, long number) {
  static constexpr std::string_view kText = "%{public}s";
  static constexpr std::string_view kNumber = "%{public}ld";
  std::string out;
  size_t i = 0;
  while (i < format.size()) {
    // Near the end substr returns a shorter piece, which cannot match. Inserted text goes straight
    // to the output, so a placeholder inside it stays as it is.
    if (format.substr(i, kText.size()) == kText) {
      out += text;
      i += kText.size();
    } else if (format.substr(i, kNumber.size()) == kNumber) {
      out += std::to_string(number);
      i += kNumber.size();
    } else {
      out += format[i++];
    }
  }
  return out;
}

}  // namespace platform
