/* tavro-agent-runner: finds its own place in the application bundle and replaces
 * its process with the bundle's runtime running the agent runner script.
 * Libc only and no heap, so that nothing but the bundle layout can stop it. */

/* readlink, realpath and execv are POSIX, outside strict C11. */
#define _XOPEN_SOURCE 700

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Every path's buffer, terminating zero included: the fixed 1024 bytes the bundle
 * layout was made for, not Linux's PATH_MAX (4096); a longer path is refused. */
#define PATH_BUFFER_SIZE 1024

static const char locationSuffix[] = "/Helpers/tavro-agent-runner";
static const char runtimeFormat[] = "%s/Helpers/node";
static const char runnerScriptFormat[] = "%s/Resources/AgentRunner/runner.mjs";
static const char headersScriptFormat[] = "%s/Resources/AgentRunner/mcp-headers.mjs";

/* Writable because execv takes char *const[]; never modified. */
static char macAppRunnerFlag[] = "--mac-app-runner";
static char mcpHeadersHelperFlag[] = "--mcp-headers-helper";
static char bundleLauncherFlag[] = "--bundle-launcher";

static const char locateFailedMessage[] = "Could not locate the Tavro agent runner launcher.\n";
static const char outsideBundleMessage[] =
    "The Tavro agent runner launcher must be inside its app bundle.\n";
static const char pathTooLongMessage[] = "The Tavro agent runner bundle path is too long.\n";
static const char launchFailedMessage[] = "Could not launch the Tavro agent runner";

/* Writes the running executable's path, terminated, into the buffer. Returns 0, or -1
 * when the path cannot be had or does not fit in `size` bytes; there is no second try
 * with more room. The one place that knows how the system names the executable. */
static int getExecutablePath(char* buffer, size_t size) {
#if defined(__linux__)
  /* Already made absolute by the kernel. readlink neither terminates nor reports
   * truncation: a full buffer means the path did not fit. */
  ssize_t length = readlink("/proc/self/exe", buffer, size);
  if (length < 0 || (size_t)length >= size) {
    return -1;
  }
  buffer[length] = '\0';
  return 0;
#else
#error "tavro-agent-runner knows no way to find its own executable on this system"
#endif
}

int main(void) {
  char executablePath[PATH_BUFFER_SIZE];
  /* realpath may write up to PATH_MAX bytes; a result beyond PATH_BUFFER_SIZE is refused below. */
  char resolvedPath[PATH_MAX];
  char contentsDirectory[PATH_BUFFER_SIZE];
  char runtimePath[PATH_BUFFER_SIZE];
  char runnerScriptPath[PATH_BUFFER_SIZE];
  char headersScriptPath[PATH_BUFFER_SIZE];

  if (getExecutablePath(executablePath, sizeof executablePath) != 0) {
    fputs(locateFailedMessage, stderr);
    return 1;
  }

  if (realpath(executablePath, resolvedPath) == NULL || strlen(resolvedPath) >= PATH_BUFFER_SIZE) {
    fputs(locateFailedMessage, stderr);
    return 1;
  }

  size_t resolvedLength = strlen(resolvedPath);
  size_t suffixLength = sizeof locationSuffix - 1;
  if (resolvedLength <= suffixLength ||
      memcmp(resolvedPath + resolvedLength - suffixLength, locationSuffix, suffixLength) != 0) {
    fputs(outsideBundleMessage, stderr);
    return 1;
  }

  size_t contentsLength = resolvedLength - suffixLength;
  memcpy(contentsDirectory, resolvedPath, contentsLength);
  contentsDirectory[contentsLength] = '\0';

  int runtimeLength = snprintf(runtimePath, sizeof runtimePath, runtimeFormat, contentsDirectory);
  int runnerScriptLength =
      snprintf(runnerScriptPath, sizeof runnerScriptPath, runnerScriptFormat, contentsDirectory);
  int headersScriptLength =
      snprintf(headersScriptPath, sizeof headersScriptPath, headersScriptFormat, contentsDirectory);
  if (runtimeLength < 0 || runtimeLength >= PATH_BUFFER_SIZE || runnerScriptLength < 0 ||
      runnerScriptLength >= PATH_BUFFER_SIZE || headersScriptLength < 0 ||
      headersScriptLength >= PATH_BUFFER_SIZE) {
    fputs(pathTooLongMessage, stderr);
    return 1;
  }

  char* const arguments[8] = {
      runtimePath,       runnerScriptPath,   macAppRunnerFlag, mcpHeadersHelperFlag,
      headersScriptPath, bundleLauncherFlag, resolvedPath,     NULL};
  execv(runtimePath, arguments);

  perror(launchFailedMessage);
  return 1;
}
