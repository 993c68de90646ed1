#include "platform/notifications/PortalIcon_linux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestImages.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using tavro::testing::PngPixels;
using tavro::testing::TempDir;

// The width and height in a PNG's header.
std::pair<int, int> pngSize(const std::string& png) {
  const auto at = [&](std::size_t i) {
    return (static_cast<unsigned char>(png[i]) << 24) |
           (static_cast<unsigned char>(png[i + 1]) << 16) |
           (static_cast<unsigned char>(png[i + 2]) << 8) | static_cast<unsigned char>(png[i + 3]);
  };
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  return {at(16), at(20)};
}

std::string littleEndian16(unsigned value) {
  return {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}

// A GIF of two colours whose frames have a size of their own (the format lets it
// differ from the screen's) and hold a single pixel of data each.
std::string gif(unsigned screenWidth, unsigned screenHeight, unsigned frameWidth,
                unsigned frameHeight, int frames = 1) {
  std::string out = "GIF89a" + littleEndian16(screenWidth) + littleEndian16(screenHeight) +
                    std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff", 9);
  for (int i = 0; i < frames; ++i) {
    out += "\x2c" + littleEndian16(0) + littleEndian16(0) + littleEndian16(frameWidth) +
           littleEndian16(frameHeight) + std::string("\x00\x02\x02\x44\x01\x00", 6);
  }
  return out + "\x3b";
}

class PortalIconTest : public ::testing::Test {
 protected:
  // The icon made of `bytes` in a file named as the store names artwork.
  std::optional<std::string> iconOf(const std::string& bytes) {
    tavro::testing::writeFile(file_, bytes);
    return portalIconBytes(file_);
  }

  void SetUp() override {
    if (!iconOf(tavro::testing::pngImage(8, 8, PngPixels::grey8))) {
      GTEST_SKIP() << "no gdk-pixbuf (package libgdk-pixbuf-2.0-0)";
    }
  }

  TempDir dir_;
  fs::path file_ = dir_.path() / "artwork.png";
};

TEST_F(PortalIconTest, ArtworkIsMadeSquareAndSmallEnoughForThePortal) {
  struct Row {
    const char* name;
    std::function<std::optional<std::string>()> image;
    bool unchanged;
    int side;
  };
  const auto png = [](std::uint32_t width, std::uint32_t height) {
    return
        [=] { return std::optional(tavro::testing::pngImage(width, height, PngPixels::rgba16)); };
  };
  const Row rows[] = {
      {"square and small: sent as it is", png(64, 64), true, 0},
      {"the largest the portal keeps", png(512, 512), true, 0},
      {"scaled down", png(513, 513), false, 512},
      {"wide: scaled and padded", png(1024, 512), false, 512},
      {"tall: padded only", png(100, 300), false, 300},
      {"as many pixels as any image may have", png(2048, 2048), false, 512},
      {"JPEG, decoded at a quarter of its size",
       [] { return tavro::testing::jpegImage(2048, 1024, false); }, false, 512},
      {"progressive JPEG", [] { return tavro::testing::jpegImage(600, 200, true); }, false, 512},
      {"GIF", [] { return tavro::testing::gifImage(300, 100); }, false, 300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto original = row.image();
    ASSERT_TRUE(original) << "is the package netpbm installed?";
    const auto bytes = iconOf(*original);
    ASSERT_TRUE(bytes);
    if (row.unchanged) {
      EXPECT_TRUE(*bytes == *original);
    } else {
      EXPECT_EQ(pngSize(*bytes), std::make_pair(row.side, row.side));
    }
  }
}

// A file that is no PNG, JPEG or GIF goes to no decoder, whatever gdk-pixbuf could
// read; one whose header promises more pixels than the bound is never decoded.
TEST_F(PortalIconTest, RefusesWhatIsNoArtworkOrTooLargeToDecode) {
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"not an image", "not an image"},
      {"a PPM, which gdk-pixbuf reads", tavro::testing::ppmImage(64, 32)},
      {"an SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"32\"/>"},
      {"a PNG cut inside its header",
       tavro::testing::pngImage(64, 32, PngPixels::grey8).substr(0, 20)},
      {"a PNG of one row more than the bound allows",
       tavro::testing::pngImage(2048, 2049, PngPixels::grey8)},
      {"a GIF whose screen is beyond the bound", gif(4096, 4096, 1, 1)},
      {"a GIF whose frame is far larger than its screen", gif(64, 32, 20000, 20000)},
      {"a GIF of more frames than the bound allows", gif(64, 32, 1, 1, 1001)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(iconOf(row.bytes).has_value());
  }
  EXPECT_FALSE(portalIconBytes(dir_.path() / "missing.png").has_value());
  // Within the bounds such GIFs are icons.
  EXPECT_EQ(pngSize(iconOf(gif(64, 32, 64, 32)).value_or("")), std::make_pair(64, 64));
  EXPECT_EQ(pngSize(iconOf(gif(64, 32, 1, 1, 1000)).value_or("")), std::make_pair(64, 64));
}

}  // namespace
}  // namespace platform
