/*
 * Runs a child process under a time limit and offers a listening socket that answers nothing.
 * runProcess wires pipes to the child, then feeds its input and drains both outputs from a single
 * poll loop, so that neither side blocks on a full pipe. When both outputs have ended or the
 * deadline has passed, it reaps the child, killing it if it is still running. One deadline,
 * counted from just before the spawn, covers both phases.
 */
#include "platform/notifications/testing/ProcessRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tavro::testing {

namespace {

// Reads errno, so it must directly follow the call it judges.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ProcessOutput runProcess(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments, const std::string& input,
                         std::chrono::milliseconds limit, const ProcessOptions& options) {
  // A child that exits before reading all its input must not take the test with it.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // dup2 in the child clears close-on-exec on 0, 1 and 2, while the original pipe ends vanish at
  // exec. Otherwise the child would hold the write end of its own input and never see it end.
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0,
        "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  switch (options.standardOutput) {
    case ProcessOptions::Output::pipe:
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      break;
    // Here and for a file, the child gets no write end of the out pipe, so reading out[0] meets
    // end of file at once and the loop goes on for standard error alone.
    case ProcessOptions::Output::closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case ProcessOptions::Output::file:
      posix_spawn_file_actions_addopen(&actions, 1, options.standardOutputFile.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argvStrings{executable.string()};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken only after argvStrings is complete, since its growth could move the
  // strings.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent then drops its copies of the child's ends: while it held out[1] or err[1], the
  // reads below would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number instead of setting errno, which check reads.
  if (spawned != 0) {
    errno = spawned;
    check(false, "posix_spawn");
  }

  ProcessOutput result;
  std::size_t written = 0;
  // Non-blocking, so that input larger than the pipe's free space is written in parts while the
  // outputs are still being drained.
  int stdinFd = in[1];
  ::fcntl(stdinFd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(stdinFd);
    // -1 marks the input as closed, and poll is then given only the two outputs.
    stdinFd = -1;
  }
  std::string partial;
  bool outOpen = true, errOpen = true;
  const auto deadline = start + limit;
  // Signal 0 means that none is wanted, so it counts as already sent.
  bool signalled = options.signal == 0;
  while (outOpen || errOpen) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!signalled && now >= start + options.signalAfter) {
      ::kill(pid, options.signal);
      signalled = true;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {stdinFd, POLLOUT, 0}};
    const auto wake = signalled ? deadline : std::min(deadline, start + options.signalAfter);
    // The cast drops fractions, so 0.4 ms left would give a timeout of 0 and a busy loop; the
    // added 1 makes it 1 ms.
    const int timeout =
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) +
        1;
    if (::poll(fds, stdinFd >= 0 ? 3 : 2, timeout) < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    char buffer[4096];
    // POLLERR reports that the child's read end is gone; the write then fails and the input is
    // closed.
    if (stdinFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(stdinFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(stdinFd);
        stdinFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) {
        outOpen = false;
      } else {
        // A read may end in the middle of a line: "ab\ncd" yields the line "ab" and leaves "cd"
        // for the next read. Lines completed by one read share its time.
        partial.append(buffer, static_cast<std::size_t>(n));
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        for (auto newline = partial.find('\n'); newline != std::string::npos;
             newline = partial.find('\n')) {
          result.stdoutLines.push_back({partial.substr(0, newline), at});
          partial.erase(0, newline + 1);
        }
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(err[0], buffer, sizeof buffer);
      if (n <= 0) {
        errOpen = false;
      } else {
        result.standardError.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  if (stdinFd >= 0) ::close(stdinFd);
  ::close(out[0]);
  ::close(err[0]);
  if (!partial.empty()) result.stdoutLines.push_back({partial, result.elapsed});

  int status = 0;
  bool exited = false;
  // A child may close both outputs and still run, so its exit is polled for until the same
  // deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    ::usleep(2000);
  }
  // After SIGKILL the blocking wait reaps the child, and exitStatus keeps its -1.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else {
    // The shell's convention: a child ended by SIGTERM, 15, gives 143.
    result.exitStatus = 128 + WTERMSIG(status);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return result;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd_ >= 0, "socket");
  sockaddr_in address{};
  // sin_port stays 0, so bind picks a free port, which getsockname then reports.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(fd_, 64) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace tavro::testing
