#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tavro::testing {

// The tests run as root, which no permission check stops, and must never mount
// anything in the machine's own namespace. These helpers run a piece of a test in
// a forked child that can drop to an unprivileged user or mount a tiny file system
// privately; the child reports in text because gtest assertions do not cross fork.

struct ChildResult {
  enum class Kind { done, skipped, crashed };
  Kind kind = Kind::crashed;
  std::string text;  // the body's result, the skip reason, or how the child ended
};

// Runs `body` in a forked child and returns what it returned. A body returns
// skipBecause(reason) when the machine cannot provide what it needs.
ChildResult runInChild(const std::function<std::string()>& body);
std::string skipBecause(const std::string& reason);

inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// In a child only. Empty on success, else why it was impossible.
std::string becomeUnprivileged();
std::string mountPrivateTmpfs(const std::filesystem::path& where, std::size_t bytes);

}  // namespace tavro::testing
