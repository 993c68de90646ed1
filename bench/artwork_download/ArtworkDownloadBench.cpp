// Artwork download figures on the path users run: the extension trusts the
// loopback server through the system's CA bundle (this process and the programs it
// starts run in a mount namespace where that bundle also holds the test
// certificate), with nothing handed to the session. Each printed beside its target:
//   - one 5 MiB artwork against the curl tool fetching it to disk;
//   - 64 notifications at once from a server that answers each after 2 s;
//   - 256 at once from a fast server against a minimal libcurl multi client;
//   - 1,000 at once under the default descriptor limit, with the peak of open
//     descriptors and threads;
//   - the extension executable's peak memory for one, 16 and 200 downloads;
//   - the attachment store's peak size in a burst of 1,000 artworks of 5 MiB, and
//     whether the files the lines name are still there after the run;
//   - the first delivered line with 100,000 files in the store.
// Everything runs on two cores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notification_service/DownloadArtwork.h"
#include "notification_service/NotificationService.h"
#include "platform/async/WorkerPool.h"
#include "platform/notifications/AttachmentStore.h"
#include "tests/fixtures/LoopbackHttpsServer.h"
#include "tests/fixtures/TempDir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tavro::testing::LoopbackHttpsServer;

const std::optional<std::string> kUntrusted = tavro::testing::trustProcessTestCertificate();

constexpr std::size_t kFiveMiB = 5 * 1024 * 1024;
const fs::path kExtension = TAVRO_NOTIFICATION_SERVICE;
const fs::path kPeakRss = TAVRO_PEAK_RSS;
const fs::path kReferenceClient = TAVRO_REFERENCE_CLIENT;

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

int countEntries(const fs::path& folder) {
  std::error_code error;
  int n = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

struct Child {
  int status = -1;
  double wallMs = 0;
  double firstLineMs = -1;  // when the first whole line had arrived
  std::string output;
  int peakDescriptors = 0;
  int peakThreads = 0;
};

// Runs a program to its end with `input` on its standard input, gathering its
// standard output and sampling its open descriptors and threads as it runs (and
// calling `sample`, when given, as often).
Child runChild(const std::vector<std::string>& argv, const std::string& input,
               bool keepOutput = false, const std::function<void()>& sample = {}) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (keepOutput) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Child child;
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return child;
  }
  std::thread writer([fd = in[1], &input] {
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    child.peakDescriptors = std::max(child.peakDescriptors, countEntries(fdFolder));
    child.peakThreads = std::max(child.peakThreads, threadsOf(pid));
    if (sample) sample();
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char buffer[65536];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      child.output.append(buffer, static_cast<std::size_t>(n));
      if (child.firstLineMs < 0 && child.output.find('\n') != std::string::npos)
        child.firstLineMs = milliseconds(Clock::now() - started);
    }
  }
  ::close(out[0]);
  writer.join();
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

std::string payloadLine(const std::string& url, int n) {
  return nlohmann::json{{"aps", {{"alert", "art " + std::to_string(n)}}},
                        {"tavro", {{"artworkUrl", url}, {"artworkType", "public.png"}}}}
             .dump() +
         "\n";
}

struct Deliveries {
  int lines = 0;
  int distinct = 0;     // different notifications among the lines
  int withArtwork = 0;  // whose one attachment is a file of the expected size
};

// Reads the extension's delivered lines: each notification "art <n>" once, with
// its artwork file where the line says.
Deliveries countDeliveries(const std::string& output, std::uintmax_t artworkSize) {
  Deliveries d;
  std::set<std::string> seen;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++d.lines;
    const auto delivered = nlohmann::json::parse(line, nullptr, false);
    if (!delivered.is_object()) continue;
    seen.insert(delivered.value("body", ""));
    const auto& attachments = delivered["attachments"];
    if (attachments.is_array() && attachments.size() == 1) {
      std::error_code error;
      const fs::path file = attachments[0].value("file", "");
      if (fs::file_size(file, error) == artworkSize && !error) ++d.withArtwork;
    }
  }
  d.distinct = static_cast<int>(seen.size());
  return d;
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
  void SetUp() override {
    if (kUntrusted) GTEST_SKIP() << *kUntrusted;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Wherever the extension keeps its store, it is in this run's folders.
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    // What the host opens, named after the extension's Info.plist.
    ASSERT_TRUE(platform::openAttachmentStore("com.tavro.Tavro.NotificationService").ok());
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
  }

  tavro::testing::TempDir tmp{"tavro-bench"};
  tavro::testing::TempDir home{"tavro-bench-home"};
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
                       artwork::downloadArtwork(artwork::artworkSessionConfiguration(), from,
                                                platform::UTType::png()),
                       asio::use_future)
            .get();
    ours.push_back(milliseconds(Clock::now() - started));
    ASSERT_EQ(fs::file_size(attachment->url().path()), kFiveMiB);
    fs::remove(attachment->url().path());
  }

  // curl with its defaults: the same system bundle (and Debian's CA folder).
  const fs::path curlOut = tmp.path() / "curl.png";
  std::vector<double> curl;
  for (int i = 0; i < kRuns; ++i) {
    const Child run = runChild({"/usr/bin/curl", "-s", "-o", curlOut.string(), url}, "");
    ASSERT_EQ(run.status, 0);
    curl.push_back(run.wallMs);
    ASSERT_EQ(fs::file_size(curlOut), kFiveMiB);
    fs::remove(curlOut);
  }

  // The whole extension process too: start, trust store, request, download, file,
  // hand-over to the store, exit; a new process each time, like curl.
  std::vector<double> process;
  for (int i = 0; i < kRuns; ++i) {
    const Child run = runChild({kExtension.string()}, payloadLine(url, i), true);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(countDeliveries(run.output, kFiveMiB).withArtwork, 1);
    process.push_back(run.wallMs);
  }

  const double ratio = median(ours) / median(curl);
  std::printf(
      "5 MiB over loopback HTTPS, median of %d: downloadArtwork %.1f ms, curl to disk %.1f ms\n",
      kRuns, median(ours), median(curl));
  std::printf("  ratio %.2f (target <= 1.00)\n", ratio);
  std::printf("  the extension executable end to end: %.1f ms, %.2f times curl (for information)\n",
              median(process), median(process) / median(curl));
  EXPECT_LE(ratio, 1.0);
}

TEST_F(ArtworkDownloadBench, SixtyFourNotificationsAtOnceFromASlowServer) {
  constexpr int kNotifications = 64;
  LoopbackHttpsServer server;
  auto reply = tavro::testing::okReply("image/png", artworkBytes(64 * 1024));
  reply.delayBeforeHead = 2s;
  server.route("/slow.png", reply);

  std::mutex mutex;
  std::condition_variable done;
  int delivered = 0;
  int withArtwork = 0;
  // The extension's own objects, with the production download.
  std::vector<std::shared_ptr<NotificationService>> services;
  for (int i = 0; i < kNotifications; ++i)
    services.push_back(std::make_shared<NotificationService>());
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
      "artwork, all in %.0f ms (target: all with artwork within 3000 ms)\n",
      kNotifications, delivered, withArtwork, elapsed);
  EXPECT_EQ(withArtwork, kNotifications);
  EXPECT_LT(elapsed, 3000.0);
  lock.unlock();
  for (const auto& file : fs::directory_iterator(tmp.path())) fs::remove_all(file.path());
}

// A burst from a fast server: the extension executable (one process, every
// request its own object) against a minimal libcurl multi client fetching the
// same URLs through the same bundle.
TEST_F(ArtworkDownloadBench, TwoHundredFiftySixAtOnceAgainstAReferenceClient) {
  constexpr int kNotifications = 256;
  constexpr std::size_t kArtworkBytes = 32 * 1024;
  constexpr int kRuns = 3;
  LoopbackHttpsServer server(2);
  std::vector<std::string> urls;
  std::string input;
  for (int i = 0; i < kNotifications; ++i) {
    const std::string path = "/burst-" + std::to_string(i) + ".png";
    server.route(path, tavro::testing::okReply("image/png", artworkBytes(kArtworkBytes)));
    urls.push_back(server.url(path));
    input += payloadLine(urls.back(), i);
  }
  std::vector<std::string> reference{kReferenceClient.string(), std::to_string(kArtworkBytes)};
  reference.insert(reference.end(), urls.begin(), urls.end());

  std::vector<double> ours;
  std::vector<double> theirs;
  Deliveries worst{kNotifications, kNotifications, kNotifications};
  for (int run = 0; run < kRuns; ++run) {
    const Child client = runChild(reference, "", true);
    EXPECT_EQ(client.status, 0) << "the reference client fetched " << client.output;
    theirs.push_back(client.wallMs);

    const Child extension = runChild({kExtension.string()}, input, true);
    EXPECT_EQ(extension.status, 0);
    ours.push_back(extension.wallMs);
    const Deliveries d = countDeliveries(extension.output, kArtworkBytes);
    worst.lines = std::min(worst.lines, d.lines);
    worst.distinct = std::min(worst.distinct, d.distinct);
    worst.withArtwork = std::min(worst.withArtwork, d.withArtwork);
    EXPECT_EQ(d.lines, kNotifications);
    EXPECT_EQ(d.distinct, kNotifications);
    EXPECT_EQ(d.withArtwork, kNotifications);
  }
  const double ratio = median(ours) / median(theirs);
  std::printf(
      "%d at once, fast server, 2 cores, median of %d: the extension %.0f ms (fewest in a run: %d "
      "lines, %d distinct, %d with artwork), the reference multi client %.0f ms\n",
      kNotifications, kRuns, median(ours), worst.lines, worst.distinct, worst.withArtwork,
      median(theirs));
  std::printf("  ratio %.2f (target: all delivered once with artwork, ratio <= 4.00)\n", ratio);
  EXPECT_LE(ratio, 4.0);
}

// 1,000 at once, started with the default soft limit of 1,024 descriptors.
TEST_F(ArtworkDownloadBench, AThousandAtOnce) {
  constexpr int kNotifications = 1000;
  constexpr std::size_t kArtworkBytes = 16 * 1024;
  LoopbackHttpsServer server(2);
  server.route("/t.png", tavro::testing::okReply("image/png", artworkBytes(kArtworkBytes)));
  std::string input;
  for (int i = 0; i < kNotifications; ++i) input += payloadLine(server.url("/t.png"), i);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 1024)
    GTEST_SKIP() << "the hard descriptor limit is only " << limit.rlim_max;
  const std::string hard =
      limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);

  const Child extension = runChild(
      {"/usr/bin/prlimit", "--nofile=1024:" + hard, "--", kExtension.string()}, input, true);
  const Deliveries d = countDeliveries(extension.output, kArtworkBytes);
  std::printf(
      "%d at once, fast server, 2 cores, soft descriptor limit 1024 at start: %d lines, %d "
      "distinct, %d with artwork in %.0f ms; peak %d open descriptors, %d threads (the host's "
      "worker pool, its timer, its store pruner, the network thread)\n",
      kNotifications, d.lines, d.distinct, d.withArtwork, extension.wallMs,
      extension.peakDescriptors, extension.peakThreads);
  EXPECT_EQ(extension.status, 0);
  EXPECT_EQ(d.lines, kNotifications);
  EXPECT_EQ(d.distinct, kNotifications);
  EXPECT_EQ(d.withArtwork, kNotifications);
}

TEST_F(ArtworkDownloadBench, PeakMemoryOfTheExtension) {
  LoopbackHttpsServer server(2);
  server.route("/big.png", tavro::testing::okReply("image/png", artworkBytes(kFiveMiB)));
  const auto linesFor = [&](int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += payloadLine(server.url("/big.png"), i);
    return lines;
  };
  struct Row {
    int notifications;
    long targetMiB;
    PeakRss peak;
  };
  std::vector<Row> rows = {{1, 24, {}}, {16, 64, {}}, {200, 128, {}}};
  for (Row& row : rows) {
    row.peak = peakRss({kExtension.string()}, linesFor(row.notifications));
    EXPECT_TRUE(WIFEXITED(row.peak.status) && WEXITSTATUS(row.peak.status) == 0);
  }
  for (const auto& file : fs::directory_iterator(tmp.path())) {
    ADD_FAILURE() << "left in the temporary directory: " << file.path();
  }
  std::printf("extension peak memory (VmHWM of the process), 5 MiB each:\n");
  for (const Row& row : rows) {
    const double mib = static_cast<double>(row.peak.kib) / 1024;
    // Memory that grows by most of a body per download means the bodies are held
    // in memory rather than streamed into their files.
    const double bodies = static_cast<double>(row.notifications) * 5;
    const bool over = mib >= static_cast<double>(row.targetMiB);
    std::printf("  %3d at once: %7.1f MiB (target < %ld MiB)%s\n", row.notifications, mib,
                row.targetMiB,
                over && mib >= 0.6 * bodies
                    ? "  over target: it grows with the bodies, which are held in memory, not "
                      "streamed into their files"
                    : "");
    EXPECT_LT(row.peak.kib, row.targetMiB * 1024) << row.notifications << " at once";
  }
}

// The bytes a file system holds: read in one call, so that files written and
// removed while it is read are never counted twice, as a walk through the folder
// would count them.
std::uintmax_t usedBytes(const fs::path& mount) {
  struct statfs info {};
  if (::statfs(mount.c_str(), &info) != 0) return 0;
  return static_cast<std::uintmax_t>(info.f_blocks - info.f_bfree) *
         static_cast<std::uintmax_t>(info.f_bsize);
}

// A burst far beyond the store's 256 MiB: the store never holds more than that,
// and every file a delivered line names is still there once the run has ended
// (its notification may still be on screen). The cache folder is a file system of
// its own (tmpfs, in this process's mount namespace), so that its use can be read
// at any moment; it rounds each file up to a page, hence the 1 MiB allowed above.
TEST_F(ArtworkDownloadBench, ABurstStaysWithinTheStoreBound) {
  constexpr std::uintmax_t kBoundMiB = 256;
  constexpr std::uintmax_t kPageRounding = 1024 * 1024;
  LoopbackHttpsServer server(2);
  server.route("/big.png", tavro::testing::okReply("image/png", artworkBytes(kFiveMiB)));
  const fs::path cache = home.path() / "cache";
  fs::create_directories(cache);
  ASSERT_EQ(::mount("tmpfs", cache.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4g,mode=0700"), 0)
      << std::strerror(errno);
  for (const int notifications : {200, 1000}) {
    SCOPED_TRACE(notifications);
    for (const auto& entry : fs::directory_iterator(cache)) fs::remove_all(entry.path());
    std::string input;
    for (int i = 0; i < notifications; ++i) input += payloadLine(server.url("/big.png"), i);
    std::uintmax_t peak = 0;
    const Child extension = runChild({kExtension.string()}, input, true,
                                     [&] { peak = std::max(peak, usedBytes(cache)); });
    peak = std::max(peak, usedBytes(cache));
    EXPECT_EQ(extension.status, 0);
    const Deliveries d = countDeliveries(extension.output, kFiveMiB);
    int named = 0;
    int gone = 0;
    std::istringstream lines(extension.output);
    std::string line;
    while (std::getline(lines, line)) {
      const auto delivered = nlohmann::json::parse(line, nullptr, false);
      if (!delivered.is_object() || !delivered["attachments"].is_array()) continue;
      for (const auto& attachment : delivered["attachments"]) {
        ++named;
        if (!fs::exists(attachment.value("file", ""))) ++gone;
      }
    }
    std::printf(
        "%4d artworks of 5 MiB at once, 2 cores: %d lines, %d naming a file in %.0f ms; store "
        "peak %.1f MiB (target <= %ju MiB), at rest %.1f MiB; files named by lines gone after the "
        "run: %d (target 0)\n",
        notifications, d.lines, named, extension.wallMs, static_cast<double>(peak) / (1024 * 1024),
        kBoundMiB, static_cast<double>(usedBytes(cache)) / (1024 * 1024), gone);
    EXPECT_EQ(d.lines, notifications);
    EXPECT_EQ(d.distinct, notifications);
    EXPECT_LE(peak, kBoundMiB * 1024 * 1024 + kPageRounding);
    EXPECT_EQ(gone, 0);
  }
  ::umount2(cache.c_str(), MNT_DETACH);
}

// Files left by earlier runs, fresh and a month old: the first line does not wait
// for the store to be looked through or cleaned. A line with artwork waits for
// the first look through the store (its download must know the store's size
// before it writes), shown for information.
TEST_F(ArtworkDownloadBench, FirstLineWithAHundredThousandFilesInTheStore) {
  constexpr int kFiles = 100'000;
  constexpr int kRuns = 5;
  constexpr double kTargetMs = 100;
  LoopbackHttpsServer server;
  server.route("/first.png", tavro::testing::okReply("image/png", artworkBytes(64 * 1024)));
  const fs::path store =
      home.path() / "cache" / "com.tavro.Tavro.NotificationService" / "Attachments";
  struct Row {
    const char* what;
    int files;
    std::chrono::hours age;
    bool artwork;
    std::vector<double> firstLineMs;
  };
  std::vector<Row> rows = {
      {"an empty store", 0, std::chrono::hours(0), false, {}},
      {"100,000 files of a minute ago", kFiles, std::chrono::hours(0), false, {}},
      {"100,000 files of 30 days ago", kFiles, std::chrono::hours(24 * 30), false, {}},
      {"an empty store, with artwork", 0, std::chrono::hours(0), true, {}},
      {"100,000 files of a minute ago, with artwork", kFiles, std::chrono::hours(0), true, {}},
  };
  for (Row& row : rows) {
    const std::string input = row.artwork
                                  ? payloadLine(server.url("/first.png"), 0)
                                  : nlohmann::json{{"aps", {{"alert", "first"}}}}.dump() + "\n";
    for (int run = 0; run < kRuns; ++run) {
      fs::remove_all(store);
      fs::create_directories(store);
      fs::permissions(store, fs::perms::owner_all);
      const auto when = fs::file_time_type::clock::now() - std::chrono::minutes(1) - row.age;
      for (int i = 0; i < row.files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%08X-0000-4000-8000-%012X.png", i, run);
        const fs::path file = store / name;
        std::ofstream(file) << std::string(100, 'x');
        fs::last_write_time(file, when);
      }
      const Child extension = runChild({kExtension.string()}, input, true);
      EXPECT_EQ(extension.status, 0);
      if (row.artwork) {
        EXPECT_EQ(countDeliveries(extension.output, 64 * 1024).withArtwork, 1);
      }
      row.firstLineMs.push_back(extension.firstLineMs);
    }
  }
  std::printf("first delivered line, one request, median of %d:\n", kRuns);
  for (const Row& row : rows) {
    if (row.artwork) {
      std::printf("  %-44s %6.1f ms (for information)\n", row.what, median(row.firstLineMs));
    } else {
      std::printf("  %-44s %6.1f ms (target < %.0f ms)\n", row.what, median(row.firstLineMs),
                  kTargetMs);
      EXPECT_LT(median(row.firstLineMs), kTargetMs) << row.what;
    }
  }
  fs::remove_all(store);
}

}  // namespace
