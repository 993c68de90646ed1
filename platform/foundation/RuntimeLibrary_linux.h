#pragma once

#include <dlfcn.h>

namespace platform {

// Opens a C library at run time, for the facilities whose library may be missing
// where the product runs and must then cost nothing (GTK, GLib, GIO, gdk-pixbuf).
// Null when it cannot be opened. The library is never closed: each facility keeps a
// table of pointers into it for the life of the process.
inline void* openRuntimeLibrary(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// Points `slot` at `symbol` of `library`; false, with `slot` null, when the library
// has no such symbol.
template <class Fn>
bool bindSymbol(void* library, const char* symbol, Fn*& slot) {
  slot = reinterpret_cast<Fn*>(::dlsym(library, symbol));
  return slot != nullptr;
}

}  // namespace platform
