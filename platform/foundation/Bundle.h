#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Result.h"

namespace platform {

// What a bundle's Info.plist holds under one key. "Absent", "not text" and
// "text" (possibly empty) are told apart. A string that holds a NUL character is
// not text: nothing that takes the value could carry it.
struct InfoEntry {
  enum class Kind { absent, notText, text };
  Kind kind = Kind::absent;
  std::string text;  // set for Kind::text
};

// A bundle's information dictionary (Contents/Info.plist), read with libplist
// (XML or binary). An interface so that the setup app's logic can be driven with
// any build in tests.
class BundleInfo {
 public:
  virtual ~BundleInfo() = default;
  virtual InfoEntry objectForInfoDictionaryKey(std::string_view key) const = 0;

  // The bundle that holds the running executable (Contents/MacOS/<name> gives
  // Contents/Info.plist). An Info.plist that is missing or unreadable reads as an
  // empty dictionary, so every key is absent, as for a bare executable.
  static std::unique_ptr<BundleInfo> mainBundle();
  // An Info.plist larger than kMaximumPropertyListBytes reads as an empty one too.
  static std::unique_ptr<BundleInfo> fromInfoPlist(const std::filesystem::path& infoPlist);
  // The same from the file's bytes.
  static std::unique_ptr<BundleInfo> fromInfoPlistBytes(std::string_view bytes);
};

// The Contents directory of the bundle that holds the running executable: the
// parent of the executable's folder when that folder is named MacOS (or Helpers,
// for helper tools). Fails with ENOENT when the executable is in no bundle.
Result<std::filesystem::path> mainBundleContentsDirectory();

}  // namespace platform
