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
#include "platform/foundation/PropertyList.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoPlistName = "Info.plist";

class PlistBundleInfo final : public BundleInfo {
 public:
  explicit PlistBundleInfo(PlistPtr root) : root_(std::move(root)) {}

  InfoEntry objectForInfoDictionaryKey(std::string_view key) const override {
    if (!root_ || plist_get_node_type(root_.get()) != PLIST_DICT) return {};
    plist_t item = plist_dict_get_item(root_.get(), std::string(key).c_str());
    if (item == nullptr) return {};
    if (plist_get_node_type(item) != PLIST_STRING) return {InfoEntry::Kind::notText, {}};
    return {InfoEntry::Kind::text, plistString(item)};
  }

 private:
  PlistPtr root_;
};

}  // namespace

std::unique_ptr<BundleInfo> BundleInfo::fromInfoPlist(const fs::path& infoPlist) {
  auto bytes = FileSystem::real().readFile(infoPlist);
  if (!bytes) return std::make_unique<PlistBundleInfo>(nullptr);
  return std::make_unique<PlistBundleInfo>(parsePropertyList(*bytes));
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
  if (name != "MacOS" && name != "Helpers") {
    return fail(posixError(ENOENT, executable.string() + " is in no bundle"));
  }
  return folder.parent_path();
}

}  // namespace platform
