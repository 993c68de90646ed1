/*
 * Checks where a log line ends up and what it looks like there. The delivery test runs each case
 * in a forked child that hides /run/systemd under its own tmpfs, so the sink meets a socket the
 * test made, or none, and the machine's journal is left alone. The child hands back one tagged
 * string, which the parent compares with the fallback line or splits into journal fields. The
 * rendering tests call the static functions directly and need no child.
 */
#include "platform/logging/JournalLogSink_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "tests/fixtures/ChildProcess.h"

namespace platform {
namespace {

using tavro::testing::ChildResult;
using tavro::testing::runInChild;
using tavro::testing::skipBecause;

constexpr char kSubsystem[] = "com.example.Subsystem";
constexpr char kCategory[] = "Registration";

// A stale socket passes the sink's check that the file exists and fails only when the line is
// sent, so it covers a different path from an absent one.
enum class Journal { listening, absent, stale };

// Parses the journal's native datagram ("KEY=VALUE\n" per field) into a map.
std::map<std::string, std::string> parseFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  std::istringstream in(datagram);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// In a child with its own mount namespace and a private /run/systemd, puts the
// journal socket in the state asked for, writes one line through the sink, and
// returns "journal:<datagram>" or "stderr:<what reached the fallback>".
ChildResult writeOneLine(Journal journal, LogLevel level, const std::string& message) {
  return runInChild([&]() -> std::string {
    if (std::string why = tavro::testing::mountPrivateTmpfs("/run/systemd", 1 << 20);
        !why.empty()) {
      return skipBecause("needs a private /run/systemd (root): " + why);
    }
    int listener = -1;
    if (journal != Journal::absent) {
      if (::mkdir("/run/systemd/journal", 0755) != 0) return "mkdir failed";
      listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, kJournalSocketPath);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::string("bind failed: ") + std::strerror(errno);
      }
      if (journal == Journal::stale) {
        ::close(listener);  // the socket file stays, nobody receives on it
        // Marks that there is no socket to receive from below.
        listener = -1;
      }
    }
    int fallback[2];
    // Non-blocking, because this process keeps the write end open: when the line went to the
    // journal, a blocking read would wait forever.
    if (::pipe2(fallback, O_NONBLOCK) != 0) return "pipe failed";
    JournalLogSink(fallback[1]).write(level, kSubsystem, kCategory, message);

    char buf[8192];
    ssize_t n = ::read(fallback[0], buf, sizeof buf);
    // The fallback is looked at first, so a line sent to both places would show as "stderr:".
    if (n > 0) return "stderr:" + std::string(buf, static_cast<size_t>(n));
    if (listener < 0) return "nothing written";
    // Two seconds at most, so a line that never arrives gives "nothing written" instead of a hang.
    timeval timeout{2, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    n = ::recv(listener, buf, sizeof buf, 0);
    if (n <= 0) return "nothing written";
    return "journal:" + std::string(buf, static_cast<size_t>(n));
  });
}

TEST(JournalLogSinkTest, WritesToTheJournalWhereOneListensElseToTheFallback) {
  struct Case {
    const char* name;
    Journal journal;
    LogLevel level;
    const char* expectedPriority;  // nullptr: the fallback is expected
  };
  static constexpr Case kCases[] = {
      {"journal, error level", Journal::listening, LogLevel::error, "3"},
      {"journal, default level", Journal::listening, LogLevel::defaultLevel, "5"},
      {"no journal socket", Journal::absent, LogLevel::error, nullptr},
      {"a socket nobody receives on", Journal::stale, LogLevel::defaultLevel, nullptr},
  };
  const std::string message = "Runner setup failed (SMAppServiceErrorDomain code 1).";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildResult result = writeOneLine(c.journal, c.level, message);
    // Leaves the whole test, not just this case.
    if (result.kind == ChildResult::Kind::skipped) GTEST_SKIP() << result.text;
    ASSERT_EQ(result.kind, ChildResult::Kind::done) << result.text;
    if (c.expectedPriority == nullptr) {
      EXPECT_EQ(result.text,
                "stderr:" + JournalLogSink::fallbackLine(c.level, kSubsystem, kCategory, message));
      continue;
    }
    ASSERT_EQ(result.text.rfind("journal:", 0), 0u) << result.text;
    // "journal:" is 8 characters long; the rest is the datagram.
    auto fields = parseFields(result.text.substr(8));
    EXPECT_EQ(fields["MESSAGE"], message);
    EXPECT_EQ(fields["PRIORITY"], c.expectedPriority);
    EXPECT_EQ(fields[std::string(kJournalSubsystemField)], kSubsystem);
    EXPECT_EQ(fields[std::string(kJournalCategoryField)], kCategory);
  }
}

TEST(JournalLogSinkTest, FallbackLineNamesSubsystemCategoryAndLevel) {
  EXPECT_EQ(JournalLogSink::fallbackLine(LogLevel::error, "s.sub", "Cat", "went wrong."),
            "s.sub Cat error: went wrong.\n");
  EXPECT_EQ(JournalLogSink::fallbackLine(LogLevel::defaultLevel, "s.sub", "Cat", "noted."),
            "s.sub Cat notice: noted.\n");
}

TEST(LoggerTest, RendersThePublicPlaceholdersInOrder) {
  struct Case {
    const char* format;
    const char* text;
    long number;
    const char* expected;
  };
  // The last case has no complete placeholder: "%{public}" lacks its conversion letter, and plain
  // "%s" and "%ld" are not recognised, so the format comes back unchanged.
  static constexpr Case kCases[] = {
      {"Runner setup failed (%{public}s code %{public}ld).", "SMAppServiceErrorDomain", 1,
       "Runner setup failed (SMAppServiceErrorDomain code 1)."},
      {"Runner approval is required (%{public}s code %{public}ld).", "NSPOSIXErrorDomain", -22,
       "Runner approval is required (NSPOSIXErrorDomain code -22)."},
      {"100% %{public} %s %ld", "x", 3, "100% %{public} %s %ld"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Logger::render(c.format, c.text, c.number), c.expected);
  }
}

}  // namespace
}  // namespace platform
