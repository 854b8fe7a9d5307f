// The private display step of /launch and /resume and the physical monitor
// list of the remote display topology.
#include "nvhttp/private_display_compose.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/logging.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/private_connectors.h"
#include "platform/linux/display/private_display.h"
#include "proc/proc.h"
#include "session/launch_session.h"

namespace nvhttp {

  namespace {
    namespace rdt = remote_display_topology;
    namespace lpd = platf::linux_private_display;

    constexpr std::int32_t shared_display_mode = 2;
    constexpr std::uint8_t application_stream = 3;

    double as_real(const std::variant<double, display_device::Rational> &value, double when_undefined) {
      if (const auto *rational = std::get_if<display_device::Rational>(&value)) {
        if (rational->denominator == 0) {
          return when_undefined;
        }
        return static_cast<double>(rational->numerator) / static_cast<double>(rational->denominator);
      }
      return std::get<double>(value);
    }

    // Rounds into [0, max]; anything not a number reads as 0.
    template <class T>
    T rounded(double value) {
      if (!(value > 0.0)) {
        return 0;
      }
      const double limit = static_cast<double>(std::numeric_limits<T>::max());
      return value >= limit ? std::numeric_limits<T>::max() : static_cast<T>(std::llround(value));
    }

    std::int32_t clamped_extent(std::uint32_t value) {
      return static_cast<std::int32_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
    }

    // A launch's rate is millihertz, except values 1 to 999, which are whole
    // hertz; the topology works in hertz.
    std::int32_t refresh_hz_of(std::int32_t rate) {
      return rate > 999 ? static_cast<std::int32_t>(std::lround(rate / 1000.0)) : rate;
    }

    bool contains(const std::vector<std::string> &ids, const std::string &id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    // Withdraws a display this record registered after the topology failed
    // to publish; the output is released unless a Remote Monitor still
    // leases it.
    void roll_back_after_publish(rtsp_stream::launch_session_t &session, const std::string &key) {
      auto &c = rdt::coordinator_t::instance();
      if (session.newly_desired) {
        const bool withdrawn = c.withdraw_desired(key, session.desired_generation);
        const auto leased = c.leased_client_ids();
        if (withdrawn && c.republish_modes() && !contains(leased, key)) {
          lpd::release_client_output(key);
        }
      }
      session.desired_generation = 0;
      session.newly_desired = false;
      session.display_failed = true;
    }

    void roll_back_after_verification(rtsp_stream::launch_session_t &session, const std::string &key) {
      auto &c = rdt::coordinator_t::instance();
      if (session.newly_desired && c.withdraw_desired(key, session.desired_generation) && c.republish_modes()) {
        lpd::release_client_output(key);
      }
      session.desired_generation = 0;
      session.newly_desired = false;
      session.display_failed = true;
    }
  }  // namespace

  namespace detail {
    std::vector<rdt::node_t> physical_monitor_nodes(const std::vector<display_device::EnumeratedDevice> &devices,
                                                    const monitor_context_t &context) {
      std::vector<rdt::node_t> nodes;
      for (const auto &device : devices) {
        if (device.device_id.empty() || device.display_name.empty() || !device.info) {
          continue;
        }
        const bool is_private = context.private_connectors.contains(device.device_id);
        if (is_private) {
          // Only the stream's own shared private output, never a client's.
          const bool current = device.device_id == context.current_output || device.display_name == context.current_output;
          if (!context.current_is_private || !current || context.reserved_outputs.contains(device.device_id)) {
            continue;
          }
        } else if (context.current_is_private) {
          continue;
        }

        const auto &info = *device.info;
        rdt::node_t node;
        if (!is_private) {
          node.id = device.device_id;
        } else if (context.owner_uuid.empty()) {
          node.id = device.device_id;
        } else {
          node.id = context.owner_uuid;
          if (contains(context.active_client_ids, context.owner_uuid)) {
            node.id += ":streamed";
          }
        }
        node.output_name = device.device_id;
        node.label = device.friendly_name.empty() ? device.display_name : device.friendly_name;
        node.existing_output = true;
        node.physical = !is_private;
        node.active = true;
        node.primary = info.primary;
        node.x = info.origin_point.x;
        node.y = info.origin_point.y;
        node.mode.width = clamped_extent(info.resolution.width);
        node.mode.height = clamped_extent(info.resolution.height);
        node.mode.refresh_hz = rounded<std::int32_t>(as_real(info.refresh_rate, 0.0));
        node.mode.hdr = info.hdr_state && *info.hdr_state == display_device::HdrState::Enabled;

        double scale = as_real(info.resolution_scale, 1.0);
        if (!(scale >= 0.01)) {
          scale = 0.01;
        }
        node.logical_width = rounded<std::uint32_t>(info.resolution.width / scale);
        node.logical_height = rounded<std::uint32_t>(info.resolution.height / scale);
        nodes.push_back(std::move(node));
      }
      return nodes;
    }

    bool verify_published_output(rtsp_stream::launch_session_t &session, const std::optional<nlohmann::json> &document,
                                 bool hdr_wanted, const std::function<bool(const std::string &)> &supports_hdr10) {
      if (!session.private_display_requested || session.private_output_name.empty() || !document) {
        return false;
      }
      const auto *output = lpd::find_kscreen_output(*document, session.private_output_name);
      if (output == nullptr) {
        return false;
      }
      if (!output->value("connected", false) || !output->value("enabled", false)) {
        return false;
      }
      const bool supported = supports_hdr10 && supports_hdr10(session.private_output_name);
      const bool hdr_on = supported && output->value("hdr", false);
      session.hdr_active = hdr_wanted && hdr_on;
      if (hdr_wanted && !hdr_on) {
        // The stream falls back to SDR.
        session.hdr_forced_off = true;
      }
      session.output_verified = true;
      session.verification_time = std::chrono::steady_clock::now();
      return true;
    }
  }  // namespace detail

  void publish_physical_monitors(bool active) {
    const auto devices = platf::linux_display::active_backend().enumerate_devices(true);
    if (!devices) {
      return;
    }
    auto &c = rdt::coordinator_t::instance();
    detail::monitor_context_t context;
    if (active) {
      context.current_output = config::output_name();
    }
    context.current_is_private = !context.current_output.empty() && lpd::is_private_display(context.current_output);
    context.active_client_ids = c.active_client_ids();
    for (const auto &id : context.active_client_ids) {
      if (auto output = lpd::reserved_output_for_client(id)) {
        context.reserved_outputs.insert(std::move(*output));
      }
    }
    context.owner_uuid = proc::proc.running_app_snapshot().display_client_id;
    context.private_connectors = lpd::private_connector_set();

    auto nodes = detail::physical_monitor_nodes(*devices, context);
    c.set_physical_nodes(std::move(nodes));
  }

  private_display_result_e compose_private_display(const std::shared_ptr<rtsp_stream::launch_session_t> &session_ptr) {
    if (!session_ptr) {
      return not_applicable;
    }
    auto &session = *session_ptr;
    const std::string key = session.display_identity.empty() ? session.unique_id : session.display_identity;
    std::int32_t mode;
    if (session.virtual_display_mode) {
      mode = *session.virtual_display_mode;
    } else {
      std::shared_lock lk {config::config_lock};
      mode = config::video.virtual_display_mode;
    }
    if (!session.private_display_requested || mode == shared_display_mode || session.kind != application_stream) {
      return not_applicable;
    }
    if (session.desired_generation != 0) {
      return ready;
    }

    const bool hdr_wanted = session.hdr_requested && !session.prefer_10bit_sdr && !session.hdr_forced_off;
    const rdt::mode_t requested {session.width, session.height, refresh_hz_of(session.refresh_mhz), hdr_wanted};

    auto &c = rdt::coordinator_t::instance();
    const auto desired = c.request_desired(key, session.paired_client_name, requested);
    if (!desired.registered) {
      session.capacity_exhausted = true;
      session.display_failed = true;
      return capacity_exhausted;
    }
    const auto generation = desired.generation;
    const bool newly_desired = desired.is_new;
    session.desired_generation = generation;
    session.newly_desired = newly_desired;

    if (session.topology_refresh || newly_desired) {
      const bool active = stream::any_session_active();
      publish_physical_monitors(active);
      const auto active_ids = c.active_client_ids();
      const auto leased = c.leased_client_ids();
      if (!active && leased.empty() && active_ids.size() == 1 && active_ids.front() == key) {
        session.topology_refresh = true;
        QM_LOG(debug) << "Linux private display: deferring the sole game output to the verified session apply.";
        return ready;
      }
      if (!c.republish_modes()) {
        roll_back_after_publish(session, key);
        return failed;
      }
    } else {
      QM_LOG(debug) << "Linux private display: reusing the retained game topology without a resume modeset.";
    }

    std::optional<nlohmann::json> document;
    if (session.private_display_requested && !session.private_output_name.empty()) {
      document = lpd::query_kscreen();
    }
    if (!detail::verify_published_output(session, document, hdr_wanted, lpd::connector_supports_hdr10)) {
      QM_LOG(error) << "Linux private display: composed output did not publish verified session state.";
      roll_back_after_verification(session, key);
      return failed;
    }
    return ready;
  }

}  // namespace nvhttp
