# The setup app's desktop entry and icon. Its alerts' windows carry the entry's id
# as their class and app id, so that the shell shows this name and icon. Exec
# names the executable where this tree holds it; an installation writes its own.
# No startup notification: most launches show no window at all.
set(TAVRO_SETUP_APP_ID "${TAVRO_ORG_PREFIX}.Tavro.RunnerSetup")
set(TAVRO_RUNNER_SETUP_EXEC "${TAVRO_CONTENTS_DIR}/MacOS/TavroRunnerSetup")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/desktop/RunnerSetup.desktop.in"
  "${TAVRO_CONTENTS_DIR}/Resources/${TAVRO_SETUP_APP_ID}.desktop" @ONLY)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/desktop/RunnerSetup.png"
  "${TAVRO_CONTENTS_DIR}/Resources/${TAVRO_SETUP_APP_ID}.png" COPYONLY)
