/* peak_rss OUTPUT PROGRAM [ARGS...]: runs PROGRAM and writes its peak resident set
 * in KiB and its wait status to OUTPUT.
 *
 * A process started straight from a large one inherits that one's peak in its own
 * ru_maxrss (the peak of the address space it replaced at exec is kept). Forked
 * from this small program instead, the child's figure is its own. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: peak_rss OUTPUT PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    execv(argv[2], argv + 2);
    perror("execv");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("wait4");
    return 1;
  }
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) {
    perror("fopen");
    return 1;
  }
  fprintf(out, "%ld %d\n", usage.ru_maxrss, status);
  return fclose(out) == 0 ? 0 : 1;
}
