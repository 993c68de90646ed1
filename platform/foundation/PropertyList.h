#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform {

// A property list read with libplist 2.2, owned.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The largest property list read. Ours are a few KiB; the bound also keeps the
// nesting an XML list can reach (libplist frees a tree recursively) far inside a
// thread's stack.
inline constexpr std::size_t kMaximumPropertyListBytes = 1024 * 1024;

// A binary or XML property list, parsed whole (never with plist_from_memory, whose
// signature changed after 2.2), with its strings read by their length.
class PropertyList final {
 public:
  // An empty list (root() null) when the bytes are neither format, are empty or
  // larger than kMaximumPropertyListBytes, or when a binary list nests or expands
  // beyond what any list of ours does: its objects may be shared, so a few hundred
  // bytes can stand for billions of nodes, which libplist would build one by one.
  static PropertyList parse(std::string_view bytes);

  plist_t root() const { return root_.get(); }

  // The elements of an array node, in order (plist_array_get_item walks the
  // array from its start each time); none for any other node.
  static std::vector<plist_t> items(plist_t array);

  // The text of a string node, read with its length (libplist 2.2's
  // plist_get_string_val aborts the process on a NUL). Absent for any other node,
  // and for a string that holds a NUL, in either format: no file name, unit name,
  // class name or C string can carry one, so such a value fails every check.
  std::optional<std::string> string(plist_t node) const;

 private:
  PlistPtr root_;
  // Strings of a binary list that hold a NUL: libplist 2.2 ends their text at it.
  std::unordered_set<plist_t> nulStrings_;
};

}  // namespace platform
