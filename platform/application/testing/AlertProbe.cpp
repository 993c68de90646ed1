// Shows one alert through the GTK presenter and prints what runModal returned:
//   AlertProbe <message> <informative> <selectable text, or ""> <button>...
#include <cstdio>

#include "platform/application/GtkAlert_linux.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MESSAGE INFORMATIVE SELECTABLE BUTTON...\n", argv[0]);
    return 2;
  }
  platform::Alert alert{argv[1], argv[2], {}, argv[3]};
  for (int i = 4; i < argc; ++i) alert.buttons.emplace_back(argv[i]);
  std::optional<long> response = platform::runGtkAlert(alert);
  if (!response) {
    std::printf("unavailable\n");
    return 1;
  }
  std::printf("response %ld\n", *response);
  return 0;
}
