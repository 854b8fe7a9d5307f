// The RTSP server's session registry: the stream sessions its start-ups
// created, and ending them.
#include "rtsp/rtsp.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <unordered_map>

#include "rtsp/detail/pending_launches.h"
#include "session/stream_lifecycle.h"
#include "stream/session.h"

namespace rtsp_stream {

  namespace {
    std::mutex sessions_mutex;
    // Ordered by address; every session here is also the key of its
    // client entry when it has one. Both guarded by sessions_mutex.
    std::set<detail::session_ptr_t> sessions;
    std::unordered_map<const stream::session_t *, std::string> session_clients;

    std::atomic<client_seen_hook_t> client_seen {nullptr};
  }  // namespace

  void set_client_seen_hook(client_seen_hook_t hook) {
    client_seen = hook;
  }

  void touch_client(std::string_view client_id) {
    if (auto hook = client_seen.load()) {
      hook(client_id);
    }
  }

  namespace detail {

    void register_session(const session_ptr_t &session, const std::string &client_id) {
      std::lock_guard lk {sessions_mutex};
      sessions.insert(session);
      if (client_id.empty()) {
        session_clients.erase(session.get());
      } else {
        session_clients[session.get()] = client_id;
      }
    }

    std::vector<session_ptr_t> take_sessions(const std::function<bool(stream::session_t &, const std::string *client)> &pick) {
      std::vector<session_ptr_t> taken;
      std::lock_guard lk {sessions_mutex};
      for (auto it = sessions.begin(); it != sessions.end();) {
        auto client = session_clients.find(it->get());
        if (pick(**it, client == session_clients.end() ? nullptr : &client->second)) {
          if (client != session_clients.end()) {
            session_clients.erase(client);
          }
          taken.push_back(*it);
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
      return taken;
    }

    void end_sessions(const std::vector<session_ptr_t> &taken, bool gate_held, bool client_disconnected) {
      for (const auto &session : taken) {
        if (client_disconnected) {
          session->client_disconnected = true;
        }
        stream::session::stop(*session);
        stream::session::join(*session, gate_held);
      }
    }

  }  // namespace detail

  void stop_sessions(bool all, bool keep_pending) {
    if (all && !keep_pending) {
      detail::clear_launch_sessions();
    }
    const auto taken = detail::take_sessions([all](stream::session_t &s, const std::string *) {
      return all || s.state.load() == static_cast<int>(stream::session::state_e::STOPPING);
    });
    detail::end_sessions(taken, false, false);
  }

  int session_count() {
    std::lock_guard lk {sessions_mutex};
    return static_cast<int>(sessions.size());
  }

  std::vector<std::shared_ptr<stream::session_t>> registered_sessions() {
    std::lock_guard lk {sessions_mutex};
    return {sessions.begin(), sessions.end()};
  }

  void lifecycle_gate_leave() {
    nvhttp::stream_lifecycle_users.fetch_sub(1);
  }

  std::vector<std::string> connected_client_ids() {
    std::vector<std::string> ids;
    std::lock_guard lk {sessions_mutex};
    for (const auto &session : sessions) {
      std::lock_guard info {session->info_mutex};
      ids.push_back(session->client_id);
    }
    return ids;
  }

}  // namespace rtsp_stream
