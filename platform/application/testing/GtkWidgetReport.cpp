// A GTK module for the window tests (GTK_MODULES=<path of this library>): while
// the program runs, it writes to $TAVRO_GTK_REPORT where each button of its
// mapped windows is on the screen, so that xdotool can press it as a user would,
// and what its labels say. GTK 3 draws buttons inside the window (they
// are no X windows of their own), so nothing outside the program can find them.
//
// One line per widget, rewritten whenever something changes:
//   button <x> <y> <width> <height> <suggested 0|1> <label>
//   label <text>         (a line break in the text written as a space)
//   selectable <text>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Widget = void;
// Laid out like GLib's GList, whose header is not included here. The walk in writeReport() reads
// the nodes directly, so the order data, next, prev must stay.
struct List {
  void* data;
  List* next;
  List* prev;
};
using Callback = void (*)(Widget*, void*);

// The GTK functions used, filled in by bind() from gtk_module_init(). They are declared by hand,
// so nothing but care keeps each signature equal to the library's; gboolean appears as int and
// GType as unsigned long.
struct Api {
  List* (*gtk_window_list_toplevels)();
  void (*g_list_free)(List*);
  int (*gtk_widget_get_mapped)(Widget*);
  void (*gtk_container_forall)(Widget*, Callback, void*);
  int (*g_type_check_instance_is_a)(void*, unsigned long);
  unsigned long (*gtk_button_get_type)();
  unsigned long (*gtk_container_get_type)();
  unsigned long (*gtk_label_get_type)();
  const char* (*gtk_button_get_label)(Widget*);
  int (*gtk_label_get_selectable)(Widget*);
  const char* (*gtk_label_get_text)(Widget*);
  int (*gtk_widget_translate_coordinates)(Widget*, Widget*, int, int, int*, int*);
  Widget* (*gtk_widget_get_toplevel)(Widget*);
  void* (*gtk_widget_get_window)(Widget*);
  int (*gdk_window_get_origin)(void*, int*, int*);
  int (*gtk_widget_get_allocated_width)(Widget*);
  int (*gtk_widget_get_allocated_height)(Widget*);
  void* (*gtk_widget_get_style_context)(Widget*);
  int (*gtk_style_context_has_class)(void*, const char*);
  unsigned (*g_timeout_add)(unsigned, int (*)(void*), void*);
};

Api api;
// The text last written to the file; writeReport() compares with it, so an unchanged screen leaves
// the file alone.
std::string lastReport;

// Looks one symbol up in the GTK libraries of the running program and stores it in `slot`. The
// cast takes its type from the slot, so slot and name must belong together. The first library that
// knows the name wins; if none does, the result is false with a line on stderr.
template <class Fn>
bool bind(Fn*& slot, const char* name) {
  for (const char* library :
       {"libgtk-3.so.0", "libgdk-3.so.0", "libgobject-2.0.so.0", "libglib-2.0.so.0"}) {
    // RTLD_NOLOAD yields a handle only for a library already in the process, so no second GTK is
    // brought in. The handle stays open, and the reference it holds keeps the address valid.
    if (void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
      slot = reinterpret_cast<Fn*>(::dlsym(handle, name));
      if (slot != nullptr) return true;
    }
  }
  std::fprintf(stderr, "GtkWidgetReport: no %s\n", name);
  return false;
}

bool isA(Widget* widget, unsigned long type) {
  return api.g_type_check_instance_is_a(widget, type) != 0;
}

// Appends the lines for one widget and its descendants to the std::string behind `out`. The
// signature is that of a GtkCallback, so gtk_container_forall() can call it again for the
// children, internal ones included.
void visit(Widget* widget, void* out) {
  std::string& report = *static_cast<std::string*>(out);
  // Leaving here also skips everything below an unmapped widget.
  if (!api.gtk_widget_get_mapped(widget)) return;
  if (isA(widget, api.gtk_button_get_type())) {
    Widget* top = api.gtk_widget_get_toplevel(widget);
    int x = 0, y = 0, originX = 0, originY = 0;
    // The button's corner within its toplevel is added to the toplevel's origin on the screen: a
    // button at 20, 150 in a window at 300, 200 is reported at 320 350.
    api.gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    api.gdk_window_get_origin(api.gtk_widget_get_window(top), &originX, &originY);
    const char* label = api.gtk_button_get_label(widget);
    const bool suggested = api.gtk_style_context_has_class(api.gtk_widget_get_style_context(widget),
                                                           "suggested-action") != 0;
    report += "button " + std::to_string(originX + x) + " " + std::to_string(originY + y) + " " +
              std::to_string(api.gtk_widget_get_allocated_width(widget)) + " " +
              std::to_string(api.gtk_widget_get_allocated_height(widget)) + " " +
              (suggested ? "1 " : "0 ") + (label != nullptr ? label : "") + "\n";
    // A button is a container too; going on would report the label inside it as a line of its own.
    return;
  }
  if (isA(widget, api.gtk_label_get_type())) {
    std::string text = api.gtk_label_get_text(widget);
    for (char& c : text) c = c == '\n' ? ' ' : c;
    report += (api.gtk_label_get_selectable(widget) ? "selectable " : "label ") + text + "\n";
  }
  if (isA(widget, api.gtk_container_get_type())) api.gtk_container_forall(widget, visit, out);
}

int writeReport(void*) {
  std::string report;
  List* toplevels = api.gtk_window_list_toplevels();
  for (List* item = toplevels; item != nullptr; item = item->next) visit(item->data, &report);
  // The list belongs to the caller, the windows in it do not, so only the list is freed, and only
  // after the walk.
  api.g_list_free(toplevels);
  const char* path = std::getenv("TAVRO_GTK_REPORT");
  if (path != nullptr && report != lastReport) {
    // Written to a second file and renamed over the target, so that a reader finds the old report
    // or the new one but no half-written one.
    const std::string temporary = std::string(path) + ".tmp";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
      std::fputs(report.c_str(), file);
      std::fclose(file);
      std::rename(temporary.c_str(), path);
      // Set only when the file could be opened; otherwise the next poll tries again.
      lastReport = report;
    }
  }
  return 1;  // keep polling
}

}  // namespace

// GTK calls this by name when it loads the module. The chain stops at the first symbol that is
// missing, and the timer starts only when all are bound, which is why visit() and writeReport()
// call through `api` without null checks.
extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {
  const bool ok = bind(api.gtk_window_list_toplevels, "gtk_window_list_toplevels") &&
                  bind(api.g_list_free, "g_list_free") &&
                  bind(api.gtk_widget_get_mapped, "gtk_widget_get_mapped") &&
                  bind(api.gtk_container_forall, "gtk_container_forall") &&
                  bind(api.g_type_check_instance_is_a, "g_type_check_instance_is_a") &&
                  bind(api.gtk_button_get_type, "gtk_button_get_type") &&
                  bind(api.gtk_container_get_type, "gtk_container_get_type") &&
                  bind(api.gtk_label_get_type, "gtk_label_get_type") &&
                  bind(api.gtk_button_get_label, "gtk_button_get_label") &&
                  bind(api.gtk_label_get_selectable, "gtk_label_get_selectable") &&
                  bind(api.gtk_label_get_text, "gtk_label_get_text") &&
                  bind(api.gtk_widget_translate_coordinates, "gtk_widget_translate_coordinates") &&
                  bind(api.gtk_widget_get_toplevel, "gtk_widget_get_toplevel") &&
                  bind(api.gtk_widget_get_window, "gtk_widget_get_window") &&
                  bind(api.gdk_window_get_origin, "gdk_window_get_origin") &&
                  bind(api.gtk_widget_get_allocated_width, "gtk_widget_get_allocated_width") &&
                  bind(api.gtk_widget_get_allocated_height, "gtk_widget_get_allocated_height") &&
                  bind(api.gtk_widget_get_style_context, "gtk_widget_get_style_context") &&
                  bind(api.gtk_style_context_has_class, "gtk_style_context_has_class") &&
                  bind(api.g_timeout_add, "g_timeout_add");
  // 50 ms is well within the 400 ms for which waitForWidgetReport() wants the text unchanged, so a
  // window that moves is noticed before its old place is accepted.
  if (ok) api.g_timeout_add(50, writeReport, nullptr);
}
