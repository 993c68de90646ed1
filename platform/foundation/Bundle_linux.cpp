/*
 * Answers lookups in a bundle's Info.plist, with the parsing and the reading of strings left to
 * PropertyList. mainBundle finds the Contents folder from the executable's path and passes on to
 * fromInfoPlist, which reads the file and passes its bytes to fromInfoPlistBytes. A missing bundle
 * or an unreadable file ends in an empty PropertyList, so callers get an object and not an error.
 */
#include "platform/foundation/Bundle.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/PropertyList.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoPlistName = "Info.plist";

class PlistBundleInfo final : public BundleInfo {
 public:
  explicit PlistBundleInfo(PropertyList list) : list_(std::move(list)) {}

  InfoEntry objectForInfoDictionaryKey(std::string_view key) const override {
    plist_t root = list_.root();
    // A list with no root and one whose root is no dictionary both have no keys, so the entry is
    // absent.
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return {};
    plist_t item = plist_dict_get_item(root, std::string(key).c_str());
    if (item == nullptr) return {};
    auto text = list_.string(item);
    // The key exists here, so a value that cannot be given as text is reported as notText and not
    // as absent.
    if (!text) return {InfoEntry::Kind::notText, {}};
    return {InfoEntry::Kind::text, std::move(*text)};
  }

 private:
  PropertyList list_;
};

}  // namespace

std::unique_ptr<BundleInfo> BundleInfo::fromInfoPlist(const fs::path& infoPlist) {
  // The limit is given to the read itself, so an oversized file is turned down before any parsing.
  auto bytes = FileSystem::real().readFile(infoPlist, kMaximumPropertyListBytes);
  if (!bytes) return std::make_unique<PlistBundleInfo>(PropertyList());
  return fromInfoPlistBytes(*bytes);
}

std::unique_ptr<BundleInfo> BundleInfo::fromInfoPlistBytes(std::string_view bytes) {
  return std::make_unique<PlistBundleInfo>(PropertyList::parse(bytes));
}

std::unique_ptr<BundleInfo> BundleInfo::mainBundle() {
  auto contents = mainBundleContentsDirectory();
  if (!contents) return std::make_unique<PlistBundleInfo>(PropertyList());
  return fromInfoPlist(*contents / kInfoPlistName);
}

Result<fs::path> mainBundleContentsDirectory() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(posixError(ec.value(), "/proc/self/exe"));
  const fs::path folder = executable.parent_path();
  const auto name = folder.filename();
  // Only the folder's name is checked, not that an Info.plist exists:
  // /x/A.app/Contents/Helpers/tool gives /x/A.app/Contents.
  if (name != "MacOS" && name != "Helpers") {
    return fail(posixError(ENOENT, executable.string() + " is in no bundle"));
  }
  return folder.parent_path();
}

}  // namespace platform
