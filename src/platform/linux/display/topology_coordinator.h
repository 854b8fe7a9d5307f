// The remote display topology: which paired clients (at most four) want a
// private display of their own, in which mode and arrival order, and the
// desktop composed from the physical monitors plus those displays. Anything
// that touches real outputs is reached through the runtime hooks.
//
//   auto &c = remote_display_topology::coordinator_t::instance();
//   { std::lock_guard lk {c.mutex}; ... c.clients ... }   // short work only
//   c.republish_modes();                                   // takes the mutex itself
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace remote_display_topology {

  // A display mode; the default is 1920x1080 at 60 Hz, SDR. A refresh of 999
  // or less is hertz, a larger one millihertz (launch records carry
  // millihertz; physical monitors and leases carry hertz).
  struct mode_t {
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    std::int32_t refresh_hz = 60;
    bool hdr = false;

    bool operator==(const mode_t &) const = default;
  };

  // One display of a composed topology.
  struct node_t {
    std::string id;
    std::string output_name;
    std::string label;
    bool existing_output = false;
    bool physical = false;
    bool active = false;
    bool primary = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    mode_t mode;
    std::optional<mode_t> current_mode;
    std::optional<std::uint32_t> logical_width;
    std::optional<std::uint32_t> logical_height;
  };

  // Size of a node on the desktop: logical size, else current mode, else mode.
  std::int32_t extent_width(const node_t &node);
  std::int32_t extent_height(const node_t &node);

  enum class lifecycle_e : std::uint8_t {
    desired = 0,
    leased = 1,
    applying = 2,
    ready = 3,
    retryable = 4,
    released = 5,
  };

  // The empty layout {"version":1,"placements":{}}.
  nlohmann::json default_layout();

  // Version 1 with an object of well-typed placements; otherwise false with
  // the message of the first broken rule.
  bool validate_layout(const nlohmann::json &layout, std::string &error);

  // The layout when valid, else the empty layout.
  nlohmann::json sanitize_layout(const nlohmann::json &layout);

  class coordinator_t {
  public:
    static constexpr std::size_t max_clients = 4;

    struct client_t {
      std::string label;
      std::optional<mode_t> requested_mode;
      std::optional<mode_t> monitor_mode;
      mode_t effective_mode;  // the published mode
      bool desired = false;
      std::uint64_t desired_generation = 0;
      bool release_pending = false;  // withdrawal waits for capture references
      std::map<std::uint64_t, std::uint64_t> capture_refs;
      bool monitor_lease = false;
      bool lease_held = false;  // a private connector is reserved for the client
      std::uint64_t lease_sequence = 0;  // lease generation
      std::uint64_t order = 0;  // arrival number
      std::string output;  // capture name
      lifecycle_e lifecycle = lifecycle_e::desired;
      std::string warning;

      bool managed() const { return desired || monitor_lease; }
    };

    // Runtime hooks, replaced under `mutex`; each may be empty.
    struct runtime_t {
      std::function<bool(const std::string &client_id, const std::string &client_name, const std::optional<mode_t> &requested)>
        claim_output;
      std::function<void(const std::string &client_id, mode_t &mode)> adjust_mode;
      std::function<bool(const std::vector<node_t> &nodes)> apply_topology;
      std::function<std::optional<std::string>(const std::string &client_id, const mode_t &mode)> capture_output;
      std::function<bool(const std::string &client_id)> release_output;
      std::function<std::string(const std::string &client_id)> plaintext_rtsp_warning;
    };

    static coordinator_t &instance();

    // Not recursive. Guards every field below; the hooks run under it, so a
    // hook never calls back into the coordinator.
    std::mutex mutex;
    runtime_t runtime;
    nlohmann::json layout = default_layout();
    std::vector<node_t> physical_nodes;
    std::unordered_map<std::string, client_t> clients;
    std::uint64_t desired_generation_counter = 0;
    std::uint64_t order_counter = 0;

    // Sorted identities of clients with a desired display or a lease.
    std::vector<std::string> active_client_ids();
    // Sorted identities of clients holding a lease.
    std::vector<std::string> leased_client_ids();

    // Sets the entry's published mode (lease mode, else requested mode, else
    // the default) and passes it to adjust_mode. Mutex held.
    void publish_mode_locked(const std::string &client_id, client_t &client);
    // Recomputes every managed client's mode, composes and applies; false
    // when there is no apply hook or the apply fails.
    bool republish_modes();
    // The physical nodes plus one node per managed client, placed by the
    // layout; warnings appended. Mutex held.
    std::vector<node_t> compose_locked(std::vector<std::string> &warnings) const;

    // Clears the desired display of that generation (deferred while capture
    // references are held) and erases the entry when it holds no lease; true
    // when the entry was erased. Nothing is applied.
    bool withdraw_desired(const std::string &client_id, std::uint64_t generation);
    // Releases every desired display that no capture references any more.
    void release_idle_nodes();
    // Releases the deferred withdrawals whose capture references are gone.
    void complete_deferred_releases();
    // Takes the desired display away and applies; restores it when the apply
    // or the release approval fails. Mutex held; may erase the entry.
    void release_client_locked(const std::string &client_id, client_t &client);
    // Drops the client's lease: released, warning := reason, recompose and
    // apply; the entry is put back as it was when that fails. Mutex held.
    void drop_applied_locked(const std::string &client_id, client_t &client, const std::string &reason);

    // A stream's hold on a client's display of one ownership token: while
    // any hold is left, withdrawing the display waits (release_pending).
    // Dropping it takes the hold back under the coordinator's mutex; it
    // must not be dropped with that mutex held.
    struct capture_reference_t {
      coordinator_t *coordinator = nullptr;
      std::string key;
      std::uint64_t token = 0;
      bool armed = false;

      capture_reference_t() = default;
      capture_reference_t(const capture_reference_t &) = delete;
      capture_reference_t &operator=(const capture_reference_t &) = delete;
      ~capture_reference_t();
    };

    // Adds one hold for `token` to the entry of `key` when that entry is
    // active (desired), carries the token and is not being released; null
    // otherwise. Mutex held.
    std::shared_ptr<capture_reference_t> add_capture_reference_locked(const std::string &key, std::uint64_t token);

    // Whether any entry waits for its release. Mutex held.
    bool any_releasing_locked() const;

  private:
    coordinator_t() = default;
    void release_client_generation(const std::string &client_id, std::uint64_t generation);
  };

}  // namespace remote_display_topology
