/* Test stand-in for the bundle's runtime. Writes how it was started (pid, parent,
 * working directory, every argument, every environment entry) to the file named
 * by TAVRO_STUB_RECORD, each entry as "key=value" ended by a zero byte so that any
 * byte but zero survives, says so on its standard output (which must still be the
 * launcher's), then exits 0. */

#define _XOPEN_SOURCE 700

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static int writeEntry(int fd, const char* key, const char* value) {
  size_t keyLength = strlen(key);
  size_t valueLength = strlen(value) + 1;
  return write(fd, key, keyLength) == (ssize_t)keyLength && write(fd, "=", 1) == 1 &&
         write(fd, value, valueLength) == (ssize_t)valueLength;
}

int main(int argc, char** argv) {
  const char* recordPath = getenv("TAVRO_STUB_RECORD");
  if (recordPath == NULL) {
    return 3;
  }
  int fd = open(recordPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return 4;
  }
  char number[32];
  char directory[PATH_MAX];
  int ok = 1;
  snprintf(number, sizeof number, "%ld", (long)getpid());
  ok = ok && writeEntry(fd, "pid", number);
  snprintf(number, sizeof number, "%ld", (long)getppid());
  ok = ok && writeEntry(fd, "ppid", number);
  ok = ok && writeEntry(fd, "cwd", getcwd(directory, sizeof directory) ? directory : "");
  for (int i = 0; i < argc; ++i) {
    ok = ok && writeEntry(fd, "arg", argv[i]);
  }
  for (char** entry = environ; *entry != NULL; ++entry) {
    ok = ok && writeEntry(fd, "env", *entry);
  }
  ok = ok && fputs("stub runtime ran\n", stdout) >= 0;
  return close(fd) == 0 && ok ? 0 : 5;
}
