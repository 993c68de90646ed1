# The agent runner's part of the bundle: Helpers/node, the machine's own Node.js
# (the launcher itself is placed in Helpers/ by its own target), and the runner
# scripts in Resources/AgentRunner.
find_program(TAVRO_NODE_EXECUTABLE NAMES node nodejs)
file(MAKE_DIRECTORY "${TAVRO_CONTENTS_DIR}/Helpers")
if(TAVRO_NODE_EXECUTABLE)
  file(CREATE_LINK "${TAVRO_NODE_EXECUTABLE}" "${TAVRO_CONTENTS_DIR}/Helpers/node" SYMBOLIC)
else()
  message(WARNING "node not found: the bundle has no Helpers/node (install the nodejs package)")
endif()

foreach(script runner.mjs mcp-headers.mjs)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/AgentRunner/${script}"
                 "${TAVRO_CONTENTS_DIR}/Resources/AgentRunner/${script}" COPYONLY)
endforeach()
