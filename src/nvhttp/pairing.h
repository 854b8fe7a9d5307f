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
#include <deque>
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
    // When it came, for the console to show.
    std::chrono::system_clock::time_point received_at {};
    // The source address of its getservercert, as the socket reports it: the
    // later phases are taken from there only.
    std::string address;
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
    // When the PIN answered it or its client last went on (phase 1 and
    // later); a client that stops for pin_progress_limit is given up.
    steady_time_t progressed_at {};
    // Tells a replaced request from its successor; also the id the console
    // names the request by.
    std::uint64_t generation = 0;
    // A PIN someone knows was given: typed in the console or on standard
    // input, or a one-time PIN's proof matched. Until then the request is
    // only a claim anyone could have sent.
    bool pin_entered = false;
    // The owner picked it in the console (one request at a time): before a
    // PIN nothing tells a client's request from a stranger's placed from
    // its own network, so the owner's pick never gives way to a newer one.
    bool chosen = false;
    // A PIN given while another exchange of this uniqueid from this address
    // was under way: the later phases carry nothing else that tells two such
    // exchanges apart, so this one gets its answer once the other ends.
    std::optional<std::string> queued_pin;
  };

  // How a request that was given a PIN ended, for the console.
  struct pairing_outcome_t {
    std::uint64_t id = 0;  // the request's generation
    std::string name;  // the client's name
    // "paired", "refused", "gave_up", "failed", or "no_progress" (its client
    // did not go on after the PIN and the request was ended)
    std::string outcome;
    std::string reason;  // in words
    std::string client_uuid;  // the paired client's record ("paired" only)
    std::string address;  // where the request came from
    steady_time_t at {};
  };

  // Where the console barred new requests after a dismissal: an IPv4
  // address, an IPv4 /24 the console chose, or an IPv6 /64 ("prefix::/64"),
  // until `until`.
  struct pairing_hold_t {
    std::string scope;
    steady_time_t until {};
    std::chrono::system_clock::time_point until_wall {};  // for the console
  };

  // The one-time PIN grant the web console makes; empty pin: none.
  struct otp_grant_t {
    std::string pin;
    std::string passphrase;
    std::string device_name;
    steady_time_t created_at {};
  };

  // Guards pending_pairings, pairing_outcomes, pairing_holds, the recent
  // placements and otp_grant.
  extern std::mutex pairing_mutex;
  // By uniqueid. Some clients all send one fixed uniqueid, so one uniqueid
  // may have several requests (other certificates or other addresses).
  extern std::unordered_multimap<std::string, pending_pairing_t> pending_pairings;
  extern otp_grant_t otp_grant;
  // The latest outcomes, oldest first; at most max_pairing_outcomes, each
  // kept for pairing_outcome_lifetime.
  extern std::deque<pairing_outcome_t> pairing_outcomes;
  // Oldest first; at most max_pairing_holds, each refusing new requests
  // from its scope for dismissal_hold.
  extern std::deque<pairing_hold_t> pairing_holds;

  inline constexpr std::chrono::seconds pending_pairing_lifetime {600};
  inline constexpr std::chrono::seconds pairing_outcome_lifetime {600};
  inline constexpr std::size_t max_pairing_outcomes = 16;
  // Requests kept at once; when full, one without a PIN gives way to a new
  // one, so a new client always shows in the console. What gives way first:
  // a request from a source now held, then one from the IPv4 /24 or IPv6
  // /64 that placed the most requests lately, then from the busiest
  // address (neither counting the request's own client's re-sends), then
  // the oldest.
  inline constexpr std::size_t max_pending_pairings = 8;
  // A request gives way to none for this long after it was placed: the
  // Pairing page reads the table every 2 s, and a person needs a few more
  // seconds to find the row and choose it. A newcomer that finds every
  // place it may take newer than this is told at once that the host is
  // busy pairing, and when to try again.
  inline constexpr std::chrono::seconds pairing_place_kept {10};
  // Requests kept at once from one IPv4 address or one IPv6 /64; a new one
  // from there takes the place of that source's oldest without a PIN.
  inline constexpr std::size_t max_pending_per_source = 3;
  // Requests placed lately (kept for placement_memory, at most this many)
  // rank which waiting request gives way; as many requests that gave way
  // are kept as long, for the console.
  inline constexpr std::size_t max_recent_placements = 1024;
  inline constexpr std::chrono::seconds placement_memory {60};
  inline constexpr std::chrono::seconds otp_lifetime {180};
  // A client goes through its phases within a second of the PIN; one that
  // does not go on within this bound is not the client the PIN was for.
  inline constexpr std::chrono::seconds pin_progress_limit {30};
  // A request the console dismissed is not simply sent again from there.
  inline constexpr std::chrono::seconds dismissal_hold {60};
  inline constexpr std::size_t max_pairing_holds = 64;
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

  // Caller holds pairing_mutex. Expiry ends requests older than
  // pending_pairing_lifetime and those whose client did not go on within
  // pin_progress_limit after the PIN.
  void remove_pending_pairing(const pending_pairing_t &pending);
  void expire_pending_pairings(steady_time_t now);
  void close_pending_pair_response(pending_pairing_t &pending, int status, const std::string &message);

  // A request that no PIN was entered for and whose client has gone (or
  // that holds no connection at all) and so gives way to another client.
  // Caller holds pairing_mutex.
  bool is_abandoned(const pending_pairing_t &pending);

  // Gives the PIN to the request `id` names, or without one to the only
  // request that waits for its PIN (web console and standard input); with
  // several waiting none is chosen and the answer is several_waiting. Empty
  // when the request was answered (or its PIN queued behind the exchange of
  // its uniqueid and address under way), else why not. Caller holds
  // pairing_mutex.
  std::string answer_waiting_request(std::string_view pin, std::string_view name, std::optional<std::uint64_t> id);
  inline constexpr std::string_view several_waiting =
    "More than one client is waiting for a PIN: choose which one the PIN is for (by its address and time).";

  // The console's PIN: 4 digits, for the only waiting request. Takes
  // pairing_mutex. Empty on success, else why nothing was answered.
  std::string submit_pairing_pin(std::string_view pin, std::string_view name);

  // The console ends a request: its held reply, if any, is answered, and
  // its source may place no new one for dismissal_hold: an IPv6 /64, or an
  // IPv4 address (its /24 when `hold_network`). The hold made, none when no
  // request has this id. Caller holds pairing_mutex.
  std::optional<pairing_hold_t> dismiss_pending_pairing(std::uint64_t id, bool hold_network = false);

  // The holds still in force at `now`, dropping ended ones; and the console
  // lifting one early (false when none has that scope). Caller holds
  // pairing_mutex.
  const std::deque<pairing_hold_t> &current_pairing_holds(steady_time_t now);
  bool lift_pairing_hold(std::string_view scope);

  // What a hold on `address` covers: an IPv6 address's /64, else the IPv4
  // address itself or, with `network`, its /24 ("a.b.c.0/24"); the text
  // unchanged when it is no address.
  std::string pairing_hold_scope(const std::string &address, bool network);

  // Pairing was turned off: every request is ended (a held reply answered
  // as a request with pairing off is) and the one-time PIN grant dropped.
  // Caller holds pairing_mutex.
  void end_all_pending_pairings();

  // /unpair from a client whose PIN was entered and whose exchange is under
  // way, from the address its request came from: a client stops so when it
  // found that the host's proof, made from the PIN typed here, does not
  // match its own. Caller holds pairing_mutex.
  void pairing_client_left(std::string_view uniqueid, std::string_view address);

  // The owner picked request `id` in the console (none: the pick is
  // withdrawn); an earlier pick is withdrawn. False when no request has
  // this id. Caller holds pairing_mutex.
  bool choose_pending_pairing(std::optional<std::uint64_t> id);

  // Requests that gave way to newer ones within placement_memory before
  // `now`: how many, and by IPv4 /24 or IPv6 /64 ("prefix::/64") they came
  // from, the most first. Caller holds pairing_mutex.
  struct pairing_give_ways_t {
    std::size_t count = 0;
    // At most max_named_give_way_networks; the others are only counted.
    std::vector<std::pair<std::string, std::size_t>> networks;
    std::size_t more_networks = 0;
    steady_time_t latest {};
  };
  pairing_give_ways_t recent_pairing_give_ways(steady_time_t now);
  inline constexpr std::size_t max_named_give_way_networks = 3;

  // The answer to a getservercert that finds no place it may take yet.
  std::string busy_pairing_message(std::int64_t retry_seconds);

  // The outcomes still kept at `now`, dropping older ones. Caller holds
  // pairing_mutex.
  const std::deque<pairing_outcome_t> &recent_pairing_outcomes(steady_time_t now);

  // The web console's one-time PIN: a grant of 4 random digits; returns it.
  std::string create_otp(std::string_view passphrase, std::string_view device_name);

  // The "pair_expiry" thread: answers and erases requests older than their
  // lifetime about once a second, and ends them all while pairing is off.
  // Stopping it clears the table without replies. nvhttp::start owns one
  // while the servers run.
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
