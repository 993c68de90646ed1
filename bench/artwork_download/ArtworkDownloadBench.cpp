// Artwork download figures, each printed beside its target:
//   - one 5 MiB artwork over loopback HTTPS against the curl tool fetching it to disk;
//   - 64 notifications at once from a server that answers each after 2 s, on 2 cores;
//   - the extension executable's peak memory during one and during 16 such downloads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "notification_service/DownloadArtwork.h"
#include "notification_service/NotificationService.h"
#include "platform/async/WorkerPool.h"
#include "tests/fixtures/LoopbackHttpsServer.h"
#include "tests/fixtures/TempDir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tavro::testing::LoopbackHttpsServer;

constexpr std::size_t kFiveMiB = 5 * 1024 * 1024;
const fs::path kExtension = TAVRO_NOTIFICATION_SERVICE;
const fs::path kPeakRss = TAVRO_PEAK_RSS;

std::string artworkBytes(std::size_t size) {
  std::string bytes(size, '\0');
  unsigned v = 7;
  for (auto& c : bytes) c = static_cast<char>((v = v * 1103515245u + 12345u) >> 24);
  return bytes;
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Child {
  int status = -1;
  double wallMs = 0;
};

// Runs a program to its end with `input` on its standard input and its output
// discarded.
Child runChild(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  Child child;
  if (spawned != 0) {
    ::close(in[1]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return child;
  }
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  ::waitpid(pid, &child.status, 0);
  child.wallMs = milliseconds(Clock::now() - started);
  return child;
}

struct PeakRss {
  long kib = 0;
  int status = -1;
};

// The peak resident set (ru_maxrss) of the program itself, measured by the small
// peak_rss helper that forks it.
PeakRss peakRss(std::vector<std::string> argv, const std::string& input) {
  tavro::testing::TempDir dir("tavro-peak");
  const fs::path out = dir.path() / "peak";
  argv.insert(argv.begin(), {kPeakRss.string(), out.string()});
  const Child helper = runChild(argv, input);
  EXPECT_EQ(helper.status, 0);
  PeakRss peak;
  std::istringstream(tavro::testing::readFile(out)) >> peak.kib >> peak.status;
  return peak;
}

class ArtworkDownloadBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The targets are for a 2-core machine; every thread of this process and of
    // the programs it starts runs on two cores.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    CPU_SET(1, &cpus);
    if (::sched_setaffinity(0, sizeof(cpus), &cpus) != 0) std::perror("sched_setaffinity");
  }
  void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  platform::URLSessionConfiguration trusting(const LoopbackHttpsServer& server) const {
    auto configuration = artwork::artworkSessionConfiguration();
    configuration.trustedCertificatesPEM = server.certificatePem();
    return configuration;
  }

  // The extension executable, trusting `server` through the system's CA bundle in
  // a private mount namespace (the production code is unchanged).
  std::vector<std::string> extensionCommand(const LoopbackHttpsServer& server,
                                            std::vector<std::string> arguments) {
    tavro::testing::writeFile(caFile, server.certificatePem());
    std::vector<std::string> argv = tavro::testing::commandTrustingCertificate(caFile, kExtension);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  static std::string payloadLine(const std::string& url, int n) {
    return nlohmann::json{{"aps", {{"alert", "art " + std::to_string(n)}}},
                          {"tavro", {{"artworkUrl", url}, {"artworkType", "public.png"}}}}
               .dump() +
           "\n";
  }

  tavro::testing::TempDir tmp{"tavro-bench"};
  tavro::testing::TempDir caDir{"tavro-bench-ca"};
  fs::path caFile = caDir.path() / "ca.pem";
};

TEST_F(ArtworkDownloadBench, FiveMebibytesAgainstCurl) {
  LoopbackHttpsServer server;
  const std::string bytes = artworkBytes(kFiveMiB);
  server.route("/art.png", tavro::testing::okReply("image/png", bytes));
  const std::string url = server.url("/art.png");
  const auto from = *platform::URL::fromString(url);
  constexpr int kRuns = 15;

  std::vector<double> ours;
  for (int i = 0; i < kRuns; ++i) {
    const auto started = Clock::now();
    auto attachment =
        asio::co_spawn(platform::sharedWorkerPool(),
                       artwork::downloadArtwork(trusting(server), from, platform::UTType::png()),
                       asio::use_future)
            .get();
    ours.push_back(milliseconds(Clock::now() - started));
    ASSERT_EQ(fs::file_size(attachment->url().path()), kFiveMiB);
    fs::remove(attachment->url().path());
  }

  tavro::testing::writeFile(caFile, server.certificatePem());
  const fs::path curlOut = tmp.path() / "curl.png";
  std::vector<double> curl;
  for (int i = 0; i < kRuns; ++i) {
    const Child run = runChild(
        {"/usr/bin/curl", "-s", "--cacert", caFile.string(), "-o", curlOut.string(), url}, "");
    ASSERT_EQ(run.status, 0);
    curl.push_back(run.wallMs);
    ASSERT_EQ(fs::file_size(curlOut), kFiveMiB);
    fs::remove(curlOut);
  }

  // The whole extension process too: start, request, download, file, hand-over to
  // the store, exit (plus the small cost of the mount namespace around it).
  tavro::testing::TempDir dataHome("tavro-bench-cache");
  ::setenv("XDG_CACHE_HOME", dataHome.path().c_str(), 1);
  std::vector<double> process;
  for (int i = 0; i < kRuns; ++i) {
    const Child run = runChild(extensionCommand(server, {}), payloadLine(url, i));
    ASSERT_EQ(run.status, 0);
    process.push_back(run.wallMs);
  }
  ::unsetenv("XDG_CACHE_HOME");

  const double ratio = median(ours) / median(curl);
  std::printf(
      "5 MiB over loopback HTTPS, median of %d: downloadArtwork %.1f ms, curl to disk %.1f ms\n",
      kRuns, median(ours), median(curl));
  std::printf("  ratio %.2f (target <= 1.20)\n", ratio);
  std::printf("  the extension executable end to end: %.1f ms, %.2f times curl (for information)\n",
              median(process), median(process) / median(curl));
  EXPECT_LE(ratio, 1.2);
}

TEST_F(ArtworkDownloadBench, SixtyFourNotificationsAtOnceFromASlowServer) {
  constexpr int kNotifications = 64;
  LoopbackHttpsServer server;
  auto reply = tavro::testing::okReply("image/png", artworkBytes(64 * 1024));
  reply.delayBeforeHead = 2s;
  server.route("/slow.png", reply);
  const auto configuration = trusting(server);

  std::mutex mutex;
  std::condition_variable done;
  int delivered = 0;
  int withArtwork = 0;
  std::vector<std::shared_ptr<NotificationService>> services;
  for (int i = 0; i < kNotifications; ++i) {
    services.push_back(std::make_shared<NotificationService>(
        [configuration](platform::URL from, platform::UTType type) {
          return artwork::downloadArtwork(configuration, std::move(from), std::move(type));
        }));
  }
  const auto started = Clock::now();
  for (int i = 0; i < kNotifications; ++i) {
    auto content = std::make_shared<platform::UNMutableNotificationContent>();
    content->setUserInfo(
        {{"tavro", {{"artworkUrl", server.url("/slow.png")}, {"artworkType", "public.png"}}}});
    services[static_cast<std::size_t>(i)]->didReceive(
        std::make_shared<platform::UNNotificationRequest>(std::to_string(i), content->copy()),
        [&](std::shared_ptr<platform::UNNotificationContent> shown) {
          std::lock_guard lock(mutex);
          ++delivered;
          if (shown->attachments().size() == 1) ++withArtwork;
          done.notify_all();
        });
  }
  std::unique_lock lock(mutex);
  done.wait_for(lock, 20s, [&] { return delivered == kNotifications; });
  const double elapsed = milliseconds(Clock::now() - started);
  std::printf(
      "%d notifications at once, server answering after 2 s, 2 cores: %d delivered, %d with "
      "artwork, "
      "all in %.0f ms (target: all with artwork within 3000 ms)\n",
      kNotifications, delivered, withArtwork, elapsed);
  EXPECT_EQ(withArtwork, kNotifications);
  EXPECT_LT(elapsed, 3000.0);
  lock.unlock();
  for (const auto& file : fs::directory_iterator(tmp.path())) fs::remove(file.path());
}

TEST_F(ArtworkDownloadBench, PeakMemoryOfTheExtension) {
  LoopbackHttpsServer server(2);
  server.route("/big.png", tavro::testing::okReply("image/png", artworkBytes(kFiveMiB)));
  tavro::testing::TempDir dataHome("tavro-bench-cache");
  ::setenv("XDG_CACHE_HOME", dataHome.path().c_str(), 1);

  const PeakRss one = peakRss(extensionCommand(server, {}), payloadLine(server.url("/big.png"), 0));
  ASSERT_TRUE(WIFEXITED(one.status) && WEXITSTATUS(one.status) == 0);

  // Each request has its own extension object, so all 16 downloads run at once.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += payloadLine(server.url("/big.png"), i);
  const PeakRss many = peakRss(extensionCommand(server, {}), sixteen);
  ASSERT_TRUE(WIFEXITED(many.status) && WEXITSTATUS(many.status) == 0);
  ::unsetenv("XDG_CACHE_HOME");
  std::size_t completed = 0;
  for (const auto& file : fs::directory_iterator(
           dataHome.path() / "com.tavro.Tavro.NotificationService" / "Attachments")) {
    completed += file.is_regular_file() && file.file_size() == kFiveMiB;
  }
  for (const auto& file : fs::directory_iterator(tmp.path())) {
    // The data home itself lies in the temporary directory.
    if (file.path() != dataHome.path()) {
      ADD_FAILURE() << "left in the temporary directory: " << file.path();
    }
  }

  std::printf(
      "extension peak memory (VmHWM of the process): one 5 MiB download %.1f MiB (target < 24), "
      "16 at once %.1f MiB (target < 128); %zu of 17 artworks delivered to the store\n",
      static_cast<double>(one.kib) / 1024, static_cast<double>(many.kib) / 1024, completed);
  EXPECT_EQ(completed, 17u);
  EXPECT_LT(one.kib, 24 * 1024);
  EXPECT_LT(many.kib, 128 * 1024);
}

}  // namespace
