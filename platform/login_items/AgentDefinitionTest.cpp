/*
 * Checks how a launchd-style property list becomes an AgentDefinition and how that in turn becomes
 * the text of a systemd unit. The file-backed tests lay out an app bundle in a temporary folder
 * and read lists and links from it, while the parsing tests hand over bytes together with an
 * invented bundle path. The unit tests then cover the quoting of single words, the refusal of
 * programs that cannot be written, and the whole text, which is fed back into the ownership check.
 * The tests share only constants, so they do not depend on their order.
 */
#include "platform/login_items/AgentDefinition.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/login_items/SystemdUnit_linux.h"
#include "tests/fixtures/PlistBytes.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using tavro::testing::binaryPlistOf;
using tavro::testing::TempDir;
using tavro::testing::withNulInside;
using tavro::testing::writeFile;

// The mark of the units this test writes, as a product would give it.
constexpr std::string_view kOwnerKey = "X-TestLoginItem";

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The body goes in as raw XML without escaping, so a caller can leave keys out or give them the
// wrong type. It is a std::string and not a C string, which lets a NUL in the body survive into
// the list.
std::string plistOf(const std::string& dictBody) {
  return kHead + std::string("<dict>") + dictBody + "</dict></plist>\n";
}

// Holds no ThrottleInterval, so a test that reads 10 for it sees the default. The arguments
// include a space and a `$`, which the parser has to hand on unchanged.
const std::string kAgentXml = plistOf(
    "<key>Label</key><string>com.example.Agent</string>"
    "<key>BundleProgram</key><string>Contents/Helpers/agent</string>"
    "<key>ProgramArguments</key><array><string>agent</string><string>a "
    "b</string><string>$x</string></array>"
    "<key>RunAtLoad</key><true/>"
    "<key>KeepAlive</key><true/>");

class AgentDefinitionFiles : public ::testing::Test {
 protected:
  TempDir dir_{"tavro-agent-def"};
  // Built from dir_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path contents_ = dir_.path() / "Some App.app" / "Contents";
  fs::path plist(const std::string& name) { return contents_ / kLaunchAgentsFolder / name; }
};

TEST_F(AgentDefinitionFiles, XmlAndBinaryListsReadAlike) {
  writeFile(plist("xml.plist"), kAgentXml);
  writeFile(plist("bin.plist"), binaryPlistOf(kAgentXml));
  for (const char* name : {"xml.plist", "bin.plist"}) {
    SCOPED_TRACE(name);
    auto definition = readAgentDefinition(contents_, name);
    // ASSERT rather than EXPECT, because the checks below reach into the definition, which a
    // failed result does not hold.
    ASSERT_TRUE(definition.ok()) << definition.error().description;
    EXPECT_EQ(definition->label, "com.example.Agent");
    // BundleProgram is relative to the bundle, which is the parent of Contents; joining it to
    // contents_ would give Contents/Contents/Helpers/agent.
    EXPECT_EQ(definition->program, dir_.path() / "Some App.app" / "Contents/Helpers/agent");
    // The list has three entries, `agent`, `a b` and `$x`. The first is argv[0] by launchd's
    // convention and not an argument proper, so two remain.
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

  // An empty contents path must give the same error as a list that is not there, so a caller can
  // treat both alike.
  auto noBundle = readAgentDefinition(fs::path(), "absent.plist");
  ASSERT_FALSE(noBundle.ok());
  EXPECT_EQ(noBundle.error(), posixError(ENOENT, ""));

  // A name that climbs out of the folder is no definition's name.
  writeFile(contents_ / "Library/outside.plist", kAgentXml);
  // The list written above is well formed, so its content is no ground for refusal. EINVAL also
  // tells a refused name from a file that was looked for and not found, which gives ENOENT.
  auto climbing = readAgentDefinition(contents_, "../outside.plist");
  ASSERT_FALSE(climbing.ok());
  EXPECT_EQ(climbing.error(), posixError(EINVAL, ""));
}

// A link inside the bundle may lead anywhere; the program must be the bundle's own.
TEST_F(AgentDefinitionFiles, ProgramReachedThroughALinkOutOfTheBundleIsRefused) {
  fs::create_directories(contents_ / "Helpers");
  fs::create_symlink("/bin/true", contents_ / "Helpers/out");
  // Here the way out is a folder in the middle of the path: Contents/Helpers/bin/true lands on
  // /bin/true. Checking only whether the last component is a link would let it pass.
  fs::create_symlink("/bin", contents_ / "Helpers/bin");
  writeFile(contents_ / "Helpers/real", "#!/bin/sh\n");
  // A relative target is resolved from the link's own folder, so this one leads to
  // Contents/Helpers/real and stays inside the bundle.
  fs::create_symlink("real", contents_ / "Helpers/in");
  // The last case has no file behind it and is still accepted: parsing settles where the program
  // would lie, not whether it exists yet.
  const struct {
    const char* program;
    bool accepted;
  } cases[] = {{"Contents/Helpers/out", false},
               {"Contents/Helpers/bin/true", false},
               {"Contents/Helpers/real", true},
               {"Contents/Helpers/in", true},
               {"Contents/Helpers/not yet there", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto definition = parseAgentDefinition(
        plistOf("<key>Label</key><string>a.b</string><key>BundleProgram</key><string>" +
                std::string(c.program) + "</string>"),
        contents_);
    EXPECT_EQ(definition.ok(), c.accepted);
    if (!definition.ok()) {
      EXPECT_EQ(definition.error(), posixError(EINVAL, ""));
    }
  }
}

struct RefusedCase {
  const char* name;
  // A std::string, since the bytes may be empty or hold NULs and their length has to be kept.
  std::string bytes;
  const char* mentions;  // what the description must name
};

// Cutting the binary list at 40 bytes takes off its trailer, which sits at the very end and is
// needed to find the root object. The label with an accented letter is a case of its own because a
// binary list stores non-ASCII text as UTF-16, not as ASCII.
TEST(AgentDefinitionParse, RefusesBadListsWithAClearError) {
  const std::string label = "<key>Label</key><string>com.example.Agent</string>";
  const std::string program = "<key>BundleProgram</key><string>Contents/Helpers/agent</string>";
  // With the bundle at /Apps/X.app, `Contents/../../X.app2/x` resolves to /Apps/X.app2/x. That
  // starts with the same characters as the bundle's path, so a plain string prefix test would
  // accept it; whole path components have to be compared. `Contents/..` resolves to /Apps/X.app
  // itself, which does not count as inside. The literals with a NUL need their `s` suffix:
  // converted from a C string, `a\0b` would end after `a` and lose the rest of the list.
  const RefusedCase cases[] = {
      {"empty", "", "not a property list"},
      {"random bytes", "\x01\x02garbage\xff", "not a property list"},
      {"truncated XML", kAgentXml.substr(0, kAgentXml.size() / 2), "not a property list"},
      {"truncated binary", binaryPlistOf(kAgentXml).substr(0, 40), "not a property list"},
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
      {"BundleProgram climbing out of the bundle",
       plistOf(label + "<key>BundleProgram</key><string>../../../../bin/true</string>"),
       "BundleProgram is not a path inside the bundle"},
      {"BundleProgram climbing into a neighbouring bundle",
       plistOf(label + "<key>BundleProgram</key><string>Contents/../../X.app2/x</string>"),
       "BundleProgram is not a path inside the bundle"},
      {"BundleProgram naming the bundle itself",
       plistOf(label + "<key>BundleProgram</key><string>Contents/..</string>"),
       "BundleProgram is not a path inside the bundle"},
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
      // libplist's own string getter aborts on a NUL, and a binary list's ASCII
      // text is read only up to it, which would leave "com.example.A".
      {"Label with a NUL", plistOf("<key>Label</key><string>a\0b</string>"s + program),
       "Label holds a NUL character"},
      {"Label with a NUL, binary", withNulInside(binaryPlistOf(plistOf(label + program)), "Agent"),
       "Label holds a NUL character"},
      {"Label with a NUL, binary UTF-16",
       withNulInside(
           binaryPlistOf(plistOf("<key>Label</key><string>\xc3\xa9.Agent</string>" + program)),
           "Agent"),
       "Label holds a NUL character"},
      {"BundleProgram with a NUL",
       plistOf(label + "<key>BundleProgram</key><string>Contents/a\0b</string>"s),
       "BundleProgram holds a NUL character"},
      {"ProgramArguments with a NUL",
       plistOf(
           label + program +
           "<key>ProgramArguments</key><array><string>a</string><string>b\0c</string></array>"s),
       "ProgramArguments holds a string with a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto definition = parseAgentDefinition(c.bytes, "/Apps/X.app/Contents");
    ASSERT_FALSE(definition.ok());
    // One expected error serves all the cases although each wants its own words in the
    // description, so this comparison covers the kind of error and the next one the text.
    EXPECT_EQ(definition.error(), posixError(EINVAL, ""));
    EXPECT_NE(definition.error().description.find(c.mentions), std::string::npos)
        << definition.error().description;
  }
}

// ThrottleInterval is set to 2 so that a value read from the list can be told from the default of
// 10. The other optional keys are absent and must come out false or empty.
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

// The unit text's exact escaping; that systemd reads it back intact and runs the
// program with exactly these arguments is shown against a real manager.
TEST(SystemdUnitText, QuotesEachWordAsSystemdReadsIt) {
  // The expected words are raw strings, so `\n` there is a backslash and an `n`; a real line feed
  // would end the ExecStart line. `$` and `%` are doubled because systemd expands both: `$HOME $$`
  // becomes `$$HOME $$$$`. The quotes around each word keep `;` from separating commands and keep
  // an empty argument from vanishing.
  const struct {
    const char* argument;
    const char* written;
  } arguments[] = {
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"$HOME $$", R"("$$HOME $$$$")"},
      {"%h 100%", R"("%%h 100%%")"},
      {R"(back\slash)", R"("back\\slash")"},
      {";", R"(";")"},
      {"-x", R"("-x")"},
      {"", R"("")"},
      {"line\nfeed\ttab\rreturn\x01\x7f", R"("line\nfeed\ttab\rreturn\x01\x7f")"},
      {"Größe ✓", R"("Größe ✓")"},
  };
  for (const auto& a : arguments) {
    SCOPED_TRACE(a.argument);
    auto word = quoteSystemdExecArgument(a.argument);
    ASSERT_TRUE(word.ok());
    EXPECT_EQ(*word, a.written);
  }
  // The program's path gets no variable substitution: '$' stays as it is.
  const struct {
    const char* path;
    const char* written;
  } programs[] = {
      {"/A/My App.app/x", R"("/A/My App.app/x")"},
      {"/A/$HOME $$/x", R"("/A/$HOME $$/x")"},
      {"/A/100% %h/x", R"("/A/100%% %%h/x")"},
      {"/A/-;Größe/x", R"("/A/-;Größe/x")"},
  };
  // Specifiers are expanded in the path too, so `%` is doubled here as in an argument: `100% %h`
  // becomes `100%% %%h`.
  for (const auto& p : programs) {
    SCOPED_TRACE(p.path);
    auto word = quoteSystemdExecProgram(p.path);
    ASSERT_TRUE(word.ok());
    EXPECT_EQ(*word, p.written);
  }
}

TEST(SystemdUnitText, RefusesWhatSystemdCannotRunBeforeAnythingIsWritten) {
  // Quotes, backslashes and control characters are refused in a program's path, although an
  // argument may hold them in escaped form. `\xc0\xaf` is an overlong encoding of `/`, which is
  // not valid UTF-8.
  for (const char* path : {"/A/it's/x", R"(/A/say "hi"/x)", R"(/A/back\slash/x)", "/A/tab\t/x",
                           "/A/cr\r/x", "/A/lf\n/x", "/A/bell\x07/x", "/A/del\x7f/x",
                           "/A/latin1 \xe9/x", "/A/overlong \xc0\xaf/x"}) {
    SCOPED_TRACE(path);
    auto word = quoteSystemdExecProgram(path);
    ASSERT_FALSE(word.ok());
    EXPECT_EQ(word.error(), posixError(EINVAL, ""));
  }
  // The length of 8 is spelled out (3 + 1 + 4) because the constructor would otherwise stop at the
  // NUL. `\xed\xa0\x80` encodes the surrogate U+D800, which UTF-8 does not allow.
  for (const std::string& argument : {std::string("nul\0byte", 8), std::string("latin1 \xe9"),
                                      std::string("surrogate \xed\xa0\x80")}) {
    SCOPED_TRACE(argument);
    EXPECT_FALSE(quoteSystemdExecArgument(argument).ok());
  }
  AgentDefinition definition;
  definition.label = "com.example.Agent";
  definition.program = "/Apps/it's.app/Contents/Helpers/agent";
  // The apostrophe in the bundle's name makes the program unquotable, and that error has to come
  // out of the whole-unit call instead of a partial text.
  auto unit = systemdUnitText(definition, kOwnerKey);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(), posixError(EINVAL, ""));
}

TEST(SystemdUnitText, MapsTheKeysAndMarksTheUnitAsOurs) {
  AgentDefinition definition;
  definition.label = "com.example.Agent";
  definition.program = "/Apps/My App.app/Contents/Helpers/agent";
  definition.arguments = {"a b"};
  definition.runAtLoad = true;
  definition.keepAlive = true;
  auto unit = systemdUnitText(definition, kOwnerKey);
  ASSERT_TRUE(unit.ok());
  // The line feeds on both sides pin the mark to a line of its own, so the label cannot match as
  // part of a longer value.
  EXPECT_NE(unit->find("\nX-TestLoginItem=com.example.Agent\n"), std::string::npos) << *unit;
  // With the `@` prefix systemd takes the word after the program as argv[0], which is why the path
  // appears twice before the first real argument.
  EXPECT_NE(unit->find("Type=exec\nExecStart=\"@/Apps/My App.app/Contents/Helpers/agent\" "
                       "\"/Apps/My App.app/Contents/Helpers/agent\" \"a b\"\n"),
            std::string::npos)
      << *unit;
  EXPECT_NE(unit->find("Restart=always\nRestartSec=10\n"), std::string::npos) << *unit;
  // A program that exits at once starts at about 0, 10, 20, 30 and 40 seconds. These five use up
  // the burst well within the 100 seconds, so the sixth start is refused and the restarts come to
  // an end.
  EXPECT_NE(unit->find("StartLimitIntervalSec=100\nStartLimitBurst=5\n"), std::string::npos)
      << *unit;
  EXPECT_NE(unit->find("[Install]\nWantedBy=default.target\n"), std::string::npos) << *unit;
  EXPECT_TRUE(systemdUnitIsOurs(*unit, definition.label, kOwnerKey));
  // Key and label must both match: another agent's unit is foreign even under the same key, and so
  // is the same label under another product's key.
  EXPECT_FALSE(systemdUnitIsOurs(*unit, "com.example.Other", kOwnerKey));
  EXPECT_FALSE(systemdUnitIsOurs(*unit, definition.label, "X-ElseLoginItem"));
  EXPECT_FALSE(systemdUnitIsOurs("[Service]\nExecStart=/bin/true\n", definition.label, kOwnerKey));
  // What the setup app wrote before its units carried the mark is still its own,
  // and nothing more than exactly that.
  const std::string unmarked =
      "[Unit]\nDescription=com.example.Agent\nStartLimitIntervalSec=0\n\n[Service]\n"
      "ExecStart=\"/Apps/X.app/Contents/Helpers/agent\"\nRestart=always\nRestartSec=10\n\n"
      "[Install]\nWantedBy=default.target\n";
  EXPECT_TRUE(systemdUnitIsOurs(unmarked, definition.label, kOwnerKey));
  EXPECT_FALSE(systemdUnitIsOurs(unmarked, "com.example.Other", kOwnerKey));
  // A single added line makes an unmarked unit foreign, since without the mark only the complete
  // known text speaks for its origin.
  EXPECT_FALSE(systemdUnitIsOurs(unmarked + "ExecStartPre=/bin/rm -rf /tmp/x\n", definition.label,
                                 kOwnerKey));
  EXPECT_FALSE(
      systemdUnitIsOurs("[Unit]\nDescription=com.example.Agent\n", definition.label, kOwnerKey));

  // Without keepAlive nothing is restarted, so the start limits have to go along with the Restart
  // line.
  definition.keepAlive = false;
  auto once = systemdUnitText(definition, kOwnerKey);
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once->find("Restart="), std::string::npos) << *once;
  EXPECT_EQ(once->find("StartLimit"), std::string::npos) << *once;
}

}  // namespace
}  // namespace platform
