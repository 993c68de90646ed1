/*
 * Reads a bundle's Info.plist through libplist and answers what it holds under a key. The main
 * bundle is found from the running executable's path, its Info.plist is read whole and parsed, and
 * the resulting tree is owned by the PlistBundleInfo that answers the lookups. A failure on the
 * way gives an object with a null tree instead of an error, so callers get a usable BundleInfo
 * whose keys are absent.
 */
#include "platform/foundation/Bundle.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "platform/foundation/FileSystem.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoPlistName = "Info.plist";

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Null when the bytes are neither a binary nor an XML property list.
PlistPtr parsePlist(const std::string& bytes) {
  // libplist takes a 32-bit length, so a longer input must be refused before the cast below would
  // cut it.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (plist_is_binary(bytes.data(), length)) {
    plist_from_bin(bytes.data(), length, &root);
  } else {
    plist_from_xml(bytes.data(), length, &root);
  }
  // `root` is still null if the parser built nothing, and the caller then gets a null PlistPtr.
  return PlistPtr(root);
}

class PlistBundleInfo final : public BundleInfo {
 public:
  explicit PlistBundleInfo(PlistPtr root) : root_(std::move(root)) {}

  InfoEntry objectForInfoDictionaryKey(std::string_view key) const override {
    // Covers both a list that could not be read and one whose root is, say, a string or an array:
    // neither has keys.
    if (!root_ || plist_get_node_type(root_.get()) != PLIST_DICT) return {};
    // The key is copied because a string_view need not end in the NUL that libplist expects. The
    // item stays part of the tree and is not freed here.
    plist_t item = plist_dict_get_item(root_.get(), std::string(key).c_str());
    if (item == nullptr) return {};
    if (plist_get_node_type(item) != PLIST_STRING) return {InfoEntry::Kind::notText, {}};
    char* raw = nullptr;
    plist_get_string_val(item, &raw);
    // libplist hands over an allocated copy of the string, which the caller must free.
    std::unique_ptr<char, MallocDeleter> owned(raw);
    return {InfoEntry::Kind::text, owned ? std::string(owned.get()) : std::string()};
  }

 private:
  PlistPtr root_;
};

}  // namespace

std::unique_ptr<BundleInfo> BundleInfo::fromInfoPlist(const fs::path& infoPlist) {
  auto bytes = FileSystem::real().readFile(infoPlist);
  if (!bytes) return std::make_unique<PlistBundleInfo>(nullptr);
  return std::make_unique<PlistBundleInfo>(parsePlist(*bytes));
}

std::unique_ptr<BundleInfo> BundleInfo::mainBundle() {
  auto contents = mainBundleContentsDirectory();
  if (!contents) return std::make_unique<PlistBundleInfo>(nullptr);
  return fromInfoPlist(*contents / kInfoPlistName);
}

Result<fs::path> mainBundleContentsDirectory() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(posixError(ec.value(), "/proc/self/exe"));
  const fs::path folder = executable.parent_path();
  const auto name = folder.filename();
  // For /x/A.app/Contents/MacOS/run the folder's name is MacOS and the result is
  // /x/A.app/Contents.
  if (name != "MacOS" && name != "Helpers") {
    return fail(posixError(ENOENT, executable.string() + " is in no bundle"));
  }
  return folder.parent_path();
}

}  // namespace platform
