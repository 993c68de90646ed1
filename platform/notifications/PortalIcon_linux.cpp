#include "platform/notifications/PortalIcon_linux.h"

#include <algorithm>

#include "platform/foundation/FileSystem.h"
#include "platform/foundation/RuntimeLibrary_linux.h"

namespace platform {
namespace {

// The few gdk-pixbuf and GLib calls used, with their C signatures; opaque types
// stand for GdkPixbuf, GdkPixbufFormat and GError.
struct Pixbuf;
struct PixbufFormat;
struct GlibError;
constexpr int kRgbColorspace = 0;  // GDK_COLORSPACE_RGB
constexpr int kBilinear = 2;       // GDK_INTERP_BILINEAR

struct PixbufLibrary {
  PixbufFormat* (*getFileInfo)(const char*, int*, int*) = nullptr;
  Pixbuf* (*newFromFile)(const char*, GlibError**) = nullptr;
  Pixbuf* (*scaleSimple)(const Pixbuf*, int, int, int) = nullptr;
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
    const bool ok = bindSymbol(library, "gdk_pixbuf_get_file_info", table.getFileInfo) &&
                    bindSymbol(library, "gdk_pixbuf_new_from_file", table.newFromFile) &&
                    bindSymbol(library, "gdk_pixbuf_scale_simple", table.scaleSimple) &&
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

// A GdkPixbuf reference that lets go of itself.
class PixbufRef final {
 public:
  PixbufRef(const PixbufLibrary& lib, Pixbuf* pixbuf) : lib_(lib), pixbuf_(pixbuf) {}
  PixbufRef(const PixbufRef&) = delete;
  PixbufRef& operator=(const PixbufRef&) = delete;
  ~PixbufRef() {
    if (pixbuf_ != nullptr) lib_.unref(pixbuf_);
  }
  Pixbuf* get() const { return pixbuf_; }

 private:
  const PixbufLibrary& lib_;
  Pixbuf* pixbuf_;
};

}  // namespace

std::optional<std::string> portalIconBytes(const std::filesystem::path& file) {
  const PixbufLibrary* lib = pixbufLibrary();
  if (lib == nullptr) return std::nullopt;
  int width = 0;
  int height = 0;
  if (lib->getFileInfo(file.c_str(), &width, &height) == nullptr || width <= 0 || height <= 0) {
    return std::nullopt;
  }
  if (width == height && width <= kPortalIconMaximumSide) {
    auto bytes = FileSystem::real().readFile(file);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  GlibError* error = nullptr;
  PixbufRef original(*lib, lib->newFromFile(file.c_str(), &error));
  if (error != nullptr) lib->freeError(error);
  if (original.get() == nullptr) return std::nullopt;
  width = lib->width(original.get());
  height = lib->height(original.get());
  const int side = std::min(std::max(width, height), kPortalIconMaximumSide);
  const double scale = static_cast<double>(side) / std::max(width, height);
  const int scaledWidth = std::max(1, static_cast<int>(width * scale + 0.5));
  const int scaledHeight = std::max(1, static_cast<int>(height * scale + 0.5));
  PixbufRef scaled(*lib, lib->scaleSimple(original.get(), scaledWidth, scaledHeight, kBilinear));
  if (scaled.get() == nullptr) return std::nullopt;
  PixbufRef withAlpha(*lib, lib->addAlpha(scaled.get(), 0, 0, 0, 0));
  PixbufRef square(*lib, lib->create(kRgbColorspace, 1, 8, side, side));
  if (withAlpha.get() == nullptr || square.get() == nullptr) return std::nullopt;
  lib->fill(square.get(), 0x00000000);  // transparent
  lib->copyArea(withAlpha.get(), 0, 0, scaledWidth, scaledHeight, square.get(),
                (side - scaledWidth) / 2, (side - scaledHeight) / 2);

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
