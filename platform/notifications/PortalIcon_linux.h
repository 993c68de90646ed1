#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The largest icon side the desktop portal keeps; it also wants icons square.
inline constexpr int kPortalIconMaximumSide = 512;
// The most pixels an image may have to be made an icon. PNG and GIF are decoded
// whole before they are scaled (and a progressive JPEG keeps all its coefficients),
// at 4 to 8 bytes a pixel; a few hundred KiB of PNG can declare billions.
inline constexpr std::size_t kPortalIconMaximumPixels = 2048 * 2048;
// The most frames a GIF may have. Only the first is shown, but gdk-pixbuf reads
// them all, and appends each to a list that it walks from the start.
inline constexpr std::size_t kPortalIconMaximumFrames = 1000;
// The largest file read: more than any artwork the extension keeps.
inline constexpr std::size_t kPortalIconMaximumFileBytes = 16 * 1024 * 1024;

// The image in `file` as the desktop portal takes an icon: its bytes unchanged when
// it is square and at most kPortalIconMaximumSide on a side; otherwise a PNG of it
// scaled down to fit and centred on a transparent square. Only PNG, JPEG and GIF
// are taken, told by their first bytes, never by the name; the size is read from
// the file's header before anything is decoded, and the image is decoded at the
// size it is shown at (which spares a JPEG most of its decoding). gdk-pixbuf
// (loaded at run time, the first time an image needs it) reads and writes the
// images. Absent when the file cannot be read, is of another type, is larger than
// kPortalIconMaximumFileBytes, has (or, for a GIF, its screen or one of its
// frames has) more than kPortalIconMaximumPixels, is a GIF of more than
// kPortalIconMaximumFrames frames, or cannot be decoded, or gdk-pixbuf is not there.
std::optional<std::string> portalIconBytes(const std::filesystem::path& file);

}  // namespace platform
