// The display backend: private outputs for streams, what the host can offer,
// the display list, and the display layout saved before a stream and
// restored after it.
#pragma once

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

  class backend_t {
  public:
    virtual ~backend_t() = default;

    // Readies a private output for the launch when it needs one; sets the
    // record's private output name, its recreation and topology-refresh marks
    // and, on failure, its display-failure mark.
    virtual prepare_result_t prepare_for_stream(rtsp_stream::launch_session_t &session, bool exclusive, bool require_activation);

    virtual capabilities_t capabilities();

    // The desktop's displays; empty when the display state cannot be read.
    virtual std::optional<std::vector<display_device::EnumeratedDevice>> enumerate_devices(bool detailed);

    // Removes private virtual outputs left over from an earlier run.
    virtual void cleanup_private_outputs();

    // Applies the record's mode, scale, HDR and position to its private
    // output; true on success.
    virtual bool apply_output_configuration(rtsp_stream::launch_session_t &session);

    // Restores the cached pre-stream display state at once; true when
    // nothing was left to restore or the restore worked.
    virtual bool revert_now();

    // Cancels a scheduled delayed restore.
    virtual void cancel_scheduled_revert();
  };

  // The process-wide backend (created on first use).
  backend_t &active_backend();

  // active_backend().cancel_scheduled_revert().
  void cancel_scheduled_revert();

  // In machine-host mode the private-display shutdown, otherwise the
  // backend's revert_now.
  void restore_at_shutdown(bool machine_host);

}  // namespace platf::linux_display
