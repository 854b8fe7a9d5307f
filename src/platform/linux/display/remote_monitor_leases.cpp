// Remote Monitor leases: a client that uses the host as an extra monitor
// holds a private display of its own across lost transports until it
// releases or disconnects it.
#include "platform/linux/display/topology_coordinator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "platform/linux/display/shutdown_gate.h"

namespace remote_display_topology {

  namespace {
    constexpr const char *invalid_mode_message = "Remote Monitor requested an invalid display mode.";
    constexpr const char *capacity_message = "Remote display capacity is four paired-client identities.";
    constexpr const char *no_wiring_message = "Remote Monitor runtime wiring is unavailable; ownership was retained for Resume.";
    constexpr const char *claim_failed_message =
      "The owned virtual display could not be created or reclaimed; Resume will retry the same identity.";
    constexpr const char *apply_failed_message =
      "The composed display topology did not apply; existing owners and their displays were retained.";
    constexpr const char *not_capture_ready_message =
      "The requested client display is not yet capture-ready. Existing streamed physical or virtual displays remain topology "
      "anchors, but capture will wait rather than mirror another screen.";
    constexpr const char *transport_lost_message =
      "Transport was lost; Remote Monitor ownership and desired settings were retained for Resume.";

    // One "%d": optional white space, an optional sign and digits. A number
    // outside int is refused rather than wrapped.
    bool read_int(std::string_view &text, std::int32_t &value) {
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
      }
      if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
          return false;
        }
      }
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc {}) {
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(end - text.data()));
      return true;
    }

    bool read_literal(std::string_view &text, char c) {
      if (text.empty() || text.front() != c) {
        return false;
      }
      text.remove_prefix(1);
      return true;
    }

    std::optional<mode_t> parse_mode_text(std::string_view text, bool hdr) {
      mode_t mode;
      mode.hdr = hdr;
      if (!read_int(text, mode.width) || !read_literal(text, 'x') || !read_int(text, mode.height) || !read_literal(text, '@') ||
          !read_int(text, mode.refresh_hz)) {
        return std::nullopt;
      }
      if (mode.width <= 0 || mode.height <= 0 || mode.refresh_hz <= 0) {
        return std::nullopt;
      }
      return mode;
    }

    coordinator_t::lease_result_t refused(const char *message) {
      coordinator_t::lease_result_t result;
      result.retryable = true;
      result.message = message;
      return result;
    }

    coordinator_t::lease_result_t state_of(const coordinator_t::client_t &client) {
      coordinator_t::lease_result_t result;
      result.accepted = true;
      result.ready = client.lifecycle == lifecycle_e::ready;
      result.retryable = client.lifecycle == lifecycle_e::retryable;
      result.output = client.output;
      result.message = client.warning;
      result.hdr = client.effective_mode.hdr;
      return result;
    }
  }  // namespace

  coordinator_t::lease_result_t coordinator_t::request_lease(const std::string &client_id, const std::string &label,
                                                             const std::string &mode_text, bool hdr, std::uint64_t sequence) {
    const auto mode = parse_mode_text(mode_text, hdr);
    if (!mode) {
      return refused(invalid_mode_message);
    }
    const auto lk = lock_with_settings();
    auto it = clients.find(client_id);
    client_t *entry = it == clients.end() ? create_entry_locked(client_id) : &it->second;
    if (entry == nullptr) {
      return refused(capacity_message);
    }
    auto &client = *entry;
    if (sequence < client.lease_sequence) {
      return state_of(client);
    }
    client.lease_sequence = sequence;
    client.label = label;
    // The lease's mode is kept apart from a launch's requested mode so that
    // dropping the lease gives the launch its own mode back.
    client.monitor_mode = *mode;
    client.effective_mode = *mode;
    client.monitor_lease = true;

    const auto fail = [&](const char *warning) {
      client.lifecycle = lifecycle_e::retryable;
      client.warning = warning;
      return state_of(client);
    };

    if (!runtime.claim_output || !runtime.apply_topology || !runtime.capture_output) {
      return fail(no_wiring_message);
    }
    if (!client.lease_held) {
      client.lifecycle = lifecycle_e::leased;
      if (!runtime.claim_output(client_id, settings)) {
        return fail(claim_failed_message);
      }
      client.lease_held = true;
    }
    publish_mode_locked(client_id, client);
    client.lifecycle = lifecycle_e::applying;
    std::vector<std::string> warnings;
    if (!runtime.apply_topology(compose_locked(warnings), settings)) {
      return fail(apply_failed_message);
    }
    const auto capture = runtime.capture_output(client_id, client.effective_mode);
    if (!capture || capture->empty()) {
      return fail(not_capture_ready_message);
    }
    client.output = *capture;
    client.lifecycle = lifecycle_e::ready;
    client.warning.clear();
    return state_of(client);
  }

  coordinator_t::lease_result_t coordinator_t::lease_status(const std::string &client_id, std::uint64_t sequence) {
    std::lock_guard lk {mutex};
    const auto it = clients.find(client_id);
    if (it == clients.end() || it->second.lease_sequence != sequence) {
      return {};
    }
    return state_of(it->second);
  }

  void coordinator_t::mark_transport_lost(const std::string &client_id, std::uint64_t sequence) {
    std::lock_guard lk {mutex};
    if (const auto it = clients.find(client_id); it != clients.end() && it->second.lease_sequence == sequence) {
      it->second.lifecycle = lifecycle_e::retryable;
      it->second.warning = transport_lost_message;
    }
  }

  void coordinator_t::release_lease(const std::string &client_id, std::uint64_t sequence, const std::string &reason) {
    const auto lk = lock_with_settings();
    const auto it = clients.find(client_id);
    if (it == clients.end() || it->second.lease_sequence != sequence) {
      return;
    }
    drop_applied_locked(client_id, it->second, reason);
    if (const auto left = clients.find(client_id); left != clients.end() && !left->second.managed()) {
      clients.erase(left);
    }
  }

  void coordinator_t::disconnect_lease(const std::string &client_id) {
    const auto lk = lock_with_settings();
    const auto it = clients.find(client_id);
    if (it == clients.end()) {
      return;
    }
    drop_applied_locked(client_id, it->second, "Remote Monitor was disconnected.");
    if (const auto left = clients.find(client_id); left != clients.end() && !left->second.managed()) {
      clients.erase(left);
    }
  }

  void coordinator_t::release_all() {
    const auto lk = lock_with_settings();
    if (platf::linux_private_display::shutting_down.load()) {
      clients.clear();
      return;
    }
    std::vector<std::string> released;
    for (const auto &[id, client] : clients) {
      if (client.managed()) {
        released.push_back(id);
      }
    }
    std::sort(released.begin(), released.end());
    clients.clear();
    // With no client of ours on the desktop there is nothing to take off it:
    // applying the physical desktop anyway would save a snapshot that the
    // shutdown's restore then waits on, KScreen runs for nothing that can
    // outlast the shutdown deadline.
    if (released.empty()) {
      return;
    }
    if (runtime.apply_topology) {
      std::vector<std::string> warnings;
      (void) runtime.apply_topology(compose_locked(warnings), settings);
    }
    if (runtime.release_output) {
      for (const auto &id : released) {
        (void) runtime.release_output(id);
      }
    }
  }

  void coordinator_t::drop_applied_locked(const std::string &client_id, client_t &client, const std::string &reason) {
    if (!client.monitor_lease) {
      return;
    }
    const auto monitor_mode = client.monitor_mode;
    const auto lease_held = client.lease_held;
    const auto lifecycle = client.lifecycle;
    const auto warning = client.warning;
    const auto restore = [&] {
      client.monitor_mode = monitor_mode;
      client.lease_held = lease_held;
      client.lifecycle = lifecycle;
      client.warning = warning;
      client.monitor_lease = true;
      publish_mode_locked(client_id, client);
    };
    client.monitor_mode.reset();
    client.monitor_lease = false;
    if (client.desired) {
      publish_mode_locked(client_id, client);
    } else {
      client.lease_held = false;
    }
    client.lifecycle = lifecycle_e::released;
    client.warning = reason;
    std::vector<std::string> warnings;
    if (runtime.apply_topology) {
      if (runtime.apply_topology(compose_locked(warnings), settings)) {
        if (!client.desired && runtime.release_output && !runtime.release_output(client_id)) {
          restore();
          (void) runtime.apply_topology(compose_locked(warnings), settings);
        }
      } else {
        restore();
      }
    } else if (!client.desired) {
      restore();
    }
  }

}  // namespace remote_display_topology
