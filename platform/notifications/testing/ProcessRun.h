#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro::testing {

struct ProcessOutput {
  // -1 when it did not exit by itself in time (it is then killed); 128 + the
  // signal when a signal ended it.
  int exitStatus = -1;
  struct Line {
    std::string text;
    std::chrono::milliseconds at;  // since the start
  };
  std::vector<Line> stdoutLines;
  std::string standardError;
  std::chrono::milliseconds elapsed{0};
};

// How a run departs from the plain one.
struct ProcessOptions {
  enum class Output { pipe, closed, file };
  Output standardOutput = Output::pipe;
  std::filesystem::path standardOutputFile;  // for Output::file, opened for writing
  // Sent once, this long after the start.
  int signal = 0;
  std::chrono::milliseconds signalAfter{0};
};

// Runs `executable` with `arguments`, writes `input` to its standard input and
// closes it, and gathers its output until it exits or `limit` has passed.
ProcessOutput runProcess(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments, const std::string& input,
                         std::chrono::milliseconds limit, const ProcessOptions& options = {});

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes them) and
// never answers on any of them.
class SilentListener final {
 public:
  SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tavro::testing
