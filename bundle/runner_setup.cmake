# The setup app's icon, for the window of its alerts. The windows carry the id of
# the setup app's desktop entry (bundle/desktop/Tavro.RunnerSetup.desktop.in, which
# an installation puts where desktops read it) as their class and app id, so that
# the shell shows that name and icon.
set(TAVRO_SETUP_APP_ID "${TAVRO_ORG_PREFIX}.Tavro.RunnerSetup")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/desktop/icons/hicolor/128x128/apps/Tavro.RunnerSetup.png"
  "${TAVRO_CONTENTS_DIR}/Resources/${TAVRO_SETUP_APP_ID}.png" COPYONLY)
