// What the portal's icon costs for the largest artwork of each kind, each figure
// beside its target: any artwork the extension keeps (at most 5 MiB) is made an
// icon, or refused, within 64 MiB of peak memory and 500 ms. Peak memory is the
// probe process's own (VmHWM as ru_maxrss, taken by the small peak_rss helper that
// forks it), gdk-pixbuf and its loaders included; the time is the call's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/TestImages.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::PngPixels;

const fs::path kProbe = TAVRO_PORTAL_ICON_PROBE;
const fs::path kPeakRss = TAVRO_PEAK_RSS;
constexpr std::size_t kArtworkLimit = 5 * 1024 * 1024;
constexpr double kTargetMiB = 64;
constexpr double kTargetMilliseconds = 500;
constexpr int kRuns = 3;

struct Measured {
  double mib = 0;           // the largest peak of the runs
  double milliseconds = 0;  // the median call
  long iconBytes = -1;
};

Measured measure(const fs::path& image) {
  tavro::testing::TempDir dir("tavro-icon-peak");
  const fs::path peakFile = dir.path() / "peak";
  Measured out;
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    const auto result = tavro::testing::run(
        {kPeakRss.string(), peakFile.string(), kProbe.string(), image.string()});
    EXPECT_EQ(result.exitStatus(), 0) << result.standardError;
    long kib = 0;
    int status = -1;
    std::istringstream(tavro::testing::readFile(peakFile)) >> kib >> status;
    EXPECT_EQ(status, 0);
    double milliseconds = 0;
    std::istringstream(result.standardOutput) >> milliseconds >> out.iconBytes;
    times.push_back(milliseconds);
    out.mib = std::max(out.mib, static_cast<double>(kib) / 1024);
  }
  std::sort(times.begin(), times.end());
  out.milliseconds = times[times.size() / 2];
  return out;
}

// A 64 x 32 GIF of `frames` frames, each one pixel of data.
std::optional<std::string> manyFrames(int frames) {
  std::string out("GIF89a\x40\x00\x20\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
  for (int i = 0; i < frames; ++i) {
    out += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15);
  }
  return out + "\x3b";
}

TEST(PortalIconBench, AnyArtworkCostsLittleMemoryAndTime) {
  struct Row {
    const char* name;
    std::function<std::optional<std::string>()> image;
    bool refused;
  };
  const Row rows[] = {
      // 1.18 GB and 3.2 s when the whole image was decoded before it was scaled.
      {"20,000 x 20,000 grey PNG",
       [] { return tavro::testing::pngImage(20'000, 20'000, PngPixels::grey8); }, true},
      {"2,048 x 2,048 16-bit RGBA PNG (the pixel bound)",
       [] { return tavro::testing::pngImage(2048, 2048, PngPixels::rgba16); }, false},
      {"2,048 x 2,048 progressive JPEG, full chroma",
       [] { return tavro::testing::jpegImage(2048, 2048, true); }, false},
      {"2,048 x 2,048 GIF", [] { return tavro::testing::gifImage(2048, 2048); }, false},
      // Minutes when every frame was read: gdk-pixbuf appends each to a list.
      {"GIF of 300,000 one-pixel frames", [] { return manyFrames(300'000); }, true},
  };
  tavro::testing::TempDir dir("tavro-icon-bench");
  std::printf(
      "portal icon of the largest artwork of each kind (peak of the process, median "
      "call of %d):\n",
      kRuns);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = row.image();
    ASSERT_TRUE(bytes) << "is the package netpbm installed?";
    ASSERT_LE(bytes->size(), kArtworkLimit) << "no artwork the extension would keep";
    const fs::path file = dir.path() / "artwork";
    tavro::testing::writeFile(file, *bytes);
    const Measured m = measure(file);
    std::printf("  %s, %zu KB: %.1f MiB, %.0f ms, %s (target < %.0f MiB, < %.0f ms)\n", row.name,
                bytes->size() / 1000, m.mib, m.milliseconds,
                m.iconBytes < 0 ? "refused" : "an icon", kTargetMiB, kTargetMilliseconds);
    EXPECT_LT(m.mib, kTargetMiB);
    EXPECT_LT(m.milliseconds, kTargetMilliseconds);
    EXPECT_EQ(m.iconBytes < 0, row.refused);
  }
}

}  // namespace
