#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application/GtkAlert_linux.h"
#include "platform/foundation/RuntimeLibrary_linux.h"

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
constexpr int kWrapWordChar = 2;   // PANGO_WRAP_WORD_CHAR
// GTK's own message labels wrap at 60 characters; the command wraps at that width
// too, so that a long path makes the dialog taller, never wider.
constexpr int kTextWidthChars = 60;

struct GtkApi {
  void (*g_set_prgname)(const char*);
  const char* (*g_get_prgname)();
  void (*gdk_set_program_class)(const char*);
  int (*gtk_init_check)(int*, char***);
  Widget* (*gtk_message_dialog_new)(Widget*, int, int, int, const char*, ...);
  char* (*g_markup_escape_text)(const char*, long);
  void (*g_free)(void*);
  void (*gtk_message_dialog_format_secondary_markup)(Widget*, const char*, ...);
  Widget* (*gtk_message_dialog_get_message_area)(Widget*);
  Widget* (*gtk_dialog_add_button)(Widget*, const char*, int);
  void (*gtk_dialog_set_default_response)(Widget*, int);
  void (*gtk_dialog_set_alternative_button_order_from_array)(Widget*, int, int*);
  Widget* (*gtk_label_new)(const char*);
  void (*gtk_label_set_selectable)(Widget*, int);
  void (*gtk_label_set_line_wrap)(Widget*, int);
  void (*gtk_label_set_line_wrap_mode)(Widget*, int);
  void (*gtk_label_set_max_width_chars)(Widget*, int);
  void (*gtk_label_set_xalign)(Widget*, float);
  void (*gtk_container_add)(Widget*, Widget*);
  void (*gtk_widget_show)(Widget*);
  void (*gtk_widget_grab_focus)(Widget*);
  void* (*gtk_widget_get_style_context)(Widget*);
  void (*gtk_style_context_add_class)(void*, const char*);
  int (*gtk_window_set_icon_from_file)(Widget*, const char*, void**);
  void (*gtk_window_set_icon_name)(Widget*, const char*);
  void (*gtk_window_set_title)(Widget*, const char*);
  void (*gtk_window_set_skip_taskbar_hint)(Widget*, int);
  void (*gtk_window_set_skip_pager_hint)(Widget*, int);
  void (*gtk_window_set_keep_above)(Widget*, int);
  void (*gtk_window_present)(Widget*);
  int (*gtk_dialog_run)(Widget*);
  void (*gtk_widget_destroy)(Widget*);
  int (*gtk_events_pending)();
  int (*gtk_main_iteration_do)(int);
};

// A GTK without one of the symbols is said so, since the dialog then falls back to
// the terminal.
template <class Fn>
bool bind(void* library, const char* name, Fn*& slot) {
  if (bindSymbol(library, name, slot)) return true;
  std::fprintf(stderr, "%s: %s has no %s\n", program_invocation_short_name, kGtkLibrary, name);
  return false;
}

#define TAVRO_BIND(name) bind(library, #name, api.name)

const GtkApi* loadGtk(const AlertWindowIdentity& identity) {
  void* library = openRuntimeLibrary(kGtkLibrary);
  if (library == nullptr) return nullptr;
  static GtkApi api{};
  // The table: every symbol the dialog needs, or no GTK at all.
  bool ok = TAVRO_BIND(g_set_prgname) && TAVRO_BIND(g_get_prgname) &&
            TAVRO_BIND(gdk_set_program_class) && TAVRO_BIND(gtk_init_check) &&
            TAVRO_BIND(gtk_message_dialog_new) && TAVRO_BIND(g_markup_escape_text) &&
            TAVRO_BIND(g_free) && TAVRO_BIND(gtk_message_dialog_format_secondary_markup) &&
            TAVRO_BIND(gtk_message_dialog_get_message_area) && TAVRO_BIND(gtk_dialog_add_button) &&
            TAVRO_BIND(gtk_dialog_set_default_response) &&
            TAVRO_BIND(gtk_dialog_set_alternative_button_order_from_array) &&
            TAVRO_BIND(gtk_label_new) && TAVRO_BIND(gtk_label_set_selectable) &&
            TAVRO_BIND(gtk_label_set_line_wrap) && TAVRO_BIND(gtk_label_set_line_wrap_mode) &&
            TAVRO_BIND(gtk_label_set_max_width_chars) && TAVRO_BIND(gtk_label_set_xalign) &&
            TAVRO_BIND(gtk_container_add) && TAVRO_BIND(gtk_widget_show) &&
            TAVRO_BIND(gtk_widget_grab_focus) && TAVRO_BIND(gtk_widget_get_style_context) &&
            TAVRO_BIND(gtk_style_context_add_class) && TAVRO_BIND(gtk_window_set_icon_from_file) &&
            TAVRO_BIND(gtk_window_set_icon_name) && TAVRO_BIND(gtk_window_set_title) &&
            TAVRO_BIND(gtk_window_set_skip_taskbar_hint) &&
            TAVRO_BIND(gtk_window_set_skip_pager_hint) && TAVRO_BIND(gtk_window_set_keep_above) &&
            TAVRO_BIND(gtk_window_present) && TAVRO_BIND(gtk_dialog_run) &&
            TAVRO_BIND(gtk_widget_destroy) && TAVRO_BIND(gtk_events_pending) &&
            TAVRO_BIND(gtk_main_iteration_do);
  if (!ok) return nullptr;
  // The window's class (both parts of WM_CLASS) and, on Wayland, its app id name
  // the desktop file, so that the shell shows that entry's name and icon.
  if (!identity.applicationId.empty()) {
    api.g_set_prgname(identity.applicationId.c_str());
  } else if (api.g_get_prgname() == nullptr) {
    api.g_set_prgname(program_invocation_short_name);
  }
  if (!api.gtk_init_check(nullptr, nullptr)) return nullptr;
  // After the initialisation, which sets the class to the name with a capital.
  if (!identity.applicationId.empty()) api.gdk_set_program_class(identity.applicationId.c_str());
  return &api;
}

#undef TAVRO_BIND

// Loaded once: a display that could not be opened, or a library that is not
// there, stays so for the life of the process; so does the first identity.
const GtkApi* gtk(const AlertWindowIdentity& identity) {
  static const GtkApi* api = loadGtk(identity);
  return api;
}

void addStyleClass(const GtkApi* api, Widget* widget, const char* name) {
  if (widget != nullptr)
    api->gtk_style_context_add_class(api->gtk_widget_get_style_context(widget), name);
}

std::string escapedMarkup(const GtkApi* api, std::string_view text) {
  char* escaped = api->g_markup_escape_text(text.data(), static_cast<long>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  api->g_free(escaped);
  return out;
}

size_t characterCount(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Pango may break a line after each slash, which splits a path across two lines
// ("~/.config/" and "autostart"), where a reader takes it for two words. A word
// with a slash in it is marked as one that no line break may enter; the text
// itself stays as it was, so what is copied or read aloud is the path. Only a
// word that fits on a line with room to spare: a longer one would make the
// dialog wider than the texts' width, and breaks after a slash as before.
constexpr size_t kLongestWholePath = kTextWidthChars * 2 / 3;

std::string markupKeepingPathsWhole(const GtkApi* api, std::string_view text) {
  std::string markup;
  while (!text.empty()) {
    const size_t wordStart = std::min(text.find_first_not_of(" \n"), text.size());
    markup += text.substr(0, wordStart);
    text.remove_prefix(wordStart);
    const std::string_view word = text.substr(0, text.find_first_of(" \n"));
    text.remove_prefix(word.size());
    if (word.find('/') != std::string_view::npos && characterCount(word) <= kLongestWholePath) {
      markup += "<span allow_breaks=\"false\">" + escapedMarkup(api, word) + "</span>";
    } else {
      markup += escapedMarkup(api, word);
    }
  }
  return markup;
}

}  // namespace

std::optional<long> runGtkAlert(const Alert& alert, const AlertWindowIdentity& identity) {
  const GtkApi* api = gtk(identity);
  if (api == nullptr || alert.buttons.empty()) return std::nullopt;

  Widget* dialog = api->gtk_message_dialog_new(nullptr, kDialogModal, kMessageOther, kButtonsNone,
                                               "%s", alert.messageText.c_str());
  if (dialog == nullptr) return std::nullopt;
  if (!alert.informativeText.empty()) {
    api->gtk_message_dialog_format_secondary_markup(
        dialog, "%s", markupKeepingPathsWhole(api, alert.informativeText).c_str());
  }
  if (!alert.selectableText.empty()) {
    // Wrapped within the texts' width, at spaces and slashes first; the copy
    // the user selects has no line breaks of its own.
    Widget* label = api->gtk_label_new(alert.selectableText.c_str());
    api->gtk_label_set_selectable(label, 1);
    api->gtk_label_set_line_wrap(label, 1);
    api->gtk_label_set_line_wrap_mode(label, kWrapWordChar);
    api->gtk_label_set_max_width_chars(label, kTextWidthChars);
    api->gtk_label_set_xalign(label, 0);
    addStyleClass(api, label, "monospace");
    api->gtk_widget_show(label);
    api->gtk_container_add(api->gtk_message_dialog_get_message_area(dialog), label);
  }
  const bool iconSet =
      !identity.iconFile.empty() &&
      api->gtk_window_set_icon_from_file(dialog, identity.iconFile.c_str(), nullptr) != 0;
  if (!iconSet && !identity.applicationId.empty()) {
    api->gtk_window_set_icon_name(dialog, identity.applicationId.c_str());
  }
  // The dialog has no parent window: it is the app's only window, so it is listed
  // in the taskbar and window lists (a message dialog is left out of the taskbar
  // by default), under the title that names the app.
  if (!identity.title.empty()) api->gtk_window_set_title(dialog, identity.title.c_str());
  api->gtk_window_set_skip_taskbar_hint(dialog, 0);
  api->gtk_window_set_skip_pager_hint(dialog, 0);
  // GTK's own order puts the affirmative button last, at the right; the buttons
  // are added from the last to the first so that the default sits there. A
  // desktop that asks for the other order (gtk-alternative-button-order) gets
  // the alert's own order, the default first.
  Widget* defaultButton = nullptr;
  for (size_t i = alert.buttons.size(); i-- > 0;) {
    Widget* button =
        api->gtk_dialog_add_button(dialog, alert.buttons[i].c_str(), static_cast<int>(i));
    if (i == 0) defaultButton = button;
  }
  std::vector<int> alertOrder;
  for (size_t i = 0; i < alert.buttons.size(); ++i) alertOrder.push_back(static_cast<int>(i));
  api->gtk_dialog_set_alternative_button_order_from_array(
      dialog, static_cast<int>(alertOrder.size()), alertOrder.data());
  api->gtk_dialog_set_default_response(dialog, kFirstButtonId);
  addStyleClass(api, defaultButton, "suggested-action");
  if (defaultButton != nullptr) api->gtk_widget_grab_focus(defaultButton);
  // Above other windows while it waits for an answer, and only then.
  api->gtk_window_set_keep_above(dialog, 1);
  api->gtk_window_present(dialog);
  const int response = api->gtk_dialog_run(dialog);
  api->gtk_window_set_keep_above(dialog, 0);
  api->gtk_widget_destroy(dialog);
  // Let the window actually go away before the caller moves on.
  while (api->gtk_events_pending()) api->gtk_main_iteration_do(0);

  if (response >= 0 && static_cast<size_t>(response) < alert.buttons.size()) {
    return kAlertFirstButtonReturn + response;
  }
  return otherButtonReturn(alert);  // closed without a button
}

}  // namespace platform
