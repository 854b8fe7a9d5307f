// GET /serverinfo on both GameStream servers: host identity, ports, codecs,
// frame-limiter and virtual-display abilities, pairing state and the
// caller's running game.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <shared_mutex>

#include <boost/asio/ip/address.hpp>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/net.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/handlers.h"
#include "nvhttp/pairing_state.h"
#include "nvhttp/server_info.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/link_info.h"
#include "proc/proc.h"
#include "session/remote_ownership.h"

namespace nvhttp {

  namespace {
    constexpr std::uint32_t probe_bytes = 33554432;

    boost::asio::ip::address parse_or_unspecified(const std::string &text) {
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address(text, ec);
      return ec ? boost::asio::ip::address {boost::asio::ip::address_v4::any()} : address;
    }

    // The MAC address of the interface holding `address_text`.
    std::string mac_address_of(const std::string &address_text) {
      ifaddrs *list = nullptr;
      if (::getifaddrs(&list) == 0) {
        const std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owned {list, ::freeifaddrs};
        for (auto *entry = list; entry != nullptr; entry = entry->ifa_next) {
          if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) {
            continue;
          }
          char text[INET6_ADDRSTRLEN] {};
          if (entry->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(entry->ifa_addr)->sin6_addr, text, INET6_ADDRSTRLEN);
          } else if (entry->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(entry->ifa_addr)->sin_addr, text, INET_ADDRSTRLEN);
          }
          if (address_text != text) {
            continue;
          }
          std::ifstream in {std::string {"/sys/class/net/"} + entry->ifa_name + "/address"};
          std::string mac;
          if (in.good() && std::getline(in, mac)) {
            return mac;
          }
        }
      }
      QM_LOG(warning) << "Unable to find MAC address for " << address_text;
      return "00:00:00:00:00:00";
    }
  }  // namespace

  std::uint32_t server_codec_mode_support(const video::encoder_capabilities_t &caps) {
    std::uint32_t mask = 0x1;
    if (caps.yuv444_h264) {
      mask |= 0x40000;
    }
    if (caps.hevc_mode >= 2) {
      mask |= 0x100 | (caps.yuv444_hevc ? 0x80000 : 0);
    }
    if (caps.hevc_mode >= 3) {
      mask |= 0x200 | (caps.yuv444_hevc ? 0x100000 : 0);
    }
    if (caps.av1_mode >= 2) {
      mask |= 0x10000 | (caps.yuv444_av1 ? 0x200000 : 0);
    }
    if (caps.av1_mode >= 3) {
      mask |= 0x20000 | (caps.yuv444_av1 ? 0x400000 : 0);
    }
    if (caps.sablewave_mode >= 2) {
      mask |= 0x7800000;
    }
    return mask;
  }

  frame_limiter_flags_t frame_limiter_flags(std::string_view provider, bool limiter_enabled, int virtual_display_mode,
                                            int auto_virtual_framegen) {
    std::string normalized;
    for (const char c : provider) {
      if (c != ' ' && c != '\t' && c != '+' && c != '-' && c != '_') {
        normalized += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    const bool usable = normalized == "mangohud" || proc::limiter_provider_uses_proton(provider);
    if (!usable) {
      return {};
    }
    const bool framegen = auto_virtual_framegen != 1;
    return {limiter_enabled || (virtual_display_mode != 0 && framegen), framegen};
  }

  running_game_view_t make_running_game_view(std::int32_t running_id) {
    running_game_view_t view;
    const auto snapshot = proc::proc.running_app_snapshot();
    view.real_app_running = running_id > 0 && running_id != proc::input_only_app_id.load();
    view.owner_uuid = snapshot.display_client_id;
    if (snapshot.running) {
      view.start_stamp = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(snapshot.launch_time.time_since_epoch()).count());
    }
    if (const auto app = proc::find_app_by_id(running_id)) {
      try {
        view.app_id = std::stoi(app->id);
      } catch (const std::exception &) {
        view.app_id = 0;
      }
      view.app_uuid = app->uuid;
      view.app_name = app->name;
    }
    return view;
  }

  bool running_game_visible_to(const std::string &client_uuid, const running_game_view_t &view) {
    if (client_uuid.empty()) {
      return false;
    }
    bool input_only;
    bool confirm_replacement;
    {
      std::shared_lock lk {config::config_lock};
      input_only = config::input.enable_input_only_mode;
      confirm_replacement = config::video.remote_monitor_confirm_app_replacement;
    }
    const auto ownership = remote_ownership_state(client_uuid);
    bool visible = false;
    bool decided = false;
    if (ownership.any_ownership) {
      forget_app_replacement_confirmation(client_uuid);
    } else if (confirm_replacement) {
      std::lock_guard lk {app_replacement_confirmations_mutex};
      if (const auto it = app_replacement_confirmations.find(client_uuid); it != app_replacement_confirmations.end()) {
        if (it->second.key == static_cast<std::uint64_t>(view.start_stamp) && std::chrono::steady_clock::now() < it->second.deadline) {
          visible = view.real_app_running;
          decided = true;
        } else {
          app_replacement_confirmations.erase(it);
        }
      }
    }
    if (!decided) {
      visible = view.real_app_running && ownership.kind == 0 && client_uuid == view.owner_uuid;
    }
    return visible && !input_only;
  }

  void serverinfo(response_ptr response, request_ptr request) {
    print_request(*request);
    const bool secure = request->secure;

    std::optional<crypto::named_cert_t> record;
    std::string client_uuid;
    if (secure) {
      record = paired_client_for_request(*request);
      client_uuid = request_client_identity(*request, record).first;
      if (record) {
        touch_client_served(record->uuid);
      }
    }
    const auto local = parse_or_unspecified(request->local.address);

    pt::ptree tree;
    tree.put("root.<xmlattr>.status_code", 200);
    std::vector<std::string> server_commands;
    {
      std::shared_lock lk {config::config_lock};
      tree.put("root.hostname", config::nvhttp.marrowby_name);
      tree.put("root.appversion", "7.1.431.-1");
      tree.put("root.GfeVersion", "3.23.0.74");
      tree.put("root.uniqueid", host_uniqueid);
      tree.put("root.HttpsPort", net::map_port(-5));
      tree.put("root.ExternalPort", net::map_port(0));
      tree.put("root.FrameLimiterSupported", 1);
      const auto &fl = config::frame_limiter;
      const auto limiter = frame_limiter_flags(fl.frame_limiter_provider, fl.frame_limiter_enable, config::video.virtual_display_mode,
                                               fl.frame_limiter_auto_virtual_framegen);
      tree.put("root.FrameLimiterEnabled", limiter.enabled ? 1 : 0);
      tree.put("root.VirtualDisplayFrameLimiterEnabled", limiter.virtual_display_enabled ? 1 : 0);
      tree.put("root.FrameLimiterFpsLimitMilliHz", static_cast<std::uint32_t>(std::max(fl.frame_limiter_fps_limit, 0)));
      for (const auto &cmd : config::marrowby.server_cmd) {
        server_commands.push_back(cmd.name);
      }
    }
    const auto display = platf::linux_display::active_backend().capabilities();
    tree.put("root.VirtualDisplayCapable", display.capable);
    tree.put("root.VirtualDisplayDriverReady", display.driver_ready);
    tree.put("root.VirtualDisplayHDRCapable", display.hdr_capable);

    const auto local_text = net::addr_to_normalized_string(local);
    tree.put("root.mac", secure ? mac_address_of(local_text) : "00:00:00:00:00:00");

    if (secure) {
      if (record && (record->perm & perm_server_cmd)) {
        for (const auto &name : server_commands) {
          tree.add("root.ServerCommand", name);
        }
      } else {
        log_permission_denied("Get ServerCommand", "Run server commands", record, true);
      }
    }
    tree.put("root.Permission", secure && record ? std::to_string(record->perm) : "0");
    const bool ipv6_only = local.is_v6() && !local.to_v6().is_v4_mapped();
    tree.put("root.LocalIP", ipv6_only ? std::string {"127.0.0.1"} : local_text);

    // Only a paired client over HTTPS may make the host probe its encoders;
    // anyone else gets what start-up or an earlier probe cached.
    const auto caps = video::ensure_encoder_capabilities(secure && record.has_value());
    tree.put("root.MaxLumaPixelsHEVC", caps.hevc_mode >= 2 ? "1869449984" : "0");
    tree.put("root.ServerCodecModeSupport", server_codec_mode_support(caps));
    const bool paired = secure && !client_uuid.empty();
    tree.put("root.PairStatus", paired ? 1 : 0);
    if (paired && caps.sablewave_mode >= 2) {
      const auto peer = parse_or_unspecified(request->remote.address);
      const auto speed = platf::link_info_for_peer(local, peer);
      tree.put("root.SableWaveHostLinkMbps", speed / 1000000ULL);
      tree.put("root.SableWaveBandwidthProbeBytes", probe_bytes);
    }

    bool visible = false;
    running_game_view_t view;
    if (secure) {
      const auto running_id = proc::proc.running();
      view = make_running_game_view(running_id);
      visible = running_game_visible_to(client_uuid, view);
      if (visible) {
        view.app_id = running_id;
      }
    }
    tree.put("root.currentgame", visible ? view.app_id : 0);
    tree.put("root.currentgameuuid", visible ? view.app_uuid : std::string {});
    tree.put("root.state", visible ? "MARROWBY_SERVER_BUSY" : "MARROWBY_SERVER_FREE");
    write_xml_reply(tree, response, header_set_e::no_cache);
  }

}  // namespace nvhttp
