/*
 * Checks what BundleInfo reports for good, odd and damaged property lists, and how the main bundle
 * is found. Ordinary lists are made by libplist in plistBytes; the hostile shapes that it would
 * not write are put together byte by byte with binaryList, ascii and versionAndMore. Most rows go
 * through a real file in a temporary folder. Finding the main bundle depends on where the
 * executable lies, so one test copies this binary into a bundle and runs its Probe test there,
 * which answers through a file.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/PlistBytes.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {
namespace fs = std::filesystem;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

// Names the file the probe writes to; being set at all is what tells the probe that it was started
// on purpose.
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
  // The dictionary takes over the node, so freeing `dict` at the end frees it too.
  if (plist_t v = version()) plist_dict_set_item(dict, "CFBundleVersion", v);
  char* out = nullptr;
  uint32_t length = 0;
  std::string bytes;
  if (binary) {
    plist_to_bin(dict, &out, &length);
    // `out` belongs to libplist and is not a C string in the binary form, so it is copied by
    // length before it is freed.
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
    bool nul = false;  // the version's "[#]" made "[\0]"
  };
  const Row rows[] = {
      {"text", [] { return plist_new_string("1234.5"); }, "text '1234.5'"},
      {"empty text", [] { return plist_new_string(""); }, "text ''"},
      {"number", [] { return plist_new_uint(42); }, "not text"},
      {"dictionary", [] { return plist_new_dict(); }, "not text"},
      {"absent", []() -> plist_t { return nullptr; }, "absent"},
      // No C string carries it, and libplist reads a binary list's ASCII text only
      // up to it: text with a NUL is no text at all.
      {"text with a NUL", [] { return plist_new_string("12[#]34"); }, "not text", true},
      {"UTF-16 text with a NUL", [] { return plist_new_string("\xc3\xa9[#]"); }, "not text", true},
  };
  TempDir tmp;
  for (bool binary : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(binary ? "binary, " : "XML, ") + row.name);
      std::string bytes = plistBytes(binary, row.version);
      // The NUL is put in after the list is written, since plist_new_string takes a C string and
      // would stop at it.
      if (row.nul) bytes = tavro::testing::withNulInside(bytes, "[#]");
      // Makes sure the row tests the format it names: a binary list starts with "bplist", an XML
      // one does not.
      ASSERT_EQ(bytes.rfind("bplist", 0) == 0, binary);
      writeFile(tmp.path() / "Info.plist", bytes);
      auto info = BundleInfo::fromInfoPlist(tmp.path() / "Info.plist");
      EXPECT_EQ(describe(info->objectForInfoDictionaryKey("CFBundleVersion")), row.expected);
      // The neighbouring key must still read well, so a value that is not text spoils only its own
      // entry.
      EXPECT_EQ(describe(info->objectForInfoDictionaryKey("CFBundleName")), "text 'Tavro'");
    }
  }
}

std::string bigEndian(std::uint64_t value, int bytes) {
  std::string out;
  // Highest byte first: bigEndian(5, 4) gives the bytes 0, 0, 0, 5.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A binary list of `objects`, each encoded with 4-byte references; the first is the root.
std::string binaryList(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::string table;
  for (const auto& object : objects) {
    // The offset is taken before the object is appended, so the first one is 8, just past the
    // header.
    table += bigEndian(out.size(), 4);
    out += object;
  }
  const std::size_t tableOffset = out.size();
  // The trailer has 32 bytes: six zeros, the sizes of an offset and of a reference (4 each), then
  // the object count, the root's index 0 and the table's offset in 8 bytes each.
  out += table + std::string(6, '\0') + "\x04\x04" + bigEndian(objects.size(), 8) +
         bigEndian(0, 8) + bigEndian(tableOffset, 8);
  return out;
}

// An ASCII string object of at most 255 characters.
std::string ascii(const std::string& text) {
  // A length below 15 fits in the marker's low four bits, so "7" starts with 0x51.
  // "CFBundleVersion" has exactly 15 characters and needs the longer form, with the length in a
  // byte of its own.
  const std::string marker = text.size() < 15
                                 ? std::string(1, static_cast<char>(0x50 | text.size()))
                                 : "\x5f\x10" + std::string(1, static_cast<char>(text.size()));
  return marker + text;
}

// Objects 0 to 3 of a list: {"CFBundleVersion": "7", "more": <object 4>}.
std::vector<std::string> versionAndMore() {
  // A dictionary lists all its key references before its values: keys 1 and 3, then values 2 and
  // 4. Object 4 is for the caller to append next.
  return {"\xd2" + bigEndian(1, 4) + bigEndian(3, 4) + bigEndian(2, 4) + bigEndian(4, 4),
          ascii("CFBundleVersion"), ascii("7"), ascii("more")};
}

TEST(BundleTest, AnUnreadableInfoPlistHasNoKeys) {
  TempDir tmp;
  const std::string xml = plistBytes(false, [] { return plist_new_string("7"); });
  // Each of 20 arrays names the next twice: 800 bytes that libplist would build
  // as two million nodes.
  std::vector<std::string> shared = versionAndMore();
  for (std::uint32_t level = 0; level < 20; ++level) {
    // Level 0 is object 4 and names object 5; level 19 is object 23 and names 24, the "x" added
    // after the loop. Doubling 20 times reaches that string over 2^20 paths.
    const std::uint32_t next = 5 + level;
    shared.push_back("\xa2" + bigEndian(next, 4) + bigEndian(next, 4));
  }
  shared.push_back(ascii("x"));
  // 100,000 arrays, each in the one before: libplist recurses once per level.
  std::vector<std::string> deep = versionAndMore();
  for (std::uint32_t level = 0; level < 100'000; ++level) {
    deep.push_back("\xa1" + bigEndian(5 + level, 4));
  }
  // The innermost array is empty and ends the chain: it is object 100,004, which the last level
  // names.
  deep.push_back("\xa0");
  std::vector<std::string> plain = versionAndMore();
  plain.push_back(ascii("x"));
  // A control: the same builder with a harmless object 4 must be readable, or "absent" for the two
  // hostile binary lists could just mean that they were built wrongly.
  ASSERT_EQ(describe(BundleInfo::fromInfoPlistBytes(binaryList(plain))
                         ->objectForInfoDictionaryKey("CFBundleVersion")),
            "text '7'");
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
      {"binary, shared objects expanding to millions of nodes", binaryList(shared)},
      {"binary, nested 100,000 levels", binaryList(deep)},
      {"larger than 1 MiB", xml.substr(0, xml.size() - 8) + std::string(1 << 20, ' ') + "</plist>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(tmp.path() / "Info.plist", row.bytes);
    auto info = BundleInfo::fromInfoPlist(tmp.path() / "Info.plist");
    // Several rows do contain a CFBundleVersion, so "absent" shows that the list was refused as a
    // whole and not read in part.
    EXPECT_EQ(describe(info->objectForInfoDictionaryKey("CFBundleVersion")), "absent");
  }
  auto missing = BundleInfo::fromInfoPlist(tmp.path() / "missing.plist");
  EXPECT_EQ(describe(missing->objectForInfoDictionaryKey("CFBundleVersion")), "absent");
}

TEST(BundleTest, ATestBinaryOutsideABundleHasNoContentsDirectory) {
  auto contents = mainBundleContentsDirectory();
  ASSERT_FALSE(contents);
  // Errors compare by domain and code alone, so the description can stay empty here; 2 is ENOENT.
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
    // A copy and not a symbolic link, because /proc/self/exe names the file a link leads to, which
    // lies outside the bundle.
    fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing);
    writeFile(contents / "Info.plist", plistBytes(true, [] { return plist_new_string("99"); }));
    const fs::path output = tmp.path() / "probe.txt";
    // The filter keeps the copy to the probe alone; without it the copy would run this test too
    // and start further copies.
    const auto probe =
        tavro::testing::run({copy.string(), "--gtest_filter=BundleTest.Probe"},
                            {.environmentChanges = {{kProbeOutput, output.string()}}});
    ASSERT_EQ(probe.exitStatus(), 0) << probe.failure << probe.standardError;
    // The folder comes from the probe's own lookup and the version from the Info.plist next to it,
    // so both steps are checked at once.
    EXPECT_EQ(tavro::testing::readFile(output), contents.string() + "\ntext '99'");
  }
}

}  // namespace
}  // namespace platform
