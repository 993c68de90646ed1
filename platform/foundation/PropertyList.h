#pragma once

#include <plist/plist.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A property list read with libplist 2.2, owned.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Parses a binary or XML property list (never plist_from_memory, whose signature
// changed after 2.2). Null when the bytes are neither, or empty.
PlistPtr parsePropertyList(std::string_view bytes);

// The text of a string node; empty for any other node.
std::string plistString(plist_t node);

}  // namespace platform
