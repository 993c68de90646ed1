/*
 * Sends a log line to the journal as separate fields, or as one plain text line to a file
 * descriptor when that does not work. The write method looks for the socket on every call, so a
 * journal that appears or goes away later is noticed. The field strings are built for each line
 * and live only until the send returns.
 */
#include "platform/logging/JournalLogSink_linux.h"
#include "platform/foundation/WriteAll.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {
namespace {

// sd_journal_send reports success when the socket does not exist at all, so the
// socket's presence is what tells whether a journal is there to receive the line.
bool journalSocketPresent() {
  struct stat st {};
  // Another kind of file at this path does not count as a journal.
  return ::stat(kJournalSocketPath, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string field(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '=';
  out += value;
  return out;
}

bool sendToJournal(LogLevel level, std::string_view subsystem, std::string_view category,
                   std::string_view message) {
  const std::string fields[] = {
      field("MESSAGE", message),
      field("PRIORITY", std::to_string(journalPriority(level))),
      field(kJournalSubsystemField, subsystem),
      field(kJournalCategoryField, category),
      field("SYSLOG_IDENTIFIER", program_invocation_short_name),
  };
  // The entries point into `fields`, which must outlive the send; lengths are passed along, so no
  // terminating NUL is needed.
  std::vector<iovec> iov;
  for (const std::string& f : fields) {
    iov.push_back(iovec{const_cast<char*>(f.data()), f.size()});
  }
  // A negative result is an error code, for example when nobody receives on the socket, and makes
  // write use the fallback.
  return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}

}  // namespace

int journalPriority(LogLevel level) {
  return level == LogLevel::error ? kJournalPriorityError : kJournalPriorityNotice;
}

std::shared_ptr<LogSink> LogSink::system() { return std::make_shared<JournalLogSink>(); }

JournalLogSink::JournalLogSink(int fallbackFd) : fallbackFd_(fallbackFd) {}

std::string JournalLogSink::fallbackLine(LogLevel level, std::string_view subsystem,
                                         std::string_view category, std::string_view message) {
  std::string line(subsystem);
  line += ' ';
  line += category;
  line += level == LogLevel::error ? " error: " : " notice: ";
  line += message;
  line += '\n';
  return line;
}

void JournalLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                           std::string_view message) {
  if (journalSocketPresent() && sendToJournal(level, subsystem, category, message)) return;
  // The result is dropped, as write has no way to report it.
  writeAll(fallbackFd_, fallbackLine(level, subsystem, category, message));
}

}  // namespace platform
