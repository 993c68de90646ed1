# lld links the many test executables of the debug and sanitizer builds in about a
# third of GNU ld's time. Optimised builds (release, the package that ships) keep the
# system's linker.
find_program(TAVRO_LLD ld.lld)  # lld
if(TAVRO_LLD)
  add_link_options("$<$<CONFIG:Debug>:-fuse-ld=lld>")
endif()
