#include <memory>

#include "platform/application/AlertPresenters.h"
#include "platform/application/SharedApplication.h"
#include "platform/async/MainLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileSystem.h"
#include "platform/logging/Logger.h"
#include "platform/login_items/LoginItemService.h"
#include "runner_setup/Identifiers.h"
#include "runner_setup/RunnerSetup.h"

int main() {
  // Everything here lives until the application ends the process from inside the loop.
  const std::unique_ptr<platform::BundleInfo> bundle = platform::BundleInfo::mainBundle();
  const std::unique_ptr<platform::LoginItems> loginItems =
      platform::LoginItems::create(runner_setup::loginItemsProduct());
  // The alerts' windows name the bundle's desktop entry for the setup app, and
  // carry the app's name as their title, which the window lists show.
  const auto contents = platform::mainBundleContentsDirectory();
  platform::SystemAlertPresenter alerts(platform::AlertWindowIdentity{
      std::string(runner_setup::kSetupAppIdentifier),
      contents ? runner_setup::bundleIconFile(*contents) : std::filesystem::path(),
      std::string(runner_setup::kAppDisplayName)});
  runner_setup::RunnerSetupPlatform services;
  services.bundle = bundle.get();
  services.fileSystem = &platform::FileSystem::real();
  services.loginItems = loginItems.get();
  services.alerts = &alerts;
  services.logSink = platform::LogSink::system();
  services.mainLoop = &platform::mainLoop();
  return runner_setup::runnerSetupMain(platform::SharedApplication::sharedApplication(),
                                       std::move(services));
}
