// KMS monitors as the card scan finds them, the names the host offers for
// them, the Wayland layout laid over them, and the process-wide results of
// the last scan that KMS display initialisation reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/capture/wayland.h"

namespace platf::kms {

  struct viewport_t {
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  // One monitor of one card, keyed by its CRTC.
  struct monitor_t {
    std::uint32_t type = 0;  // DRM connector type
    std::uint32_t index = 0;  // connector type id
    std::string name;  // connector name, e.g. HDMI-A-1
    std::optional<std::uint32_t> monitor_index;  // capture order; set once a scanned-out plane shows it
    viewport_t viewport;
    std::int32_t logical_width = 0;
    std::int32_t logical_height = 0;
  };

  struct card_descriptor_t {
    std::string path;  // file name inside /dev/dri, e.g. card0
    std::map<std::uint32_t, monitor_t> crtc_to_monitor;
  };

  namespace selection {
    struct monitor_t {
      std::string card;
      std::string connector;
      std::uint32_t crtc_id = 0;
      std::uint32_t monitor_index = 0;
    };

    struct named_monitor_t: monitor_t {
      std::string name;  // the display name offered to users
    };
  }  // namespace selection

  struct extents_t {
    std::int32_t env_width = 0;
    std::int32_t env_height = 0;
    std::int32_t env_logical_width = 0;
    std::int32_t env_logical_height = 0;
  };

  // What one enumeration leaves for display initialisation.
  struct scan_t {
    std::vector<card_descriptor_t> card_descriptors;
    std::vector<selection::named_monitor_t> named_monitors;
    extents_t extents;
  };

  // Replaces the process-wide results as one (under one mutex).
  void publish_scan(scan_t scan);

  // A copy of the process-wide results, taken under the same mutex.
  scan_t scan_snapshot();

  // Only digits, at least one, and within 32 bits.
  std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

  // The desktop extents over the indexed monitors (logged at debug level).
  extents_t desktop_extents(const std::vector<card_descriptor_t> &cards);

  // The indexed monitors in capture order with their display names (the
  // connector name, card-qualified when two cards share it), the monitor
  // whose index `output_name` gives moved first.
  std::vector<selection::named_monitor_t> name_monitors(const std::vector<card_descriptor_t> &cards, const std::string &output_name);

  // What a requested display name selects: a monitor index on any card
  // (empty and all-digit names), or one named monitor.
  struct resolved_name_t {
    std::uint32_t monitor_index = 0;
    std::optional<selection::monitor_t> monitor;
  };

  // Resolves a requested name against the named monitors, ignoring case:
  // display names first (the first match), then connector names (exactly
  // one match). Empty when nothing or two connectors match.
  std::optional<resolved_name_t> resolve_display_name(const std::string &name, const std::vector<selection::named_monitor_t> &named);

  // The DRM connector type a Wayland output's type name stands for; empty
  // for a name not in the table.
  std::optional<std::uint32_t> connector_type(std::string_view type_name);

  // Lays the compositor's positions and logical sizes over the monitors
  // the outputs match (by name, else by connector type and index, ties
  // broken by size).
  void correlate_wayland_outputs(std::vector<card_descriptor_t> &cards, const std::vector<wl::output_record_t> &outputs);

}  // namespace platf::kms
