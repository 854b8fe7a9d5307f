// Private output activation: one kscreen-doctor list that sets the launch's
// private output to the requested mode, scale, place and HDR state, then
// bounded polls until KScreen and the capture layer show it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/mode_request.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/restore_policy.h"
#include "platform/linux/display/vkms_broker.h"
#include "session/launch_session.h"

namespace platf::linux_private_display {

  namespace {
    constexpr int layout_default = 0;

    bool primary_layout(int layout) {
      return layout == 2 || layout == 4;
    }

    bool isolated_layout(int layout) {
      return layout == 3 || layout == 4;
    }

    // The "size" of the mode `id` in the output's modes.
    std::optional<std::pair<std::int64_t, std::int64_t>> mode_size(const nlohmann::json &output, const std::string &id) {
      for (const auto *mode : kjson::elements(kjson::member(output, "modes"))) {
        if (kjson::text(*mode, "id") == id) {
          return kjson::size(*mode, "size");
        }
      }
      return std::nullopt;
    }

    // The output shows the mode and scale (and, when asked, the HDR state).
    bool shows(const nlohmann::json &document, const std::string &name, const std::string &mode_id, double scale,
               std::optional<bool> hdr) {
      const auto *o = find_kscreen_output(document, name);
      return o && kjson::flag(*o, "connected") && kjson::flag(*o, "enabled") && kjson::text(*o, "currentModeId") == mode_id &&
             std::abs(kjson::scale(*o, 1.0) - scale) <= 0.01 && (!hdr || kjson::flag(*o, "hdr") == *hdr);
    }

    // Polls KScreen for one 3-second phase until `shows` holds (on
    // `needed` polls in a row).
    bool settle(const std::string &name, const std::string &mode_id, double scale, std::optional<bool> hdr, int needed,
                std::optional<nlohmann::json> *last = nullptr) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {3};
      int run = 0;
      while (true) {
        auto document = query_kscreen();
        if (document && shows(*document, name, mode_id, scale, hdr)) {
          if (++run >= needed) {
            if (last) {
              *last = std::move(document);
            }
            return true;
          }
        } else {
          run = 0;
        }
        pause_between_polls();
        if (std::chrono::steady_clock::now() >= deadline) {
          return false;
        }
      }
    }
  }  // namespace

  std::string format_scale(double scale) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", scale);
    return text;
  }

  // The automatic scale: min(w, h) / 864 rounded to the nearest of the
  // usual steps, ties going to the smaller one.
  double automatic_scale(std::int64_t w, std::int64_t h) {
    static constexpr std::array<int, 12> steps {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};
    const double s = static_cast<double>(std::min(w, h)) * 100.0 / 864.0;
    int best = steps.front();
    for (const int step : steps) {
      if (std::abs(step - s) < std::abs(best - s)) {
        best = step;
      }
    }
    return best / 100.0;
  }

  bool is_position_argument(const std::string &prefix, const std::string &argument) {
    const auto head = prefix + "position.";
    return argument.size() >= head.size() && argument.compare(0, head.size(), head) == 0;
  }

  bool apply_output(rtsp_stream::launch_session_t &session) {
    const auto name = session.private_output_name;
    // The backend names an output only for a launch that uses a private display.
    if (name.empty()) {
      return true;
    }
    const auto degraded = [&] {
      return continue_with_current_output(session);
    };
    auto document = query_kscreen();
    if (!document) {
      return degraded();
    }
    const auto *found = find_kscreen_output(*document, name);
    if (!found || !kjson::flag(*found, "connected")) {
      QM_LOG(error) << "Linux private display: reserved output disappeared: " << name;
      return degraded();
    }

    int configured_mode;
    int configured_layout;
    int scale_option;
    {
      std::shared_lock lk {config::config_lock};
      configured_mode = config::video.virtual_display_mode;
      configured_layout = config::video.virtual_display_layout;
      scale_option = config::video.dd.dd_virtual_display_scale;
    }
    std::set<std::string> reserved;
    std::string key;
    bool freshly_connected;
    std::optional<double> remembered;
    {
      auto &s = state();
      std::lock_guard lk {s.mutex};
      if (!s.saved_topology) {
        s.save_topology(*document);
      }
      for (const auto &[k, output] : s.reservations) {
        reserved.insert(output);
      }
      key = reservation_key(session, session.virtual_display_mode.value_or(configured_mode) == 2);
      freshly_connected = s.connected_keys.contains(key);
      if (scale_option == 0 && (freshly_connected || !kjson::flag(*found, "enabled"))) {
        remembered = saved_scale(s, key);
      }
    }

    config::video_t snapshot;
    {
      std::shared_lock lk {config::config_lock};
      snapshot = config::video;
    }
    if (session.display_configuration_option) {
      snapshot.dd.dd_configuration_option = *session.display_configuration_option;
    }
    const auto request = mode_request_from_session(snapshot, session);
    std::optional<std::pair<std::int64_t, std::int64_t>> resolution;
    std::optional<refresh_rate_t> rate;
    std::optional<hdr_state_e> hdr;
    if (std::holds_alternative<parse_failed_t>(request)) {
      QM_LOG(error) << "Linux private display: failed to parse the requested display mode.";
      return degraded();
    }
    if (std::holds_alternative<configuration_disabled_t>(request)) {
      std::int64_t w = session.width;
      std::int64_t h = session.height;
      if (session.resolution_override) {
        w = session.resolution_override->width;
        h = session.resolution_override->height;
      }
      resolution = std::pair {std::max<std::int64_t>(w, 1), std::max<std::int64_t>(h, 1)};
      std::int64_t f = std::max<std::int32_t>(session.refresh_mhz, 1);
      f = f <= 999 ? f * 1000 : f;
      rate = display_device::Rational {static_cast<std::uint32_t>(f), 1000};
    } else {
      const auto &r = std::get<display_request_t>(request);
      if (r.resolution) {
        resolution = std::pair<std::int64_t, std::int64_t> {r.resolution->first, r.resolution->second};
      }
      rate = r.refresh_rate;
      hdr = r.hdr;
    }

    // Mode.
    const bool private_connector = is_private_connector(name);
    const bool custom_rate = rate && refresh_hz(*rate) < 9999.0 && private_connector;
    std::string mode_id;
    if (rate && resolution && custom_rate) {
      const auto in_limits = [](std::int64_t v) {
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
      };
      if (!in_limits(resolution->first) || !in_limits(resolution->second) ||
          !request_mode(document, name, {static_cast<std::int32_t>(resolution->first), static_cast<std::int32_t>(resolution->second)}, *rate)) {
        return degraded();
      }
      found = document ? find_kscreen_output(*document, name) : nullptr;
      if (!found) {
        return degraded();
      }
    }
    const auto &output = *found;
    mode_id = select_mode_id(output, resolution, rate);
    if (mode_id.empty() || (custom_rate && !mode_matches_refresh(output, mode_id, *rate))) {
      QM_LOG(error) << "Linux private display: no compatible mode is available for " << name;
      return degraded();
    }

    // Scale.
    double scale;
    const auto size = mode_size(output, mode_id);
    if (scale_option > 0) {
      scale = scale_option / 100.0;
    } else if (scale_option < 0) {
      const auto [w, h] = size ? *size : kjson::size(output, "size");
      scale = automatic_scale(w, h);
    } else {
      scale = remembered ? *remembered : kjson::scale(output, 1.0);
    }

    const auto prefix = "output." + name + ".";
    std::vector<std::string> args {prefix + "enable", prefix + "mode." + mode_id, prefix + "vrrpolicy.always", prefix + "scale." + format_scale(scale)};

    // Layout.
    const int layout = session.virtual_display_layout.value_or(configured_layout);
    const bool exclusive = layout == layout_default && std::all_of(reserved.begin(), reserved.end(), [&](const std::string &r) { return r == name; });
    const auto privates = private_connector_set();
    std::int64_t right = 0;
    std::int64_t bottom = 0;
    std::int64_t top_priority = 0;
    const auto count = [&](const nlohmann::json &o) {
      const auto [lw, lh] = logical_size(o);
      const auto &pos = kjson::member(o, "pos");
      right = std::max(right, kjson::integer(pos, "x", 0) + lw);
      bottom = std::max(bottom, kjson::integer(pos, "y", 0) + lh);
      top_priority = std::max(top_priority, kjson::integer(o, "priority", 0));
    };
    for (const auto *o : kjson::elements(kjson::member(*document, "outputs"))) {
      const auto other = kjson::text(*o, "name");
      if (other == name || !kjson::flag(*o, "connected")) {
        continue;
      }
      const auto other_prefix = "output." + other + ".";
      const bool is_private = privates.contains(other);
      const bool is_reserved = reserved.contains(other);
      const bool enabled = kjson::flag(*o, "enabled");
      if (exclusive) {
        if (!is_private || !is_reserved) {
          args.push_back(other_prefix + "disable");
        } else if (enabled) {
          count(*o);
        }
        continue;
      }
      if (!is_private) {
        if (enabled) {
          count(*o);
          if (primary_layout(layout) && kjson::integer(*o, "priority", 0) > 0) {
            args.push_back(other_prefix + "priority." + std::to_string(kjson::integer(*o, "priority", 0) + 1));
          }
        }
      } else if (!is_reserved) {
        args.push_back(other_prefix + "disable");
      } else if (enabled) {
        count(*o);
      }
    }
    if (exclusive) {
      args.push_back(prefix + "position.0,0");
      args.push_back(prefix + "priority.1");
    } else {
      std::int64_t x = right;
      std::int64_t y = 0;
      if (isolated_layout(layout)) {
        const auto &max_size = kjson::member(kjson::member(*document, "screen"), "maxSize");
        const auto max_w = kjson::integer(max_size, "width", 64000);
        const auto max_h = kjson::integer(max_size, "height", 64000);
        const auto [mw, mh] = size ? *size : std::pair<std::int64_t, std::int64_t> {0, 0};
        x = std::max<std::int64_t>(max_w - static_cast<std::int64_t>(std::trunc(mw / scale)), right);
        y = std::max<std::int64_t>(max_h - static_cast<std::int64_t>(std::trunc(mh / scale)), bottom);
      }
      args.push_back(prefix + "position." + std::to_string(x) + "," + std::to_string(y));
      const auto priority = primary_layout(layout) ? 1 : (top_priority >= std::numeric_limits<std::int32_t>::max() ? 1 : top_priority + 1);
      args.push_back(prefix + "priority." + std::to_string(priority));
    }

    // HDR: only where KScreen offers the switch and the connector can show it.
    const bool hdr_capable = output_supports_hdr(name, &output);
    std::vector<std::string> hdr_args;
    std::optional<bool> hdr_target;
    bool hdr_cycle = false;
    if (hdr && hdr_capable) {
      if (*hdr == hdr_state_e::disabled) {
        args.push_back(prefix + "hdr.disable");
        hdr_target = false;
      } else {
        hdr_args.push_back(prefix + "hdr.enable");
        hdr_target = true;
        if (freshly_connected) {
          // Switched off and on again so the fresh output starts HDR cleanly.
          args.push_back(prefix + "hdr.disable");
          hdr_cycle = true;
        }
      }
    } else if (hdr == hdr_state_e::enabled) {
      QM_LOG(warning) << "Linux private display: " << name << " does not advertise HDR10; the verified session will use SDR.";
    }

    // Apply.
    if (!apply_kscreen(args, "apply")) {
      if (!isolated_layout(layout)) {
        return degraded();
      }
      QM_LOG(warning) << "Linux private display: compositor rejected isolated placement; using an adjacent private output.";
      std::erase_if(args, [&](const std::string &a) { return is_position_argument(prefix, a); });
      args.push_back(prefix + "position." + std::to_string(right) + ",0");
      if (!apply_kscreen(args, "isolated-layout fallback")) {
        return degraded();
      }
    }

    if (!hdr_args.empty()) {
      if (!settle(name, mode_id, scale, hdr_cycle ? std::optional<bool> {false} : std::nullopt, 1)) {
        QM_LOG(error) << "Linux private display: timed out stabilizing mode/scale state on " << name << ".";
        return degraded();
      }
      if (!apply_kscreen(hdr_args, "HDR activation")) {
        return degraded();
      }
    }

    std::optional<nlohmann::json> final_state;
    if (!settle(name, mode_id, scale, hdr_target, hdr_cycle ? 3 : 1, &final_state) || !wait_until_capturable(name)) {
      QM_LOG(error) << "Linux private display: timed out verifying mode/HDR/scale or capture state on " << name << ".";
      return degraded();
    }

    const auto *final_output = final_state ? find_kscreen_output(*final_state, name) : nullptr;
    const bool hdr_active = hdr_capable && final_output && kjson::flag(*final_output, "hdr");
    if (session.hdr_requested && !session.prefer_10bit_sdr && !session.hdr_forced_off && !hdr_active) {
      session.hdr_forced_off = true;
    }
    session.hdr_active = hdr_active;
    session.verification_time = std::chrono::steady_clock::now();
    session.recreate_virtual_display = false;
    session.topology_refresh = false;
    session.output_verified = true;
    {
      auto &s = state();
      std::lock_guard lk {s.mutex};
      s.connected_keys.erase(key);
    }
    QM_LOG(info) << "Linux private display: applied private output " << name << " at " << std::lround(scale * 100.0) << "% scale.";
    return true;
  }

}  // namespace platf::linux_private_display
