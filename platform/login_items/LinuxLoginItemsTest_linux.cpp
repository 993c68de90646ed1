// The choice between the two backends of one home, against a real systemd user
// manager and a real autostart folder: at most one login item, whichever
// session the setup app runs in.
#include "platform/login_items/LinuxLoginItems_linux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "tests/fixtures/SystemdUserManager.h"
#include "tests/fixtures/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
const LoginItemsProduct kProduct{"Test Agent Runner", "Test", "X-TestLoginItem", "X-Test-Agent"};
using namespace std::chrono_literals;
using tavro::testing::ManagerSocketWatch;
using tavro::testing::readFile;
using tavro::testing::SystemdUserManager;
using tavro::testing::TempDir;
using tavro::testing::writeFile;

constexpr const char* kPlistName = "test.Agent.plist";
constexpr const char* kUnit = "test.Agent.service";
constexpr const char* kEntry = "test.Agent.desktop";

std::optional<Error> unregisterAndWait(LoginItemService& service) {
  auto done = std::make_shared<std::promise<std::optional<Error>>>();
  auto future = done->get_future();
  service.unregisterWithCompletionHandler(
      [done](std::optional<Error> error) { done->set_value(std::move(error)); });
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  return future.get();
}

class OneHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!manager_.running()) GTEST_SKIP() << "no systemd user manager: " << manager_.skipReason();
    fs::create_directories(contents_ / "Helpers");
    fs::copy_file(TAVRO_TEST_AGENT, contents_ / "Helpers/test agent");
    fs::create_directories(records_);
    writeFile(contents_ / "Library/LaunchAgents" / kPlistName,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>Label</key><string>test.Agent</string>"
              "<key>BundleProgram</key><string>Contents/Helpers/test agent</string>"
              "<key>ProgramArguments</key><array><string>agent</string><string>" +
                  records_.string() +
                  "</string></array><key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
                  "</dict></plist>");
  }

  // A session where the manager answers, or one where none does (no runtime
  // folder of the user's, as under su).
  std::shared_ptr<LoginItemService> service(bool withManager) {
    items_ = makeLinuxLoginItems({contents_, manager_.unitDirectory(),
                                  withManager ? manager_.runtimeDirectory() : noManager_.path(),
                                  autostart_, "", kProduct});
    return items_->agentServiceWithPlistName(kPlistName);
  }

  bool entryExists() const { return fs::exists(autostart_ / kEntry); }
  bool unitExists() const { return fs::exists(manager_.unitDirectory() / kUnit); }
  std::string unitState(const char* what) const { return manager_.systemctl({what, kUnit}).text; }

  SystemdUserManager manager_;
  TempDir dir_{"tavro-one-home"};
  TempDir noManager_{"tavro-no-manager"};
  fs::path contents_ = dir_.path() / "Tavro Test.app" / "Contents";
  fs::path records_ = dir_.path() / "records";
  fs::path autostart_ = manager_.configHome() / "autostart";
  std::unique_ptr<LoginItems> items_;
};

TEST_F(OneHome, AnEntryWrittenWithoutAManagerMovesToTheUnitOnceOneAnswers) {
  auto withoutManager = service(false);
  ASSERT_EQ(withoutManager->status(), LoginItemStatus::notRegistered);
  ASSERT_TRUE(withoutManager->registerAndReturnError().ok());
  ASSERT_TRUE(entryExists());
  EXPECT_FALSE(unitExists());
  const std::string ourEntry = readFile(autostart_ / kEntry);

  // The entry is no registration for a session with a manager: at login the
  // manager would run it as well as the unit.
  auto withManager = service(true);
  EXPECT_EQ(withManager->status(), LoginItemStatus::notRegistered);
  auto registered = withManager->registerAndReturnError();
  ASSERT_TRUE(registered.ok()) << registered.error().description;
  EXPECT_FALSE(entryExists()) << "two login items for one agent";
  EXPECT_TRUE(unitExists());
  EXPECT_EQ(unitState("is-active"), "active");
  EXPECT_EQ(withManager->status(), LoginItemStatus::enabled);

  // Our entry coming back beside the registered unit makes it no registration again.
  writeFile(autostart_ / kEntry, ourEntry);
  EXPECT_EQ(service(true)->status(), LoginItemStatus::notRegistered);

  // Unregister removes both.
  EXPECT_EQ(unregisterAndWait(*service(true)), std::nullopt);
  EXPECT_FALSE(entryExists());
  EXPECT_FALSE(unitExists());
  EXPECT_EQ(unitState("is-active"), "inactive");
}

// Under su or ssh no manager answers, but the unit of the user's session is
// there: nothing may be read as "not registered" and registered a second time.
TEST_F(OneHome, WithoutAManagerAnInstalledUnitIsNeitherReadAsAbsentNorDuplicated) {
  ASSERT_TRUE(service(true)->registerAndReturnError().ok());
  ASSERT_TRUE(unitExists());

  auto withoutManager = service(false);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(withoutManager->status(), kLoginItemStatusUnreachable);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("XDG_RUNTIME_DIR"), std::string::npos) << told;
  auto registered = withoutManager->registerAndReturnError();
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), posixError(ENOTCONN, ""));
  EXPECT_EQ(unregisterAndWait(*withoutManager), posixError(ENOTCONN, ""));
  EXPECT_FALSE(entryExists());
  EXPECT_TRUE(unitExists());
  EXPECT_EQ(unitState("is-active"), "active");
  EXPECT_EQ(service(true)->status(), LoginItemStatus::enabled);
}

TEST_F(OneHome, TheUsersOffOnEitherSideAsksForApproval) {
  ASSERT_TRUE(service(false)->registerAndReturnError().ok());
  const std::string ourEntry = readFile(autostart_ / kEntry);
  ASSERT_TRUE(service(true)->registerAndReturnError().ok());
  ASSERT_FALSE(entryExists());
  writeFile(autostart_ / kEntry, ourEntry + "Hidden=true\n");
  EXPECT_EQ(service(true)->status(), LoginItemStatus::requiresApproval);
  fs::remove(autostart_ / kEntry);
  ASSERT_EQ(manager_.systemctl({"mask", kUnit}).status, 0);
  EXPECT_EQ(service(true)->status(), LoginItemStatus::requiresApproval);
}

// Making the login items, and the service, contact nothing: the setup app must
// read its build before anything else happens.
TEST(LinuxLoginItems, NoManagerIsContactedBeforeTheServicesFirstCall) {
  ManagerSocketWatch watch;
  if (!watch.listening()) GTEST_SKIP() << "cannot listen on a unix socket here";
  TempDir home("tavro-lazy");
  auto items =
      makeLinuxLoginItems({home.path() / "X.app/Contents", home.path() / "units",
                           watch.runtimeDirectory(), home.path() / "autostart", "", kProduct});
  auto service = items->agentServiceWithPlistName(kPlistName);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(watch.connections(), 0);
  (void)service->status();
  for (int i = 0; i < 100 && watch.connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(watch.connections(), 1);
}

}  // namespace
}  // namespace platform
