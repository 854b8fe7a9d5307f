// Login sessions of the web console: a session token that authenticates
// requests and a refresh token that is traded once for a new pair. Only
// their hashes are kept, in memory and under root.session_tokens of the
// authentication-state file. Also the two session cookies, and the device
// cookie a login leaves in the browser: it names the user, is signed with a
// key kept in the same file, and gives the device a failed-login record of
// its own (see login_limiter.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "confighttp/tokens.h"

namespace confighttp {

  inline constexpr std::string_view session_cookie_name = "__Host-veltra_session";
  inline constexpr std::string_view refresh_cookie_name = "__Host-veltra_refresh";
  inline constexpr std::chrono::seconds last_seen_interval {300};
  inline constexpr std::string_view device_cookie_name = "__Host-veltra_device";
  // Renewed at every login: a browser used now and then keeps its standing.
  inline constexpr std::chrono::seconds device_cookie_lifetime {180 * 24 * 3600};

  // What a valid device cookie says.
  struct login_device_t {
    std::string id;
    std::string username;
  };

  struct SessionToken {
    std::string username;
    system_time_t created_at {};
    system_time_t expires_at {};
    system_time_t refresh_expires_at {};
    std::string user_agent;
    std::string remote_address;
    system_time_t last_seen {};
    bool remember_me = false;
    std::string device_label;
    std::string refresh_token_hash;
    std::string rotation_id;
  };

  struct SessionTokenBundle {
    std::string token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    std::int64_t refresh_expires_in = 0;
    bool remember_me = false;
  };

  struct SessionTokenView {
    std::string hash;
    std::string username;
    system_time_t created_at {};
    system_time_t expires_at {};
    system_time_t refresh_expires_at {};
    system_time_t last_seen {};
    bool remember_me = false;
    std::string user_agent;
    std::string remote_address;
    std::string device_label;
  };

  // Lock order: config::config_lock, statefile::state_mutex, then the
  // store's own mutex; the store never takes the first two while it holds
  // its own.
  class SessionTokenManager {
  public:
    explicit SessionTokenManager(token_dependencies_t deps);

    SessionTokenBundle create_session(const std::string &username, bool remember_me, const std::string &user_agent,
                                      const std::string &remote_address);
    std::optional<SessionTokenBundle> refresh_session(const std::string &refresh_token, const std::string &user_agent,
                                                      const std::string &remote_address);
    bool revoke(const std::string &session_hash);
    // Ends every session but `keep_hash` (may be empty); returns how many.
    std::size_t revoke_all_except(const std::string &keep_hash);
    std::optional<std::string> session_for_refresh_token(const std::string &refresh_token);
    std::optional<std::string> hash_of_live_token(const std::string &token);
    std::vector<SessionTokenView> list_sessions(const std::string &configured_username);
    std::size_t prune_expired();

    // The request check: true for a live session; refuses (and forgets) one
    // whose refresh window has passed; moves last_seen at most every 300 s.
    bool validate_session_token(const std::string &token);

    // A device cookie's value for the user: the device id (a new one when
    // `id` is empty), its expiry and the user name, signed. The signing key
    // is made at the first call and kept in the state file.
    std::string device_cookie_value(const std::string &username, const std::string &id = {});
    // The device of a cookie value this store signed and that has not
    // expired.
    std::optional<login_device_t> check_device_cookie(std::string_view value);

    void save_state();
    void load_state();

    std::string hash(std::string_view token) const { return deps_.hash_token(token); }
    system_time_t now() const { return deps_.now(); }
    std::size_t size();

  private:
    // Caller holds mutex_.
    std::size_t prune_locked(system_time_t now);

    token_dependencies_t deps_;
    std::mutex mutex_;
    std::unordered_map<std::string, SessionToken> sessions_;  // guarded by mutex_
    std::unordered_map<std::string, std::string> refresh_index_;  // guarded by mutex_
    bool dirty_ = false;  // guarded by mutex_
    std::string device_key_;  // raw bytes; empty until needed or loaded; guarded by mutex_
  };

  // The process-wide store.
  SessionTokenManager &session_tokens();

  // "Microsoft Edge on Windows 10/11" and the like.
  std::string describe_user_agent(const std::string &user_agent, const std::string &remote_address);

  // Appends "; Max-Age=<n>; Expires=<HTTP date>".
  void append_cookie_expiry(system_time_t now, std::string &cookie, std::int64_t max_age);

  // Percent-encodes every byte but letters, digits and "-._~".
  std::string url_escape(std::string_view text);
  // Undoes "%hh" escapes (a "+" stays a "+").
  std::string url_unescape(std::string_view text);

  // Set-Cookie values.
  std::string issue_cookie(std::string_view name, std::string_view value, std::int64_t max_age, system_time_t now);
  std::string clearing_cookie(std::string_view name);

}  // namespace confighttp
