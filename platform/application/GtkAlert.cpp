#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/application/AlertPresenters.h"

namespace platform {
namespace {

constexpr char kGtkLibrary[] = "libgtk-3.so.0";

// The GTK 3 ABI as far as a message dialog needs it. Widgets are opaque here and
// gboolean is an int.
using Widget = void;
constexpr int kDialogModal = 1;    // GTK_DIALOG_MODAL
constexpr int kMessageOther = 4;   // GTK_MESSAGE_OTHER: no icon of its own
constexpr int kButtonsNone = 0;    // GTK_BUTTONS_NONE
constexpr int kFirstButtonId = 0;  // response ids are the buttons' indexes

struct GtkApi {
  void (*g_set_prgname)(const char*);
  const char* (*g_get_prgname)();
  int (*gtk_init_check)(int*, char***);
  Widget* (*gtk_message_dialog_new)(Widget*, int, int, int, const char*, ...);
  void (*gtk_message_dialog_format_secondary_text)(Widget*, const char*, ...);
  Widget* (*gtk_dialog_add_button)(Widget*, const char*, int);
  void (*gtk_dialog_set_default_response)(Widget*, int);
  void (*gtk_window_set_keep_above)(Widget*, int);
  void (*gtk_window_present)(Widget*);
  int (*gtk_dialog_run)(Widget*);
  void (*gtk_widget_destroy)(Widget*);
  int (*gtk_events_pending)();
  int (*gtk_main_iteration_do)(int);
};

template <class Fn>
bool bind(void* library, const char* name, Fn*& slot) {
  slot = reinterpret_cast<Fn*>(::dlsym(library, name));
  if (slot == nullptr)
    std::fprintf(stderr, "%s: %s has no %s\n", program_invocation_short_name, kGtkLibrary, name);
  return slot != nullptr;
}

const GtkApi* loadGtk() {
  void* library = ::dlopen(kGtkLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static GtkApi api{};
  // The table: every symbol the dialog needs, or no GTK at all.
  bool ok = bind(library, "g_set_prgname", api.g_set_prgname) &&
            bind(library, "g_get_prgname", api.g_get_prgname) &&
            bind(library, "gtk_init_check", api.gtk_init_check) &&
            bind(library, "gtk_message_dialog_new", api.gtk_message_dialog_new) &&
            bind(library, "gtk_message_dialog_format_secondary_text",
                 api.gtk_message_dialog_format_secondary_text) &&
            bind(library, "gtk_dialog_add_button", api.gtk_dialog_add_button) &&
            bind(library, "gtk_dialog_set_default_response", api.gtk_dialog_set_default_response) &&
            bind(library, "gtk_window_set_keep_above", api.gtk_window_set_keep_above) &&
            bind(library, "gtk_window_present", api.gtk_window_present) &&
            bind(library, "gtk_dialog_run", api.gtk_dialog_run) &&
            bind(library, "gtk_widget_destroy", api.gtk_widget_destroy) &&
            bind(library, "gtk_events_pending", api.gtk_events_pending) &&
            bind(library, "gtk_main_iteration_do", api.gtk_main_iteration_do);
  if (!ok) return nullptr;
  // The window's class is the program's name, as the window system lists it.
  if (api.g_get_prgname() == nullptr) api.g_set_prgname(program_invocation_short_name);
  if (!api.gtk_init_check(nullptr, nullptr)) return nullptr;
  return &api;
}

// Loaded once: a display that could not be opened, or a library that is not
// there, stays so for the life of the process.
const GtkApi* gtk() {
  static const GtkApi* api = loadGtk();
  return api;
}

}  // namespace

std::optional<long> runGtkAlert(const Alert& alert) {
  const GtkApi* api = gtk();
  if (api == nullptr || alert.buttons.empty()) return std::nullopt;

  Widget* dialog = api->gtk_message_dialog_new(nullptr, kDialogModal, kMessageOther, kButtonsNone,
                                               "%s", alert.messageText.c_str());
  if (dialog == nullptr) return std::nullopt;
  if (!alert.informativeText.empty()) {
    api->gtk_message_dialog_format_secondary_text(dialog, "%s", alert.informativeText.c_str());
  }
  for (size_t i = 0; i < alert.buttons.size(); ++i) {
    api->gtk_dialog_add_button(dialog, alert.buttons[i].c_str(), static_cast<int>(i));
  }
  api->gtk_dialog_set_default_response(dialog, kFirstButtonId);
  api->gtk_window_set_keep_above(dialog, 1);
  api->gtk_window_present(dialog);
  const int response = api->gtk_dialog_run(dialog);
  api->gtk_widget_destroy(dialog);
  // Let the window actually go away before the caller moves on.
  while (api->gtk_events_pending()) api->gtk_main_iteration_do(0);

  if (response >= 0 && static_cast<size_t>(response) < alert.buttons.size()) {
    return kAlertFirstButtonReturn + response;
  }
  return otherButtonReturn(alert);  // closed without a button
}

}  // namespace platform
