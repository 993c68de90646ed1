/*
 * Brings the login item in line with the installed build, using the stored record to pick up a
 * pass that stopped midway. updateRegistration reads the build, loads the record and branches on
 * the service's status: a service that is not enabled goes through consent to registration, an
 * enabled one is confirmed or, when another build is in effect, unregistered and registered again.
 * The pending step is saved before each of these operations, so the next pass can tell how far the
 * last one came. A build is recorded without a pending step only once the service reports enabled.
 */
#include "runner_setup/RunnerSetup.h"

#include <utility>

#include "runner_setup/Identifiers.h"
#include "runner_setup/Prompts.h"

namespace runner_setup {
namespace {

namespace Status = platform::LoginItemStatus;

constexpr char kBuildKey[] = "CFBundleVersion";
constexpr char kApprovalRequiredFormat[] =
    "Runner approval is required (%{public}s code %{public}ld).";

}  // namespace

// The logger is declared before platform_ in the class and so is built first, copying logSink
// while the parameter is still whole. With the members swapped, it would read the sink after the
// move.
RunnerSetupDelegate::RunnerSetupDelegate(RunnerSetupPlatform platform)
    : logger(std::string(kSetupAppIdentifier), kLogCategory, platform.logSink),
      platform_(std::move(platform)) {}

// A missing entry, one that is not text and an empty text end alike, in missingBuild.
std::string RunnerSetupDelegate::currentBuild() const {
  const platform::InfoEntry entry = platform_.bundle->objectForInfoDictionaryKey(kBuildKey);
  if (entry.kind != platform::InfoEntry::Kind::text || entry.text.empty()) {
    throwRegistrationError(RegistrationError::missingBuild);
  }
  return entry.text;
}

long RunnerSetupDelegate::runPrompt(const platform::Alert& alert) {
  platform_.application->activate();
  return platform_.alerts->runModal(alert);
}

PromptWords RunnerSetupDelegate::promptWords() const {
  const platform::PlatformWords& words =
      platform_.words != nullptr ? *platform_.words : platform::platformWords();
  return {std::string(words.thisComputer), std::string(words.installWhere),
          platform_.loginItems->settingsPlace()};
}

// Any response other than the first button counts as a refusal.
bool RunnerSetupDelegate::askConsent() {
  return runPrompt(consentAlert(promptWords())) == platform::kAlertFirstButtonReturn;
}

void RunnerSetupDelegate::showApproval() {
  const PromptWords words = promptWords();
  if (runPrompt(approvalAlert(words)) != platform::kAlertFirstButtonReturn) return;
  // Where nothing opened, the user is told what to do in an alert of its own: a
  // button press never ends unseen.
  if (platform::SettingsFallback fallback = platform_.loginItems->openSystemSettingsLoginItems()) {
    runPrompt(settingsFallbackAlert(words, *fallback));
  }
}

void RunnerSetupDelegate::save(const RegistrationStore& store, RegistrationState state) const {
  platform::orThrow(store.save(state));
}

asio::awaitable<void> RunnerSetupDelegate::updateRegistration() {
  // The build comes first: without one nothing may be created, not even the folder.
  std::string build = currentBuild();
  RegistrationStore store = platform::orThrow(RegistrationStore::make(*platform_.fileSystem));
  RegistrationState loaded = platform::orThrow(store.load());
  auto service = platform_.loginItems->agentServiceWithPlistName(std::string(kAgentPlistName));
  switch (service->status()) {
    case Status::requiresApproval:
      showApproval();
      co_return;
    case Status::notRegistered:
    case Status::notFound:
      co_await notEnabledBranch(std::move(store), std::move(loaded), std::move(build),
                                std::move(service));
      co_return;
    case Status::enabled:
      co_await enabledBranch(std::move(store), std::move(loaded), std::move(build),
                             std::move(service));
      co_return;
    default:
      throwRegistrationError(RegistrationError::unknownServiceStatus);
  }
}

asio::awaitable<void> RunnerSetupDelegate::notEnabledBranch(
    RegistrationStore store, RegistrationState loaded, std::string build,
    std::shared_ptr<platform::LoginItemService> service) {
  // A pending step for this very build means the user already agreed.
  const bool consented = loaded.pending && loaded.pending->build == build;
  if (!consented && !askConsent()) co_return;
  // The status is read again because the user may have changed it while the consent alert was
  // open.
  if (service->status() == Status::requiresApproval) {
    showApproval();
    co_return;
  }
  const bool replacing = loaded.registeredBuild.has_value();
  // The old build stays in the record beside the new step: R=41 with build 42 becomes R=41
  // P=(42,registering). If the pass stops here, the next one for 42 skips the consent.
  save(store, {loaded.registeredBuild, Pending{build, Phase::registering}});
  co_await registerAndConfirm(std::move(store), std::move(build), replacing, std::move(service));
}

asio::awaitable<void> RunnerSetupDelegate::enabledBranch(
    RegistrationStore store, RegistrationState loaded, std::string build,
    std::shared_ptr<platform::LoginItemService> service) {
  // A registration that was requested counts as the one in effect once enabled.
  const std::optional<std::string> inEffect =
      loaded.pending && loaded.pending->phase == Phase::registering
          ? std::optional<std::string>(loaded.pending->build)
          : loaded.registeredBuild;
  // With build 42, a record R=41 P=(42,registering) gives 42 in effect and is only confirmed,
  // while R=41 P=(42,unregistering) gives 41 and registers again. With neither build known, the
  // current one is recorded as it stands.
  if (inEffect && *inEffect != build) {
    co_await reregister(std::move(store), *inEffect, std::move(build), std::move(service));
    co_return;
  }
  const RegistrationState confirmed{build, std::nullopt};
  // An unchanged record is not written again.
  if (loaded != confirmed) save(store, confirmed);
}

asio::awaitable<void> RunnerSetupDelegate::reregister(
    RegistrationStore store, std::string inEffect, std::string build,
    std::shared_ptr<platform::LoginItemService> service) {
  save(store, {inEffect, Pending{build, Phase::unregistering}});
  if (service->status() == Status::requiresApproval) {
    showApproval();
    co_return;
  }
  co_await unregister(service);
  if (service->status() == Status::requiresApproval) {
    showApproval();
    co_return;
  }
  // Saved only after unregister has completed. From here on, a service found enabled counts as
  // running the new build.
  save(store, {inEffect, Pending{build, Phase::registering}});
  co_await registerAndConfirm(std::move(store), std::move(build), true, std::move(service));
}

asio::awaitable<void> RunnerSetupDelegate::registerAndConfirm(
    RegistrationStore store, std::string build, bool replacing,
    std::shared_ptr<platform::LoginItemService> service) {
  // The error is held back until the status is known: together with requiresApproval it is an
  // expected outcome, logged and answered with the prompt; otherwise it is thrown on.
  std::optional<platform::Error> failure;
  try {
    co_await register_(service, replacing);
  } catch (const platform::ErrorException& e) {
    failure = e.error();
  }
  const long status = service->status();
  if (failure) {
    if (status != Status::requiresApproval) throw platform::ErrorException(*failure);
    logger.log(platform::LogLevel::defaultLevel, kApprovalRequiredFormat, failure->domain,
               failure->code);
    showApproval();
    co_return;
  }
  if (status == Status::requiresApproval) {
    showApproval();
    co_return;
  }
  // The service raised no error yet is not enabled. The record keeps its registering step, so the
  // next pass can go on from there.
  if (status != Status::enabled) {
    throwRegistrationError(RegistrationError::registrationUnconfirmed);
  }
  save(store, {std::move(build), std::nullopt});
}

}  // namespace runner_setup
