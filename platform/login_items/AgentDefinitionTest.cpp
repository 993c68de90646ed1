#include "platform/login_items/AgentDefinition.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/login_items/SystemdUnit.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

std::string plistOf(const std::string& dictBody) {
  return kHead + std::string("<dict>") + dictBody + "</dict></plist>\n";
}

const std::string kAgentXml = plistOf(
    "<key>Label</key><string>com.example.Agent</string>"
    "<key>BundleProgram</key><string>Contents/Helpers/agent</string>"
    "<key>ProgramArguments</key><array><string>agent</string><string>a "
    "b</string><string>$x</string></array>"
    "<key>RunAtLoad</key><true/>"
    "<key>KeepAlive</key><true/>");

std::string toBinary(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  EXPECT_NE(root, nullptr);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bin, &length);
  plist_free(root);
  std::string out(bin, length);
  std::free(bin);
  return out;
}

class AgentDefinitionFiles : public ::testing::Test {
 protected:
  TempDir dir_{"tavro-agent-def"};
  fs::path contents_ = dir_.path() / "Some App.app" / "Contents";
  fs::path plist(const std::string& name) { return contents_ / kLaunchAgentsFolder / name; }
};

TEST_F(AgentDefinitionFiles, XmlAndBinaryListsReadAlike) {
  writeFile(plist("xml.plist"), kAgentXml);
  writeFile(plist("bin.plist"), toBinary(kAgentXml));
  for (const char* name : {"xml.plist", "bin.plist"}) {
    SCOPED_TRACE(name);
    auto definition = readAgentDefinition(contents_, name);
    ASSERT_TRUE(definition.ok()) << definition.error().description;
    EXPECT_EQ(definition->label, "com.example.Agent");
    EXPECT_EQ(definition->program, dir_.path() / "Some App.app" / "Contents/Helpers/agent");
    EXPECT_EQ(definition->arguments, (std::vector<std::string>{"a b", "$x"}));
    EXPECT_TRUE(definition->runAtLoad);
    EXPECT_TRUE(definition->keepAlive);
    EXPECT_EQ(definition->throttleIntervalSeconds, 10);
  }
}

TEST_F(AgentDefinitionFiles, MissingFileAndFolderlessProgramAreTold) {
  auto missing = readAgentDefinition(contents_, "absent.plist");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), posixError(ENOENT, ""));

  auto noBundle = readAgentDefinition(fs::path(), "absent.plist");
  ASSERT_FALSE(noBundle.ok());
  EXPECT_EQ(noBundle.error(), posixError(ENOENT, ""));

  // A name that climbs out of the folder is no definition's name.
  writeFile(contents_ / "Library/outside.plist", kAgentXml);
  auto climbing = readAgentDefinition(contents_, "../outside.plist");
  ASSERT_FALSE(climbing.ok());
  EXPECT_EQ(climbing.error(), posixError(EINVAL, ""));
}

struct RefusedCase {
  const char* name;
  std::string bytes;
  const char* mentions;  // what the description must name
};

TEST(AgentDefinitionParse, RefusesBadListsWithAClearError) {
  const std::string label = "<key>Label</key><string>com.example.Agent</string>";
  const std::string program = "<key>BundleProgram</key><string>Contents/Helpers/agent</string>";
  const RefusedCase cases[] = {
      {"empty", "", "not a property list"},
      {"random bytes", "\x01\x02garbage\xff", "not a property list"},
      {"truncated XML", kAgentXml.substr(0, kAgentXml.size() / 2), "not a property list"},
      {"truncated binary", toBinary(kAgentXml).substr(0, 40), "not a property list"},
      {"array root", kHead + std::string("<array><string>x</string></array></plist>"),
       "root is not a dictionary"},
      {"no Label", plistOf(program), "Label is missing"},
      {"no BundleProgram", plistOf(label), "BundleProgram is missing"},
      {"Label not text", plistOf("<key>Label</key><integer>3</integer>" + program),
       "Label is not a string"},
      {"Label with a slash", plistOf("<key>Label</key><string>../evil</string>" + program),
       "Label is not a name"},
      {"absolute BundleProgram",
       plistOf(label + "<key>BundleProgram</key><string>/bin/sh</string>"),
       "BundleProgram is not a path"},
      {"RunAtLoad not boolean",
       plistOf(label + program + "<key>RunAtLoad</key><string>yes</string>"),
       "RunAtLoad is not a boolean"},
      {"KeepAlive as conditions", plistOf(label + program + "<key>KeepAlive</key><dict/>"),
       "KeepAlive is not a boolean"},
      {"ProgramArguments not an array",
       plistOf(label + program + "<key>ProgramArguments</key><string>a</string>"),
       "ProgramArguments is not an array"},
      {"ProgramArguments with a number",
       plistOf(label + program +
               "<key>ProgramArguments</key><array><string>a</string><integer>1</integer></array>"),
       "ProgramArguments holds an element"},
      {"ThrottleInterval not a number",
       plistOf(label + program + "<key>ThrottleInterval</key><string>1</string>"),
       "ThrottleInterval is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto definition = parseAgentDefinition(c.bytes, "/Apps/X.app/Contents");
    ASSERT_FALSE(definition.ok());
    EXPECT_EQ(definition.error(), posixError(EINVAL, ""));
    EXPECT_NE(definition.error().description.find(c.mentions), std::string::npos)
        << definition.error().description;
  }
}

TEST(AgentDefinitionParse, OptionalKeysHaveLaunchdDefaults) {
  auto definition =
      parseAgentDefinition(plistOf("<key>Label</key><string>a.b</string><key>BundleProgram</"
                                   "key><string>Contents/MacOS/x</string>"
                                   "<key>ThrottleInterval</key><integer>2</integer>"),
                           "/Apps/X.app/Contents");
  ASSERT_TRUE(definition.ok()) << definition.error().description;
  EXPECT_FALSE(definition->runAtLoad);
  EXPECT_FALSE(definition->keepAlive);
  EXPECT_TRUE(definition->arguments.empty());
  EXPECT_EQ(definition->throttleIntervalSeconds, 2);
}

// The unit text's exact escaping; that systemd reads it back intact is shown by
// the integration test against a real manager.
TEST(SystemdUnitText, QuotesEveryWordAndMapsTheKeys) {
  AgentDefinition definition;
  definition.label = "com.example.Agent";
  definition.program = "/Apps/My App.app/Contents/Helpers/agent";
  definition.arguments = {"a b", "say \"hi\"", "$HOME", "100%", "back\\slash"};
  definition.runAtLoad = true;
  definition.keepAlive = true;
  const std::string unit = systemdUnitText(definition);
  EXPECT_NE(
      unit.find("ExecStart=\"/Apps/My App.app/Contents/Helpers/agent\" \"a b\" \"say \\\"hi\\\"\" "
                "\"$$HOME\" \"100%%\" \"back\\\\slash\"\n"),
      std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=always\nRestartSec=10\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("StartLimitIntervalSec=0\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("[Install]\nWantedBy=default.target\n"), std::string::npos) << unit;

  definition.keepAlive = false;
  const std::string once = systemdUnitText(definition);
  EXPECT_EQ(once.find("Restart="), std::string::npos) << once;
  EXPECT_EQ(once.find("StartLimitIntervalSec"), std::string::npos) << once;
}

}  // namespace
}  // namespace platform
