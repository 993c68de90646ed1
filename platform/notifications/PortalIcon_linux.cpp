#include "platform/notifications/PortalIcon_linux.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/RuntimeLibrary_linux.h"

namespace platform {
namespace {

// The few gdk-pixbuf and GLib calls used, with their C signatures; opaque types
// stand for GdkPixbuf, GdkPixbufLoader, GdkPixbufFormat and GError.
struct Pixbuf;
struct PixbufLoader;
struct GlibError;
constexpr int kRgbColorspace = 0;  // GDK_COLORSPACE_RGB
constexpr int kBilinear = 2;       // GDK_INTERP_BILINEAR

struct PixbufFormat;

struct PixbufLibrary {
  PixbufFormat* (*fileInfo)(const char*, int*, int*) = nullptr;
  char* (*formatName)(PixbufFormat*) = nullptr;
  Pixbuf* (*newFromFile)(const char*, GlibError**) = nullptr;
  Pixbuf* (*scaleSimple)(const Pixbuf*, int, int, int) = nullptr;
  PixbufLoader* (*loaderWithType)(const char*, GlibError**) = nullptr;
  void (*loaderSetSize)(PixbufLoader*, int, int) = nullptr;
  int (*loaderWrite)(PixbufLoader*, const unsigned char*, unsigned long, GlibError**) = nullptr;
  int (*loaderClose)(PixbufLoader*, GlibError**) = nullptr;
  Pixbuf* (*loaderPixbuf)(PixbufLoader*) = nullptr;
  Pixbuf* (*addAlpha)(const Pixbuf*, int, unsigned char, unsigned char, unsigned char) = nullptr;
  Pixbuf* (*create)(int, int, int, int, int) = nullptr;
  void (*fill)(Pixbuf*, unsigned) = nullptr;
  void (*copyArea)(const Pixbuf*, int, int, int, int, Pixbuf*, int, int) = nullptr;
  int (*width)(const Pixbuf*) = nullptr;
  int (*height)(const Pixbuf*) = nullptr;
  int (*saveToBuffer)(Pixbuf*, char**, unsigned long*, const char*, GlibError**, ...) = nullptr;
  void (*unref)(void*) = nullptr;
  void (*freeMemory)(void*) = nullptr;
  void (*freeError)(GlibError*) = nullptr;
};

// Loaded once, for the life of the process; null when it cannot be.
const PixbufLibrary* pixbufLibrary() {
  static const PixbufLibrary* const loaded = []() -> const PixbufLibrary* {
    void* library = openRuntimeLibrary("libgdk_pixbuf-2.0.so.0");
    if (library == nullptr) return nullptr;
    static PixbufLibrary table;
    const bool ok = bindSymbol(library, "gdk_pixbuf_get_file_info", table.fileInfo) &&
                    bindSymbol(library, "gdk_pixbuf_format_get_name", table.formatName) &&
                    bindSymbol(library, "gdk_pixbuf_new_from_file", table.newFromFile) &&
                    bindSymbol(library, "gdk_pixbuf_scale_simple", table.scaleSimple) &&
                    bindSymbol(library, "gdk_pixbuf_loader_new_with_type", table.loaderWithType) &&
                    bindSymbol(library, "gdk_pixbuf_loader_set_size", table.loaderSetSize) &&
                    bindSymbol(library, "gdk_pixbuf_loader_write", table.loaderWrite) &&
                    bindSymbol(library, "gdk_pixbuf_loader_close", table.loaderClose) &&
                    bindSymbol(library, "gdk_pixbuf_loader_get_pixbuf", table.loaderPixbuf) &&
                    bindSymbol(library, "gdk_pixbuf_add_alpha", table.addAlpha) &&
                    bindSymbol(library, "gdk_pixbuf_new", table.create) &&
                    bindSymbol(library, "gdk_pixbuf_fill", table.fill) &&
                    bindSymbol(library, "gdk_pixbuf_copy_area", table.copyArea) &&
                    bindSymbol(library, "gdk_pixbuf_get_width", table.width) &&
                    bindSymbol(library, "gdk_pixbuf_get_height", table.height) &&
                    bindSymbol(library, "gdk_pixbuf_save_to_buffer", table.saveToBuffer) &&
                    bindSymbol(library, "g_object_unref", table.unref) &&
                    bindSymbol(library, "g_free", table.freeMemory) &&
                    bindSymbol(library, "g_error_free", table.freeError);
    return ok ? &table : nullptr;
  }();
  return loaded;
}

// A GObject reference (a pixbuf, a loader) that lets go of itself.
template <class T>
class ObjectRef final {
 public:
  ObjectRef(const PixbufLibrary& lib, T* object) : lib_(lib), object_(object) {}
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() {
    if (object_ != nullptr) lib_.unref(object_);
  }
  T* get() const { return object_; }

 private:
  const PixbufLibrary& lib_;
  T* object_;
};
using PixbufRef = ObjectRef<Pixbuf>;

// What an image's header says: the gdk-pixbuf loader that reads it and the most
// pixels that decoding it holds at once.
struct ImageHeader {
  const char* loader;
  int width;
  int height;
  std::uint64_t largestPixels;  // the image's, or for a GIF the largest of its screen and frames
  std::size_t frames = 1;
};

unsigned byteAt(std::string_view bytes, std::size_t at) {
  return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u;
}
unsigned bigEndian16(std::string_view bytes, std::size_t at) {
  return byteAt(bytes, at) << 8 | byteAt(bytes, at + 1);
}
unsigned littleEndian16(std::string_view bytes, std::size_t at) {
  return byteAt(bytes, at) | byteAt(bytes, at + 1) << 8;
}

std::optional<ImageHeader> pngHeader(std::string_view bytes) {
  // The signature, then IHDR: length, "IHDR", width, height (32-bit, big-endian).
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return std::nullopt;
  const auto word = [&](std::size_t at) {
    return std::uint64_t{bigEndian16(bytes, at)} << 16 | bigEndian16(bytes, at + 2);
  };
  const std::uint64_t width = word(16);
  const std::uint64_t height = word(20);
  if (width > INT32_MAX || height > INT32_MAX) return std::nullopt;
  return ImageHeader{"png", static_cast<int>(width), static_cast<int>(height), width * height};
}

// The frame of the first start-of-frame marker, which is the one libjpeg decodes.
std::optional<ImageHeader> jpegHeader(std::string_view bytes) {
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (byteAt(bytes, at) != 0xFF) return std::nullopt;
    const unsigned marker = byteAt(bytes, at + 1);
    if (marker == 0xFF) {  // fill
      ++at;
      continue;
    }
    const bool startOfFrame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      if (at + 9 > bytes.size()) return std::nullopt;
      const unsigned height = bigEndian16(bytes, at + 5);
      const unsigned width = bigEndian16(bytes, at + 7);
      return ImageHeader{"jpeg", static_cast<int>(width), static_cast<int>(height),
                         std::uint64_t{width} * height};
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the data
    at += 2 + bigEndian16(bytes, at + 2);
  }
  return std::nullopt;
}

// The logical screen, which gdk-pixbuf composes each frame into, and every frame,
// whose indexes it decodes at the frame's own size, however large.
std::optional<ImageHeader> gifHeader(std::string_view bytes) {
  if (bytes.size() < 13) return std::nullopt;
  const unsigned width = littleEndian16(bytes, 6);
  const unsigned height = littleEndian16(bytes, 8);
  std::uint64_t largest = std::uint64_t{width} * height;
  std::size_t frames = 0;
  const auto colorTable = [&](std::size_t flagsAt) -> std::size_t {
    const unsigned flags = byteAt(bytes, flagsAt);
    return (flags & 0x80) != 0 ? 3u << ((flags & 0x07) + 1) : 0;
  };
  const auto skipSubBlocks = [&](std::size_t at) {
    while (at < bytes.size() && byteAt(bytes, at) != 0) at += 1 + byteAt(bytes, at);
    return at + 1;
  };
  std::size_t at = 13 + colorTable(10);
  while (at < bytes.size()) {
    const unsigned block = byteAt(bytes, at);
    if (block == 0x21) {  // extension: label, sub-blocks
      at = skipSubBlocks(at + 2);
    } else if (block == 0x2C) {  // image: position, size, flags, colours, code size, data
      largest = std::max(
          largest, std::uint64_t{littleEndian16(bytes, at + 5)} * littleEndian16(bytes, at + 7));
      ++frames;
      at = skipSubBlocks(at + 10 + colorTable(at + 9) + 1);
    } else {
      break;  // the trailer, or what the decoder stops at too
    }
  }
  return ImageHeader{"gif", static_cast<int>(width), static_cast<int>(height), largest, frames};
}

std::optional<ImageHeader> imageHeader(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return pngHeader(bytes);
  if (bytes.starts_with("\xFF\xD8\xFF")) return jpegHeader(bytes);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return gifHeader(bytes);
  return std::nullopt;
}

// The largest size within `side` on a side with the image's proportions.
std::pair<int, int> fitted(const ImageHeader& header, int side) {
  const int longest = std::max(header.width, header.height);
  if (longest <= side) return {header.width, header.height};
  const double scale = static_cast<double>(side) / longest;
  return {std::max(1, static_cast<int>(header.width * scale + 0.5)),
          std::max(1, static_cast<int>(header.height * scale + 0.5))};
}

// gdk-pixbuf's GIF reader, fed in pieces, is several times slower than its reader
// of whole files, and slower still the smaller the pieces (4 KiB at a time, as
// gdk_pixbuf_new_from_file_at_scale feeds it, took 13 s for a 2 MB GIF): a GIF is
// read from its file, once gdk-pixbuf has said that it reads it as a GIF of that
// size, and then scaled. A GIF is decoded whole in any case.
PixbufRef decodeGif(const PixbufLibrary& lib, const std::filesystem::path& file,
                    const ImageHeader& header, int side) {
  int width = 0;
  int height = 0;
  PixbufFormat* format = lib.fileInfo(file.c_str(), &width, &height);
  if (format == nullptr || width != header.width || height != header.height) {
    return PixbufRef(lib, nullptr);
  }
  char* name = lib.formatName(format);
  const bool gif = name != nullptr && std::string_view(name) == header.loader;
  lib.freeMemory(name);
  if (!gif) return PixbufRef(lib, nullptr);
  GlibError* error = nullptr;
  PixbufRef whole(lib, lib.newFromFile(file.c_str(), &error));
  if (error != nullptr) lib.freeError(error);
  if (whole.get() == nullptr) return PixbufRef(lib, nullptr);
  const auto [scaledWidth, scaledHeight] = fitted(header, side);
  PixbufRef scaled(lib, lib.scaleSimple(whole.get(), scaledWidth, scaledHeight, kBilinear));
  if (scaled.get() == nullptr) return PixbufRef(lib, nullptr);
  return PixbufRef(lib, lib.addAlpha(scaled.get(), 0, 0, 0, 0));
}

// The image decoded by the loader of its type, scaled while it is read to fit
// within `side` (a JPEG is then decoded at an eighth, a quarter or half its size).
// Null when it cannot be decoded.
PixbufRef decode(const PixbufLibrary& lib, std::string_view bytes, const ImageHeader& header,
                 int side) {
  GlibError* error = nullptr;
  ObjectRef<PixbufLoader> loader(lib, lib.loaderWithType(header.loader, &error));
  if (error != nullptr) lib.freeError(std::exchange(error, nullptr));
  if (loader.get() == nullptr) return PixbufRef(lib, nullptr);
  if (std::max(header.width, header.height) > side) {
    const auto [width, height] = fitted(header, side);
    lib.loaderSetSize(loader.get(), width, height);
  }
  // In one piece: the PNG and JPEG readers take it as fast as a file.
  const bool written =
      lib.loaderWrite(loader.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), &error) != 0;
  if (error != nullptr) lib.freeError(std::exchange(error, nullptr));
  // Closed even after a failed write, which the loader requires before it goes.
  const bool closed = lib.loaderClose(loader.get(), &error) != 0;
  if (error != nullptr) lib.freeError(error);
  Pixbuf* pixbuf = lib.loaderPixbuf(loader.get());
  if (!written || !closed || pixbuf == nullptr) return PixbufRef(lib, nullptr);
  // The loader owns the pixbuf it gives; the copy with alpha is ours and outlives it.
  return PixbufRef(lib, lib.addAlpha(pixbuf, 0, 0, 0, 0));
}

}  // namespace

std::optional<std::string> portalIconBytes(const std::filesystem::path& file) {
  const PixbufLibrary* lib = pixbufLibrary();
  if (lib == nullptr) return std::nullopt;
  auto bytes = FileSystem::real().readFile(file, kPortalIconMaximumFileBytes);
  if (!bytes) return std::nullopt;
  const auto header = imageHeader(*bytes);
  if (!header || header->width <= 0 || header->height <= 0 ||
      header->largestPixels > kPortalIconMaximumPixels ||
      header->frames > kPortalIconMaximumFrames) {
    return std::nullopt;
  }
  if (header->width == header->height && header->width <= kPortalIconMaximumSide) {
    return std::move(*bytes);
  }

  const PixbufRef image = std::string_view(header->loader) == "gif"
                              ? decodeGif(*lib, file, *header, kPortalIconMaximumSide)
                              : decode(*lib, *bytes, *header, kPortalIconMaximumSide);
  if (image.get() == nullptr) return std::nullopt;
  const int width = lib->width(image.get());
  const int height = lib->height(image.get());
  const int side = std::max(width, height);
  if (side > kPortalIconMaximumSide) return std::nullopt;
  PixbufRef square(*lib, lib->create(kRgbColorspace, 1, 8, side, side));
  if (square.get() == nullptr) return std::nullopt;
  lib->fill(square.get(), 0x00000000);  // transparent
  lib->copyArea(image.get(), 0, 0, width, height, square.get(), (side - width) / 2,
                (side - height) / 2);

  GlibError* error = nullptr;
  char* buffer = nullptr;
  unsigned long size = 0;
  const int saved =
      lib->saveToBuffer(square.get(), &buffer, &size, "png", &error, static_cast<char*>(nullptr));
  if (error != nullptr) lib->freeError(error);
  if (!saved || buffer == nullptr) return std::nullopt;
  std::string out(buffer, size);
  lib->freeMemory(buffer);
  return out;
}

}  // namespace platform
