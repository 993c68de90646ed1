# A stand-in for a macOS toolchain, enough to configure (not to build) the project as
# for macOS on this machine: the system's name, this machine's compilers, and its
# libraries' folder so that the portable libraries are found as a Mac would have them.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_C_COMPILER cc)
set(CMAKE_CXX_COMPILER c++)
# Compiler checks compile only: nothing is linked for a system that is not here.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
execute_process(COMMAND cc -print-multiarch OUTPUT_VARIABLE CMAKE_LIBRARY_ARCHITECTURE
  OUTPUT_STRIP_TRAILING_WHITESPACE)
