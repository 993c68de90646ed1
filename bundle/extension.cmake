# The notification service extension's folder: PlugIns/TavroNotificationService.appex,
# whose executable the notification_service target places in Contents/MacOS.
configure_file("${CMAKE_CURRENT_LIST_DIR}/extension/Info.plist.in"
               "${TAVRO_CONTENTS_DIR}/PlugIns/TavroNotificationService.appex/Contents/Info.plist" @ONLY)
