#pragma once

#include <string_view>

#include "platform/logging/Logger.h"

namespace platform {

// The journal's native socket; present only where journald runs.
inline constexpr char kJournalSocketPath[] = "/run/systemd/journal/socket";

// The journal fields of a log line besides MESSAGE and PRIORITY (docs/setup-app.md).
inline constexpr std::string_view kJournalSubsystemField = "SUBSYSTEM";
inline constexpr std::string_view kJournalCategoryField = "CATEGORY";

// syslog priorities: error for LogLevel::error, notice for the default level.
inline constexpr int kJournalPriorityError = 3;
inline constexpr int kJournalPriorityNotice = 5;
int journalPriority(LogLevel level);

// Writes each line to journald through sd_journal_send with its priority, its
// subsystem and its category as fields. Where no journal is reachable (no socket,
// or the journal refuses the line) the line goes to `fallbackFd` instead, as
// "<subsystem> <category> <error|notice>: <message>". Never fails.
class JournalLogSink final : public LogSink {
 public:
  explicit JournalLogSink(int fallbackFd = 2);

  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;

  // The fallback's rendering of one line, newline included.
  static std::string fallbackLine(LogLevel level, std::string_view subsystem,
                                  std::string_view category, std::string_view message);

 private:
  int fallbackFd_;
};

}  // namespace platform
