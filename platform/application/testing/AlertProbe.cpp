// Shows one alert through the GTK presenter and prints what runModal returned:
//   AlertProbe [--app-id=ID] [--title=TITLE] <message> <informative> <selectable text, or "">
//              <button>...
#include <cstdio>
#include <string_view>

#include "platform/application/GtkAlert_linux.h"

int main(int argc, char** argv) {
  platform::AlertWindowIdentity identity;
  int first = 1;
  // Options come first and the first other argument ends them, so a message that itself begins
  // with --title= would be taken as an option.
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg.starts_with("--app-id=")) {
      // 9 is the length of "--app-id=": --app-id=x yields x.
      identity.applicationId = arg.substr(9);
    } else if (arg.starts_with("--title=")) {
      identity.title = arg.substr(8);
    } else {
      break;
    }
  }
  // The three texts and at least one button make four arguments.
  if (argc - first < 4) {
    std::fprintf(
        stderr,
        "usage: %s [--app-id=ID] [--title=TITLE] MESSAGE INFORMATIVE SELECTABLE BUTTON...\n",
        argv[0]);
    return 2;
  }
  platform::Alert alert{argv[first], argv[first + 1], {}, argv[first + 2]};
  for (int i = first + 3; i < argc; ++i) alert.buttons.emplace_back(argv[i]);
  std::optional<long> response = platform::runGtkAlert(alert, identity);
  // Status 1 means no dialog could be shown, apart from 2 for wrong usage and 0 for an answer.
  if (!response) {
    std::printf("unavailable\n");
    return 1;
  }
  std::printf("response %ld\n", *response);
  return 0;
}
