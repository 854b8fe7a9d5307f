// EGL entry points, loaded at run time once per process.
#pragma once

#include <mutex>

namespace egl {

  // Taken around loading the EGL entry points and around EGL display creation.
  extern std::mutex display_mutex;

  // Loads the client-level EGL entry points once per process; later calls
  // return at once. Logs "Failed to load EGL library symbols" on failure.
  // Callers hold display_mutex.
  bool load_entry_points();

}  // namespace egl
