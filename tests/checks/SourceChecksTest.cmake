# The source checks refusing each kind of fault they are there for, on a copy of the
# tree: cmake/Floors.cmake (run by the configuration), scripts/check-seam and
# scripts/check-tests. Each case adds lines to one file, first or last, and the check
# must fail saying what it was added for; the copy as it is must pass them all.
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<folder> -P SourceChecksTest.cmake
cmake_minimum_required(VERSION 3.25)

# check | file | where | lines added | what the check says
set(cases
  "floors|platform/notifications/DesktopNotificationPresenter_linux.cpp|first|#include \"platform/login_items/SystemdManager_linux.h\"|includes platform/login_items/SystemdManager_linux.h, but platform/login_items is not linked by tavro_desktop_notifications"
  "floors|platform/url/URL.cpp|first|#include \"platform/async/MainLoop.h\"|but platform/async is not linked by tavro_url"
  "floors|platform/foundation/Error.cpp|first|#include \"platform/async/MainLoop.h\"|platform/foundation/Error.cpp includes platform/async/MainLoop.h, from a floor above its own"
  "floors|platform/login_items/AgentDefinition.cpp|first|#include \"runner_setup/Identifiers.h\"|includes runner_setup/Identifiers.h, from a floor above its own"
  "floors|notification_service/NotificationService.cpp|first|#include \"runner_setup/Identifiers.h\"|includes runner_setup/Identifiers.h, from another folder of its floor"
  "floors|platform/url/URL.cpp|first|#include \"tests/fixtures/TempDir.h\"|platform/url/URL.cpp (shipped code) includes test code: tests/fixtures/TempDir.h"
  "floors|platform/url/URL.cpp|first|#include \"URL.h\"|includes \"URL.h\" by a path relative to itself"
  "floors|notification_service/CMakeLists.txt|last|target_link_libraries(tavro_notification_service PRIVATE tavro_test_fixtures)|tavro_notification_service (shipped code) links test code: tavro_test_fixtures"
  "seam|notification_service/NotificationService.cpp|first|#include <systemd/sd-journal.h>|a deliverable includes a Linux-only header"
  "seam|runner_setup/main.cpp|first|#include \"platform/login_items/SystemdLoginItems_linux.h\"|a deliverable includes a Linux-only header"
  "seam|runner_setup/RunnerSetup.cpp|last|#if defined(__linux__)\nvoid logged() { sd_journal_print(6, \"x\")\\\; }\n#endif|a deliverable names the Linux implementation"
  "seam|runner_setup/RunnerSetup.cpp|first|#include <uriparser/Uri.h>|a deliverable includes what is neither the C++ standard library, asio nor nlohmann/json"
  "seam|platform/url/URL.cpp|first|#include <sys/epoll.h>|a portable file of platform/ includes a Linux-only header"
  "seam|agent_runner_launcher/AgentRunnerLauncher.c|last|#if defined(__linux__)\nstatic const char *maps = \"/proc/self/maps\"\\\;\n#endif|a deliverable names the Linux implementation"
  "tests|platform/foundation/BundleTest_linux.cpp|last|void start() { std::system(\"true\")\\\; }|a test starts a process itself"
)

foreach(variable SOURCE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not given")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
set(tree "${WORK_DIR}/tree")
file(MAKE_DIRECTORY "${tree}")
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^(build|\\.git|compile_commands\\.json)$")
    file(COPY "${SOURCE_DIR}/${entry}" DESTINATION "${tree}")
  endif()
endforeach()

# Runs one check on the copy: its status and output.
function(run_check check status_var out_var)
  if(check STREQUAL "floors")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${tree}" -B "${WORK_DIR}/build" -G Ninja
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  else()
    execute_process(COMMAND bash "${tree}/scripts/check-${check}"
      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")
  set(${status_var} "${status}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

foreach(check floors seam tests)
  run_check(${check} status out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The ${check} check fails on the tree as it is: ${out}")
  endif()
endforeach()

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 check)
  list(GET fields 1 file)
  list(GET fields 2 where)
  list(GET fields 3 lines)
  list(GET fields 4 expected)
  file(READ "${tree}/${file}" original)
  if(where STREQUAL "first")
    file(WRITE "${tree}/${file}" "${lines}\n${original}")
  else()
    file(WRITE "${tree}/${file}" "${original}${lines}\n")
  endif()
  run_check(${check} status out)
  file(WRITE "${tree}/${file}" "${original}")
  string(FIND "${out}" "${expected}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    list(APPEND failures "${check}, ${file}: expected a failure saying '${expected}'; "
                         "status ${status}: ${out}")
  else()
    message(STATUS "${check} refuses ${file} + ${lines}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
