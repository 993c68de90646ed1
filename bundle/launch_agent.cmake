# The Tavro Agent Runner's launch-agent definition, which the login-item backends
# read by name from the bundle.
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/LaunchAgents/AgentRunner.plist.in"
  "${TAVRO_CONTENTS_DIR}/Library/LaunchAgents/${TAVRO_ORG_PREFIX}.Tavro.AgentRunner.plist" @ONLY)
