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

    double current_refresh_rate(const nlohmann::json &output) {
      const auto current = output.find("currentModeId");
      const auto modes = output.find("modes");
      if (current == output.end() || modes == output.end() || !modes->is_array()) {
        return 0.0;
      }
      for (const auto &mode : *modes) {
        if (mode.is_object() && mode.value("id", nlohmann::json {}) == *current) {
          return mode.value("refreshRate", 0.0);
        }
      }
      return 0.0;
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
    const auto document = lpd::query_kscreen();
    if (!document) {
      return std::nullopt;
    }
    std::vector<display_device::EnumeratedDevice> devices;
    const auto outputs = document->find("outputs");
    if (outputs == document->end() || !outputs->is_array()) {
      return devices;
    }
    for (const auto &output : *outputs) {
      if (!output.value("connected", false)) {
        continue;
      }
      display_device::EnumeratedDevice device;
      const auto name = output.value("name", std::string {});
      device.device_id = name;
      device.display_name = name;
      device.friendly_name = lpd::is_private_connector(name) ? "Quillmere Private Display (" + name + ")" : name;
      device.monitor_device_path = lpd::connector_sysfs_path(name);
      if (detailed && output.value("enabled", false)) {
        display_device::EnumeratedDevice::Info info;
        const auto size = output.value("size", nlohmann::json::object());
        info.resolution.width = size.value("width", 0u);
        info.resolution.height = size.value("height", 0u);
        info.resolution_scale = output.value("scale", 1.0);
        info.refresh_rate = current_refresh_rate(output);
        info.primary = output.value("priority", 0) == 1;
        const auto pos = output.value("pos", nlohmann::json::object());
        info.origin_point.x = pos.value("x", 0);
        info.origin_point.y = pos.value("y", 0);
        if (lpd::connector_supports_hdr10(name)) {
          info.hdr_state = output.value("hdr", false) ? display_device::HdrState::Enabled : display_device::HdrState::Disabled;
        }
        device.info = info;
        std::set<std::uint32_t> rates;
        for (const auto &mode : output.value("modes", nlohmann::json::array())) {
          rates.insert(static_cast<std::uint32_t>(std::lround(mode.value("refreshRate", 0.0) * 1000.0)));
        }
        for (const auto rate : rates) {
          device.supported_refresh_rates.push_back({rate, 1000});
        }
      }
      devices.push_back(std::move(device));
    }
    return devices;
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
