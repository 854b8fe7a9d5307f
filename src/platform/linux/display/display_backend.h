// The desktop display backend: the display layout saved before a stream and
// restored after it, and the private outputs of the program.
#pragma once

namespace platf::linux_display {

  class backend_t {
  public:
    virtual ~backend_t() = default;

    // Removes private virtual outputs left over from an earlier run.
    virtual void cleanup_private_outputs();

    // Restores the cached pre-stream display state at once; true when
    // nothing was left to restore or the restore worked.
    virtual bool revert_now();
  };

  // The process-wide backend (created on first use).
  backend_t &active_backend();

  // In machine-host mode the private-display shutdown, otherwise the
  // backend's revert_now.
  void restore_at_shutdown(bool machine_host);

}  // namespace platf::linux_display
