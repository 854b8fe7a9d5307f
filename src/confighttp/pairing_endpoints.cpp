// Pairing from the console: the PIN of a waiting client, and the one-time
// PIN that a client may use within three minutes.
#include "confighttp/handlers.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "config/records/config.h"
#include "confighttp/auth.h"
#include "confighttp/tokens.h"
#include "foundation/crypto.h"
#include "foundation/logging.h"
#include "nvhttp/client_store.h"
#include "nvhttp/pairing.h"

namespace confighttp {

  namespace {

    // One JSON object from the body; throws the JSON library's errors.
    nlohmann::json parse_object(const std::string &body) {
      auto value = nlohmann::json::parse(body);
      if (!value.is_object()) {
        throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string {value.type_name()}, &value);
      }
      return value;
    }

    std::string string_member(const nlohmann::json &object, const char *name) {
      return object.contains(name) ? object[name].get<std::string>() : std::string {};
    }

    bool is_pin(std::string_view pin) {
      if (pin.size() != 4) {
        return false;
      }
      for (char c : pin) {
        if (c < '0' || c > '9') {
          return false;
        }
      }
      return true;
    }

    // The request id a body names: absent or null for none; anything but a
    // whole number of 0 or more throws the JSON library's error, which names
    // a number that is not one by its value (its type is "number" too).
    std::optional<std::uint64_t> id_member(const nlohmann::json &object) {
      if (!object.contains("id") || object["id"].is_null()) {
        return std::nullopt;
      }
      const auto &id = object["id"];
      if (!id.is_number_unsigned()) {
        const std::string found = id.is_number() ? id.dump() : std::string {id.type_name()};
        throw nlohmann::json::type_error::create(302, "type must be a whole number, but is " + found, &id);
      }
      return id.get<std::uint64_t>();
    }

    // The client chose its name: bytes that are not UTF-8 are replaced, so
    // one odd name cannot fail the whole answer.
    nlohmann::json name_text(const std::string &name) {
      return nlohmann::json::parse(nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    std::int64_t seconds_since(nvhttp::steady_time_t then, nvhttp::steady_time_t now) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
      return age < 0 ? 0 : age;
    }

    bool pairing_enabled() {
      std::shared_lock config_lock {config::config_lock};
      return config::marrowby.enable_pairing;
    }

    constexpr std::string_view pairing_off =
      "Pairing is off: no client may pair now. Turn on \u201cAllow pairing\u201d in Settings first.";

    // A hold as the console shows it: what it covers and until when.
    nlohmann::json hold_json(const nvhttp::pairing_hold_t &hold, nvhttp::steady_time_t now) {
      return {
        {"scope", hold.scope},
        {"until", to_unix_seconds(hold.until_wall)},
        {"seconds_left", std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(hold.until - now).count())},
      };
    }

  }  // namespace

  void SavePin(response_ptr response, request_ptr request) {
    if (!check_content_type(response, request, "application/json") || !require_auth(response, request)) {
      return;
    }
    log_request(request);
    try {
      const auto body = parse_object(request->body);
      const auto pin = string_member(body, "pin");
      const auto name = string_member(body, "name");
      const auto id = id_member(body);
      const bool enabled = pairing_enabled();
      bool accepted = false;
      std::string why;
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        if (!enabled) {
          nvhttp::end_all_pending_pairings();
        }
        nvhttp::expire_pending_pairings(nvhttp::pairing_now());
        if (nvhttp::pending_pairings.empty()) {
          QM_LOG(warning) << "PIN submitted but no pending pairing session exists";
        } else if (is_pin(pin)) {
          why = nvhttp::answer_waiting_request(pin, name, id);
          accepted = why.empty();
        }
      }
      if (!accepted) {
        QM_LOG(warning) << "SavePin: no pending GameStream pairing request accepted the submitted PIN";
      }
      auto answer = nlohmann::json {{"status", accepted}};
      // Asked which: the console names the request by its id.
      if (why == nvhttp::several_waiting) {
        answer["message"] = why;
      } else if (!enabled) {
        answer["message"] = pairing_off;
      }
      send_json(response, answer);
    } catch (const std::exception &e) {
      QM_LOG(warning) << "SavePin: " << escape_for_log(e.what());
      bad_request(response, e.what());
    }
  }

  void GetPendingPairings(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    // The console's pairing page polls this to show the waiting clients
    // without a reload and how the pairings it gave a PIN to ended. Only what
    // a person needs to recognise a request, and to tell two apart: where
    // and when each came.
    const bool enabled = pairing_enabled();
    auto pending = nlohmann::json::array();
    auto finished = nlohmann::json::array();
    auto held = nlohmann::json::array();
    nlohmann::json giving_way;
    {
      std::lock_guard lock {nvhttp::pairing_mutex};
      const auto now = nvhttp::pairing_now();
      // What the expiry thread would end within its second is not shown.
      if (!enabled) {
        nvhttp::end_all_pending_pairings();
      }
      nvhttp::expire_pending_pairings(now);
      for (const auto &[uniqueid, entry] : nvhttp::pending_pairings) {
        pending.push_back({
          {"id", entry.generation},
          {"name", name_text(entry.client_name)},
          {"age_seconds", seconds_since(entry.created_at, now)},
          {"waiting_for_pin", entry.phase == 0 && !entry.queued_pin && entry.held_response != nullptr && !entry.held_response->peer_gone()},
          {"pin_entered", entry.pin_entered},
          {"chosen", entry.chosen},
          {"address", nvhttp::peer_address_text(entry.address)},
          {"received_at", to_unix_seconds(entry.received_at)},
          {"hold_scope", nvhttp::pairing_hold_scope(entry.address, false)},
          {"network_scope", nvhttp::pairing_hold_scope(entry.address, true)},
        });
      }
      for (const auto &outcome : nvhttp::recent_pairing_outcomes(now)) {
        finished.push_back({
          {"id", outcome.id},
          {"name", name_text(outcome.name)},
          {"outcome", outcome.outcome},
          {"reason", outcome.reason},
          {"client_uuid", outcome.client_uuid},
          {"age_seconds", seconds_since(outcome.at, now)},
          {"address", outcome.address},
        });
      }
      for (const auto &hold : nvhttp::current_pairing_holds(now)) {
        held.push_back(hold_json(hold, now));
      }
      // Requests pushed out by newer ones: before a PIN a stranger on the
      // client's own network can push the client's out, and the page says so.
      const auto give_ways = nvhttp::recent_pairing_give_ways(now);
      auto networks = nlohmann::json::array();
      for (const auto &[network, count] : give_ways.networks) {
        networks.push_back({{"network", network}, {"count", count}});
      }
      giving_way = {{"last_minute", give_ways.count}, {"networks", std::move(networks)}};
      // A flood from new networks: the page names a few and counts the rest.
      if (give_ways.more_networks > 0) {
        giving_way["more_networks"] = give_ways.more_networks;
      }
      if (give_ways.count > 0) {
        giving_way["seconds_ago"] = seconds_since(give_ways.latest, now);
      }
    }
    // One stated order: the newest first.
    std::sort(pending.begin(), pending.end(), [](const nlohmann::json &a, const nlohmann::json &b) {
      return a["id"].get<std::uint64_t>() > b["id"].get<std::uint64_t>();
    });
    // The first client paired gets every permission, later ones fewer: the
    // page says which applies.
    const auto paired_clients = nvhttp::snapshot_client_store().named_devices.size();
    send_json(response, nlohmann::json {
                          {"pending", std::move(pending)},
                          {"finished", std::move(finished)},
                          {"held", std::move(held)},
                          {"giving_way", std::move(giving_way)},
                          {"paired_clients", paired_clients},
                          {"pairing_enabled", enabled},
                        });
  }

  void DismissPairing(response_ptr response, request_ptr request) {
    if (!check_content_type(response, request, "application/json") || !require_auth(response, request)) {
      return;
    }
    log_request(request);
    try {
      const auto body = parse_object(request->body);
      const auto id = id_member(body);
      if (!id) {
        throw std::invalid_argument {"id not provided"};
      }
      // "address" (the default) or, for an IPv4 address, "network": its
      // /24. An IPv6 address is always held as its /64.
      const auto hold = string_member(body, "hold");
      if (!hold.empty() && hold != "address" && hold != "network") {
        throw std::invalid_argument {"hold must be \"address\" or \"network\""};
      }
      auto answer = nlohmann::json {{"status", false}};
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        if (const auto made = nvhttp::dismiss_pending_pairing(*id, hold == "network")) {
          answer = {{"status", true}, {"held", hold_json(*made, nvhttp::pairing_now())}};
        }
      }
      send_json(response, answer);
    } catch (const std::exception &e) {
      QM_LOG(warning) << "Dismissing a pairing request: " << escape_for_log(e.what());
      bad_request(response, e.what());
    }
  }

  void ChoosePairing(response_ptr response, request_ptr request) {
    if (!check_content_type(response, request, "application/json") || !require_auth(response, request)) {
      return;
    }
    log_request(request);
    try {
      // {"id": n} picks that request; {"id": null} withdraws the pick.
      const auto body = parse_object(request->body);
      if (!body.contains("id")) {
        throw std::invalid_argument {"id not provided"};
      }
      const auto id = id_member(body);
      bool chosen;
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        chosen = nvhttp::choose_pending_pairing(id);
      }
      send_json(response, nlohmann::json {{"status", chosen}});
    } catch (const std::exception &e) {
      QM_LOG(warning) << "Choosing a pairing request: " << escape_for_log(e.what());
      bad_request(response, e.what());
    }
  }

  void LiftPairingHold(response_ptr response, request_ptr request) {
    if (!check_content_type(response, request, "application/json") || !require_auth(response, request)) {
      return;
    }
    log_request(request);
    try {
      const auto scope = string_member(parse_object(request->body), "scope");
      if (scope.empty()) {
        throw std::invalid_argument {"scope not provided"};
      }
      bool lifted;
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        lifted = nvhttp::lift_pairing_hold(scope);
      }
      if (lifted) {
        QM_LOG(info) << "Pairing hold on " << escape_for_log(scope) << " lifted from the console";
      }
      send_json(response, nlohmann::json {{"status", lifted}});
    } catch (const std::exception &e) {
      QM_LOG(warning) << "Lifting a pairing hold: " << escape_for_log(e.what());
      bad_request(response, e.what());
    }
  }

  void CreateOTP(response_ptr response, request_ptr request) {
    if (!check_content_type(response, request, "application/json") || !require_auth(response, request)) {
      return;
    }
    log_request(request);
    try {
      const auto body = parse_object(request->body);
      const auto passphrase = string_member(body, "passphrase");
      const auto device_name = string_member(body, "deviceName");
      if (passphrase.empty()) {
        throw std::invalid_argument {"Passphrase not provided!"};
      }
      if (passphrase.size() < 4) {
        throw std::invalid_argument {"Passphrase too short!"};
      }
      // Every request is refused meanwhile: a code made now could not work.
      if (!pairing_enabled()) {
        throw std::invalid_argument {std::string {pairing_off}};
      }
      const auto otp = crypto::random_string_from_alphabet(4, "0123456789");
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::otp_grant = {otp, passphrase, device_name, nvhttp::pairing_now()};
      }
      std::string host_name;
      {
        std::shared_lock lock {config::config_lock};
        host_name = config::nvhttp.marrowby_name;
      }
      send_json_response(response,
                         nlohmann::json {
                           {"otp", otp},
                           {"ip", default_route_address()},
                           {"name", host_name},
                           {"status", true},
                           {"message", "OTP created, effective within 3 minutes."},
                         },
                         "no-store");
    } catch (const std::exception &e) {
      QM_LOG(warning) << "OTP creation failed: " << escape_for_log(e.what());
      bad_request(response, e.what());
    }
  }

  std::string default_route_address() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
      QM_LOG(warning) << "Socket creation failed: " << std::strerror(errno);
      return {};
    }
    struct {
      nlmsghdr header;
      rtmsg message;
    } request {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.header.nlmsg_pid = static_cast<__u32>(::getpid());
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
      QM_LOG(warning) << "Send message failed: " << std::strerror(errno);
      ::close(fd);
      return {};
    }
    // A receive that hangs must not hold the request: the kernel answers at
    // once, so a short limit is plenty.
    timeval limit {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    std::string address;
    alignas(nlmsghdr) char buffer[8192];
    bool done = false;
    for (int blocks = 0; !done && blocks < 1024; ++blocks) {
      const auto received = ::recv(fd, buffer, sizeof(buffer), 0);
      if (received <= 0) {
        break;
      }
      const auto total = static_cast<std::size_t>(received);
      std::size_t offset = 0;
      // A message shorter than its header or longer than the rest of the
      // block ends the block.
      for (nlmsghdr *header; offset < total && total - offset >= sizeof(nlmsghdr); offset += NLMSG_ALIGN(header->nlmsg_len)) {
        header = reinterpret_cast<nlmsghdr *>(buffer + offset);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - offset) {
          break;
        }
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
          continue;
        }
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
        if (route->rtm_family != AF_INET || route->rtm_table != RT_TABLE_MAIN) {
          continue;
        }
        std::uint32_t gateway = 0;
        std::uint32_t source = 0;
        int length = static_cast<int>(RTM_PAYLOAD(header));
        for (auto *attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
          if (RTA_PAYLOAD(attribute) < sizeof(std::uint32_t)) {
            continue;
          }
          if (attribute->rta_type == RTA_GATEWAY) {
            std::memcpy(&gateway, RTA_DATA(attribute), sizeof(gateway));
          } else if (attribute->rta_type == RTA_PREFSRC) {
            std::memcpy(&source, RTA_DATA(attribute), sizeof(source));
          }
        }
        if (gateway != 0 && source != 0) {
          char text[INET_ADDRSTRLEN] {};
          in_addr in {};
          in.s_addr = source;
          if (::inet_ntop(AF_INET, &in, text, sizeof(text))) {
            address = text;
          }
          done = true;
          break;
        }
      }
    }
    ::close(fd);
    if (address.empty()) {
      QM_LOG(warning) << "No associated IP address found for the default gateway";
    }
    return address;
  }

}  // namespace confighttp
