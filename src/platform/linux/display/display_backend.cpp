// Desktop display backend: private outputs of the virtual-KMS device
// configured through KScreen.
#include "platform/linux/display/display_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/display/display_power.h"
#include "platform/linux/display/private_display.h"
#include "session/launch_session.h"

namespace platf::linux_display {

  namespace lpd = linux_private_display;

  namespace {
    bool program_in_path(const std::string &program) {
      const char *path = std::getenv("PATH");
      if (path == nullptr) {
        return false;
      }
      std::stringstream dirs {path};
      std::string dir;
      while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
          return true;
        }
      }
      return false;
    }

    // The broker's socket, owned by root and closed to others.
    bool broker_socket_trusted() {
      struct stat st {};
      return ::lstat("/run/kestrabel/vkms-control.sock", &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0 &&
             (st.st_mode & S_IRWXO) == 0;
    }

    bool private_outputs_available() {
      if (!program_in_path("kscreen-doctor") || !broker_socket_trusted()) {
        return false;
      }
      for (const auto &name : lpd::private_connector_set()) {
        if (!lpd::connector_sysfs_path(name).empty()) {
          return true;
        }
      }
      return false;
    }
  }  // namespace

  prepare_result_t backend_t::prepare_for_stream(rtsp_stream::launch_session_t &session, bool exclusive, bool) {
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

    session.display_failed = false;
    session.recreate_virtual_display = false;
    session.topology_refresh = false;
    session.private_output_name.clear();
    if (!needed) {
      return result;
    }

    std::string picked;
    {
      std::lock_guard lk {state.mutex};
      const auto key = lpd::reservation_key(session, mode == 2);
      const auto output = lpd::pick_output(state, key, exclusive, mode == 2);
      if (!output) {
        result.message = "No unreserved Linux private display could be connected";
      } else {
        const auto document = lpd::query_kscreen();
        const auto *published = document ? lpd::find_kscreen_output(*document, *output) : nullptr;
        if (!published || !published->value("connected", false)) {
          state.reservations.erase(key);
          state.connected_keys.erase(key);
          result.message = "The leased Linux private display was not published by KScreen";
        } else {
          picked = *output;
          result.private_display = true;
          result.output_name = picked;
          session.private_output_name = picked;
          const bool activation = !published->value("enabled", false) || state.connected_keys.contains(key);
          session.recreate_virtual_display = activation;
          session.topology_refresh = activation;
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

  capabilities_t backend_t::capabilities() {
    capabilities_t caps;
    caps.name = "kscreen-vkms";
    const auto connectors = lpd::private_connector_set();
    caps.capable = program_in_path("kscreen-doctor") && !connectors.empty();
    caps.driver_ready = private_outputs_available();
    for (const auto &name : connectors) {
      if (lpd::connector_supports_hdr10(name)) {
        caps.hdr_capable = true;
        break;
      }
    }
    return caps;
  }

  std::optional<std::vector<display_device::EnumeratedDevice>> backend_t::enumerate_devices(bool detailed) {
    return lpd::enumerate_devices(detailed);
  }

  void backend_t::cleanup_private_outputs() {
    lpd::cleanup_private_outputs();
  }

  bool backend_t::apply_output_configuration(rtsp_stream::launch_session_t &session) {
    return lpd::apply_output(session);
  }

  bool backend_t::revert_now() {
    lpd::state().generation.fetch_add(1);
    return true;
  }

  void backend_t::cancel_scheduled_revert() {
    lpd::state().generation.fetch_add(1);
  }

  backend_t &active_backend() {
    static backend_t desktop;
    return desktop;
  }

  void cancel_scheduled_revert() {
    active_backend().cancel_scheduled_revert();
  }

  void restore_at_shutdown(bool machine_host) {
    if (machine_host) {
      linux_private_display::begin_shutdown();
    } else {
      active_backend().revert_now();
    }
  }

}  // namespace platf::linux_display
