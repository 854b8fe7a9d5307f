// The Remote Monitor hooks: drive the remote display topology coordinator and
// the private display connectors for a client's Remote Monitor lease.
#include "nvhttp/remote_monitor_runtime.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "config/session_activity.h"
#include "foundation/logging.h"
#include "nvhttp/private_display_compose.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_coordinator.h"
#include "rtsp/rtsp.h"
#include "session/remote_ownership.h"

namespace nvhttp {

  namespace {
    namespace rdt = remote_display_topology;
    namespace lpd = platf::linux_private_display;

    remote_monitor_prepare_result_t refused(std::string message) {
      remote_monitor_prepare_result_t result;
      result.retryable = true;
      result.message = std::move(message);
      return result;
    }

    // One "%d" of the mode text: optional white space, an optional sign and
    // digits. A number outside int is refused rather than wrapped.
    bool read_int(std::string_view &text, int &value) {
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

    std::optional<rdt::mode_t> parse_mode_text(std::string_view text, bool hdr) {
      rdt::mode_t mode;
      mode.hdr = hdr;
      if (!read_int(text, mode.width) || !read_literal(text, 'x') || !read_int(text, mode.height) ||
          !read_literal(text, '@') || !read_int(text, mode.refresh_hz)) {
        return std::nullopt;
      }
      if (mode.width <= 0 || mode.height <= 0 || mode.refresh_hz <= 0) {
        return std::nullopt;
      }
      return mode;
    }

    remote_monitor_prepare_result_t status_of(const rdt::coordinator_t::client_t &client) {
      remote_monitor_prepare_result_t result;
      result.claimed = true;
      result.ready = client.lifecycle == rdt::lifecycle_e::ready;
      result.retryable = client.lifecycle == rdt::lifecycle_e::retryable;
      result.capture_target = client.output;
      result.message = client.warning;
      result.target_hdr_active = client.effective_mode.hdr;
      return result;
    }

    remote_monitor_prepare_result_t request_hook(std::string_view uuid_view, std::string_view name, std::string_view mode_text,
                                                 bool hdr, std::uint64_t generation) {
      const auto mode = parse_mode_text(mode_text, hdr);
      if (!mode) {
        return refused("Remote Monitor requested an invalid display mode.");
      }
      publish_physical_monitors(stream::any_session_active());

      const std::string uuid {uuid_view};
      auto &c = rdt::coordinator_t::instance();
      std::lock_guard lk {c.mutex};
      auto it = c.clients.find(uuid);
      if (it == c.clients.end()) {
        if (c.clients.size() >= rdt::coordinator_t::max_clients) {
          return refused("Remote display capacity is four paired-client identities.");
        }
        rdt::coordinator_t::client_t entry;
        entry.order = ++c.order_counter;
        it = c.clients.emplace(uuid, std::move(entry)).first;
      }
      auto &client = it->second;
      if (generation < client.lease_sequence) {
        return status_of(client);
      }
      client.lease_sequence = generation;
      client.label = std::string {name};
      // The lease's mode is kept apart from a stream's requested mode so that
      // dropping the lease gives the stream its own mode back.
      client.monitor_mode = *mode;
      client.effective_mode = *mode;
      client.monitor_lease = true;

      const auto fail = [&](rdt::lifecycle_e lifecycle, const char *warning) {
        client.lifecycle = lifecycle;
        client.warning = warning;
        remote_monitor_prepare_result_t result;
        result.claimed = true;
        result.retryable = true;
        result.capture_target = client.output;
        result.message = client.warning;
        result.target_hdr_active = client.effective_mode.hdr;
        return result;
      };

      if (!c.runtime.claim_output || !c.runtime.apply_topology || !c.runtime.capture_output) {
        return fail(rdt::lifecycle_e::retryable, "Remote Monitor runtime wiring is unavailable; ownership was retained for Resume.");
      }
      if (!client.lease_held) {
        client.lifecycle = rdt::lifecycle_e::leased;
        if (!c.runtime.claim_output(uuid, client.label, client.monitor_mode)) {
          return fail(rdt::lifecycle_e::retryable,
                      "The owned virtual display could not be created or reclaimed; Resume will retry the same identity.");
        }
        client.lease_held = true;
      }
      c.publish_mode_locked(uuid, client);
      client.lifecycle = rdt::lifecycle_e::applying;
      std::vector<std::string> warnings;
      if (!c.runtime.apply_topology(c.compose_locked(warnings))) {
        return fail(rdt::lifecycle_e::retryable,
                    "The composed display topology did not apply; existing owners and their displays were retained.");
      }
      const auto capture = c.runtime.capture_output(uuid, client.effective_mode);
      if (!capture || capture->empty()) {
        return fail(rdt::lifecycle_e::retryable,
                    "The requested client display is not yet capture-ready. Existing streamed physical or virtual displays "
                    "remain topology anchors, but capture will wait rather than mirror another screen.");
      }
      client.output = *capture;
      client.lifecycle = rdt::lifecycle_e::ready;
      client.warning.clear();
      remote_monitor_prepare_result_t result;
      result.claimed = true;
      result.ready = true;
      result.capture_target = client.output;
      result.target_hdr_active = client.effective_mode.hdr;
      return result;
    }

    remote_monitor_prepare_result_t status_hook(std::string_view uuid, std::uint64_t generation) {
      auto &c = rdt::coordinator_t::instance();
      std::lock_guard lk {c.mutex};
      const auto it = c.clients.find(std::string {uuid});
      if (it == c.clients.end() || it->second.lease_sequence != generation) {
        return {};
      }
      return status_of(it->second);
    }

    // Drops the client's applied display; the entry goes once nothing wants it.
    void drop_locked(rdt::coordinator_t &c, const std::string &uuid, rdt::coordinator_t::client_t &client,
                     const std::string &reason) {
      c.drop_applied_locked(uuid, client, reason);
      if (const auto it = c.clients.find(uuid); it != c.clients.end() && !it->second.desired && !it->second.monitor_lease) {
        c.clients.erase(it);
      }
    }

    void release_hook(std::string_view uuid_view, std::uint64_t generation, std::string_view reason) {
      const std::string uuid {uuid_view};
      auto &c = rdt::coordinator_t::instance();
      std::lock_guard lk {c.mutex};
      if (const auto it = c.clients.find(uuid); it != c.clients.end() && it->second.lease_sequence == generation) {
        drop_locked(c, uuid, it->second, std::string {reason});
      }
    }

    void transport_lost_hook(std::string_view uuid, std::uint64_t generation) {
      auto &c = rdt::coordinator_t::instance();
      std::lock_guard lk {c.mutex};
      if (const auto it = c.clients.find(std::string {uuid}); it != c.clients.end() && it->second.lease_sequence == generation) {
        it->second.lifecycle = rdt::lifecycle_e::retryable;
        it->second.warning = "Transport was lost; Remote Monitor ownership and desired settings were retained for Resume.";
      }
    }

    void disconnect_hook(std::string_view uuid_view) {
      const std::string uuid {uuid_view};
      auto &c = rdt::coordinator_t::instance();
      std::lock_guard lk {c.mutex};
      if (const auto it = c.clients.find(uuid); it != c.clients.end()) {
        drop_locked(c, uuid, it->second, "Remote Monitor was disconnected.");
      }
    }

    void release_all_hook() {
      const bool shutdown = lpd::shutting_down.load();
      auto &c = rdt::coordinator_t::instance();
      std::lock_guard lk {c.mutex};
      if (shutdown) {
        c.clients.clear();
        return;
      }
      std::vector<std::string> released;
      for (const auto &[id, client] : c.clients) {
        if (client.managed()) {
          released.push_back(id);
        }
      }
      std::sort(released.begin(), released.end());
      c.clients.clear();
      if (c.runtime.apply_topology) {
        std::vector<std::string> warnings;
        (void) c.runtime.apply_topology(c.compose_locked(warnings));
      }
      if (c.runtime.release_output) {
        for (const auto &id : released) {
          (void) c.runtime.release_output(id);
        }
      }
    }

    bool reserve_connector(const std::string &uuid, const std::string &, const std::optional<rdt::mode_t> &) {
      if (uuid.empty()) {
        return false;
      }
      auto &state = lpd::state();
      std::lock_guard lk {state.mutex};
      state.generation.fetch_add(1);
      if (const auto output = lpd::pick_output(state, "client:" + uuid, false, false)) {
        QM_LOG(info) << "Linux Remote Monitor: client '" << uuid << "' owns private connector " << *output << ".";
        return true;
      }
      QM_LOG(error) << "Linux Remote Monitor: no private connector is available for client '" << uuid << "'.";
      return false;
    }

  }  // namespace

  void register_remote_monitor_runtime() {
    auto &c = rdt::coordinator_t::instance();
    {
      std::function<bool(const std::string &, const std::string &, const std::optional<rdt::mode_t> &)> claim = reserve_connector;
      std::function<void(const std::string &, rdt::mode_t &)> adjust = lpd::remote_check_hdr;
      std::function<bool(const std::vector<rdt::node_t> &)> apply = lpd::remote_apply_composed_topology;
      std::function<std::optional<std::string>(const std::string &, const rdt::mode_t &)> capture = lpd::remote_capture_output;
      std::function<bool(const std::string &)> release = lpd::release_client_output;
      std::lock_guard lk {c.mutex};
      std::swap(c.runtime.claim_output, claim);
      std::swap(c.runtime.adjust_mode, adjust);
      std::swap(c.runtime.apply_topology, apply);
      std::swap(c.runtime.capture_output, capture);
      std::swap(c.runtime.release_output, release);
      // The previous callables go while the lock is held.
      claim = nullptr;
      adjust = nullptr;
      apply = nullptr;
      capture = nullptr;
      release = nullptr;
    }
    {
      std::function<std::string(const std::string &)> warning = [](const std::string &) {
        std::lock_guard lk {rtsp_stream::launch_mutex};
        return rtsp_stream::plaintext_rtsp_warning;
      };
      std::lock_guard lk {c.mutex};
      std::swap(c.runtime.plaintext_rtsp_warning, warning);
      warning = nullptr;
    }
    remote_monitor_hooks_t hooks;
    hooks.request = request_hook;
    hooks.status = status_hook;
    hooks.release = release_hook;
    hooks.transport_lost = transport_lost_hook;
    hooks.disconnect = disconnect_hook;
    hooks.release_all = release_all_hook;
    set_remote_monitor_hooks(std::move(hooks));
  }

}  // namespace nvhttp
