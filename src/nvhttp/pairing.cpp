// The /pair exchange: dispatch, getservercert admission and PIN sources,
// the four phases and the addition of the paired client.
#include "nvhttp/pairing.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <shared_mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>

#include "config/records/config.h"
#include "http/web_ui_url.h"
#include "foundation/crypto.h"
#include "foundation/host_records.h"
#include "foundation/logging.h"
#include "foundation/statefile.h"
#include "integration/tray.h"
#include "nvhttp/cert_gate.h"
#include "nvhttp/client_store.h"
#include "nvhttp/nvhttp.h"
#include "nvhttp/pairing_state.h"
#include "platform/linux/services.h"

namespace nvhttp {

  std::mutex pairing_mutex;
  std::unordered_multimap<std::string, pending_pairing_t> pending_pairings;
  otp_grant_t otp_grant;
  std::deque<pairing_outcome_t> pairing_outcomes;
  std::deque<pairing_hold_t> pairing_holds;

  namespace {

    using bytes_t = std::vector<std::uint8_t>;

    std::mutex clock_mutex;
    std::function<steady_time_t()> pairing_clock;  // guarded by clock_mutex; null: steady clock

    std::atomic<std::uint64_t> next_generation {1};

    // A getservercert that passed its checks: where from and when. Oldest
    // first; guarded by pairing_mutex.
    struct placement_t {
      std::string address;
      std::string network;
      steady_time_t at {};
      // Who sent it: a digest of its uniqueid and certificate with its
      // address, so a client's own re-sends are told from other requests.
      std::string client;
    };
    std::deque<placement_t> recent_placements;
    // Requests that gave way to newer ones: their network and when. Oldest
    // first, as bounded as the placements; guarded by pairing_mutex.
    std::deque<placement_t> recent_give_ways;

    bool is_hex_digit(char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    int hex_value(char c) {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
      }
      return c - 'A' + 10;
    }

    std::string sha256_bytes(std::string_view data) {
      auto digest = crypto::sha256_digest(data);
      return {reinterpret_cast<const char *>(digest.data()), digest.size()};
    }

    // AES-128-ECB without padding; nothing on any failure (a length that is
    // not a multiple of 16 included), never partial output.
    std::optional<std::string> aes_ecb(const bytes_t &key, std::string_view input, bool encrypt) {
      if (key.size() != 16 || input.empty() || input.size() % 16 != 0) {
        return std::nullopt;
      }
      crypto::cipher_ctx_t ctx {EVP_CIPHER_CTX_new()};
      if (!ctx) {
        return std::nullopt;
      }
      std::string out(input.size() + 16, '\0');
      int len = 0;
      int final_len = 0;
      auto *o = reinterpret_cast<unsigned char *>(out.data());
      auto *i = reinterpret_cast<const unsigned char *>(input.data());
      bool ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                            EVP_EncryptUpdate(ctx.get(), o, &len, i, static_cast<int>(input.size())) == 1 &&
                            EVP_EncryptFinal_ex(ctx.get(), o + len, &final_len) == 1 :
                          EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                            EVP_DecryptUpdate(ctx.get(), o, &len, i, static_cast<int>(input.size())) == 1 &&
                            EVP_DecryptFinal_ex(ctx.get(), o + len, &final_len) == 1;
      if (!ok) {
        return std::nullopt;
      }
      out.resize(static_cast<std::size_t>(len + final_len));
      return out;
    }

    std::string signature_bytes(const X509 *cert) {
      const ASN1_BIT_STRING *signature = nullptr;
      const X509_ALGOR *algorithm = nullptr;
      X509_get0_signature(&signature, &algorithm, cert);
      if (!signature) {
        return {};
      }
      return {reinterpret_cast<const char *>(ASN1_STRING_get0_data(signature)), static_cast<std::size_t>(ASN1_STRING_length(signature))};
    }

    using pkey_t = util::safe_ptr<EVP_PKEY, EVP_PKEY_free>;
    using md_ctx_t = util::safe_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
    using bio_t = util::safe_ptr<BIO, BIO_free>;

    std::optional<std::string> sign_sha256(const std::string &key_pem, std::string_view data) {
      bio_t bio {BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()))};
      if (!bio) {
        return std::nullopt;
      }
      pkey_t key {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
      md_ctx_t ctx {EVP_MD_CTX_new()};
      std::size_t length = 0;
      if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
          EVP_DigestSignUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) {
        return std::nullopt;
      }
      std::string signature(length, '\0');
      if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length) != 1) {
        return std::nullopt;
      }
      signature.resize(length);
      return signature;
    }

    bool verify_sha256(X509 *cert, std::string_view data, std::string_view signature) {
      EVP_PKEY *key = X509_get0_pubkey(cert);
      md_ctx_t ctx {EVP_MD_CTX_new()};
      return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) == 1 &&
             EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(), nullptr, 0) == 1;
    }

    // Constant-time equality of two texts (the length is not secret).
    bool equal_secret(std::string_view a, std::string_view b) {
      return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }

    bool is_same_certificate(X509 *cert, const crypto::named_cert_t &stored) {
      auto parsed = crypto::x509_from_pem(stored.cert);
      return parsed && X509_cmp(parsed.get(), cert) == 0;
    }

    void set_status(pt::ptree &tree, int status, const std::string &message = {}) {
      tree.put("root.<xmlattr>.status_code", status);
      if (!message.empty()) {
        tree.put("root.<xmlattr>.status_message", message);
      }
    }

    std::string with_square_brackets(std::string name) {
      for (auto &c : name) {
        if (c == '(') {
          c = '[';
        } else if (c == ')') {
          c = ']';
        }
      }
      return name;
    }

    // The owner learns of a request waiting for a PIN; clicking the
    // notification opens the console page where the PIN is entered.
    void notify_pin_wanted() {
      system_tray::post_notification([](system_tray::tray_state_t &state) {
        state.icon = "veltra-tray";
        state.tooltip = "Quillmere";
        state.notification_icon = "veltra-locked";
        state.notification_text = "Click here to complete the pairing process";
        state.notification_title = "Incoming Pairing Request";
        state.notification_callback = [] {
          platf::open_url(http::web_ui_url("/clients"));
        };
      });
    }

    void notify_paired(const std::string &name) {
      system_tray::post_notification([&](system_tray::tray_state_t &state) {
        state.tooltip = "Quillmere";
        state.notification_icon = "veltra-tray";
        state.notification_title = "Device Paired Succesfully";
        state.notification_text = ("Device " + name + " paired Succesfully. Please make sure you have access to the device.").substr(0, 255);
        state.notification_callback = {};
      });
    }

    // Kept for the console when the request was given a PIN (or `always`).
    void record_outcome(const pending_pairing_t &pending, std::string outcome, std::string reason, std::string client_uuid = {}, bool always = false) {
      if (!pending.pin_entered && !always) {
        return;
      }
      pairing_outcomes.push_back({pending.generation, pending.client_name, std::move(outcome), std::move(reason), std::move(client_uuid),
                                  peer_address_text(pending.address), pairing_now()});
      while (pairing_outcomes.size() > max_pairing_outcomes) {
        pairing_outcomes.pop_front();
      }
    }

    // Stores the new client (or re-enables the same certificate); `stored`
    // names the record that holds it then. Caller holds pairing_mutex; takes
    // the state and store mutexes itself.
    bool add_paired_client(const crypto::p_named_cert_t &record, std::string &stored_uuid) {
      const bool fresh = fresh_state_mode();
      if (!fresh) {
        statefile::migrate_auxiliary_state_once();
        if (!durable_state_available) {
          QM_LOG(error) << "Pairing state is unavailable; the client cannot be stored";
          return false;
        }
      }
      auto cert = crypto::x509_from_pem(record->cert);
      if (!cert) {
        return false;
      }
      bool needs_save = false;
      crypto::p_named_cert_t reenabled;
      {
        std::lock_guard lock {client_store_mutex};
        for (const auto &stored : client_store.named_devices) {
          if (stored && is_same_certificate(cert.get(), *stored)) {
            stored_uuid = stored->uuid;
            if (stored->perm == 0) {
              stored->perm = reduced_permission_mask;
              reenabled = stored;
              needs_save = true;
            }
            if (!needs_save) {
              return true;
            }
            break;
          }
        }
        if (!reenabled) {
          if (client_store.named_devices.size() >= 256) {
            return false;
          }
          client_store.named_devices.push_back(record);
          stored_uuid = record->uuid;
          std::vector<std::string> ders;
          std::vector<pairing_policy::paired_client_record_view_t> views;
          if (!pairing_policy::snapshot_record_views(client_store, ders, views)) {
            client_store.named_devices.pop_back();
            return false;
          }
          needs_save = true;
        }
      }
      // save_state takes statefile::state_mutex and then the store mutex;
      // pairing_mutex (held here) keeps other pairings out meanwhile.
      if (needs_save && !fresh && !save_state()) {
        std::lock_guard lock {client_store_mutex};
        if (reenabled) {
          reenabled->perm = 0;
        } else {
          std::erase(client_store.named_devices, record);
        }
        return false;
      }
      if (!reenabled) {
        {
          std::lock_guard lock {client_store_mutex};
          add_to_cert_chain(record);
        }
        notify_paired(record->name);
      }
      return true;
    }

    // Standard-input PIN (-0): one reader at a time, off the server thread,
    // bounded by the request lifetime.
    std::mutex stdin_reader_mutex;
    std::jthread stdin_reader;  // guarded by stdin_reader_mutex
    std::atomic<bool> stdin_reader_active {false};

    std::optional<std::string> read_stdin_line(const std::stop_token &stop) {
      std::string line;
      const auto deadline = std::chrono::steady_clock::now() + pending_pairing_lifetime;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        pollfd fd {STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&fd, 1, 100);
        if (ready < 0 && errno != EINTR) {
          return std::nullopt;
        }
        if (ready <= 0) {
          continue;
        }
        char c;
        auto n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
          return std::nullopt;
        }
        if (c == '\n') {
          return line;
        }
        if (line.size() < 256) {
          line.push_back(c);
        }
      }
      return std::nullopt;
    }

    bool waits_for_pin(const pending_pairing_t &entry) {
      return entry.phase == 0 && !entry.queued_pin && entry.held_response && !entry.held_response->peer_gone();
    }

    // With more than one request waiting a bare PIN is not used: the line
    // names the request by its number first. Caller holds pairing_mutex.
    void print_waiting_requests() {
      std::vector<const pending_pairing_t *> waiting;
      for (const auto &[key, entry] : pending_pairings) {
        if (waits_for_pin(entry)) {
          waiting.push_back(&entry);
        }
      }
      if (waiting.size() < 2) {
        return;
      }
      std::sort(waiting.begin(), waiting.end(), [](const auto *a, const auto *b) {
        return a->generation > b->generation;
      });
      std::string text = "More than one client is waiting for a PIN; type the number of the request, a space and the PIN (as in \"" +
                         std::to_string(waiting.front()->generation) + " 1234\"):\n";
      for (const auto *entry : waiting) {
        text += "  " + std::to_string(entry->generation) + ": " + escape_for_log(entry->client_name) + " from " + peer_address_text(entry->address) + "\n";
      }
      std::fputs(text.c_str(), stdout);
    }

    // "1234", or "<request number> 1234".
    std::pair<std::optional<std::uint64_t>, std::string> parse_stdin_pin(const std::string &line) {
      const auto space = line.find(' ');
      if (space == 0 || space == std::string::npos) {
        return {std::nullopt, line};
      }
      // Digits only, up to the space, and no overflow.
      std::uint64_t id = 0;
      const auto *end = line.data() + space;
      if (const auto [stop, ec] = std::from_chars(line.data(), end, id); stop != end || ec != std::errc {}) {
        return {std::nullopt, line};
      }
      const auto pin = line.find_first_not_of(' ', space);
      return {id, pin == std::string::npos ? std::string {} : line.substr(pin)};
    }

    // Caller holds pairing_mutex. A running reader gives its line to the
    // request that waits (or the one the line names); only a finished one is
    // joined here (a running one may be waiting for pairing_mutex).
    void start_stdin_reader() {
      std::lock_guard lock {stdin_reader_mutex};
      print_waiting_requests();
      std::fputs("Please insert pin: ", stdout);
      std::fflush(stdout);
      if (stdin_reader_active) {
        return;
      }
      if (stdin_reader.joinable()) {
        stdin_reader.join();
      }
      stdin_reader_active = true;
      stdin_reader = std::jthread {[](std::stop_token stop) {
        while (auto line = read_stdin_line(stop)) {
          std::lock_guard pairing_lock {pairing_mutex};
          const auto [id, pin] = parse_stdin_pin(*line);
          auto error = answer_waiting_request(pin, {}, id);
          if (error.empty()) {
            break;
          }
          QM_LOG(warning) << "PIN from standard input not used: " << error;
          // Asked which: the next line may say.
          if (error != several_waiting) {
            break;
          }
          print_waiting_requests();
          std::fputs("Please insert pin: ", stdout);
          std::fflush(stdout);
        }
        stdin_reader_active = false;
      }};
    }

    void stop_stdin_reader() {
      std::lock_guard lock {stdin_reader_mutex};
      if (stdin_reader.joinable()) {
        stdin_reader.request_stop();
        stdin_reader.join();
      }
    }

    // The entry of the request `generation` names under this uniqueid.
    pending_pairing_t *find_pending(const std::string &uniqueid, std::uint64_t generation) {
      auto [first, last] = pending_pairings.equal_range(uniqueid);
      for (auto it = first; it != last; ++it) {
        if (it->second.generation == generation) {
          return &it->second;
        }
      }
      return nullptr;
    }

    // True while another exchange of this uniqueid from this address is
    // past its PIN.
    bool exchange_under_way(const std::string &uniqueid, const std::string &address, const pending_pairing_t *besides) {
      auto [first, last] = pending_pairings.equal_range(uniqueid);
      for (auto it = first; it != last; ++it) {
        if (&it->second != besides && it->second.address == address && it->second.phase >= 1) {
          return true;
        }
      }
      return false;
    }

    // The request a later phase from `address` goes on with: the one this
    // uniqueid placed from there whose exchange is under way (a PIN for a
    // second one waits until the first ends, so at most one is), else the
    // newest, whose phase check then refuses the call. None from another
    // address: a uniqueid is no secret, and a stranger must not end or take
    // a request.
    pending_pairing_t *request_of(const std::string &uniqueid, std::string_view address) {
      pending_pairing_t *found = nullptr;
      auto [first, last] = pending_pairings.equal_range(uniqueid);
      for (auto it = first; it != last; ++it) {
        auto &entry = it->second;
        if (entry.address != address) {
          continue;
        }
        if (entry.phase >= 1) {
          return &entry;
        }
        if (!found || entry.generation > found->generation) {
          found = &entry;
        }
      }
      return found;
    }

    // Answers the held getservercert with this PIN; a refusal erases the
    // request. Caller holds pairing_mutex.
    void answer_held_request(pending_pairing_t &pending, std::string_view pin) {
      pt::ptree tree;
      auto response = pending.held_response;
      const auto uniqueid = pending.uniqueid;
      const auto generation = pending.generation;
      getservercert(pending, tree, pin);
      // getservercert erases a request it refuses.
      if (auto *answered = find_pending(uniqueid, generation)) {
        answered->held_response.reset();
      }
      write_xml_reply(tree, response);
    }

    // Answers each request whose PIN waited for the exchange of its
    // uniqueid and address, once none is under way. Caller holds
    // pairing_mutex; called where requests end.
    void release_queued_pins() {
      for (bool again = true; again;) {
        again = false;
        for (auto &[key, entry] : pending_pairings) {
          if (!entry.queued_pin || exchange_under_way(entry.uniqueid, entry.address, &entry)) {
            continue;
          }
          const auto pin = std::move(*entry.queued_pin);
          entry.queued_pin.reset();
          if (!entry.held_response || entry.held_response->peer_gone()) {
            record_outcome(entry, "gave_up", "The client stopped waiting before its PIN could be used");
            remove_pending_pairing(entry);
          } else {
            answer_held_request(entry, pin);
          }
          // The table may have changed under the loop.
          again = true;
          break;
        }
      }
    }

    // The hold in force on `address` at `now`, dropping ended ones.
    const pairing_hold_t *hold_on(const std::string &address, steady_time_t now) {
      const auto own = pairing_hold_scope(address, false);
      const auto network = pairing_hold_scope(address, true);
      for (const auto &hold : current_pairing_holds(now)) {
        if (hold.scope == own || hold.scope == network) {
          return &hold;
        }
      }
      return nullptr;
    }

    pairing_hold_t remember_hold(const std::string &scope, steady_time_t now) {
      std::erase_if(pairing_holds, [&](const pairing_hold_t &hold) {
        return hold.scope == scope;
      });
      pairing_holds.push_back({scope, now + dismissal_hold, std::chrono::system_clock::now() + dismissal_hold});
      while (pairing_holds.size() > max_pairing_holds) {
        pairing_holds.pop_front();
      }
      return pairing_holds.back();
    }

    // Drops what is older than the memory, and the oldest when full.
    void forget_old(std::deque<placement_t> &recent, steady_time_t now) {
      while (!recent.empty() && (now - recent.front().at > placement_memory || recent.size() >= max_recent_placements)) {
        recent.pop_front();
      }
    }

    // The same client again: its uniqueid and certificate from its address.
    std::string client_key(std::string_view uniqueid, std::string_view cert, const std::string &address) {
      return sha256_bytes(std::string {uniqueid} + '\0' + std::string {cert}) + address;
    }

    void note_placement(const std::string &address, std::string client, steady_time_t now) {
      forget_old(recent_placements, now);
      recent_placements.push_back({address, pairing_hold_scope(address, true), now, std::move(client)});
    }

    // How likely a waiting request is a flood's, for the choice of the one
    // that gives way: held sources first, then the busiest network, then the
    // busiest address, then the oldest.
    struct give_way_rank_t {
      bool held = false;
      std::size_t network_placements = 0;
      std::size_t address_placements = 0;
      std::uint64_t newness = 0;

      auto operator<=>(const give_way_rank_t &) const = default;
    };

    give_way_rank_t give_way_rank(const pending_pairing_t &entry, steady_time_t now) {
      give_way_rank_t rank;
      rank.held = hold_on(entry.address, now) != nullptr;
      const auto network = pairing_hold_scope(entry.address, true);
      // A client that tries again (it was told the host is busy, say) does
      // not make its own request look like a flood's.
      const auto own = client_key(entry.uniqueid, entry.client_cert, entry.address);
      for (const auto &placed : recent_placements) {
        if (placed.client == own) {
          continue;
        }
        rank.network_placements += placed.network == network ? 1 : 0;
        rank.address_placements += placed.address == entry.address ? 1 : 0;
      }
      // Inverted: of two alike, the older gives way.
      rank.newness = std::numeric_limits<std::uint64_t>::max() - entry.generation;
      return rank;
    }

    void give_way(std::unordered_multimap<std::string, pending_pairing_t>::iterator it, const char *why, steady_time_t now) {
      QM_LOG(info) << "Pairing request of [" << escape_for_log(it->second.client_name) << "] from " << peer_address_text(it->second.address)
                   << " gave way to a newer request: " << why;
      forget_old(recent_give_ways, now);
      recent_give_ways.push_back({it->second.address, pairing_hold_scope(it->second.address, true), now, {}});
      close_pending_pair_response(it->second, 429, "Pairing request gave way to a newer request; try again");
      pending_pairings.erase(it);
    }

    // Whether a request may ever give way to a newer one: not once a PIN
    // was given to it, nor while the owner has it chosen.
    bool may_give_way(const pending_pairing_t &entry) {
      return !entry.pin_entered && !entry.chosen;
    }

    // Whether it may now: only once it had its time to be seen and chosen.
    bool may_give_way_now(const pending_pairing_t &entry, steady_time_t now) {
      return may_give_way(entry) && now - entry.created_at >= pairing_place_kept;
    }

    // What make_room found: a place, or none until `frees_at` (when the
    // first request that may give way has been kept long enough), or none
    // at all (every request was given its PIN or chosen).
    struct room_t {
      bool made = false;
      std::optional<steady_time_t> frees_at;
    };

    // Of the requests `in` takes that may give way some day, when the first
    // of them may.
    template <class Filter>
    std::optional<steady_time_t> first_to_free(Filter in) {
      std::optional<steady_time_t> first;
      for (const auto &[key, entry] : pending_pairings) {
        if (in(entry) && may_give_way(entry)) {
          const auto at = entry.created_at + pairing_place_kept;
          first = first ? std::min(*first, at) : at;
        }
      }
      return first;
    }

    // Makes a place for a new request from `address`: a source at its cap
    // gives up its own oldest request, a full table the request that ranks
    // first, of those kept for pairing_place_kept.
    room_t make_room(const std::string &address, steady_time_t now) {
      const auto source = pairing_hold_scope(address, false);
      const auto of_source = [&](const pending_pairing_t &entry) {
        return pairing_hold_scope(entry.address, false) == source;
      };
      std::size_t own = 0;
      auto own_oldest = pending_pairings.end();
      for (auto it = pending_pairings.begin(); it != pending_pairings.end(); ++it) {
        if (!of_source(it->second)) {
          continue;
        }
        ++own;
        if (may_give_way_now(it->second, now) && (own_oldest == pending_pairings.end() || it->second.generation < own_oldest->second.generation)) {
          own_oldest = it;
        }
      }
      if (own >= max_pending_per_source) {
        if (own_oldest == pending_pairings.end()) {
          return {false, first_to_free(of_source)};
        }
        give_way(own_oldest, "its source holds the most requests it may", now);
      }
      if (pending_pairings.size() < max_pending_pairings) {
        return {true, {}};
      }
      auto chosen = pending_pairings.end();
      give_way_rank_t chosen_rank;
      for (auto it = pending_pairings.begin(); it != pending_pairings.end(); ++it) {
        if (!may_give_way_now(it->second, now)) {
          continue;
        }
        const auto rank = give_way_rank(it->second, now);
        if (chosen == pending_pairings.end() || rank > chosen_rank) {
          chosen = it;
          chosen_rank = rank;
        }
      }
      if (chosen == pending_pairings.end()) {
        return {false, first_to_free([](const pending_pairing_t &) {
                  return true;
                })};
      }
      give_way(chosen, "every place was taken", now);
      return {true, {}};
    }

    // Writes the reply tree when the handler ends, unless the response was
    // parked to wait for a PIN.
    struct reply_guard_t {
      pt::ptree tree;
      response_ptr response;
      bool parked = false;

      ~reply_guard_t() {
        if (!parked && response) {
          try {
            write_xml_reply(tree, response);
          } catch (...) {
          }
        }
      }
    };

    void getservercert_request(reply_guard_t &guard, const http::server::ci_multimap_t &args, const std::string &uniqueid, const std::string &address) {
      auto &tree = guard.tree;
      const auto clientcert = query_param(args, "clientcert", "");
      const auto salt = query_param(args, "salt", "");
      const bool cert_ok = is_valid_hex_param(clientcert, 2, 65536);
      std::optional<std::string> cert_bytes = cert_ok ? decode_hex(clientcert) : std::nullopt;

      if (!cert_ok) {
        set_status(tree, 400, "Invalid client certificate");
        return;
      }
      if (!is_valid_hex_param(salt, 32, 128)) {
        set_status(tree, 400, "Invalid pairing salt");
        return;
      }
      // Anyone who reaches the port can send a request and leave: one that
      // no PIN was entered for gives way once its client has gone.
      for (auto it = pending_pairings.begin(); it != pending_pairings.end();) {
        if (is_abandoned(it->second)) {
          QM_LOG(info) << "Pairing request of [" << escape_for_log(it->second.client_name) << "] gave way: its client left before a PIN was entered";
          it = pending_pairings.erase(it);
        } else {
          ++it;
        }
      }
      // What the console dismissed is not simply sent again; the client is
      // told how long to wait.
      const auto now = pairing_now();
      note_placement(address, client_key(uniqueid, *cert_bytes, address), now);
      if (const auto *hold = hold_on(address, now)) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(hold->until - now).count();
        QM_LOG(debug) << "Pairing request from " << peer_address_text(address) << " refused: " << hold->scope << " is held after a dismissal";
        set_status(tree, 429, "Pairing request dismissed on the host; try again in " + std::to_string(std::max<std::int64_t>(left, 1)) + " s");
        return;
      }
      // Checked before anything changes: a request without a device name
      // never replaces the one that waits, nor pushes another out.
      auto devicename = args.find("devicename") == args.end() ? std::optional<std::string> {} : query_param(args, "devicename");
      if (!devicename) {
        QM_LOG(warning) << "Pairing request without devicename refused";
        tree.put("root.paired", 0);
        set_status(tree, 400, "Missing devicename parameter");
        return;
      }
      // Several clients may wait for their PIN at once, each named by its
      // id and address on the console, also several under one uniqueid. A
      // request replaces only its own client's earlier one: the same
      // uniqueid and certificate from the same address.
      auto existing = pending_pairings.end();
      auto [first, last] = pending_pairings.equal_range(uniqueid);
      for (auto it = first; it != last; ++it) {
        if (it->second.address == address && it->second.client_cert == *cert_bytes) {
          existing = it;
          break;
        }
      }
      const bool same_client = existing != pending_pairings.end();
      if (!same_client) {
        const auto room = make_room(address, now);
        if (!room.made && room.frees_at) {
          // Each place holds a request still within its time to be seen and
          // chosen: the client is told at once, and when to try again.
          const auto left = std::chrono::ceil<std::chrono::seconds>(*room.frees_at - now).count();
          QM_LOG(debug) << "Pairing request from " << peer_address_text(address) << " refused: every place it may take is newly placed";
          tree.put("root.paired", 0);
          set_status(tree, 503, busy_pairing_message(std::max<std::int64_t>(left, 1)));
          return;
        }
        if (!room.made) {
          set_status(tree, 429, "Too many pending pairing sessions");
          return;
        }
      }
      if (same_client) {
        record_outcome(existing->second, "gave_up", "The client started pairing again");
        close_pending_pair_response(existing->second, 409, "Pairing request replaced by a newer request from the same client");
        pending_pairings.erase(existing);
      }

      pending_pairing_t pending;
      pending.created_at = now;
      pending.received_at = std::chrono::system_clock::now();
      pending.address = address;
      pending.uniqueid = uniqueid;
      pending.client_name = *devicename == "roth" ? "Legacy GameStream Client" : *devicename;
      pending.client_cert = std::move(*cert_bytes);
      pending.salt = salt;
      pending.generation = next_generation++;
      QM_LOG(verbose) << "Pairing client certificate:\n" << escape_for_log(pending.client_cert);
      auto &record = pending_pairings.emplace(uniqueid, std::move(pending))->second;

      if (args.find("otpauth") != args.end()) {
        const auto otpauth = query_param(args, "otpauth");
        if (otp_grant.pin.empty() || now - otp_grant.created_at > otp_lifetime) {
          otp_grant = {};
          QM_LOG(warning) << "OTP auth not available.";
          getservercert(record, tree, crypto::random_bytes(16));
          set_status(tree, 503, "OTP auth not available.");
          return;
        }
        const auto expected = hex_upper(sha256_bytes(otp_grant.pin + record.salt + otp_grant.passphrase));
        std::string pin;
        if (equal_secret(otpauth, expected)) {
          if (!otp_grant.device_name.empty()) {
            record.client_name = otp_grant.device_name;
          }
          pin = otp_grant.pin;
          otp_grant = {};
          record.pin_entered = true;
        } else {
          // Looks like success; the client fails in the later phases.
          pin = crypto::random_bytes(16);
        }
        if (exchange_under_way(uniqueid, address, &record)) {
          // Answered once the other exchange from there ends, as a PIN
          // typed for it would be.
          record.held_response = guard.response;
          record.queued_pin = std::move(pin);
          guard.parked = true;
          return;
        }
        getservercert(record, tree, pin);
        return;
      }

      record.held_response = guard.response;
      guard.parked = true;
      if (config::command_line_flags[config::flag::read_pin_from_stdin]) {
        start_stdin_reader();
      } else {
        notify_pin_wanted();
      }
    }

  }  // namespace

  void set_pairing_clock(std::function<steady_time_t()> clock) {
    std::lock_guard lock {clock_mutex};
    pairing_clock = std::move(clock);
  }

  steady_time_t pairing_now() {
    std::lock_guard lock {clock_mutex};
    return pairing_clock ? pairing_clock() : std::chrono::steady_clock::now();
  }

  bool is_valid_uniqueid(std::string_view text) {
    if (text.empty() || text.size() > 128) {
      return false;
    }
    for (char c : text) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      if (!ok) {
        return false;
      }
    }
    return true;
  }

  bool is_valid_hex_param(std::string_view text, std::size_t minimum, std::size_t maximum) {
    if (text.size() < minimum || text.size() > maximum || text.size() % 2 != 0) {
      return false;
    }
    for (char c : text) {
      if (!is_hex_digit(c)) {
        return false;
      }
    }
    return true;
  }

  std::string hex_upper(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
    }
    return out;
  }

  std::optional<std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
      return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
      if (!is_hex_digit(text[i]) || !is_hex_digit(text[i + 1])) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hex_value(text[i]) << 4 | hex_value(text[i + 1])));
    }
    return out;
  }

  void remove_pending_pairing(const pending_pairing_t &pending) {
    auto [it, last] = pending_pairings.equal_range(pending.uniqueid);
    while (it != last && &it->second != &pending) {
      ++it;
    }
    if (it == last) {
      return;
    }
    // A request still waiting for its PIN learns at once that it failed,
    // instead of its connection idling out without a reply.
    if (it->second.held_response) {
      close_pending_pair_response(it->second, 400, "Pairing request cancelled");
    }
    pending_pairings.erase(it);
  }

  void fail_pair(pending_pairing_t &pending, pt::ptree &tree, const std::string &reason) {
    tree.put("root.paired", 0);
    set_status(tree, 400, reason);
    QM_LOG(warning) << "Pair attempt failed due to " << reason;
    record_outcome(pending, "failed", reason);
    if (pending.held_response) {
      close_pending_pair_response(pending, 400, reason);
      pending.held_response.reset();
    }
    remove_pending_pairing(pending);
  }

  void getservercert(pending_pairing_t &pending, pt::ptree &tree, std::string_view pin) {
    if (pending.phase != 0) {
      fail_pair(pending, tree, "Out of order call to getservercert");
      return;
    }
    pending.phase = 1;
    if (pending.salt.size() < 32) {
      fail_pair(pending, tree, "Salt too short");
      return;
    }
    auto salt = decode_hex(std::string_view {pending.salt}.substr(0, 32));
    if (!salt) {
      fail_pair(pending, tree, "Salt too short");
      return;
    }
    auto digest = crypto::sha256_digest(*salt + std::string {pin});
    pending.aes_key = bytes_t(digest.begin(), digest.begin() + 16);
    pending.progressed_at = pairing_now();
    tree.put("root.paired", 1);
    tree.put("root.plaincert", hex_upper(host_cert_pem));
    set_status(tree, 200);
  }

  void clientchallenge(pending_pairing_t &pending, pt::ptree &tree, std::string_view challenge) {
    if (pending.phase != 1) {
      fail_pair(pending, tree, "Out of order call to clientchallenge");
      return;
    }
    pending.phase = 2;
    if (!pending.aes_key) {
      fail_pair(pending, tree, "Cipher key not set");
      return;
    }
    auto decrypted = aes_ecb(*pending.aes_key, challenge, false);
    if (!decrypted) {
      fail_pair(pending, tree, "Invalid clientchallenge");
      return;
    }
    std::string host_signature;
    if (auto cert = crypto::x509_from_pem(host_cert_pem)) {
      host_signature = signature_bytes(cert.get());
    }
    std::string server_secret;
    std::string server_challenge;
    try {
      server_secret = crypto::random_bytes(16);
      server_challenge = crypto::random_bytes(16);
    } catch (const std::exception &) {
      // Logged by the draw; the exchange cannot go on without them.
      fail_pair(pending, tree, "Random number generator failed");
      return;
    }
    auto hash = sha256_bytes(*decrypted + host_signature + server_secret);
    auto encrypted = aes_ecb(*pending.aes_key, hash + server_challenge, true);
    if (!encrypted) {
      fail_pair(pending, tree, "Pairing cipher failed");
      return;
    }
    pending.server_secret = std::move(server_secret);
    pending.server_challenge = std::move(server_challenge);
    tree.put("root.paired", 1);
    tree.put("root.challengeresponse", hex_upper(*encrypted));
    set_status(tree, 200);
  }

  void serverchallengeresp(pending_pairing_t &pending, pt::ptree &tree, std::string_view response) {
    if (pending.phase != 2) {
      fail_pair(pending, tree, "Out of order call to serverchallengeresp");
      return;
    }
    pending.phase = 3;
    if (!pending.aes_key || pending.server_secret.empty()) {
      fail_pair(pending, tree, "Cipher key or serversecret not set");
      return;
    }
    auto decrypted = aes_ecb(*pending.aes_key, response, false);
    if (!decrypted) {
      fail_pair(pending, tree, "Invalid serverchallengeresp");
      return;
    }
    pending.client_hash = std::move(*decrypted);
    auto signature = sign_sha256(host_key_pem, pending.server_secret);
    if (!signature) {
      fail_pair(pending, tree, "Pairing signature failed");
      return;
    }
    tree.put("root.pairingsecret", hex_upper(pending.server_secret + *signature));
    tree.put("root.paired", 1);
    set_status(tree, 200);
  }

  void clientpairingsecret(pending_pairing_t &pending, pt::ptree &tree, std::string_view secret) {
    if (pending.phase != 3) {
      fail_pair(pending, tree, "Out of order call to clientpairingsecret");
      return;
    }
    pending.phase = 4;
    if (secret.size() <= 16) {
      fail_pair(pending, tree, "Client pairing secret too short");
      return;
    }
    auto client_secret = secret.substr(0, 16);
    auto client_signature = secret.substr(16);
    auto cert = crypto::x509_from_pem(pending.client_cert);
    if (!cert) {
      fail_pair(pending, tree, "Invalid client certificate");
      return;
    }
    auto hash = sha256_bytes(pending.server_challenge + signature_bytes(cert.get()) + std::string {client_secret});
    const bool same_hash = pending.client_hash.size() == 32 && equal_secret(pending.client_hash, hash);
    const bool verify = verify_sha256(cert.get(), client_secret, client_signature);
    if (!(same_hash && verify)) {
      tree.put("root.paired", 0);
      QM_LOG(warning) << "Pair attempt failed due to same_hash: " << (same_hash ? 1 : 0) << ", verify: " << (verify ? 1 : 0);
      // The client's hash is made with the key from the PIN it was shown.
      if (!same_hash) {
        record_outcome(pending, "refused", "The PIN did not match the one the client showed");
      } else {
        record_outcome(pending, "failed", "The client's signature did not verify");
      }
      set_status(tree, 200);
      remove_pending_pairing(pending);
      return;
    }
    tree.put("root.paired", 1);
    if (is_placeholder_client_name(pending.client_name)) {
      QM_LOG(warning) << "PIN submitted with reserved client name '" << pending.client_name << "'; refusing to pair with placeholder identity.";
      record_outcome(pending, "failed", "The client's name is reserved");
      tree.put("root.paired", 0);
      set_status(tree, 200);
      remove_pending_pairing(pending);
      return;
    }

    auto record = std::make_shared<crypto::named_cert_t>();
    record->name = with_square_brackets(choose_client_name(pending.client_name, "", "GameStream Client"));
    record->cert = pending.client_cert;
    record->uuid = uuid::uuid_t::generate().to_string();
    {
      std::lock_guard lock {client_store_mutex};
      record->perm = client_store.named_devices.empty() ? full_permission_mask : reduced_permission_mask;
    }
    record->enable_legacy_ordering = true;
    record->allow_client_commands = true;
    record->always_use_virtual_display = false;
    record->paired_address = peer_address_text(pending.address);
    record->paired_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    std::string stored_uuid;
    if (!add_paired_client(record, stored_uuid)) {
      record_outcome(pending, "failed", "The host could not store the client");
      tree.put("root.paired", 0);
      set_status(tree, 503);
      remove_pending_pairing(pending);
      return;
    }
    pending.client_name = record->name;
    record_outcome(pending, "paired", "Paired", stored_uuid);
    if (auto handed = crypto::x509_from_pem(record->cert)) {
      cert_handover_queue.push(std::move(handed));
    }
    remove_pending_pairing(pending);
    set_status(tree, 200);
  }

  void close_pending_pair_response(pending_pairing_t &pending, int status, const std::string &message) {
    pt::ptree tree;
    tree.put("root.paired", 0);
    tree.put("root.<xmlattr>.status_code", status);
    tree.put("root.<xmlattr>.status_message", message);
    if (!pending.held_response) {
      return;
    }
    try {
      write_xml_reply(tree, pending.held_response);
    } catch (const std::exception &e) {
      QM_LOG(debug) << "Closing a pending pairing response failed: " << e.what();
    } catch (...) {
      QM_LOG(debug) << "Closing a pending pairing response failed";
    }
  }

  void expire_pending_pairings(steady_time_t now) {
    for (auto it = pending_pairings.begin(); it != pending_pairings.end();) {
      auto &entry = it->second;
      if (now - entry.created_at > pending_pairing_lifetime) {
        record_outcome(entry, "gave_up", "The client did not finish pairing within 10 minutes");
        close_pending_pair_response(entry, 408, "Pairing request expired");
        it = pending_pairings.erase(it);
      } else if (entry.chosen && is_abandoned(entry)) {
        // The owner's pick keeps its place only while its client waits.
        QM_LOG(info) << "Pairing request of [" << escape_for_log(entry.client_name) << "] from " << peer_address_text(entry.address)
                     << " ended: its client left while it was chosen in the console";
        record_outcome(entry, "gave_up", "The client stopped waiting before the PIN was entered", {}, true);
        it = pending_pairings.erase(it);
      } else if (entry.phase >= 1 && now - entry.progressed_at > pin_progress_limit) {
        // A PIN given to a request its client never goes on with (a
        // stranger's, say) would otherwise hold it for minutes.
        QM_LOG(info) << "Pairing request of [" << escape_for_log(entry.client_name) << "] from " << peer_address_text(entry.address)
                     << " ended: its client did not go on after the PIN";
        record_outcome(entry, "no_progress",
                       "The client did not go on within " + std::to_string(pin_progress_limit.count()) + " s after the PIN; the request was ended");
        close_pending_pair_response(entry, 408, "Pairing request expired");
        it = pending_pairings.erase(it);
      } else {
        ++it;
      }
    }
    release_queued_pins();
  }

  void end_all_pending_pairings() {
    for (auto &[key, entry] : pending_pairings) {
      record_outcome(entry, "failed", "Pairing was turned off on the host");
      close_pending_pair_response(entry, 403, "Pairing is disabled for this instance");
    }
    if (!pending_pairings.empty()) {
      QM_LOG(info) << "Pairing turned off: " << pending_pairings.size() << " pairing request(s) ended";
    }
    pending_pairings.clear();
    otp_grant = {};
  }

  std::string pairing_hold_scope(const std::string &address, bool network) {
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec) {
      return address;
    }
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
      parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
    }
    if (parsed.is_v4()) {
      if (!network) {
        return parsed.to_string();
      }
      auto bytes = parsed.to_v4().to_bytes();
      bytes[3] = 0;
      return boost::asio::ip::address_v4 {bytes}.to_string() + "/24";
    }
    // Every device of a LAN has addresses of its /64, and any number of them.
    auto bytes = parsed.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6 {bytes}.to_string() + "/64";
  }

  const std::deque<pairing_hold_t> &current_pairing_holds(steady_time_t now) {
    std::erase_if(pairing_holds, [&](const pairing_hold_t &hold) {
      return now > hold.until;
    });
    return pairing_holds;
  }

  bool lift_pairing_hold(std::string_view scope) {
    return std::erase_if(pairing_holds, [&](const pairing_hold_t &hold) {
             return hold.scope == scope;
           }) > 0;
  }

  void pair(response_ptr response, request_ptr request) {
    print_request(*request);
    bool enabled;
    {
      // The configuration lock comes before every other lock.
      std::shared_lock config_lock {config::config_lock};
      enabled = config::marrowby.enable_pairing;
    }
    std::lock_guard lock {pairing_mutex};
    // A request that ends here lets a PIN queued behind it go on, after this
    // reply is written.
    struct release_t {
      ~release_t() { release_queued_pins(); }
    } release;
    reply_guard_t guard;
    guard.response = std::move(response);
    auto &tree = guard.tree;

    if (!enabled) {
      end_all_pending_pairings();
      set_status(tree, 403, "Pairing is disabled for this instance");
      return;
    }
    const auto args = request->parse_query_string();
    if (args.find("uniqueid") == args.end()) {
      set_status(tree, 400, "Missing uniqueid parameter");
      return;
    }
    const auto uniqueid = query_param(args, "uniqueid");
    if (!is_valid_uniqueid(uniqueid)) {
      set_status(tree, 400, "Invalid uniqueid");
      return;
    }
    expire_pending_pairings(pairing_now());

    const auto &address = request->remote.address;
    const auto phrase = query_param(args, "phrase", "");
    if (phrase == "getservercert") {
      getservercert_request(guard, args, uniqueid, address);
      return;
    }
    if (phrase == "pairchallenge") {
      tree.put("root.paired", 1);
      set_status(tree, 200);
      return;
    }
    auto *found = request_of(uniqueid, address);
    if (!found) {
      // From elsewhere the same answer as for no request at all, and the
      // request of that uniqueid is left as it is.
      if (pending_pairings.contains(uniqueid)) {
        QM_LOG(info) << "Pairing phase for [" << escape_for_log(uniqueid) << "] from " << peer_address_text(address)
                     << " refused: its request came from another address";
      }
      set_status(tree, 400, "Invalid uniqueid");
      return;
    }
    auto &pending = *found;

    struct phase_t {
      const char *name;
      std::size_t minimum;
      void (*run)(pending_pairing_t &, pt::ptree &, std::string_view);
    };
    static constexpr phase_t phases[] {
      {"clientchallenge", 2, clientchallenge},
      {"serverchallengeresp", 2, serverchallengeresp},
      {"clientpairingsecret", 34, clientpairingsecret},
    };
    for (const auto &phase : phases) {
      if (args.find(phase.name) == args.end()) {
        continue;
      }
      const auto value = query_param(args, phase.name);
      if (!is_valid_hex_param(value, phase.minimum, 65536)) {
        set_status(tree, 400, std::string {"Invalid "} + phase.name);
        return;
      }
      pending.progressed_at = pairing_now();
      phase.run(pending, tree, *decode_hex(value));
      return;
    }
    set_status(tree, 404, "Invalid pairing request");
  }

  std::string submit_pairing_pin(std::string_view pin, std::string_view name) {
    if (pin.size() != 4) {
      return "Pin must be 4 digits";
    }
    for (char c : pin) {
      if (c < '0' || c > '9') {
        return "Pin must be numeric";
      }
    }
    std::lock_guard lock {pairing_mutex};
    return answer_waiting_request(pin, name, std::nullopt);
  }

  bool is_abandoned(const pending_pairing_t &pending) {
    return !pending.pin_entered && (!pending.held_response || pending.held_response->peer_gone());
  }

  std::string answer_waiting_request(std::string_view pin, std::string_view name, std::optional<std::uint64_t> id) {
    expire_pending_pairings(pairing_now());
    if (pending_pairings.empty()) {
      QM_LOG(warning) << "PIN submitted but no pending pairing session exists";
      return "No pending pairing request";
    }
    // Without an id: the request whose client still waits, when it is the
    // only one (a PIN given to a stranger's request placed after the
    // client's would be lost), else the table's only request (which the
    // checks below then clear away).
    pending_pairing_t *target = nullptr;
    pending_pairing_t *fallback = nullptr;
    std::size_t waiting = 0;
    for (auto &[key, entry] : pending_pairings) {
      if (id) {
        if (entry.generation == *id) {
          target = &entry;
          break;
        }
        continue;
      }
      if (entry.phase != 0 || entry.queued_pin) {
        continue;
      }
      fallback = &entry;
      if (waits_for_pin(entry)) {
        ++waiting;
        target = &entry;
      }
    }
    if (waiting > 1) {
      QM_LOG(warning) << "PIN submitted without naming a request while " << waiting << " wait for one";
      return std::string {several_waiting};
    }
    if (!target && pending_pairings.size() == 1) {
      target = fallback;
    }
    if (!target || target->phase != 0 || target->queued_pin) {
      QM_LOG(warning) << "PIN submitted but no active pending pairing session is ready";
      return "No pending pairing request";
    }
    auto &pending = *target;
    if (pending.salt.size() < 32) {
      QM_LOG(warning) << "PIN submitted but pending pairing session has an invalid salt";
      remove_pending_pairing(pending);
      return "No pending pairing request";
    }
    if (!pending.held_response) {
      QM_LOG(warning) << "PIN submitted but pending pairing session has no response channel";
      remove_pending_pairing(pending);
      return "No pending pairing request";
    }
    if (pending.held_response->peer_gone()) {
      QM_LOG(warning) << "PIN submitted but the client [" << escape_for_log(pending.client_name) << "] stopped waiting for it";
      record_outcome(pending, "gave_up", "The client stopped waiting before the PIN was entered", {}, true);
      remove_pending_pairing(pending);
      return "The client stopped waiting";
    }
    if (!name.empty()) {
      pending.client_name = std::string {name};
    }
    pending.pin_entered = true;
    if (exchange_under_way(pending.uniqueid, pending.address, &pending)) {
      // Two clients of one uniqueid behind one address: their later phases
      // would be told apart by nothing, so this one goes on after the other.
      QM_LOG(info) << "PIN for [" << escape_for_log(pending.client_name) << "] from " << peer_address_text(pending.address)
                   << " kept until the pairing under way from there under its uniqueid ends";
      pending.queued_pin = std::string {pin};
      return {};
    }
    answer_held_request(pending, pin);
    return {};
  }

  std::optional<pairing_hold_t> dismiss_pending_pairing(std::uint64_t id, bool hold_network) {
    for (auto &[key, entry] : pending_pairings) {
      if (entry.generation == id) {
        const auto scope = pairing_hold_scope(entry.address, hold_network);
        QM_LOG(info) << "Pairing request of [" << escape_for_log(entry.client_name) << "] from " << peer_address_text(entry.address)
                     << " dismissed from the console; " << scope << " may place none for " << dismissal_hold.count() << " s";
        const auto hold = remember_hold(scope, pairing_now());
        record_outcome(entry, "dismissed", "Dismissed in the console", {}, true);
        remove_pending_pairing(entry);
        release_queued_pins();
        return hold;
      }
    }
    return std::nullopt;
  }

  void pairing_client_left(std::string_view uniqueid, std::string_view address) {
    auto *pending = request_of(std::string {uniqueid}, address);
    if (!pending || !pending->pin_entered || pending->phase < 1) {
      return;
    }
    // Phase 3: the client holds the host's proof and checked it.
    if (pending->phase == 3) {
      record_outcome(*pending, "refused", "The client found that the PIN did not match");
    } else {
      record_outcome(*pending, "gave_up", "The client stopped pairing");
    }
    remove_pending_pairing(*pending);
    release_queued_pins();
  }

  bool choose_pending_pairing(std::optional<std::uint64_t> id) {
    const auto named = std::find_if(pending_pairings.begin(), pending_pairings.end(), [&](const auto &item) {
      return id && item.second.generation == *id;
    });
    if (id && named == pending_pairings.end()) {
      return false;
    }
    for (auto &[key, entry] : pending_pairings) {
      entry.chosen = false;
    }
    if (named != pending_pairings.end()) {
      named->second.chosen = true;
      QM_LOG(info) << "Pairing request of [" << escape_for_log(named->second.client_name) << "] from " << peer_address_text(named->second.address)
                   << " chosen in the console: it gives way to no newer request";
    }
    return true;
  }

  pairing_give_ways_t recent_pairing_give_ways(steady_time_t now) {
    while (!recent_give_ways.empty() && now - recent_give_ways.front().at > placement_memory) {
      recent_give_ways.pop_front();
    }
    pairing_give_ways_t summary;
    summary.count = recent_give_ways.size();
    std::map<std::string, std::size_t> by_network;
    for (const auto &given : recent_give_ways) {
      ++by_network[given.network];
      summary.latest = given.at;
    }
    summary.networks.assign(by_network.begin(), by_network.end());
    std::stable_sort(summary.networks.begin(), summary.networks.end(), [](const auto &a, const auto &b) {
      return a.second > b.second;
    });
    // A flood from new networks names a few; the rest are counted.
    if (summary.networks.size() > max_named_give_way_networks) {
      summary.more_networks = summary.networks.size() - max_named_give_way_networks;
      summary.networks.resize(max_named_give_way_networks);
    }
    return summary;
  }

  const std::deque<pairing_outcome_t> &recent_pairing_outcomes(steady_time_t now) {
    while (!pairing_outcomes.empty() && now - pairing_outcomes.front().at > pairing_outcome_lifetime) {
      pairing_outcomes.pop_front();
    }
    return pairing_outcomes;
  }

  std::string busy_pairing_message(std::int64_t retry_seconds) {
    return "The host is busy pairing: every place holds a request placed less than " + std::to_string(pairing_place_kept.count()) +
           " s ago; try again in " + std::to_string(retry_seconds) + " s";
  }

  std::string create_otp(std::string_view passphrase, std::string_view device_name) {
    auto pin = crypto::random_string_from_alphabet(4, "0123456789");
    std::lock_guard lock {pairing_mutex};
    otp_grant = {pin, std::string {passphrase}, std::string {device_name}, pairing_now()};
    return pin;
  }

  pairing_expiry_t::pairing_expiry_t():
      thread_ {[](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "pair_expiry");
        while (!stop.stop_requested()) {
          for (int i = 0; i < 10 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds {100});
          }
          if (stop.stop_requested()) {
            break;
          }
          bool enabled;
          {
            // The configuration lock comes before every other lock.
            std::shared_lock config_lock {config::config_lock};
            enabled = config::marrowby.enable_pairing;
          }
          std::lock_guard lock {pairing_mutex};
          if (!enabled) {
            end_all_pending_pairings();
          }
          expire_pending_pairings(pairing_now());
        }
      }} {
  }

  pairing_expiry_t::~pairing_expiry_t() {
    thread_.request_stop();
    if (thread_.joinable()) {
      thread_.join();
    }
    stop_stdin_reader();
    std::lock_guard lock {pairing_mutex};
    pending_pairings.clear();
    pairing_outcomes.clear();
    pairing_holds.clear();
    recent_placements.clear();
    recent_give_ways.clear();
  }

}  // namespace nvhttp
