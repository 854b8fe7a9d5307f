// The pending-launch registry: launches the GameStream server accepted that
// wait for their client's RTSP connection, bounded in count and lifetime.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <array>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/display/private_display.h"
#include "rtsp/detail/pending_launches.h"
#include "rtsp/rtsp.h"
#include "session/launch_session.h"
#include "session/remote_ownership.h"
#include "session/stream_lifecycle.h"
#include "stream/session.h"

namespace rtsp_stream {

  std::mutex launch_mutex;
  std::string plaintext_rtsp_warning;

  namespace {
    using clock_t = std::chrono::steady_clock;
    using detail::display_id_t;

    struct entry_t {
      std::shared_ptr<launch_session_t> launch;
      clock_t::time_point expires_at;
      bool reserved = false;  // a connection has reserved it
      bool startup_claimed = false;  // ANNOUNCE queued its start-up
      std::string reserved_address;  // the plaintext connection that reserved it
    };

    // Guarded by launch_mutex; registration order.
    std::vector<entry_t> pending_launches;

    std::mutex hook_mutex;
    std::function<void()> registry_changed;  // guarded by hook_mutex

    bool is_zero(const display_id_t &id) {
      return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
    }

    // Removes the entries that `drop` selects; returns the last non-zero
    // display id among them. launch_mutex held.
    template<class Drop>
    std::optional<display_id_t> drop_entries(Drop drop, std::vector<pending_policy::pending_owner_t> *owners) {
      std::optional<display_id_t> last;
      for (auto it = pending_launches.begin(); it != pending_launches.end();) {
        if (!drop(*it)) {
          ++it;
          continue;
        }
        const auto &launch = *it->launch;
        if (!is_zero(launch.launch_identifier)) {
          last = launch.launch_identifier;
        }
        if (owners) {
          owners->push_back({launch.kind, launch.unique_id, launch.owner_id});
        }
        it = pending_launches.erase(it);
      }
      return last;
    }

    // Expires the entries whose time is up. launch_mutex held.
    std::optional<display_id_t> expire_owners(clock_t::time_point now, std::vector<pending_policy::pending_owner_t> &owners,
                                              bool &expired_any) {
      const auto before = pending_launches.size();
      auto last = drop_entries(
        [&](const entry_t &entry) {
          if (entry.expires_at > now) {
            return false;
          }
          QM_LOG(debug) << "Event timeout: " << entry.launch->unique_id;
          return true;
        },
        &owners);
      expired_any = pending_launches.size() != before;
      return last;
    }

    void post_registry_changed() {
      std::function<void()> hook;
      {
        std::lock_guard lk {hook_mutex};
        hook = registry_changed;
      }
      if (hook) {
        hook();
      }
    }

    std::mutex sink_mutex;
    detail::stop_notice_sink_t stop_notice_sink;  // guarded by sink_mutex

    void stop_notice(std::optional<display_id_t> display_id) {
      detail::pending_stop_notice(display_id);
    }

    // After launch_mutex is released: expired Remote Input launches give
    // their ownership back, and the display side hears of the change.
    // `may_reload` is false while a launch is being registered: the
    // registry then holds an entry, so nothing is idle, and the caller may
    // hold config_lock, which a reload would wait for.
    void settle_expired_launches(bool expired_any, std::optional<display_id_t> display_id,
                                 const std::vector<pending_policy::pending_owner_t> &owners, bool may_reload = true) {
      for (const auto &owner : owners) {
        if (owner.kind == 1) {
          nvhttp::remote_ownership_release(owner.client_id, 1, owner.owner);
          if (may_reload) {
            stream::restore_configuration_after_remote_input();
          }
        }
      }
      if (expired_any) {
        stop_notice(display_id);
      }
    }

    // Holds the stream lifecycle gate the way every RTSP path takes it.
    class gate_t {
    public:
      explicit gate_t(bool take) {
        if (take) {
          nvhttp::stream_lifecycle_users.fetch_add(1);
          lock_ = std::unique_lock {nvhttp::stream_lifecycle_mutex};
        }
      }

      ~gate_t() { release(); }

      gate_t(const gate_t &) = delete;
      gate_t &operator=(const gate_t &) = delete;

      void release() {
        if (lock_.owns_lock()) {
          lock_.unlock();
          lifecycle_gate_leave();
        }
      }

    private:
      std::unique_lock<std::mutex> lock_;
    };

    std::chrono::milliseconds lifetime() {
      std::shared_lock lk {config::config_lock};
      return std::chrono::milliseconds {std::max<std::int64_t>(config::stream.ping_timeout, 0)};
    }
  }  // namespace

  bool queue_launch_session(std::shared_ptr<launch_session_t> launch) {
    if (!launch || launch->id == 0) {
      return false;
    }
    const auto life = lifetime();
    std::vector<pending_policy::pending_owner_t> owners;
    bool expired_any = false;
    std::optional<display_id_t> expired_display;
    bool queued = false;
    {
      std::lock_guard lk {launch_mutex};
      const auto now = clock_t::now();
      expired_display = expire_owners(now, owners, expired_any);
      const auto id = launch->id;
      // The client's own older launch of this kind is judged as gone: it
      // leaves only when the new one is admitted.
      const auto older = launch->unique_id.empty() ?
                           pending_launches.end() :
                           std::find_if(pending_launches.begin(), pending_launches.end(), [&](const entry_t &e) {
                             return e.launch->unique_id == launch->unique_id && e.launch->kind == launch->kind;
                           });
      const auto others = [&](auto pred) {
        for (auto it = pending_launches.begin(); it != pending_launches.end(); ++it) {
          if (it != older && pred(*it)) {
            return true;
          }
        }
        return false;
      };
      const bool collision = others([&](const entry_t &e) {
        return e.launch->id == id;
      });
      const bool plaintext_conflict = !launch->rtsp_cipher && others([&](const entry_t &e) {
        return !e.launch->rtsp_cipher && e.expires_at > now && e.launch->client_address == launch->client_address;
      });
      const auto held = pending_launches.size() - (older == pending_launches.end() ? 0 : 1);
      if (held >= max_pending_launches) {
        QM_LOG(error) << "RTSP pending-launch registry is full; refusing launch " << id;
      } else if (collision) {
        QM_LOG(error) << "RTSP pending-launch ID collision for " << id;
      } else if (plaintext_conflict) {
        plaintext_rtsp_warning = "Plaintext RTSP has more than one pending launch for one source address; rejecting the new launch.";
        QM_LOG(error) << plaintext_rtsp_warning;
      } else {
        if (older != pending_launches.end()) {
          const auto replaced = older->launch;
          QM_LOG(debug) << "Pending RTSP launch " << replaced->id << " replaced by the same client's launch " << id;
          if (const auto display = drop_entries([&](const entry_t &e) { return e.launch == replaced; }, &owners)) {
            expired_display = display;
          }
          expired_any = true;
        }
        pending_launches.push_back({std::move(launch), now + life, false, false, {}});
        queued = true;
        QM_LOG(debug) << "Queued RTSP launch session " << id << " [pending launches: " << pending_launches.size() << "]";
      }
    }
    settle_expired_launches(expired_any, expired_display, owners, false);
    if (queued) {
      post_registry_changed();
    }
    return queued;
  }

  void clear_launch_session(std::uint32_t id) {
    gate_t gate {true};
    bool removed = false;
    std::optional<display_id_t> display_id;
    {
      std::lock_guard lk {launch_mutex};
      const auto before = pending_launches.size();
      display_id = drop_entries([&](const entry_t &e) { return e.launch->id == id; }, nullptr);
      removed = pending_launches.size() != before;
    }
    if (!removed) {
      QM_LOG(debug) << "Attempted to clear unknown RTSP launch session: " << id;
    } else {
      stop_notice(display_id);
    }
    std::function<void()> hook;
    {
      std::lock_guard lk {hook_mutex};
      hook = registry_changed;
    }
    if (hook) {
      hook();
    }
  }

  // Only reads: the activity probes call it with config_lock held (a reload
  // asks whether anything streams), where settling an expired Remote Input
  // launch could not re-apply the configuration. The expiry pass settles it.
  bool has_pending_launches() {
    std::lock_guard lk {launch_mutex};
    const auto now = clock_t::now();
    return std::any_of(pending_launches.begin(), pending_launches.end(), [&](const entry_t &e) {
      return e.expires_at > now;
    });
  }

  client_stop_t stop_client_sessions(const std::string &client_id) {
    client_stop_t result;
    if (client_id.empty()) {
      return result;
    }
    std::vector<pending_policy::pending_owner_t> owners;
    {
      std::lock_guard lk {launch_mutex};
      drop_entries([&](const entry_t &e) { return e.launch->unique_id == client_id; }, &owners);
    }
    for (const auto &owner : owners) {
      result.pending_kinds.push_back(owner.kind);
      result.pending_owners.push_back(owner.owner);
    }
    // Sessions match only by the identity their start-up recorded.
    const auto taken = detail::take_sessions([&](stream::session_t &, const std::string *client) {
      return client != nullptr && *client == client_id;
    });
    detail::end_sessions(taken, false, true);
    if (!taken.empty()) {
      touch_client(client_id);
    }
    result.stopped_any = !owners.empty() || !taken.empty();
    return result;
  }

  bool terminate_owned_sessions(std::string_view client_filter, std::uint8_t kind, std::uint64_t owner, bool match_owner,
                                bool gate_held) {
    gate_t gate {!gate_held};
    bool dropped = false;
    std::optional<display_id_t> display_id;
    {
      std::lock_guard lk {launch_mutex};
      const auto before = pending_launches.size();
      display_id = drop_entries(
        [&](const entry_t &e) {
          const auto &l = *e.launch;
          return (client_filter.empty() || client_filter == l.unique_id) && l.kind == kind && (!match_owner || l.owner_id == owner);
        },
        nullptr);
      dropped = pending_launches.size() != before;
    }
    const auto taken = detail::take_sessions([&](stream::session_t &s, const std::string *) {
      std::string id, uuid;
      {
        std::lock_guard info {s.info_mutex};
        id = s.client_id;
        uuid = s.uuid;
      }
      return (client_filter.empty() || client_filter == id || client_filter == uuid) && s.kind == kind &&
             (!match_owner || static_cast<std::uint64_t>(s.owner_generation) == owner);
    });
    // No session is stopped with the gate taken here: join takes it itself.
    gate.release();
    detail::end_sessions(taken, gate_held, false);
    if (!dropped && taken.empty()) {
      return false;
    }
    if (dropped) {
      post_registry_changed();
    }
    gate_t notice_gate {!gate_held};
    stop_notice(display_id);
    return true;
  }

  bool terminate_app_sessions(bool gate_held) {
    return terminate_owned_sessions({}, 3, 0, false, gate_held);
  }

  namespace detail {
    namespace {
      // Runs `body` under the gate and launch_mutex after an expiry pass,
      // then settles what expired once the mutex is released.
      template<class Body>
      auto with_registry(Body body) {
        gate_t gate {true};
        std::vector<pending_policy::pending_owner_t> owners;
        bool expired_any = false;
        std::optional<display_id_t> expired_display;
        std::unique_lock lk {launch_mutex};
        expired_display = expire_owners(clock_t::now(), owners, expired_any);
        auto result = body();
        lk.unlock();
        settle_expired_launches(expired_any, expired_display, owners);
        return result;
      }

      bool same_launch(const launch_session_t &a, const launch_session_t &b) {
        return a.id == b.id && a.claimed_uniqueid == b.claimed_uniqueid;
      }
    }  // namespace

    route_t route_connection(const std::string &peer_address) {
      return with_registry([&] {
        route_t route;
        for (const auto &entry : pending_launches) {
          const auto &launch = entry.launch;
          route.named = route.named || launch->client_address == peer_address || (entry.reserved && entry.reserved_address == peer_address);
          if (launch->rtsp_cipher) {
            route.encrypted.push_back(launch);
            continue;
          }
          const auto &address = entry.reserved ? entry.reserved_address : launch->client_address;
          if (address != peer_address) {
            continue;
          }
          if (!route.plaintext) {
            route.plaintext = launch;
          } else if (route.plaintext != launch) {
            plaintext_rtsp_warning = "Plaintext RTSP source-address routing became ambiguous; rejecting transport.";
            QM_LOG(error) << plaintext_rtsp_warning;
            route.plaintext.reset();
            break;
          }
        }
        return route;
      });
    }

    std::shared_ptr<launch_session_t> reserve_plaintext(const std::shared_ptr<launch_session_t> &launch, const std::string &peer_address) {
      auto result = with_registry([&]() -> std::shared_ptr<launch_session_t> {
        for (auto &entry : pending_launches) {
          if (entry.launch != launch || entry.launch->rtsp_cipher) {
            continue;
          }
          if (entry.reserved) {
            return entry.reserved_address == peer_address ? entry.launch : nullptr;
          }
          if (entry.launch->client_address != peer_address) {
            return nullptr;
          }
          entry.reserved = true;
          entry.reserved_address = peer_address;
          return entry.launch;
        }
        return nullptr;
      });
      if (result) {
        QM_LOG(debug) << "Reserved RTSP launch session " << result->id << (peer_address.empty() ? "" : " for " + peer_address);
      }
      return result;
    }

    std::shared_ptr<launch_session_t> reserve_encrypted(const std::shared_ptr<launch_session_t> &launch) {
      if (!launch || !launch->rtsp_cipher) {
        return nullptr;
      }
      return with_registry([&]() -> std::shared_ptr<launch_session_t> {
        const auto now = clock_t::now();
        for (auto &entry : pending_launches) {
          if (entry.launch == launch && entry.expires_at > now && entry.launch->rtsp_cipher) {
            entry.reserved = true;
            return entry.launch;
          }
        }
        return nullptr;
      });
    }

    bool claim_startup(const launch_session_t &launch) {
      std::lock_guard lk {launch_mutex};
      const auto now = clock_t::now();
      for (auto &entry : pending_launches) {
        if (entry.launch && same_launch(*entry.launch, launch) && entry.expires_at > now) {
          if (entry.startup_claimed) {
            return false;
          }
          entry.startup_claimed = true;
          return true;
        }
      }
      return false;
    }

    void release_startup_claim(const launch_session_t &launch) {
      std::lock_guard lk {launch_mutex};
      for (auto &entry : pending_launches) {
        if (entry.launch && same_launch(*entry.launch, launch)) {
          entry.startup_claimed = false;
        }
      }
    }

    bool find_live_launch(const launch_session_t &launch) {
      std::lock_guard lk {launch_mutex};
      const auto now = clock_t::now();
      return std::any_of(pending_launches.begin(), pending_launches.end(), [&](const entry_t &e) {
        return e.launch && same_launch(*e.launch, launch) && e.expires_at > now;
      });
    }

    std::optional<clock_t::time_point> expire_pending_launches() {
      return with_registry([] {
        std::optional<clock_t::time_point> earliest;
        for (const auto &entry : pending_launches) {
          if (!earliest || entry.expires_at < *earliest) {
            earliest = entry.expires_at;
          }
        }
        return earliest;
      });
    }

    void with_lifecycle_gate(const std::function<void()> &body) {
      gate_t gate {true};
      body();
    }

    void pending_stop_notice(std::optional<display_id_t> display_id) {
      if (display_id && is_zero(*display_id)) {
        display_id.reset();
      }
      platf::linux_private_display::stop_record_t record;
      record.pending_launches_changed = true;
      record.display_id = display_id;
      stop_notice_sink_t sink;
      {
        std::lock_guard lk {sink_mutex};
        sink = stop_notice_sink;
      }
      if (sink) {
        sink(record);
      } else {
        platf::linux_private_display::on_stream_stopped(record);
      }
    }

    void set_stop_notice_sink(stop_notice_sink_t sink) {
      std::lock_guard lk {sink_mutex};
      std::swap(stop_notice_sink, sink);
    }

    void set_registry_changed_hook(std::function<void()> hook) {
      std::lock_guard lk {hook_mutex};
      std::swap(registry_changed, hook);
    }

    void clear_launch_sessions() {
      gate_t gate {true};
      std::optional<display_id_t> display_id;
      bool any;
      {
        std::lock_guard lk {launch_mutex};
        any = !pending_launches.empty();
        display_id = drop_entries([](const entry_t &) { return true; }, nullptr);
      }
      if (any) {
        stop_notice(display_id);
      }
    }
  }  // namespace detail

}  // namespace rtsp_stream
