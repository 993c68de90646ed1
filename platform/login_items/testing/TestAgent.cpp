// A stand-in agent for the login-item tests: each start records its pid and its
// arguments in <argv[1]>/<pid> (the arguments after argv[1], each ended by a NUL),
// then runs until it is stopped, as an agent does; or, when <argv[1]>/.exit-status
// holds a number, ends with that status at the first SIGUSR1, as an agent that
// finished its work (0) or failed does. Ending on a signal rather than at once
// keeps the end after the manager has seen the start, so that a test knows the
// start succeeded.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: tavro-test-agent RECORD_FOLDER [ARGUMENT...]\n", stderr);
    return 2;
  }
  std::string record;
  for (int i = 2; i < argc; ++i) {
    record += argv[i];
    record += '\0';
  }
  const std::string folder = argv[1];
  const std::string name = std::to_string(getpid());
  const std::string partial = folder + "/." + name;
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool written =
      write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  close(fd);
  // Renamed into place so that a reader never sees half a record.
  if (!written || rename(partial.c_str(), (folder + "/" + name).c_str()) != 0) return 1;
  if (std::ifstream exitStatus(folder + "/.exit-status"); exitStatus) {
    int status = 0;
    exitStatus >> status;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    int signo = 0;
    sigwait(&usr1, &signo);
    return status;
  }
  for (;;) pause();
}
