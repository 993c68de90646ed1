#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Where an extension's Info.plist names the class the host makes.
inline constexpr std::string_view kExtensionKey = "NSExtension";
inline constexpr std::string_view kPrincipalClassKey = "NSExtensionPrincipalClass";

// The NSExtension/NSExtensionPrincipalClass string of an Info.plist's bytes (XML
// or binary). Absent when the bytes are no property list, the dictionary or the
// string is missing or of another type, or the string holds a NUL.
std::optional<std::string> extensionPrincipalClass(std::string_view infoPlistBytes);

}  // namespace platform
