#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A uniform type identifier from the one registry table of this layer. Two values
// are equal when they name the same registered type; conformance is a separate
// question (conformsTo). Types that are not in the table do not exist here: no
// dynamic types are made up for unknown identifiers or MIME types.
class UTType final {
 public:
  // The registered type named by `identifier`. Identifiers are compared without
  // regard to ASCII letter case, as type identifiers are; the type keeps its
  // registered spelling. Absent for an identifier the table does not hold.
  static std::optional<UTType> typeWithIdentifier(std::string identifier);

  // The registered type whose MIME types include `mimeType` and that conforms to
  // `conformingTo`. `mimeType` is taken as an HTTP response reports it: whatever
  // follows the first ';' (parameters such as charset) is ignored, surrounding
  // blanks are trimmed, and type and subtype compare case-insensitively.
  // Absent when no registered type matches.
  static std::optional<UTType> typeWithMIMEType(std::string mimeType, const UTType& conformingTo);

  static UTType jpeg();
  static UTType png();
  static UTType gif();
  static UTType image();
  static UTType audio();
  static UTType audiovisualContent();
  static UTType data();
  static UTType content();
  static UTType item();

  const std::string& identifier() const;
  // Without the dot; absent for abstract types such as public.data.
  std::optional<std::string> preferredFilenameExtension() const;
  std::optional<std::string> preferredMIMEType() const;
  // The registered type whose filename extensions include `extension` (without
  // the dot, compared case-insensitively). Absent when none does.
  static std::optional<UTType> typeWithFilenameExtension(std::string extension);

  // True when this type is `other` or inherits from it, directly or through its parents.
  bool conformsTo(const UTType& other) const;

  friend bool operator==(const UTType& a, const UTType& b) { return a.entry_ == b.entry_; }

  struct Entry;

 private:
  explicit UTType(const Entry* entry) : entry_(entry) {}
  const Entry* entry_;
};

}  // namespace platform
