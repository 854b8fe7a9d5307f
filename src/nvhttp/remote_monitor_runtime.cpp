// The Remote Monitor hooks: drive the remote display topology coordinator and
// the private display connectors for a client's Remote Monitor lease.
#include "nvhttp/remote_monitor_runtime.h"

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

    remote_monitor_prepare_result_t answer(const rdt::coordinator_t::lease_result_t &lease) {
      remote_monitor_prepare_result_t result;
      result.claimed = lease.accepted;
      result.ready = lease.ready;
      result.retryable = lease.retryable;
      result.capture_target = lease.output;
      result.message = lease.message;
      result.target_hdr_active = lease.hdr;
      return result;
    }

    remote_monitor_prepare_result_t request_hook(std::string_view uuid, std::string_view name, std::string_view mode_text, bool hdr,
                                                 std::uint64_t sequence) {
      // The physical monitors are read before the coordinator's lock.
      publish_physical_monitors(stream::any_session_active());
      return answer(rdt::coordinator_t::instance().request_lease(std::string {uuid}, std::string {name}, std::string {mode_text},
                                                                 hdr, sequence));
    }

    remote_monitor_prepare_result_t status_hook(std::string_view uuid, std::uint64_t sequence) {
      return answer(rdt::coordinator_t::instance().lease_status(std::string {uuid}, sequence));
    }

    void release_hook(std::string_view uuid, std::uint64_t sequence, std::string_view reason) {
      rdt::coordinator_t::instance().release_lease(std::string {uuid}, sequence, std::string {reason});
    }

    void transport_lost_hook(std::string_view uuid, std::uint64_t sequence) {
      rdt::coordinator_t::instance().mark_transport_lost(std::string {uuid}, sequence);
    }

    void disconnect_hook(std::string_view uuid) {
      rdt::coordinator_t::instance().disconnect_lease(std::string {uuid});
    }

    void release_all_hook() {
      rdt::coordinator_t::instance().release_all();
    }

    // Runs under the coordinator's mutex: the configured outputs come from
    // the copy it read before.
    bool reserve_connector(const std::string &uuid, const rdt::hook_settings_t &settings) {
      if (uuid.empty()) {
        return false;
      }
      auto &state = lpd::state();
      std::lock_guard lk {state.mutex};
      state.generation.fetch_add(1);
      if (const auto output = lpd::pick_output(state, "client:" + uuid, false, false, settings.configured_outputs)) {
        QM_LOG(info) << "Linux Remote Monitor: client '" << uuid << "' owns private connector " << *output << ".";
        return true;
      }
      QM_LOG(error) << "Linux Remote Monitor: no private connector is available for client '" << uuid << "'.";
      return false;
    }

  }  // namespace

  void register_remote_monitor_runtime() {
    rdt::coordinator_t::runtime_t runtime;
    runtime.claim_output = reserve_connector;
    runtime.adjust_mode = [](const std::string &client_id, const rdt::hook_settings_t &settings, rdt::mode_t &mode) {
      lpd::remote_check_hdr(client_id, settings, mode);
    };
    runtime.apply_topology = [](const std::vector<rdt::node_t> &nodes, const rdt::hook_settings_t &settings) {
      return lpd::remote_apply_composed_topology(nodes, settings);
    };
    runtime.capture_output = lpd::remote_capture_output;
    runtime.release_output = lpd::release_client_output;
    runtime.plaintext_rtsp_warning = [](const std::string &) {
      std::lock_guard lk {rtsp_stream::launch_mutex};
      return rtsp_stream::plaintext_rtsp_warning;
    };
    rdt::coordinator_t::instance().set_runtime(std::move(runtime));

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
