# Flags for every target, for the sake of the programs that ship in the package.
# Included before the folders, so that all their targets take them.

# No path of the build machine in the programs: __FILE__ (which sd-journal's macros
# send as CODE_FILE) names sources relative to the source tree. Debug information
# keeps full paths for the debugger; the package strips it.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

# Debian's hardening for optimised builds (the debug and sanitizer builds keep their
# own flags; _FORTIFY_SOURCE needs optimisation and misleads the sanitizers).
if(NOT TAVRO_SANITIZE)
  set(_optimised "$<NOT:$<CONFIG:Debug>>")
  add_compile_options("$<${_optimised}:-D_FORTIFY_SOURCE=2>" "$<${_optimised}:-fstack-protector-strong>")
  add_link_options("$<${_optimised}:LINKER:-z,relro,-z,now>")
endif()
