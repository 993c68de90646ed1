#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class LogLevel { defaultLevel, error };

// Where log lines go: journald in the product, a recorder in tests.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;

  // The system's log (defined by the system's implementation): on Linux the journal,
  // with standard error where none is reachable. Never fails.
  static std::shared_ptr<LogSink> system();
};

// A logger with a subsystem and a category. Format strings use the unified-logging
// placeholders "%{public}s" (text) and "%{public}ld" (integer), taken in order.
class Logger final {
 public:
  Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink);

  void log(LogLevel level, std::string_view format, std::string_view text, long number) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // "%{public}s" becomes `text`, "%{public}ld" becomes `number`; anything else is kept.
  static std::string render(std::string_view format, std::string_view text, long number);

 private:
  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
};

}  // namespace platform
