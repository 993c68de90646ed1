#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The largest icon side the desktop portal keeps; it also wants icons square.
inline constexpr int kPortalIconMaximumSide = 512;

// The image in `file` as the desktop portal takes an icon: its bytes unchanged when
// it is square and at most kPortalIconMaximumSide on a side; otherwise a PNG of it
// scaled down to fit and centred on a transparent square. gdk-pixbuf (loaded at
// run time, the first time an image needs it) reads and writes the images. Absent
// when the file cannot be read or decoded, or gdk-pixbuf is not there.
std::optional<std::string> portalIconBytes(const std::filesystem::path& file);

}  // namespace platform
