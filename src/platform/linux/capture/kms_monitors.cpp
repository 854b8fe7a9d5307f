// Naming, ordering and Wayland correlation of KMS monitors, and the
// process-wide results of the last scan.
#include "platform/linux/capture/kms_monitors.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <strings.h>

#include "foundation/logging.h"

namespace platf::kms {

  namespace {
    std::mutex scan_mutex;
    scan_t last_scan;  // guarded by scan_mutex

    struct type_name_t {
      std::string_view name;
      std::uint32_t type;
    };

    constexpr type_name_t type_names[] {
      {"VGA", 1},
      {"DVII", 2},
      {"DVI-I", 2},
      {"DVID", 3},
      {"DVI-D", 3},
      {"DVIA", 4},
      {"DVI-A", 4},
      {"Composite", 5},
      {"SVIDEO", 6},
      {"S-Video", 6},
      {"LVDS", 7},
      {"Component", 8},
      {"9PinDIN", 9},
      {"DIN", 9},
      {"DisplayPort", 10},
      {"DP", 10},
      {"HDMIA", 11},
      {"HDMI-A", 11},
      {"HDMI", 11},
      {"HDMIB", 12},
      {"HDMI-B", 12},
      {"TV", 13},
      {"eDP", 14},
      {"VIRTUAL", 15},
      {"Virtual", 15},
      {"DSI", 16},
      {"DPI", 17},
      {"WRITEBACK", 18},
      {"Writeback", 18},
      {"SPI", 19},
      {"USB", 20},
    };

    // A decimal number at the start of `text` (an empty or unreadable text
    // gives 0).
    long long leading_number(std::string_view text) {
      long long value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      return ec == std::errc {} ? value : 0;
    }
  }  // namespace

  void publish_scan(scan_t scan) {
    std::lock_guard lock {scan_mutex};
    last_scan = std::move(scan);
  }

  scan_t scan_snapshot() {
    std::lock_guard lock {scan_mutex};
    return last_scan;
  }

  std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc {} || end != text.data() + text.size()) {
      return std::nullopt;
    }
    return value;
  }

  extents_t desktop_extents(const std::vector<card_descriptor_t> &cards) {
    extents_t e;
    for (const auto &card : cards) {
      for (const auto &[crtc, monitor] : card.crtc_to_monitor) {
        if (!monitor.monitor_index) {
          continue;
        }
        const auto &v = monitor.viewport;
        QM_LOG(debug) << "Monitor description";
        QM_LOG(debug) << "Resolution: " << v.width << 'x' << v.height;
        QM_LOG(debug) << "Offset: " << v.offset_x << 'x' << v.offset_y;
        e.env_width = std::max(e.env_width, v.offset_x + v.width);
        e.env_height = std::max(e.env_height, v.offset_y + v.height);
        e.env_logical_width = std::max(e.env_logical_width, v.offset_x + monitor.logical_width);
        e.env_logical_height = std::max(e.env_logical_height, v.offset_y + monitor.logical_height);
      }
    }
    QM_LOG(debug) << "Desktop resolution: " << e.env_width << 'x' << e.env_height;
    return e;
  }

  std::vector<selection::named_monitor_t> name_monitors(const std::vector<card_descriptor_t> &cards, const std::string &output_name) {
    std::vector<selection::named_monitor_t> named;
    for (const auto &card : cards) {
      for (const auto &[crtc, monitor] : card.crtc_to_monitor) {
        if (monitor.monitor_index) {
          selection::named_monitor_t m;
          m.card = card.path;
          m.connector = monitor.name;
          m.crtc_id = crtc;
          m.monitor_index = *monitor.monitor_index;
          named.push_back(std::move(m));
        }
      }
    }
    std::stable_sort(named.begin(), named.end(), [](const auto &a, const auto &b) { return a.monitor_index < b.monitor_index; });
    std::map<std::string, int> uses;
    for (const auto &m : named) {
      ++uses[m.connector];
    }
    for (auto &m : named) {
      m.name = uses[m.connector] > 1 ? m.card + ':' + m.connector : m.connector;
    }
    if (const auto wanted = parse_decimal_u32(output_name)) {
      const auto it = std::find_if(named.begin(), named.end(), [&](const auto &m) { return m.monitor_index == *wanted; });
      if (it != named.end() && it != named.begin()) {
        std::rotate(named.begin(), it, it + 1);
      }
    }
    return named;
  }

  std::optional<resolved_name_t> resolve_display_name(const std::string &name, const std::vector<selection::named_monitor_t> &named) {
    if (name.empty()) {
      return resolved_name_t {};
    }
    if (const auto index = parse_decimal_u32(name)) {
      return resolved_name_t {*index, std::nullopt};
    }
    const auto same = [&](const std::string &other) { return strcasecmp(other.c_str(), name.c_str()) == 0; };
    const selection::named_monitor_t *match = nullptr;
    for (const auto &m : named) {
      if (same(m.name)) {
        match = &m;
        break;
      }
    }
    if (!match) {
      for (const auto &m : named) {
        if (same(m.connector)) {
          if (match) {
            return std::nullopt;  // the connector name is on two cards
          }
          match = &m;
        }
      }
    }
    if (!match) {
      return std::nullopt;
    }
    QM_LOG(debug) << "Resolved DRM connector [" << name << "] to monitor [" << match->monitor_index << "] on " << match->card;
    return resolved_name_t {match->monitor_index, selection::monitor_t {*match}};
  }

  std::optional<std::uint32_t> connector_type(std::string_view type_name) {
    for (const auto &entry : type_names) {
      if (entry.name == type_name) {
        return entry.type;
      }
    }
    constexpr std::string_view unknown = "Unknown";
    if (type_name.starts_with(unknown)) {
      const auto number = parse_decimal_u32(type_name.substr(unknown.size()));
      if (number) {
        return *number;
      }
    }
    return std::nullopt;
  }

  void correlate_wayland_outputs(std::vector<card_descriptor_t> &cards, const std::vector<wl::output_record_t> &outputs) {
    QM_LOG(info) << "-------- Start of KMS monitor list --------";
    for (const auto &output : outputs) {
      std::vector<monitor_t *> candidates;
      for (auto &card : cards) {
        for (auto &[crtc, monitor] : card.crtc_to_monitor) {
          if (monitor.monitor_index && strcasecmp(monitor.name.c_str(), output.name.c_str()) == 0) {
            candidates.push_back(&monitor);
          }
        }
      }
      if (candidates.empty()) {
        std::string_view type_name {output.name};
        long long index = 1;
        if (const auto dash = output.name.rfind('-'); dash != std::string::npos) {
          type_name = std::string_view {output.name}.substr(0, dash);
          index = std::max(1LL, leading_number(std::string_view {output.name}.substr(dash + 1)));
        }
        auto type = connector_type(type_name);
        if (!type) {
          QM_LOG(error) << "Unknown Monitor connector type [" << type_name << "]: Please report this to the GitHub issue tracker";
          type = 0;
        }
        for (auto &card : cards) {
          for (auto &[crtc, monitor] : card.crtc_to_monitor) {
            if (monitor.monitor_index && monitor.type == *type && monitor.index == index) {
              candidates.push_back(&monitor);
            }
          }
        }
      }
      if (candidates.size() > 1) {
        std::erase_if(candidates, [&](const monitor_t *m) { return m->viewport.width != output.viewport.width || m->viewport.height != output.viewport.height; });
      }
      if (candidates.size() != 1) {
        QM_LOG(warning) << "Couldn't uniquely correlate Wayland output [" << output.name << "] to a DRM connector";
        continue;
      }
      auto &monitor = *candidates.front();
      monitor.viewport.offset_x = output.viewport.offset_x;
      monitor.viewport.offset_y = output.viewport.offset_y;
      monitor.logical_width = output.viewport.logical_width;
      monitor.logical_height = output.viewport.logical_height;
      if (monitor.viewport.width != output.viewport.width || monitor.viewport.height != output.viewport.height) {
        QM_LOG(warning) << "Mismatch on expected Resolution compared to actual resolution: " << monitor.viewport.width << 'x' << monitor.viewport.height
                        << " vs " << output.viewport.width << 'x' << output.viewport.height;
      }
      QM_LOG(info) << "Monitor " << *monitor.monitor_index << " is " << output.name << ": " << output.description;
    }
    QM_LOG(info) << "--------- End of KMS monitor list ---------";
  }

}  // namespace platf::kms
