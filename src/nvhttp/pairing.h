// The PIN pairing exchange of /pair and the pairing requests in progress:
// admission of getservercert, the PIN sources (web console, standard input,
// one-time PIN), the four cryptographic phases, expiry of requests that wait
// too long and the addition of the paired client.
//
// Lock order: pairing_mutex, then statefile::state_mutex, then
// client_store_mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nvhttp/replies.h"

namespace nvhttp {

  using steady_time_t = std::chrono::steady_clock::time_point;

  // One client in progress.
  struct pending_pairing_t {
    steady_time_t created_at {};
    std::string uniqueid;
    std::string client_cert;  // PEM bytes, hex-decoded from "clientcert"
    std::string client_name;
    std::optional<std::vector<std::uint8_t>> aes_key;  // 16 bytes once getservercert ran
    std::string client_hash;
    std::string server_secret;
    std::string server_challenge;
    response_ptr held_response;  // the getservercert reply that waits for its PIN
    std::string salt;
    int phase = 0;  // 0 new, 1..4 after each phase
    std::uint64_t generation = 0;  // tells a replaced request from its successor
  };

  // The one-time PIN grant the web console makes; empty pin: none.
  struct otp_grant_t {
    std::string pin;
    std::string passphrase;
    std::string device_name;
    steady_time_t created_at {};
  };

  // Guards pending_pairings and otp_grant.
  extern std::mutex pairing_mutex;
  extern std::unordered_map<std::string, pending_pairing_t> pending_pairings;
  extern otp_grant_t otp_grant;

  inline constexpr std::chrono::seconds pending_pairing_lifetime {600};
  inline constexpr std::chrono::seconds otp_lifetime {180};
  inline constexpr std::uint32_t full_permission_mask = 0x071F1F00;
  inline constexpr std::uint32_t reduced_permission_mask = 0x03000000;

  // The clock of pairing expiry and one-time PIN grants; tests replace it.
  // Null restores the steady clock.
  void set_pairing_clock(std::function<steady_time_t()> clock);
  steady_time_t pairing_now();

  // The /pair handler of both servers.
  void pair(response_ptr response, request_ptr request);

  bool is_valid_uniqueid(std::string_view text);
  bool is_valid_hex_param(std::string_view text, std::size_t minimum, std::size_t maximum);

  // Upper-case hex, first byte first; and strict decoding of even-length hex.
  std::string hex_upper(std::string_view bytes);
  std::optional<std::string> decode_hex(std::string_view text);

  // The phases. Each checks and advances the request's phase first; a
  // failure erases the request. Caller holds pairing_mutex.
  void getservercert(pending_pairing_t &pending, pt::ptree &tree, std::string_view pin);
  void clientchallenge(pending_pairing_t &pending, pt::ptree &tree, std::string_view challenge);
  void serverchallengeresp(pending_pairing_t &pending, pt::ptree &tree, std::string_view response);
  void clientpairingsecret(pending_pairing_t &pending, pt::ptree &tree, std::string_view secret);

  // Puts paired 0, status 400 and the reason, erases the request, logs.
  void fail_pair(pending_pairing_t &pending, pt::ptree &tree, const std::string &reason);

  // Caller holds pairing_mutex.
  void remove_pending_pairing(const pending_pairing_t &pending);
  void expire_pending_pairings(steady_time_t now);
  void close_pending_pair_response(pending_pairing_t &pending, int status, const std::string &message);

  // The web console's PIN submission: answers the only request that waits
  // for its PIN. Returns the reply text for the console: empty on success,
  // else why nothing was answered.
  std::string submit_pairing_pin(std::string_view pin, std::string_view name);

  // The web console's one-time PIN: a grant of 4 random digits; returns it.
  std::string create_otp(std::string_view passphrase, std::string_view device_name);

  // The "pair_expiry" thread: answers and erases requests older than their
  // lifetime about once a second. Stopping it clears the table without
  // replies. nvhttp::start owns one while the servers run.
  class pairing_expiry_t {
  public:
    pairing_expiry_t();
    ~pairing_expiry_t();
    pairing_expiry_t(const pairing_expiry_t &) = delete;
    pairing_expiry_t &operator=(const pairing_expiry_t &) = delete;

  private:
    std::jthread thread_;
  };

}  // namespace nvhttp
