# One configuration of the whole project in a folder of its own, with some of this
# machine's pkg-config modules hidden, and what it must end with:
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<folder> -DHIDE=<module;...> -DEXPECT=<text>
#         [-DTOOLCHAIN=<file>] [-DREFUSE=<text;...>] -P ConfigureTest.cmake
#
# Passes when the configuration fails with EXPECT in its output and none of REFUSE.
cmake_minimum_required(VERSION 3.25)
foreach(variable SOURCE_DIR WORK_DIR EXPECT)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not given")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(modules "${WORK_DIR}/pkgconfig")
file(MAKE_DIRECTORY "${modules}")

# Every module this machine's pkg-config finds, but those hidden.
execute_process(COMMAND pkg-config --variable pc_path pkg-config
  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE ":" ";" path "${path}")
foreach(dir IN LISTS path)
  file(GLOB files "${dir}/*.pc")
  foreach(file IN LISTS files)
    get_filename_component(name "${file}" NAME_WLE)
    if(NOT name IN_LIST HIDE AND NOT EXISTS "${modules}/${name}.pc")
      file(CREATE_LINK "${file}" "${modules}/${name}.pc" SYMBOLIC)
    endif()
  endforeach()
endforeach()

set(arguments -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja)
if(TOOLCHAIN)
  list(APPEND arguments --toolchain "${TOOLCHAIN}")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${modules}")
unset(ENV{PKG_CONFIG_PATH})
execute_process(COMMAND "${CMAKE_COMMAND}" ${arguments}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")

if(status EQUAL 0)
  message(FATAL_ERROR "The configuration succeeded; expected it to stop with: ${EXPECT}\n${out}")
endif()
string(FIND "${flat}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The configuration stopped, but not with: ${EXPECT}\n${out}")
endif()
foreach(text IN LISTS REFUSE)
  string(FIND "${flat}" "${text}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The configuration's output names ${text}\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "Stopped as expected: ${EXPECT}")
