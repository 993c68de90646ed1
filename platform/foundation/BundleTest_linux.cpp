#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {
namespace fs = std::filesystem;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

constexpr char kProbeOutput[] = "TAVRO_BUNDLE_TEST_PROBE_OUTPUT";

std::string describe(const InfoEntry& e) {
  switch (e.kind) {
    case InfoEntry::Kind::absent:
      return "absent";
    case InfoEntry::Kind::notText:
      return "not text";
    case InfoEntry::Kind::text:
      return "text '" + e.text + "'";
  }
  return "?";
}

// An Info.plist whose CFBundleVersion is made by `version` (nothing when it returns null).
std::string plistBytes(bool binary, const std::function<plist_t()>& version) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleName", plist_new_string("Tavro"));
  if (plist_t v = version()) plist_dict_set_item(dict, "CFBundleVersion", v);
  char* out = nullptr;
  uint32_t length = 0;
  std::string bytes;
  if (binary) {
    plist_to_bin(dict, &out, &length);
    bytes.assign(out, length);
    plist_to_bin_free(out);
  } else {
    plist_to_xml(dict, &out, &length);
    bytes.assign(out, length);
    plist_to_xml_free(out);
  }
  plist_free(dict);
  return bytes;
}

TEST(BundleTest, TellsAbsentNotTextAndEmptyTextApartInBothFormats) {
  struct Row {
    const char* name;
    std::function<plist_t()> version;
    const char* expected;
  };
  const Row rows[] = {
      {"text", [] { return plist_new_string("1234.5"); }, "text '1234.5'"},
      {"empty text", [] { return plist_new_string(""); }, "text ''"},
      {"number", [] { return plist_new_uint(42); }, "not text"},
      {"dictionary", [] { return plist_new_dict(); }, "not text"},
      {"absent", []() -> plist_t { return nullptr; }, "absent"},
  };
  TempDir tmp;
  for (bool binary : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(binary ? "binary, " : "XML, ") + row.name);
      const std::string bytes = plistBytes(binary, row.version);
      ASSERT_EQ(bytes.rfind("bplist", 0) == 0, binary);
      writeFile(tmp.path() / "Info.plist", bytes);
      auto info = BundleInfo::fromInfoPlist(tmp.path() / "Info.plist");
      EXPECT_EQ(describe(info->objectForInfoDictionaryKey("CFBundleVersion")), row.expected);
      EXPECT_EQ(describe(info->objectForInfoDictionaryKey("CFBundleName")), "text 'Tavro'");
    }
  }
}

TEST(BundleTest, AnUnreadableInfoPlistHasNoKeys) {
  TempDir tmp;
  const std::string xml = plistBytes(false, [] { return plist_new_string("7"); });
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty file", ""},
      {"random bytes", std::string("\x00\xff\x13garbage", 10)},
      {"truncated XML", xml.substr(0, xml.size() / 2)},
      {"truncated binary", plistBytes(true, [] { return plist_new_string("7"); }).substr(0, 20)},
      {"not a dictionary",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>7</string></plist>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(tmp.path() / "Info.plist", row.bytes);
    auto info = BundleInfo::fromInfoPlist(tmp.path() / "Info.plist");
    EXPECT_EQ(describe(info->objectForInfoDictionaryKey("CFBundleVersion")), "absent");
  }
  auto missing = BundleInfo::fromInfoPlist(tmp.path() / "missing.plist");
  EXPECT_EQ(describe(missing->objectForInfoDictionaryKey("CFBundleVersion")), "absent");
}

TEST(BundleTest, ATestBinaryOutsideABundleHasNoContentsDirectory) {
  auto contents = mainBundleContentsDirectory();
  ASSERT_FALSE(contents);
  EXPECT_EQ(contents.error(), (Error{"NSPOSIXErrorDomain", 2, {}}));
  EXPECT_EQ(describe(BundleInfo::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion")),
            "absent");
}

// Run by the next test from a copy of this binary placed in a bundle; skipped otherwise.
TEST(BundleTest, Probe) {
  const char* output = std::getenv(kProbeOutput);
  if (output == nullptr)
    GTEST_SKIP() << "runs only inside a bundle, started by MainBundleIsTheOneHoldingTheExecutable";
  auto contents = mainBundleContentsDirectory();
  std::ofstream out(output);
  out << (contents ? contents->string() : "error") << "\n"
      << describe(BundleInfo::mainBundle()->objectForInfoDictionaryKey("CFBundleVersion"));
}

TEST(BundleTest, MainBundleIsTheOneHoldingTheExecutable) {
  TempDir tmp;
  const fs::path contents = tmp.path() / "Tavro.app" / "Contents";
  for (const char* folder : {"MacOS", "Helpers"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(contents / folder);
    const fs::path copy = contents / folder / "probe";
    fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing);
    writeFile(contents / "Info.plist", plistBytes(true, [] { return plist_new_string("99"); }));
    const fs::path output = tmp.path() / "probe.txt";
    const std::string command = std::string(kProbeOutput) + "='" + output.string() + "' '" +
                                copy.string() + "' --gtest_filter=BundleTest.Probe >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(tavro::testing::readFile(output), contents.string() + "\ntext '99'");
  }
}

}  // namespace
}  // namespace platform
