#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tavro::testing {

// No permission check stops root, and the tests must never mount anything in the
// machine's own namespace. These helpers run a piece of a test in a forked child that
// can drop to an unprivileged user or mount a tiny file system privately; the child
// reports in text because gtest assertions do not cross fork. A test that checks a
// permission then holds as root (the child is another user) and as an ordinary user
// (the child stays that user, whom a mode without the owner's bit stops).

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

// In a child only. Empty on success, else why it was impossible. As root, the child
// becomes kUnprivilegedUid; as any other user it stays who it is.
std::string becomeUnprivileged();
// Gives `path` to the user becomeUnprivileged() leaves the child as: chowns it to
// kUnprivilegedUid as root, and changes nothing otherwise (the caller owns it already).
// Empty on success, else why not.
std::string giveToChildUser(const std::filesystem::path& path);
std::string mountPrivateTmpfs(const std::filesystem::path& where, std::size_t bytes);

}  // namespace tavro::testing
