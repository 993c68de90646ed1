#include "platform/notifications/Sandbox_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "platform/foundation/FileDescriptor.h"

namespace platform::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace landlock;

// The ruleset attribute as the newest ABI knows it; older kernels are given a prefix.
struct RulesetAttribute {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

// Read by the host once it serves, found by tracing it on every path (a download,
// the notification server, the portal with gdk-pixbuf under bwrap).
constexpr const char* kSystemPlaces[] = {
    // Libraries loaded late (gdk-pixbuf for the portal's icon, NSS modules for the
    // resolver) and gdk-pixbuf's loaders.cache; /lib and /lib64 are links to these
    // on Debian 12, folders of their own elsewhere.
    "/usr/lib",
    "/usr/lib64",
    "/lib",
    "/lib64",
    "/usr/local/lib",
    // The MIME database GIO reads for gdk-pixbuf, the time zones /etc/localtime
    // names, the CA certificates /etc/ssl/certs links to.
    "/usr/share",
    "/usr/local/share",
    // The resolver's nsswitch.conf, hosts, host.conf, resolv.conf and gai.conf,
    // OpenSSL's openssl.cnf and the CA bundle, ld.so.cache, localtime. As a folder:
    // these files are replaced by renames (a DHCP client's resolv.conf, ldconfig's
    // cache), and a rule on a file holds only the file it was given.
    "/etc",
    "/dev/null",
    "/dev/urandom",
    // This process's own folder (opened through the link, so the rule holds the
    // folder of this process, not the link).
    "/proc/self",
    // libselinux, which GIO loads, asks it whether selinuxfs exists.
    "/proc/filesystems",
    // glibc's malloc, before it gives memory of a thread's arena back.
    "/proc/sys/vm/overcommit_memory",
    // The number of processors (glibc's get_nprocs, for the worker pool).
    "/sys/devices/system/cpu/online",
};

// The resolver's files that may be links into folders of their own (systemd-resolved
// and NetworkManager keep resolv.conf under /run and replace it there).
constexpr const char* kResolverFiles[] = {"/etc/resolv.conf", "/etc/hosts"};

// LeakSanitizer stops every thread with ptrace at exit, from a task of its own in
// this process's Landlock domain (so Landlock still keeps it from any other
// process). Only in the sanitizer presets' builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckerTraces = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakCheckerTraces = true;
#else
constexpr bool kLeakCheckerTraces = false;
#endif
#else
constexpr bool kLeakCheckerTraces = false;
#endif

// What the extension never does, each refused with EPERM: a refused call is an
// error its caller sees and handles, never a killed process, so the notification
// is still delivered.
struct RefusedCall {
  const char* name;
  bool sanitizerNeedsIt = false;
};
constexpr RefusedCall kRefusedCalls[] = {
    // It starts no program.
    {"execve"},
    {"execveat"},
    // It empties no file by its path: Landlock governs truncation only from ABI 3
    // (Debian 12's kernel has 2), and writing outside the store is refused anyway.
    {"truncate"},
    {"truncate64"},
    // It reaches into no other process.
    {"ptrace", kLeakCheckerTraces},
    {"process_vm_readv"},
    {"process_vm_writev"},
    // It changes no mount or namespace: either would give it a view of the files
    // other than the one its rules were written for (clone's namespace flags below).
    {"mount"},
    {"umount2"},
    {"pivot_root"},
    {"fsopen"},
    {"fsconfig"},
    {"fsmount"},
    {"fspick"},
    {"move_mount"},
    {"open_tree"},
    {"mount_setattr"},
    {"unshare"},
    {"setns"},
    // Kernel interfaces with a record of flaws that nothing here uses.
    {"bpf"},
    {"perf_event_open"},
    {"userfaultfd"},
    {"keyctl"},
    {"add_key"},
    {"request_key"},
    {"personality"},
    // Administration.
    {"init_module"},
    {"finit_module"},
    {"delete_module"},
    {"kexec_load"},
    {"kexec_file_load"},
    {"reboot"},
    {"swapon"},
    {"swapoff"},
};

// clone with any of these makes a namespace, as unshare would.
constexpr std::uint64_t kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET, 0x00000080 /* CLONE_NEWTIME */};

struct SeccompContext final {
  explicit SeccompContext(scmp_filter_ctx c) : ctx(c) {}
  SeccompContext(const SeccompContext&) = delete;
  SeccompContext& operator=(const SeccompContext&) = delete;
  ~SeccompContext() {
    if (ctx != nullptr) seccomp_release(ctx);
  }
  scmp_filter_ctx ctx;
};

int threadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 1;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return std::max(count, 1);
}

int landlockABI() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? -errno : static_cast<int>(abi);
}

// Grants `rights` beneath an open place (a folder and what lies beneath, or a file).
void addRule(int ruleset, int place, std::uint64_t rights) {
  struct stat st {};
  if (::fstat(place, &st) != 0) return;
  // Rights on folders only (listing, making, removing) are refused for a file.
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  if (rights == 0) return;
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = rights;
  beneath.parent_fd = place;
  static_cast<void>(
      ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0));
}

// 0 once the rules are in force, else the errno of the step that failed.
int applyLandlock(const SandboxPlaces& places, const LandlockRules& rules) {
  const RulesetAttribute attribute{rules.handledFs, rules.handledNet, rules.scoped};
  const long created = ::syscall(SYS_landlock_create_ruleset, &attribute, rules.attributeSize, 0U);
  if (created < 0) return errno;
  const FileDescriptor ruleset(static_cast<int>(created));
  // A place that is missing, or cannot be opened, is simply not granted.
  for (const auto& place : places.readable) {
    const FileDescriptor fd(::open(place.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() >= 0) addRule(ruleset.get(), fd.get(), rules.readable);
  }
  if (places.storeDescriptor >= 0) addRule(ruleset.get(), places.storeDescriptor, rules.store);
  // No rule grants a TCP bind: handled, it is refused on every port.
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0U) != 0) return errno;
  return 0;
}

// 0 once the filter is in force (on every thread), else an errno.
int applySeccomp() {
  SeccompContext filter(seccomp_init(SCMP_ACT_ALLOW));
  if (filter.ctx == nullptr) return ENOMEM;
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  int r = seccomp_attr_set(filter.ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  // A call of a foreign architecture gets an error, never a killed process.
  if (r == 0) r = seccomp_attr_set(filter.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
#if defined(__x86_64__)
  // The 32-bit entry points reach the same kernel: the same table for them.
  if (r == 0) r = seccomp_arch_add(filter.ctx, SCMP_ARCH_X86);
  if (r == 0) r = seccomp_arch_add(filter.ctx, SCMP_ARCH_X32);
#endif
  for (const RefusedCall& call : kRefusedCalls) {
    if (r != 0) break;
    if (call.sanitizerNeedsIt) continue;
    const int number = seccomp_syscall_resolve_name(call.name);
    // A call this architecture has never had needs no refusal.
    if (number == __NR_SCMP_ERROR) continue;
    r = seccomp_rule_add(filter.ctx, refuse, number, 0);
  }
  for (const std::uint64_t flag : kNamespaceFlags) {
    if (r != 0) break;
    r = seccomp_rule_add(filter.ctx, refuse, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  // clone3 takes its flags in memory, out of a filter's reach: ENOSYS makes the C
  // library fall back to clone, whose flags the rules above see.
  if (r == 0) r = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (r == 0) r = seccomp_load(filter.ctx);
  return r < 0 ? -r : r;
}

}  // namespace

LandlockRules landlockRules(int kernelABI, bool sessionBusIsAbstract) {
  LandlockRules rules;
  if (kernelABI <= 0) return rules;
  const int abi = rules.abi = std::min(kernelABI, kNewestKnownABI);
  rules.handledFs = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile |
                    kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  // Reading only: shared libraries are mapped, not executed, so no place gets the
  // right to execute, and even without seccomp no program can be started.
  rules.readable = kReadFile | kReadDir;
  rules.store = kReadFile | kReadDir | kWriteFile | kMakeReg | kRemoveFile;
  // ABI 1 refuses every move between folders anyway; from 2 on that is a right
  // (REFER), handled and granted nowhere: files are renamed within the store only.
  if (abi >= 2) rules.handledFs |= kRefer;
  if (abi >= 3) {
    rules.handledFs |= kTruncate;
    rules.store |= kTruncate;
  }
  // Connecting to any port stays allowed (CONNECT_TCP not handled); binding to none.
  if (abi >= 4) rules.handledNet = kBindTcp;
  if (abi >= 5) rules.handledFs |= kIoctlDev;
  if (abi >= 6) {
    rules.scoped = kScopeSignal | (sessionBusIsAbstract ? 0 : kScopeAbstractUnixSocket);
  }
  rules.attributeSize = abi >= 6   ? sizeof(RulesetAttribute)
                        : abi >= 4 ? offsetof(RulesetAttribute, scoped)
                                   : offsetof(RulesetAttribute, handledAccessNet);
  return rules;
}

bool isAbstractBusAddress(std::string_view address) {
  while (!address.empty()) {
    const std::size_t end = address.find(';');
    const std::string_view entry = address.substr(0, end);
    if (entry.starts_with("unix:")) {
      std::string_view keys = entry.substr(5);
      while (!keys.empty()) {
        const std::size_t comma = keys.find(',');
        if (keys.substr(0, comma).starts_with("abstract=")) return true;
        keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
      }
    }
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
  }
  return false;
}

SandboxPlaces extensionHostPlaces(const fs::path& bundle, int storeDescriptor,
                                  const char* sessionBusAddress) {
  SandboxPlaces places;
  places.readable.push_back(bundle);
  for (const char* place : kSystemPlaces) places.readable.emplace_back(place);
  for (const char* file : kResolverFiles) {
    std::error_code error;
    if (!fs::is_symlink(file, error)) continue;
    const fs::path target = fs::canonical(file, error);
    if (!error) places.readable.push_back(target.parent_path());
  }
  places.storeDescriptor = storeDescriptor;
  places.sessionBusIsAbstract =
      sessionBusAddress != nullptr && isAbstractBusAddress(sessionBusAddress);
  return places;
}

Confinement enterSandbox(const SandboxPlaces& places) {
  Confinement confinement;
  // Landlock and seccomp both need it; it also keeps a set-user-id program from
  // giving back what they take.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) confinement.noNewPrivilegesError = errno;

  confinement.threads = threadCount();
  const int abi = landlockABI();
  if (abi < 0) {
    confinement.landlockError = -abi;
  } else {
    confinement.landlockABI = abi;
    confinement.landlockError =
        applyLandlock(places, landlockRules(abi, places.sessionBusIsAbstract));
  }
  confinement.seccompError = applySeccomp();
  return confinement;
}

std::vector<std::string> missingParts(const Confinement& confinement) {
  std::vector<std::string> missing;
  if (confinement.noNewPrivilegesError != 0) {
    missing.push_back(std::string("no-new-privileges (") +
                      std::strerror(confinement.noNewPrivilegesError) + ")");
  }
  if (confinement.landlockError == ENOSYS) {
    missing.emplace_back("Landlock (not in this kernel)");
  } else if (confinement.landlockError == EOPNOTSUPP) {
    missing.emplace_back("Landlock (disabled at boot)");
  } else if (confinement.landlockError != 0) {
    missing.push_back(std::string("Landlock (") + std::strerror(confinement.landlockError) + ")");
  } else {
    struct Later {
      int abi;
      const char* part;
    };
    static constexpr Later kLater[] = {
        {3, "Landlock truncation (ABI 3)"},
        {4, "Landlock TCP bind (ABI 4)"},
        {5, "Landlock device ioctl (ABI 5)"},
        {6, "Landlock signal and abstract socket scoping (ABI 6)"},
    };
    for (const Later& later : kLater) {
      // Truncating by path is refused by the seccomp filter, and a file opened for
      // writing is one of the store's: nothing is missing while the filter holds.
      if (later.abi == 3 && confinement.seccompError == 0) continue;
      if (confinement.landlockABI < later.abi) missing.emplace_back(later.part);
    }
  }
  if (confinement.seccompError != 0) {
    missing.push_back(std::string("seccomp (") + std::strerror(confinement.seccompError) + ")");
  }
  return missing;
}

std::optional<std::string> missingPartsLine(const Confinement& confinement) {
  const std::vector<std::string> missing = missingParts(confinement);
  if (missing.empty()) return std::nullopt;
  std::string line = "sandbox incomplete, the kernel lacks ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) line += ", ";
    line += missing[i];
  }
  return line + "; going on without them";
}

}  // namespace platform::sandbox
