// Application launching and lifecycle: the application list and the
// running application.
#pragma once

namespace proc {

  // Reads the application list (file_apps) and installs it when no
  // application is running; with `end_running` a running application is
  // ended first.
  void refresh(bool end_running);

  // Lifetime of the application subsystem: destroying it ends the running
  // application.
  class deinit_t {
  public:
    deinit_t() = default;
    ~deinit_t();
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
  };

}  // namespace proc
