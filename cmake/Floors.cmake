# The floors of docs/architecture.md, checked against the includes of every target
# when the build is configured (so before anything is compiled). An include edge is
# refused, and the configuration stops listing every refused edge, when
#
#   - it names a project header by a path relative to the including file, which the
#     include roots (tavro_folder_headers) cannot govern;
#   - the header's folder is not one the target reaches: its own, or the folder of a
#     library its target_link_libraries names or one that such a library links
#     PUBLIC (as the include roots reach them), and for the tests of tests/, bench/
#     and fuzz/ the folder of one of its sources (a fuzz target or benchmark that
#     compiles another folder's file);
#   - the header is on a floor above the including file's (foundation 0, the
#     platform's facilities 1, the deliverables 2; the tests of tests/, bench/ and
#     fuzz/ are above all of them), or on the same floor in another folder, except
#     for one facility using another that it links; the shared fixtures
#     (tests/fixtures, on the facilities' floor) serve the tests of every floor;
#   - shipped code includes test code (tests/, bench/, fuzz/, a testing/ folder, a
#     *Test file);
# and a target of shipped code (none of its sources test code) that links a target
# with test code, however indirectly, is refused too.
#
# Checked: each target's sources in its own folder, and the headers of that folder
# they include, in the target's light. A source of another folder is checked by that
# folder's own targets. What a deliverable may not include from the system is
# scripts/check-seam's part.

# The floor of a folder of the source tree, or "" for a folder that has none yet.
function(_tavro_floor folder out)
  if(folder STREQUAL "platform/foundation")
    set(floor 0)
  elseif(folder MATCHES "^platform/[a-z_]+$")
    set(floor 1)
  elseif(folder MATCHES "^(runner_setup|notification_service|agent_runner_launcher)$")
    set(floor 2)
  elseif(folder STREQUAL "tests/fixtures")
    # Test support: uses what the facilities offer, never a deliverable.
    set(floor 1)
  elseif(folder MATCHES "^(tests/[a-z0-9_]+|bench/[a-z0-9_]+|fuzz)$")
    set(floor 3)
  else()
    set(floor "")
  endif()
  set(${out} "${floor}" PARENT_SCOPE)
endfunction()

# Whether a file of the tree (relative path) is test code.
function(_tavro_is_test_code path out)
  if(path MATCHES "^(tests|bench|fuzz)/" OR path MATCHES "(^|/)testing/"
     OR path MATCHES "Test(_linux)?\\.(cpp|h|c)$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The folder (one that defines targets) that holds `path`, relative to the tree: the
# longest of `folders` that is a prefix of it.
function(_tavro_folder_of path folders out)
  set(best "")
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" length)
    string(LENGTH "${best}" bestLength)
    string(FIND "${path}" "${folder}/" at)
    if(length GREATER bestLength AND at EQUAL 0)
      set(best "${folder}")
    endif()
  endforeach()
  if(best STREQUAL "")
    string(REGEX REPLACE "/[^/]*$" "" best "${path}")
  endif()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The quoted and bracketed includes of a file, read once.
function(_tavro_includes_of file out)
  get_property(known GLOBAL PROPERTY "_tavro_includes_read:${file}" SET)
  if(NOT known)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    set(includes "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        list(APPEND includes "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY "_tavro_includes_read:${file}" "${includes}")
  endif()
  get_property(includes GLOBAL PROPERTY "_tavro_includes_read:${file}")
  set(${out} "${includes}" PARENT_SCOPE)
endfunction()

# The targets that `target` links, and those that they link in turn: PUBLIC only
# (what reaches its compilation), or with `privately` all that reaches its link.
function(_tavro_linked target privately out)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(visited "")
  while(links)
    list(POP_FRONT links link)
    if(privately)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    endif()
    if(NOT TARGET "${link}" OR link IN_LIST visited)
      continue()  # a system library, a generator expression ($<LINK_ONLY:...>)
    endif()
    list(APPEND visited "${link}")
    get_target_property(more ${link} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND links ${more})
    endif()
  endwhile()
  set(${out} "${visited}" PARENT_SCOPE)
endfunction()

# The folders `target` reaches (see above), into `out`.
function(_tavro_reach target own ownFloor out)
  set(reach "${own}")
  _tavro_linked(${target} FALSE linked)
  foreach(link IN LISTS linked)
    if(DEFINED folder_${link})
      list(APPEND reach "${folder_${link}}")
    endif()
  endforeach()
  if(ownFloor EQUAL 3)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${top}/${own}")
      file(RELATIVE_PATH path "${top}" "${source}")
      _tavro_folder_of("${path}" "${folders}" folder)
      list(APPEND reach "${folder}")
    endforeach()
  endif()
  list(REMOVE_DUPLICATES reach)
  set(${out} "${reach}" PARENT_SCOPE)
endfunction()

# Checks the files `pending` of folder `own`, and the headers of that folder they
# include, against `reach`; appends to `refused` and `seen` in the caller's scope.
function(_tavro_check_files who own ownFloor reach pending)
  while(pending)
    list(POP_FRONT pending path)
    if(path IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${path}")
    _tavro_is_test_code("${path}" fromTest)
    get_filename_component(dir "${top}/${path}" DIRECTORY)
    _tavro_includes_of("${top}/${path}" includes)
    foreach(include IN LISTS includes)
      if(EXISTS "${dir}/${include}" OR include MATCHES "(^|/)\\.\\.?/")
        list(APPEND refused
             "${path} includes \"${include}\" by a path relative to itself, past the include roots")
        continue()
      endif()
      if(NOT EXISTS "${top}/${include}" OR IS_DIRECTORY "${top}/${include}")
        continue()  # the system's or a library's
      endif()
      _tavro_folder_of("${include}" "${folders}" folder)
      _tavro_is_test_code("${include}" toTest)
      _tavro_floor("${folder}" floor)
      set(floorChecked FALSE)
      if(NOT folder STREQUAL own AND NOT ownFloor EQUAL 3
         AND NOT (fromTest AND folder STREQUAL "tests/fixtures"))
        set(floorChecked TRUE)
      endif()
      if(toTest AND NOT fromTest)
        list(APPEND refused "${path} (shipped code) includes test code: ${include}")
      elseif(floorChecked AND (floor STREQUAL "" OR floor GREATER ownFloor))
        list(APPEND refused "${path} includes ${include}, from a floor above its own")
      elseif(floorChecked AND floor EQUAL ownFloor AND NOT ownFloor EQUAL 1)
        list(APPEND refused "${path} includes ${include}, from another folder of its floor")
      elseif(NOT folder IN_LIST reach)
        list(APPEND refused "${path} includes ${include}, but ${folder} is not linked by ${who}")
      endif()
      if(folder STREQUAL own)
        list(APPEND pending "${include}")
      endif()
    endforeach()
  endwhile()
  set(refused "${refused}" PARENT_SCOPE)
  set(seen "${seen}" PARENT_SCOPE)
endfunction()

# Whether any source of `target` in the tree is test code.
function(_tavro_has_test_code target out)
  set(result FALSE)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
    file(RELATIVE_PATH path "${top}" "${source}")
    _tavro_is_test_code("${path}" test)
    if(test)
      set(result TRUE)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The first target with test code that `target` links, directly or through others
# (privately too), or "".
function(_tavro_linked_test_code target out)
  _tavro_linked(${target} TRUE linked)
  foreach(link IN LISTS linked)
    get_target_property(imported ${link} IMPORTED)
    get_target_property(type ${link} TYPE)
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      _tavro_has_test_code(${link} test)
      if(test)
        set(${out} "${link}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(tavro_check_floors)
  set(top "${PROJECT_SOURCE_DIR}")
  tavro_targets_below("${top}" targets)

  # The folders that define targets, and each target's folder.
  set(folders "")
  foreach(target IN LISTS targets)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder "${top}" "${dir}")
    list(APPEND folders "${folder}")
    set(folder_${target} "${folder}")
    list(APPEND targets_${folder} ${target})
  endforeach()
  list(REMOVE_DUPLICATES folders)

  set(refused "")
  set(everSeen "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    set(own "${folder_${target}}")
    _tavro_floor("${own}" ownFloor)
    if(ownFloor STREQUAL "")
      list(APPEND refused "${own}: a folder with compiled code but no floor in cmake/Floors.cmake")
      continue()
    endif()
    _tavro_has_test_code(${target} test)
    if(NOT test)
      _tavro_linked_test_code(${target} linked)
      if(linked)
        list(APPEND refused "${target} (shipped code) links test code: ${linked}")
      endif()
    endif()
    _tavro_reach(${target} "${own}" "${ownFloor}" reach)
    get_target_property(sources ${target} SOURCES)
    set(pending "")
    foreach(source IN LISTS sources)
      get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${top}/${own}")
      file(RELATIVE_PATH path "${top}" "${source}")
      _tavro_folder_of("${path}" "${folders}" folder)
      string(FIND "${source}" "${PROJECT_BINARY_DIR}/" generated)
      if(folder STREQUAL own AND NOT generated EQUAL 0)
        list(APPEND pending "${path}")
      endif()
    endforeach()
    set(seen "")
    _tavro_check_files(${target} "${own}" "${ownFloor}" "${reach}" "${pending}")
    list(APPEND everSeen ${seen})
  endforeach()

  # Headers that no file of their own folder includes (header-only helpers that
  # other folders use): in the light of all of their folder's libraries.
  foreach(folder IN LISTS folders)
    _tavro_floor("${folder}" ownFloor)
    if(ownFloor STREQUAL "")
      continue()
    endif()
    file(GLOB_RECURSE headers RELATIVE "${top}" "${top}/${folder}/*.h" "${top}/${folder}/*.hpp")
    set(pending "")
    foreach(header IN LISTS headers)
      _tavro_folder_of("${header}" "${folders}" headerFolder)
      if(headerFolder STREQUAL folder AND NOT header IN_LIST everSeen)
        list(APPEND pending "${header}")
      endif()
    endforeach()
    if(NOT pending)
      continue()
    endif()
    set(reach "")
    foreach(target IN LISTS targets_${folder})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
        _tavro_reach(${target} "${folder}" "${ownFloor}" targetReach)
        list(APPEND reach ${targetReach})
      endif()
    endforeach()
    set(seen "")
    _tavro_check_files("any library of ${folder}" "${folder}" "${ownFloor}" "${reach}" "${pending}")
    list(APPEND everSeen ${seen})
  endforeach()

  if(refused)
    list(REMOVE_DUPLICATES refused)
    list(LENGTH refused count)
    list(JOIN refused "\n  " text)
    message(FATAL_ERROR "Include edges that the floors do not allow (docs/architecture.md, "
                        "cmake/Floors.cmake): ${count}\n  ${text}")
  endif()
  list(REMOVE_DUPLICATES everSeen)
  list(LENGTH everSeen count)
  message(STATUS "Include edges of ${count} files within the floors")
endfunction()
