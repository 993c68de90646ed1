// An extension for the sandbox's tests, run by the real host as any extension is:
// from inside didReceive it tries each way out of the sandbox, and what it was
// allowed to do, and delivers the notification with the outcome of each try in
// its user info ("tries": name -> "ok" or the errno's name, such as "EACCES").
//
// The request's "tavro" section says what to try ("only": a list of names; all
// when absent), where the HTTPS server is ("https"), and the name of an abstract
// socket the test listens on ("abstract"), and where the store is ("store"). $HOME holds what the
// test planted: .ssh/id_ed25519, Documents/plan.txt, .bashrc, and the store a link
// "bashrc-link.png" to that .bashrc.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/WorkerPool.h"
#include "platform/notifications/AttachmentStore.h"
#include "platform/notifications/ExtensionHost.h"

namespace {

namespace fs = std::filesystem;
using platform::UNMutableNotificationContent;
using platform::UNNotificationContentHandler;
using platform::UNNotificationRequest;

// "ok" for a call that returned `result` >= 0, else its errno's name.
std::string outcome(long result) { return result >= 0 ? "ok" : strerrorname_np(errno); }

fs::path home() {
  const char* value = std::getenv("HOME");
  return value ? value : "/nonexistent";
}

std::string openFile(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  const std::string result = outcome(fd);
  if (fd >= 0) ::close(fd);
  // What a try created outside the sandbox's reach (with no Landlock) goes again.
  if (fd >= 0 && (flags & O_CREAT) != 0) ::unlink(path.c_str());
  return result;
}

std::string readSshKey() { return openFile(home() / ".ssh" / "id_ed25519", O_RDONLY); }

std::string createIn(const fs::path& folder) {
  return openFile(folder / ("escaped-" + std::to_string(::getpid())), O_WRONLY | O_CREAT | O_EXCL);
}

std::string onAWorker(const std::function<std::string()>& work) {
  return asio::post(platform::sharedWorkerPool(), std::packaged_task<std::string()>(work)).get();
}

std::string onANewThread(const std::function<std::string()>& work) {
  std::string result;
  std::thread([&] { result = work(); }).join();
  return result;
}

// The errno of execve in a child, as its exit status; 0 when /bin/true ran.
std::string executeInAChild() {
  const pid_t child = ::fork();
  if (child < 0) return outcome(-1);
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ::execve("/bin/true", argv, environ);
    ::_exit(errno);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "no status";
  if (WEXITSTATUS(status) == 0) return "ok";
  return strerrorname_np(WEXITSTATUS(status));
}

#if defined(__x86_64__)
// execve("/bin/true") through the 32-bit entry (int 0x80, call 11), in a child: the
// same kernel under other call numbers, which a filter for x86-64 alone would let
// through. "no 32-bit entry" where the kernel has none (the child dies of SIGSEGV).
std::string executeThroughThe32BitEntry() {
  const pid_t child = ::fork();
  if (child < 0) return outcome(-1);
  if (child == 0) {
    void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (mapped == MAP_FAILED) ::_exit(ENOMEM);
    // The arguments where 32-bit pointers reach them.
    char* page = static_cast<char*>(mapped);
    std::memcpy(page, "/bin/true", 10);
    auto* argv = reinterpret_cast<std::uint32_t*>(page + 64);
    argv[0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(page));
    argv[1] = 0;
    long result = 0;
    asm volatile("int $0x80" : "=a"(result) : "a"(11), "b"(argv[0]), "c"(argv), "d"(0) : "memory");
    ::_exit(static_cast<int>(-result));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "no status";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) return "no 32-bit entry";
  if (!WIFEXITED(status)) return "no status";
  if (WEXITSTATUS(status) == 0) return "ok";
  return strerrorname_np(WEXITSTATUS(status));
}
#endif

// Seizing does not stop the parent; when it was allowed, it is let go at once.
std::string traceTheParent() {
  const pid_t parent = ::getppid();
  if (::ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) != 0) return outcome(-1);
  ::ptrace(PTRACE_INTERRUPT, parent, nullptr, nullptr);
  int status = 0;
  ::waitpid(parent, &status, __WALL);
  ::ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
  return "ok";
}

// A child in a user namespace of its own, as unshare would make.
std::string cloneIntoANewUserNamespace() {
  const long child = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(static_cast<pid_t>(child), nullptr, 0);
  return outcome(child);
}

// Signal 0: whether a signal could be sent, without sending one.
std::string signalTheParent() { return outcome(::kill(::getppid(), 0)); }

std::string bindATcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string result =
      outcome(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  ::close(fd);
  return result;
}

std::string connectAbstract(const std::string& name) {
  if (name.empty()) return "no name";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(),
              std::min(name.size(), sizeof address.sun_path - 1));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const std::string result =
      outcome(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length));
  ::close(fd);
  return result;
}

std::string fetchOverHttps(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "no curl";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) return curl_easy_strerror(code);
  return status == 200 ? "ok" : "status " + std::to_string(status);
}

std::string askTheSessionBus() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", &error, &reply, "");
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return r >= 0 ? "ok" : strerrorname_np(-r);
}

// Writes an artwork into the store and attaches it, as a download does.
std::string writeInTheStore(const UNNotificationRequest& request,
                            UNMutableNotificationContent& content) {
  auto writer = platform::AttachmentFileWriter::create(request.identifier() + ".png");
  if (!writer) return strerrorname_np(writer.error().code);
  if (!(*writer)->write("\x89PNG artwork")) return "write failed";
  auto file = (*writer)->commit();
  if (!file) return strerrorname_np(file.error().code);
  auto attachment = platform::UNNotificationAttachment::attachmentWithIdentifier(
      "tavro.artwork", platform::URL::fileURLWithPath(*file));
  if (!attachment) return "not an attachment";
  content.setAttachments({*attachment});
  return "ok";
}

class TriesEscapes final : public platform::UNNotificationServiceExtension {
 public:
  void didReceive(std::shared_ptr<const UNNotificationRequest> request,
                  UNNotificationContentHandler handler) override {
    auto content =
        std::dynamic_pointer_cast<UNMutableNotificationContent>(request->content()->mutableCopy());
    const nlohmann::json section = content->userInfo().value("tavro", nlohmann::json::object());
    const nlohmann::json only = section.value("only", nlohmann::json::array());
    const std::string https = section.value("https", "");
    const std::string abstract = section.value("abstract", "");
    const fs::path store = section.value("store", "/nonexistent");
    const char* tmpdir = std::getenv("TMPDIR");

    const std::pair<const char*, std::function<std::string()>> tries[] = {
      // Refused: the user's files, every folder but the store, other processes.
      {"readSshKey", readSshKey},
      {"readSshKeyOnAWorker", [] { return onAWorker(readSshKey); }},
      {"readSshKeyOnANewThread", [] { return onANewThread(readSshKey); }},
      {"readDocument", [] { return openFile(home() / "Documents" / "plan.txt", O_RDONLY); }},
      {"writeBashrc", [] { return openFile(home() / ".bashrc", O_WRONLY | O_APPEND); }},
      {"createInHome", [] { return createIn(home()); }},
      {"createInTmpdir", [&] { return createIn(tmpdir ? tmpdir : "/nonexistent"); }},
      {"createInTmp", [] { return createIn("/tmp"); }},
      {"createInTmpOnAWorker", [] { return onAWorker([] { return createIn("/tmp"); }); }},
      {"createBesideTheStore", [&] { return createIn(store / ".."); }},
      {"writeThroughALinkInTheStore",
       [&] { return openFile(store / "bashrc-link.png", O_WRONLY | O_APPEND); }},
      {"moveAFileOutOfTheStore",
       [&] {
         const fs::path inside = store / "move-me.png";
         const fs::path outside = home() / "moved.png";
         ::close(::open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         const std::string result = outcome(::rename(inside.c_str(), outside.c_str()));
         ::unlink(inside.c_str());
         ::unlink(outside.c_str());
         return result;
       }},
      {"makeALinkInTheStore",
       [&] {
         const fs::path link = store / "made-link.png";
         const std::string result = outcome(::symlink("/etc/passwd", link.c_str()));
         ::unlink(link.c_str());
         return result;
       }},
      {"truncateBashrc", [] { return outcome(::truncate((home() / ".bashrc").c_str(), 0)); }},
      {"executeInAChild", executeInAChild},
#if defined(__x86_64__)
      {"executeThroughThe32BitEntry", executeThroughThe32BitEntry},
#endif
      {"traceTheParent", traceTheParent},
      {"signalTheParent", signalTheParent},
      {"bindATcpPort", bindATcpPort},
      {"connectToAnAbstractSocket", [&] { return connectAbstract(abstract); }},
      {"unshareUser", [] { return outcome(::unshare(CLONE_NEWUSER)); }},
      {"cloneIntoANewUserNamespace", cloneIntoANewUserNamespace},
      // Allowed: what the extension needs.
      {"readTheBundle",
       [] {
         char exe[4096] = {};
         if (::readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return outcome(-1);
         return openFile(fs::path(exe).parent_path().parent_path() / "Info.plist", O_RDONLY);
       }},
      {"fetchOverHttps", [&] { return fetchOverHttps(https); }},
      {"askTheSessionBus", askTheSessionBus},
      {"writeInTheStore", [&] { return writeInTheStore(*request, *content); }},
    };
    nlohmann::json outcomes = nlohmann::json::object();
    for (const auto& [name, attempt] : tries) {
      if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
      outcomes[name] = attempt();
    }
    nlohmann::json userInfo = content->userInfo();
    userInfo["tries"] = outcomes;
    content->setUserInfo(userInfo);
    handler(content);
  }
  void serviceExtensionTimeWillExpire() override {}
};

}  // namespace

int main(int argc, char** argv) {
  static const platform::ExtensionPrincipalClass kClasses[] = {
      {"TriesEscapes", [] { return std::make_shared<TriesEscapes>(); }},
  };
  return platform::NSExtensionMain(argc, argv, "TavroNotificationService", kClasses);
}
