// The display backend: private outputs for streams, what the host can offer,
// the display list, and the display layout saved before a stream and
// restored after it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/display/display_device.h"

namespace rtsp_stream {
  struct launch_session_t;
}

namespace platf::linux_display {

  struct capabilities_t {
    const char *name = "";
    bool capable = false;  // private virtual outputs can be offered
    bool driver_ready = false;  // the virtual-KMS device and its broker are ready
    bool hdr_capable = false;  // a private output can show HDR
  };

  struct prepare_result_t {
    bool private_display = false;  // a private output was reserved for the stream
    std::string output_name;  // the output to capture; empty keeps the caller's choice
    std::string message;  // for the client when preparing failed; empty on success
  };

  // The one way the rest of the host changes the desktop's displays: the
  // desktop implementation (private outputs of the virtual-KMS device,
  // configured through KScreen) or the gamescope one (its own output,
  // captured unchanged).
  class backend_t {
  public:
    virtual ~backend_t() = default;

    // Readies a display for a starting or resuming stream; a non-empty
    // message means it failed.
    virtual prepare_result_t prepare_for_stream(rtsp_stream::launch_session_t &session, bool exclusive, bool require_activation) = 0;

    virtual capabilities_t capabilities() = 0;

    // The desktop's displays; nothing when the display state cannot be read.
    virtual std::optional<std::vector<display_device::EnumeratedDevice>> enumerate_devices(bool detailed) = 0;

    // The output the capture factory opens for a requested display name.
    virtual std::string capture_output_name(const std::string &requested) = 0;

    // Removes private outputs left over from an earlier run; true when the
    // pool is ready.
    virtual bool cleanup_private_outputs() = 0;

    // Applies the record's mode, scale, HDR and position to its private
    // output; true on success.
    virtual bool apply_output_configuration(rtsp_stream::launch_session_t &session) = 0;

    // Restores the desktop's own output topology at once; true when it is
    // restored or nothing was left to restore.
    virtual bool revert_now() = 0;

    // Restores, then forgets every remembered private-display state and
    // saved scale; false (keeping everything) when the restore failed.
    virtual bool clear_saved_scales() = 0;

    // Restores after `delay` unless cancelled first.
    virtual void schedule_revert(std::chrono::milliseconds delay, const std::string &reason) = 0;

    // Cancels a scheduled delayed restore.
    virtual void cancel_scheduled_revert() = 0;
  };

  // The process-wide backend (created on first use).
  backend_t &active_backend();

  // active_backend().cancel_scheduled_revert().
  void cancel_scheduled_revert();

  // Stops the delayed restore, then in machine-host mode begins the
  // private-display shutdown, otherwise restores through the backend.
  void restore_at_shutdown(bool machine_host);

}  // namespace platf::linux_display
