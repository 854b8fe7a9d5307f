// The display backends: the desktop one (private outputs of the virtual-KMS
// device configured through KScreen) and the gamescope one, chosen by the
// capture backends found at start-up.
#include "platform/linux/display/display_backend.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/display/display_power.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/capture_backends.h"
#include "foundation/host_records.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_restore.h"
#include "session/launch_session.h"

namespace platf::linux_display {

  namespace lpd = linux_private_display;

  namespace {
    class desktop_backend_t final: public backend_t {
    public:
      prepare_result_t prepare_for_stream(rtsp_stream::launch_session_t &session, bool exclusive, bool require_activation) override;
      capabilities_t capabilities() override;

      std::optional<std::vector<display_device::EnumeratedDevice>> enumerate_devices(bool detailed) override {
        return lpd::enumerate_devices(detailed);
      }

      std::string capture_output_name(const std::string &requested) override { return requested; }

      bool cleanup_private_outputs() override { return lpd::cleanup_private_outputs(); }

      bool apply_output_configuration(rtsp_stream::launch_session_t &session) override { return lpd::apply_output(session); }

      bool revert_now() override { return lpd::revert_now_locked(); }

      bool clear_saved_scales() override;

      void schedule_revert(std::chrono::milliseconds delay, const std::string &reason) override {
        lpd::schedule_revert(delay, reason);
      }

      void cancel_scheduled_revert() override { lpd::cancel_scheduled_revert(); }
    };

    // Inside a gamescope session its own output is captured as it is.
    class gamescope_backend_t final: public backend_t {
    public:
      prepare_result_t prepare_for_stream(rtsp_stream::launch_session_t &session, bool, bool) override {
        QM_LOG(info) << "Gaming Mode: capturing the existing Gamescope compositor output.";
        session.private_display_requested = false;
        session.display_failed = false;
        session.recreate_virtual_display = false;
        session.topology_refresh = false;
        session.private_output_name.clear();
        session.verification_time.reset();
        session.hdr_active = false;
        session.virtual_display_mode = 0;
        session.output_name_override = "gamescope";
        prepare_result_t result;
        result.output_name = "gamescope";
        return result;
      }

      capabilities_t capabilities() override {
        capabilities_t caps;
        caps.name = "gamescope";
        return caps;
      }

      std::optional<std::vector<display_device::EnumeratedDevice>> enumerate_devices(bool) override {
        display_device::EnumeratedDevice device;
        device.device_id = "gamescope";
        device.display_name = "gamescope";
        device.friendly_name = "Gamescope compositor output";
        return std::vector {device};
      }

      std::string capture_output_name(const std::string &) override { return "gamescope"; }

      bool cleanup_private_outputs() override { return true; }

      bool apply_output_configuration(rtsp_stream::launch_session_t &) override { return true; }

      bool revert_now() override { return true; }

      bool clear_saved_scales() override { return true; }

      void schedule_revert(std::chrono::milliseconds, const std::string &) override {}

      void cancel_scheduled_revert() override {}
    };
  }  // namespace

  prepare_result_t desktop_backend_t::prepare_for_stream(rtsp_stream::launch_session_t &session, bool exclusive,
                                                         bool require_activation) {
    prepare_result_t result;
    if (!session.display_power_lease) {
      session.display_power_lease = display_power::acquire();
      if (!session.display_power_lease) {
        result.message = "The desktop display could not be woken for streaming";
        session.display_failed = true;
        return result;
      }
    }
    auto &state = lpd::state();
    state.generation.fetch_add(1);

    int configured_mode;
    {
      std::shared_lock lk {config::config_lock};
      configured_mode = config::video.virtual_display_mode;
    }
    const int mode = session.virtual_display_mode.value_or(configured_mode);
    bool needed;
    if (session.private_display_requested) {
      needed = true;
    } else if (session.virtual_display_choice ? *session.virtual_display_choice : session.always_use_virtual_display) {
      needed = true;
    } else if (session.output_name_override && !session.output_name_override->empty()) {
      needed = false;
    } else {
      needed = mode != 0 && session.virtual_display_choice != std::optional<bool> {false};
    }

    // The record says afterwards whether this preparation reserved one.
    session.private_display_requested = false;
    session.display_failed = false;
    session.recreate_virtual_display = false;
    session.topology_refresh = false;
    session.private_output_name.clear();
    session.verification_time.reset();
    session.hdr_active = false;
    if (!needed) {
      return result;
    }

    std::string picked;
    const auto configured = lpd::configured_outputs();
    {
      std::lock_guard lk {state.mutex};
      const auto key = lpd::reservation_key(session, mode == 2);
      const auto output = lpd::pick_output(state, key, exclusive, mode == 2, configured);
      if (!output) {
        result.message = "No unreserved Linux private display could be connected";
      } else {
        const auto document = lpd::query_kscreen();
        const auto *published = document ? lpd::find_kscreen_output(*document, *output) : nullptr;
        if (!published || !lpd::kjson::flag(*published, "connected")) {
          state.reservations.erase(key);
          state.connected_keys.erase(key);
          // A failed preparation leaves no output connected behind it.
          (void) lpd::disconnect_private_output(*output);
          result.message = "The leased Linux private display was not published by KScreen";
        } else {
          picked = *output;
          result.private_display = true;
          result.output_name = picked;
          session.private_display_requested = true;
          session.private_output_name = picked;
          const bool enabled = lpd::kjson::flag(*published, "enabled");
          const auto ready_names = lpd::capture_ready_names();
          const bool capture_ready = std::find(ready_names.begin(), ready_names.end(), picked) != ready_names.end();
          // An output the capture layer cannot see yet must be configured
          // again before a stream can use it.
          const bool activation = !enabled || state.connected_keys.contains(key) || !capture_ready;
          session.recreate_virtual_display = activation;
          session.topology_refresh = activation;
          if (enabled && !capture_ready) {
            QM_LOG(warning) << "Linux private display: " << picked
                            << " is enabled in KScreen but unavailable to capture; requiring activation before resume.";
          }
          if (capture_ready && enabled && (!require_activation || mode == 2)) {
            // Taken as it is: the stream follows the output's HDR state.
            const bool hdr_wanted = session.hdr_requested && !session.prefer_10bit_sdr && !session.hdr_forced_off;
            const bool hdr_present = lpd::output_supports_hdr(picked, published) && lpd::kjson::flag(*published, "hdr");
            if (hdr_wanted && !hdr_present) {
              session.hdr_forced_off = true;
            }
            session.hdr_active = hdr_wanted && hdr_present;
            session.verification_time = std::chrono::steady_clock::now();
          }
        }
      }
    }
    if (!result.message.empty()) {
      session.display_failed = true;
      if (result.message == "No unreserved Linux private display could be connected") {
        QM_LOG(error) << "Linux private display: " << result.message;
      }
      return result;
    }
    QM_LOG(info) << "Linux private display: reserved " << picked << " for client '" << session.client_name << "'.";
    return result;
  }

  capabilities_t desktop_backend_t::capabilities() {
    capabilities_t caps;
    caps.name = "kscreen-vkms";
    const auto connectors = lpd::private_connector_set();
    caps.capable = lpd::find_kscreen_doctor() && !connectors.empty();
    caps.driver_ready = lpd::private_outputs_available();
    for (const auto &name : connectors) {
      if (lpd::connector_supports_hdr10(name)) {
        caps.hdr_capable = true;
        break;
      }
    }
    return caps;
  }

  bool desktop_backend_t::clear_saved_scales() {
    auto &s = lpd::state();
    if (!lpd::revert_now_locked()) {
      return false;
    }
    std::lock_guard lk {s.mutex};
    s.saved_topology.reset();
    s.reservations.clear();
    s.remembered_scales.clear();
    s.connected_keys.clear();
    statefile::clear_virtual_display_scales();
    return true;
  }

  backend_t &active_backend() {
    if (platf::has_capture_backend(platf::capture_backend_e::gamescope)) {
      static gamescope_backend_t gamescope;
      return gamescope;
    }
    static desktop_backend_t desktop;
    return desktop;
  }

  void cancel_scheduled_revert() {
    active_backend().cancel_scheduled_revert();
  }

  void restore_at_shutdown(bool machine_host) {
    // No delayed restore may wake into a process that is going away.
    lpd::stop_scheduled_revert();
    if (machine_host) {
      linux_private_display::begin_shutdown();
    } else {
      active_backend().revert_now();
    }
  }

}  // namespace platf::linux_display
