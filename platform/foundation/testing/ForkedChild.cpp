/*
 * Runs a test body in a forked child whose result string comes back to the parent through a pipe.
 * The body may first mount a private file system and then drop its user, in that order, since
 * mounting needs the privileges that dropping gives up. A skip travels on the same pipe, as a
 * string with a marker in front.
 */
#include "platform/foundation/testing/ForkedChild.h"
#include "platform/foundation/WriteAll.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tavro::testing {
namespace {

constexpr std::string_view kSkipMarker = "\x01skip:";

}  // namespace

std::string skipBecause(const std::string& reason) { return std::string(kSkipMarker) + reason; }

ChildResult runInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {ChildResult::Kind::crashed, "pipe failed"};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {ChildResult::Kind::crashed, "fork failed"};
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    platform::writeAll(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to end of file before waitpid: a child whose output exceeds the pipe's capacity blocks
  // in write until someone reads, so waiting first would hang.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal or a non-zero exit discards the text, which may be incomplete.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {ChildResult::Kind::crashed,
            "child ended abnormally (status " + std::to_string(status) + ")"};
  }
  if (out.rfind(kSkipMarker, 0) == 0)
    return {ChildResult::Kind::skipped, out.substr(kSkipMarker.size())};
  return {ChildResult::Kind::done, out};
}

std::string becomeUnprivileged() {
  if (::getuid() != 0) return {};  // already a user whom permissions stop
  // The order matters: after setuid the process may no longer change its groups, and root's
  // supplementary groups would stay.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGid) != 0 ||
      ::setuid(kUnprivilegedUid) != 0) {
    return std::string("cannot drop to uid 65534: ") + std::strerror(errno);
  }
  return {};
}

std::string giveToChildUser(const std::filesystem::path& path) {
  if (::getuid() != 0) return {};
  if (::chown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0) {
    return "cannot chown " + path.string() + ": " + std::strerror(errno);
  }
  return {};
}

std::string mountPrivateTmpfs(const std::filesystem::path& where, std::size_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("no private mount namespace: ") + std::strerror(errno);
  }
  // Mounts may still be shared with the parent namespace after unshare, so propagation is cut
  // before the tmpfs is mounted.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tavro-test", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace tavro::testing
