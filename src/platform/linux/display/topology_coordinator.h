// The remote display topology: which paired clients (at most four) want a
// private display of their own, in which mode and arrival order, and the
// desktop composed from the physical monitors plus those displays. Anything
// that touches real outputs is reached through the runtime hooks.
//
// Every operation takes the coordinator's mutex itself, except those whose
// names end in _locked (the caller holds it). The hooks run under it, so a
// hook never calls back into the coordinator, and reads the configuration
// only from the copy it is handed (config_lock comes before the mutex).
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

  // A display mode; the default is 1920x1080 at 60 Hz, SDR.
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

  // The configuration the hooks read (video.dd.virtual_display_outputs,
  // video.rtx_hdr, video.dd.dd_wa_dummy_plug_hdr10, video.dd.dd_hdr_option,
  // video.dd.dd_virtual_display_scale).
  struct hook_settings_t {
    std::vector<std::string> configured_outputs;
    bool rtx_hdr = false;
    bool dummy_plug_hdr10 = false;
    int hdr_option = 1;
    int virtual_display_scale = 0;
  };

  // A copy taken under config::config_lock (shared); never with the
  // coordinator's mutex held.
  hook_settings_t read_hook_settings();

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

    // Runtime hooks, replaced under `mutex`; each may be empty. Those that
    // read the configuration are handed `settings`.
    struct runtime_t {
      std::function<bool(const std::string &client_id, const hook_settings_t &settings)> claim_output;
      std::function<void(const std::string &client_id, const hook_settings_t &settings, mode_t &mode)> adjust_mode;
      std::function<bool(const std::vector<node_t> &nodes, const hook_settings_t &settings)> apply_topology;
      std::function<std::optional<std::string>(const std::string &client_id, const mode_t &mode)> capture_output;
      std::function<bool(const std::string &client_id)> release_output;
      std::function<std::string(const std::string &client_id)> plaintext_rtsp_warning;
    };

    // What request_desired did.
    struct desired_result_t {
      bool registered = false;
      std::uint64_t generation = 0;
      bool is_new = false;  // this request started the generation
    };

    // The answer to a Remote Monitor lease request or status query.
    struct lease_result_t {
      bool accepted = false;
      bool ready = false;
      bool retryable = false;
      std::string output;  // what to capture
      std::string message;  // why it is not ready
      bool hdr = false;
    };

    static coordinator_t &instance();

    // Replaces all six hooks at once.
    void set_runtime(runtime_t hooks);
    // Stores the sanitised layout; nothing is recomposed.
    void set_layout(const nlohmann::json &document);
    void set_physical_nodes(std::vector<node_t> nodes);
    nlohmann::json layout_copy();

    // Not recursive. Guards every field below; the hooks run under it, so a
    // hook never calls back into the coordinator.
    std::mutex mutex;
    runtime_t runtime;
    nlohmann::json layout = default_layout();
    std::vector<node_t> physical_nodes;
    std::unordered_map<std::string, client_t> clients;
    std::uint64_t desired_generation_counter = 0;
    std::uint64_t order_counter = 0;
    // What the hooks are handed: each operation that runs them reads a fresh
    // copy before it takes the mutex and stores it here.
    hook_settings_t settings;

    // Sorted identities of clients with a desired display or a lease.
    std::vector<std::string> active_client_ids();
    // Sorted identities of clients holding a lease.
    std::vector<std::string> leased_client_ids();
    // Some client has a desired display or a lease.
    bool has_managed_clients();

    // Sets the entry's published mode (lease mode, else requested mode, else
    // the default) and passes it to adjust_mode. Mutex held.
    void publish_mode_locked(const std::string &client_id, client_t &client);
    // Recomputes every managed client's mode, composes and applies; false
    // when there is no apply hook or the apply fails.
    bool republish_modes();
    // The physical nodes plus one node per managed client, placed by the
    // layout; warnings appended. Mutex held.
    std::vector<node_t> compose_locked(std::vector<std::string> &warnings) const;

    // Registers (or joins) the client's desired display; refused for an
    // empty identity and for a fifth identity.
    desired_result_t request_desired(const std::string &client_id, const std::string &label, const mode_t &mode);
    // Takes the client's display away once no capture references it (now,
    // or at the next complete_deferred_releases); generation 0 does nothing.
    void release_client(const std::string &client_id, std::uint64_t generation);
    // Some desired display waits for its release.
    bool has_pending_release();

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

    // A stream's hold on a client's display of one generation: while any
    // hold is left, taking the display away waits (release_pending).
    // Dropping it takes the hold back under the coordinator's mutex; it
    // must not be dropped with that mutex held.
    struct capture_reference_t {
      coordinator_t *coordinator = nullptr;
      std::string client_id;
      std::uint64_t generation = 0;
      bool armed = false;

      capture_reference_t() = default;
      capture_reference_t(const capture_reference_t &) = delete;
      capture_reference_t &operator=(const capture_reference_t &) = delete;
      ~capture_reference_t();
    };

    static constexpr const char *ownership_ended_message = "The app's display ownership ended before capture could start";
    static constexpr const char *previous_release_message = "The previous app's display is still being released";

    // One hold on the client's desired display of that generation; null
    // (ownership_ended_message) when that display is gone, changed
    // generation or is being released.
    std::shared_ptr<capture_reference_t> acquire_capture_reference(const std::string &client_id, std::uint64_t generation);

    // Remote Monitor leases. `mode_text` is "<width>x<height>@<hertz>";
    // `sequence` orders the requests of one client.
    lease_result_t request_lease(const std::string &client_id, const std::string &label, const std::string &mode_text, bool hdr,
                                 std::uint64_t sequence);
    lease_result_t lease_status(const std::string &client_id, std::uint64_t sequence);
    void mark_transport_lost(const std::string &client_id, std::uint64_t sequence);
    void release_lease(const std::string &client_id, std::uint64_t sequence, const std::string &reason);
    void disconnect_lease(const std::string &client_id);
    // Forgets every client; outside the private display shutdown the
    // physical desktop is applied and every client's output given back.
    void release_all();

    // The status document of the console's display layout page; `clients`
    // is copied in unchanged.
    nlohmann::json status_json(const nlohmann::json &paired_clients);

  private:
    coordinator_t() = default;
    // Reads the hooks' settings, then takes the mutex and stores them.
    std::unique_lock<std::mutex> lock_with_settings();
    // A new entry, or null when four exist. Mutex held.
    client_t *create_entry_locked(const std::string &client_id);
  };

  // "desired", "leased", ...; anything else reads as "retryable".
  const char *lifecycle_status_name(lifecycle_e lifecycle);

}  // namespace remote_display_topology
