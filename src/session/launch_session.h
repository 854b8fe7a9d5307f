// The launch record: one stream a client is about to start, built by the
// GameStream server from its /launch or /resume query and handed to the RTSP
// server as a pending launch. Shared by the RTSP server, the stream session
// and the application manager through a shared pointer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/crypto.h"
#include "session/client_permissions.h"

namespace rtsp_stream {

  namespace pending_policy {
    // Owner of a pending launch that left the registry.
    struct pending_owner_t {
      std::uint8_t kind = 0;  // 1 Remote Input, 2 Remote Monitor, 3 application
      std::string client_id;
      std::uint64_t owner = 0;
    };
  }  // namespace pending_policy

  struct app_summary_t {
    std::string id;
    std::string name;
    std::uint32_t flags = 0;  // bit 0 virtual screen, 1 has command, 2 Playnite id, 3 Playnite full screen
  };

  struct resolution_t {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  struct launch_session_t {
    std::shared_ptr<void> display_power_lease;
    std::uint32_t id = 0;
    std::uint8_t kind = 3;  // 1 Remote Input, 2 Remote Monitor, 3 application stream
    std::uint64_t owner_id = 0;
    std::optional<std::string> capture_output_name;
    std::string client_address;
    std::vector<std::uint8_t> stream_key;
    std::vector<std::uint8_t> stream_iv;
    std::string ping_payload;
    std::uint32_t connect_data = 0;
    std::string client_name;
    std::string claimed_uniqueid;
    std::string unique_id;
    std::string paired_client_name;
    std::optional<std::string> hdr_profile;
    std::uint32_t permission_mask = 0;
    std::int32_t app_id = 0;
    bool input_only = false;
    bool keep_display = false;  // a launch that replaces the running application leaves the display as it is
    bool host_audio = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t refresh_mhz = 0;
    std::int32_t gcmap = 0;
    std::uint32_t psmap = 0;
    std::optional<app_summary_t> app_summary;
    std::int32_t surround_info = 0;
    std::string surround_params;
    bool continuous_audio = false;
    bool hdr_requested = false;
    bool prefer_10bit_sdr = false;
    bool hdr_forced_off = false;
    bool sops = false;
    bool vrr_requested = false;
    bool mode_overridden = false;
    std::uint32_t override_refresh_mhz = 0;
    bool always_use_virtual_display = false;
    bool foreign_owner = false;
    // A resume that joined a stream already running: its session is not a
    // new application stream.
    bool joined_running_stream = false;
    std::optional<bool> virtual_display_choice;
    bool private_display_requested = false;
    std::uint32_t scale_factor = 100;
    bool capacity_exhausted = false;
    bool newly_desired = false;
    std::uint64_t desired_generation = 0;
    std::string display_identity;
    std::optional<resolution_t> resolution_override;
    bool display_failed = false;
    std::optional<std::int32_t> virtual_display_mode;  // 0 disabled, 1 per_client, 2 shared
    std::optional<std::int32_t> virtual_display_layout;  // 0 exclusive .. 4 extended_primary_isolated
    std::optional<std::int32_t> display_configuration_option;
    std::optional<std::string> output_name_override;
    bool launch_identifier_set = false;  // owned by the RTSP server
    std::array<std::uint8_t, 16> launch_identifier {};
    std::string private_output_name;
    std::optional<std::chrono::steady_clock::time_point> verification_time;
    bool hdr_active = false;
    bool output_verified = false;
    bool recreate_virtual_display = false;
    bool topology_refresh = false;
    std::optional<std::vector<std::vector<std::string>>> topology_commands;  // owned by the display code
    std::optional<std::map<std::string, std::uint64_t>> topology_values;  // owned by the display code
    std::array<bool, 4> frame_generation_flags {};
    bool stream_flag_a = false;  // owned by the stream session
    bool stream_flag_b = false;
    bool stream_flag_c = false;
    std::uint32_t stream_counter = 1;
    std::string frame_generation_provider = "lossless-scaling";
    std::optional<double> frame_generation_target;
    std::optional<std::int32_t> frame_generation_limit;
    std::optional<crypto::cipher::gcm_t> rtsp_cipher;
    std::string url_scheme;
    std::uint32_t rtsp_cipher_counter = 0;
    std::vector<crypto::command_entry_t> client_do_commands;
    std::vector<crypto::command_entry_t> client_undo_commands;
    std::string trailing_text;  // owned by the RTSP server
  };

}  // namespace rtsp_stream
