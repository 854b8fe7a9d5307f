// The login-session store, its persisted form and the session cookies.
#include "confighttp/session_tokens.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <shared_mutex>

#include "config/records/config.h"
#include "confighttp/detail/text.h"
#include "foundation/crypto.h"
#include "foundation/host_records.h"
#include "foundation/logging.h"
#include "http/credentials.h"

namespace confighttp {

  namespace {

    constexpr std::string_view cookie_attributes = "; Path=/; HttpOnly; SameSite=Strict; Secure; Priority=High";

    struct lifetimes_t {
      std::int64_t session;
      std::int64_t refresh;
    };

    lifetimes_t lifetimes(bool remember_me) {
      std::int64_t ttl;
      std::int64_t remember;
      {
        std::shared_lock lock {config::config_lock};
        ttl = config::marrowby.session_token_ttl_seconds;
        remember = config::marrowby.remember_me_refresh_token_ttl_seconds;
      }
      if (ttl <= 0) {
        ttl = 7200;
      }
      std::int64_t refresh = remember_me ? (remember < 1 ? 604800 : remember) : 86400;
      return {ttl, std::max(refresh, ttl)};
    }

    std::string upper_ascii(std::string_view text) {
      std::string out {text};
      for (auto &c : out) {
        if (c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        }
      }
      return out;
    }

    std::int64_t whole_seconds(std::chrono::nanoseconds d) {
      return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    }

    system_time_t read_time(const statefile::tree_t &node, const char *key, system_time_t fallback) {
      std::int64_t seconds;
      const auto value = node.get_optional<std::string>(key);
      if (!value || !parse_int64(*value, seconds)) {
        return fallback;
      }
      return from_unix_seconds(seconds);
    }

    constexpr std::size_t device_key_bytes = 32;
    constexpr std::string_view hex_digits = "0123456789abcdef";

    std::string to_hex(std::string_view bytes) {
      std::string out;
      out.reserve(bytes.size() * 2);
      for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += hex_digits[u >> 4];
        out += hex_digits[u & 0x0F];
      }
      return out;
    }

    std::string from_hex(std::string_view text) {
      std::string out;
      if (text.size() % 2 != 0) {
        return out;
      }
      for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto hi = hex_digits.find(text[i]);
        const auto lo = hex_digits.find(text[i + 1]);
        if (hi == std::string_view::npos || lo == std::string_view::npos) {
          return {};
        }
        out += static_cast<char>(hi << 4 | lo);
      }
      return out;
    }

    // The signature of a device cookie's fields, as hex; empty when the
    // digest fails.
    std::string device_signature(const std::string &key, std::string_view id, std::string_view expiry, std::string_view username) {
      std::string message {"device\n"};
      for (const auto part : {id, expiry, username}) {
        message += part;
        message += '\n';
      }
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (key.empty() || !HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
                               message.size(), out, &n)) {
        return {};
      }
      return to_hex({reinterpret_cast<const char *>(out), n});
    }

  }  // namespace

  SessionTokenManager::SessionTokenManager(token_dependencies_t deps):
      deps_ {std::move(deps)} {
  }

  SessionTokenBundle SessionTokenManager::create_session(const std::string &username, bool remember_me, const std::string &user_agent,
                                                         const std::string &remote_address) {
    const auto life = lifetimes(remember_me);
    const auto now = deps_.now();
    const auto token = deps_.generate_token(64);
    const auto refresh = deps_.generate_token(64);
    const auto token_hash = deps_.hash_token(token);
    const auto refresh_hash = deps_.hash_token(refresh);
    const auto label = describe_user_agent(user_agent, remote_address);
    const auto rotation = deps_.generate_token(24);

    SessionToken record;
    record.username = username;
    record.created_at = now;
    record.expires_at = now + std::chrono::seconds {life.session};
    record.refresh_expires_at = now + std::chrono::seconds {life.refresh};
    record.user_agent = user_agent;
    record.remote_address = remote_address;
    record.last_seen = now;
    record.remember_me = remember_me;
    record.device_label = label;
    record.refresh_token_hash = refresh_hash;
    record.rotation_id = rotation;
    {
      std::lock_guard lock {mutex_};
      sessions_.erase(token_hash);
      sessions_.emplace(token_hash, std::move(record));
      refresh_index_[refresh_hash] = token_hash;
      dirty_ = true;
    }
    prune_expired();
    save_state();
    return {token, refresh, life.session, life.refresh, remember_me};
  }

  std::optional<SessionTokenBundle> SessionTokenManager::refresh_session(const std::string &refresh_token, const std::string &user_agent,
                                                                         const std::string &remote_address) {
    const auto now = deps_.now();
    const auto refresh_hash = deps_.hash_token(refresh_token);
    // Read before the store's mutex: the configuration lock comes first.
    const auto session_ttl = std::chrono::seconds {lifetimes(false).session};
    std::optional<SessionTokenBundle> bundle;
    bool changed = false;
    {
      std::lock_guard lock {mutex_};
      const auto index = refresh_index_.find(refresh_hash);
      if (index == refresh_index_.end()) {
        return std::nullopt;
      }
      const auto record = sessions_.find(index->second);
      if (record == sessions_.end()) {
        refresh_index_.erase(index);
        dirty_ = true;
        changed = true;
      } else if (record->second.refresh_expires_at < now) {
        refresh_index_.erase(index);
        sessions_.erase(record);
        dirty_ = true;
        changed = true;
      } else {
        const auto &old = record->second;
        const auto new_expiry = std::min(now + session_ttl, old.refresh_expires_at);
        const auto token = deps_.generate_token(64);
        const auto new_refresh = deps_.generate_token(64);
        const auto token_hash = deps_.hash_token(token);
        const auto new_refresh_hash = deps_.hash_token(new_refresh);
        SessionToken next;
        next.username = old.username;
        next.remember_me = old.remember_me;
        next.refresh_expires_at = old.refresh_expires_at;
        next.created_at = now;
        next.last_seen = now;
        next.expires_at = new_expiry;
        next.user_agent = user_agent;
        next.remote_address = remote_address;
        next.device_label = describe_user_agent(user_agent, remote_address);
        next.refresh_token_hash = new_refresh_hash;
        next.rotation_id = deps_.generate_token(24);
        bundle = SessionTokenBundle {token, new_refresh, whole_seconds(new_expiry - now),
                                     whole_seconds(next.refresh_expires_at - now), next.remember_me};
        sessions_.erase(record);
        refresh_index_.erase(index);
        sessions_.erase(token_hash);
        sessions_.emplace(token_hash, std::move(next));
        refresh_index_[new_refresh_hash] = token_hash;
        dirty_ = true;
        changed = true;
      }
    }
    if (changed) {
      save_state();
    }
    return bundle;
  }

  bool SessionTokenManager::revoke(const std::string &session_hash) {
    {
      std::lock_guard lock {mutex_};
      const auto it = sessions_.find(session_hash);
      if (it == sessions_.end()) {
        return false;
      }
      if (!it->second.refresh_token_hash.empty()) {
        refresh_index_.erase(it->second.refresh_token_hash);
      }
      sessions_.erase(it);
      dirty_ = true;
    }
    save_state();
    return true;
  }

  std::size_t SessionTokenManager::revoke_all_except(const std::string &keep_hash) {
    std::size_t removed = 0;
    {
      std::lock_guard lock {mutex_};
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->first == keep_hash) {
          ++it;
          continue;
        }
        if (!it->second.refresh_token_hash.empty()) {
          refresh_index_.erase(it->second.refresh_token_hash);
        }
        it = sessions_.erase(it);
        ++removed;
      }
      if (removed) {
        dirty_ = true;
      }
    }
    if (removed) {
      save_state();
    }
    return removed;
  }

  std::optional<std::string> SessionTokenManager::session_for_refresh_token(const std::string &refresh_token) {
    const auto hash = deps_.hash_token(refresh_token);
    std::lock_guard lock {mutex_};
    const auto it = refresh_index_.find(hash);
    if (it == refresh_index_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  std::optional<std::string> SessionTokenManager::hash_of_live_token(const std::string &token) {
    std::lock_guard lock {mutex_};
    auto hash = deps_.hash_token(token);
    const auto it = sessions_.find(hash);
    if (it == sessions_.end()) {
      return std::nullopt;
    }
    const auto now = deps_.now();
    if (it->second.refresh_expires_at < now || it->second.expires_at < now) {
      return std::nullopt;
    }
    return hash;
  }

  std::vector<SessionTokenView> SessionTokenManager::list_sessions(const std::string &configured_username) {
    const auto wanted = upper_ascii(configured_username);
    std::vector<SessionTokenView> rows;
    std::lock_guard lock {mutex_};
    const auto now = deps_.now();
    for (const auto &[hash, s] : sessions_) {
      if (s.refresh_expires_at < now) {
        continue;
      }
      if (!configured_username.empty() && upper_ascii(s.username) != wanted) {
        continue;
      }
      rows.push_back({hash, s.username, s.created_at, s.expires_at, s.refresh_expires_at, s.last_seen, s.remember_me, s.user_agent,
                      s.remote_address, s.device_label});
    }
    return rows;
  }

  std::size_t SessionTokenManager::prune_locked(system_time_t now) {
    std::size_t removed = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.refresh_expires_at < now) {
        if (!it->second.refresh_token_hash.empty()) {
          refresh_index_.erase(it->second.refresh_token_hash);
        }
        it = sessions_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed) {
      dirty_ = true;
    }
    return removed;
  }

  std::size_t SessionTokenManager::prune_expired() {
    std::lock_guard lock {mutex_};
    return prune_locked(deps_.now());
  }

  std::size_t SessionTokenManager::size() {
    std::lock_guard lock {mutex_};
    return sessions_.size();
  }

  bool SessionTokenManager::validate_session_token(const std::string &token) {
    if (token.empty()) {
      return false;
    }
    {
      std::lock_guard lock {mutex_};
      const auto it = sessions_.find(deps_.hash_token(token));
      if (it == sessions_.end()) {
        return false;
      }
      const auto now = deps_.now();
      auto &session = it->second;
      if (now > session.refresh_expires_at) {
        if (!session.refresh_token_hash.empty()) {
          refresh_index_.erase(session.refresh_token_hash);
        }
        sessions_.erase(it);
        dirty_ = true;
        return false;
      }
      if (now > session.expires_at) {
        return false;
      }
      if (now - session.last_seen < last_seen_interval) {
        return true;
      }
      session.last_seen = now;
      dirty_ = true;
    }
    save_state();
    return true;
  }

  std::string SessionTokenManager::device_cookie_value(const std::string &username, const std::string &id) {
    // Its fields: id, expiry, signature, then the user name, which may hold
    // any character (the cookie escapes them).
    const auto device = id.empty() ? crypto::random_string_from_alphabet(22, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                                   : id;
    const auto expiry = std::to_string(to_unix_seconds(deps_.now() + device_cookie_lifetime));
    std::string key;
    bool made = false;
    {
      std::lock_guard lock {mutex_};
      if (device_key_.empty()) {
        device_key_ = crypto::random_bytes(device_key_bytes);
        dirty_ = true;
        made = true;
      }
      key = device_key_;
    }
    if (made) {
      save_state();
    }
    return device + '.' + expiry + '.' + device_signature(key, device, expiry, username) + '.' + username;
  }

  std::optional<login_device_t> SessionTokenManager::check_device_cookie(std::string_view value) {
    const auto first = value.find('.');
    const auto second = first == std::string_view::npos ? first : value.find('.', first + 1);
    const auto third = second == std::string_view::npos ? second : value.find('.', second + 1);
    if (third == std::string_view::npos || first == 0) {
      return std::nullopt;
    }
    const auto id = value.substr(0, first);
    const auto expiry = value.substr(first + 1, second - first - 1);
    const auto signature = value.substr(second + 1, third - second - 1);
    const auto username = value.substr(third + 1);
    std::string key;
    {
      std::lock_guard lock {mutex_};
      key = device_key_;
    }
    const auto wanted = device_signature(key, id, expiry, username);
    std::int64_t until = 0;
    if (wanted.empty() || !http::constant_time_equal(signature, wanted) || !parse_int64(expiry, until) ||
        from_unix_seconds(until) <= deps_.now()) {
      return std::nullopt;
    }
    return login_device_t {std::string {id}, std::string {username}};
  }

  void SessionTokenManager::save_state() {
    statefile::migrate_auxiliary_state_once();
    // The snapshot is taken while the state file's lock is held, so saves
    // reach the file in the order of their snapshots: an older snapshot can
    // never overwrite a newer one.
    const statefile::state_lock_t state;
    const auto &paths = state.paths();
    const auto path = auth_state_path(paths);
    std::vector<std::pair<std::string, SessionToken>> snapshot;
    std::string device_key;
    {
      std::lock_guard lock {mutex_};
      if (!dirty_) {
        return;
      }
      snapshot.assign(sessions_.begin(), sessions_.end());
      device_key = device_key_;
      dirty_ = false;
    }
    auto failed = [this] {
      std::lock_guard lock {mutex_};
      dirty_ = true;
    };

    statefile::tree_t tree;
    try {
      if (deps_.state_exists(path)) {
        deps_.read_state(paths, path, tree);
      }
    } catch (const std::exception &e) {
      QM_LOG(error) << "SessionTokenManager: refusing to write state after failed read: " << e.what();
      failed();
      return;
    } catch (...) {
      QM_LOG(error) << "SessionTokenManager: refusing to write state after unknown read failure";
      failed();
      return;
    }

    statefile::tree_t list;
    for (const auto &[hash, s] : snapshot) {
      statefile::tree_t node;
      node.put("hash", hash);
      node.put("username", s.username);
      node.put("created_at", std::to_string(to_unix_seconds(s.created_at)));
      node.put("expires_at", std::to_string(to_unix_seconds(s.expires_at)));
      node.put("refresh_expires_at", std::to_string(to_unix_seconds(s.refresh_expires_at)));
      node.put("last_seen", std::to_string(to_unix_seconds(s.last_seen)));
      node.put("remember_me", s.remember_me ? "true" : "false");
      const std::pair<const char *, const std::string *> optional_members[] {
        {"refresh_token_hash", &s.refresh_token_hash},
        {"rotation_id", &s.rotation_id},
        {"user_agent", &s.user_agent},
        {"remote_address", &s.remote_address},
        {"device_label", &s.device_label},
      };
      for (const auto &[key, value] : optional_members) {
        if (!value->empty()) {
          node.put(key, *value);
        }
      }
      list.push_back({"", std::move(node)});
    }
    auto &root = statefile::ensure_root(tree);
    root.erase("session_tokens");
    root.push_back({"session_tokens", std::move(list)});
    if (!device_key.empty()) {
      root.put("login_device_key", to_hex(device_key));
    }

    try {
      deps_.write_state(paths, path, tree);
    } catch (const std::exception &e) {
      QM_LOG(error) << "SessionTokenManager: failed writing state file: " << e.what();
      failed();
    }
  }

  void SessionTokenManager::load_state() {
    statefile::migrate_auxiliary_state_once();
    statefile::tree_t tree;
    bool loaded = false;
    {
      const statefile::state_lock_t state;
      const auto path = auth_state_path(state.paths());
      try {
        if (deps_.state_exists(path)) {
          deps_.read_state(state.paths(), path, tree);
          loaded = true;
        }
      } catch (const std::exception &e) {
        QM_LOG(warning) << "SessionTokenManager: failed loading state file: " << e.what();
      }
    }

    const auto now = deps_.now();
    bool changed = false;
    {
      std::lock_guard lock {mutex_};
      sessions_.clear();
      refresh_index_.clear();
      // A key made before the load (a login before the state was read)
      // stays when the file has none.
      if (auto key = from_hex(loaded ? tree.get<std::string>("root.login_device_key", "") : std::string {}); key.size() == device_key_bytes) {
        device_key_ = std::move(key);
      } else if (!device_key_.empty()) {
        changed = true;
      }
      const auto node = loaded ? tree.get_child_optional("root.session_tokens") : boost::none;
      if (node && !node->empty()) {
        for (const auto &[key, child] : *node) {
          const auto hash = child.get<std::string>("hash", "");
          if (hash.empty()) {
            continue;
          }
          SessionToken s;
          s.username = child.get<std::string>("username", "");
          s.user_agent = child.get<std::string>("user_agent", "");
          s.remote_address = child.get<std::string>("remote_address", "");
          s.device_label = child.get<std::string>("device_label", "");
          s.refresh_token_hash = child.get<std::string>("refresh_token_hash", "");
          s.rotation_id = child.get<std::string>("rotation_id", "");
          s.created_at = read_time(child, "created_at", system_time_t {});
          s.expires_at = read_time(child, "expires_at", system_time_t {});
          s.refresh_expires_at = read_time(child, "refresh_expires_at", s.expires_at);
          s.last_seen = read_time(child, "last_seen", s.created_at);
          const auto remember = child.get<std::string>("remember_me", "");
          s.remember_me = remember == "1" || remember == "true";

          if (s.device_label.empty()) {
            s.device_label = describe_user_agent(s.user_agent, s.remote_address);
            changed = true;
          }
          if (s.refresh_token_hash.empty()) {
            s.refresh_expires_at = s.expires_at;
          }
          if (s.refresh_expires_at < s.expires_at) {
            s.expires_at = s.refresh_expires_at;
            changed = true;
          }
          if (s.refresh_expires_at < now) {
            continue;
          }
          const auto refresh_hash = s.refresh_token_hash;
          if (sessions_.emplace(hash, std::move(s)).second && !refresh_hash.empty()) {
            refresh_index_[refresh_hash] = hash;
          }
        }
      }
      dirty_ = changed;
    }
    if (changed) {
      save_state();
    }
  }

  SessionTokenManager &session_tokens() {
    static SessionTokenManager store {make_default_dependencies()};
    return store;
  }

  std::string describe_user_agent(const std::string &user_agent, const std::string &remote_address) {
    if (user_agent.empty()) {
      return remote_address.empty() ? std::string {"Unknown device"} : remote_address;
    }
    const auto ua = detail::lower_ascii(user_agent);
    auto has = [&ua](std::string_view word) {
      return ua.find(word) != std::string::npos;
    };
    static constexpr std::pair<std::string_view, std::string_view> systems[] {
      {"windows nt 10", "Windows 10/11"},
      {"windows nt 6.3", "Windows 8.1"},
      {"windows nt 6.2", "Windows 8"},
      {"windows nt 6.1", "Windows 7"},
      {"mac os x", "macOS"},
      {"iphone", "iOS"},
      {"ipad", "iOS"},
      {"android", "Android"},
      {"linux", "Linux"},
    };
    std::string_view system;
    for (const auto &[word, label] : systems) {
      if (has(word)) {
        system = label;
        break;
      }
    }
    std::string_view browser;
    if (has("edg/")) {
      browser = "Microsoft Edge";
    } else if (has("opr/")) {
      browser = "Opera";
    } else if (has("chrome/")) {
      browser = "Google Chrome";
    } else if (has("firefox")) {
      browser = "Mozilla Firefox";
    } else if (has("safari") && !has("chrome")) {
      browser = "Safari";
    } else if (has("brave")) {
      browser = "Brave";
    }
    if (!browser.empty() && !system.empty()) {
      return std::string {browser} + " on " + std::string {system};
    }
    if (!browser.empty()) {
      return std::string {browser};
    }
    if (!system.empty()) {
      return std::string {system};
    }
    if (user_agent.size() <= 80) {
      return user_agent;
    }
    return user_agent.substr(0, 79) + "\xE2\x80\xA6";
  }

  void append_cookie_expiry(system_time_t now, std::string &cookie, std::int64_t max_age) {
    cookie += "; Max-Age=" + std::to_string(max_age);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::time_t expiry = static_cast<std::time_t>((nanos + max_age * 1000000000LL) / 1000000000LL);
    std::tm utc {};
    if (!gmtime_r(&expiry, &utc)) {
      return;
    }
    static constexpr const char *days[] {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *months[] {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Written by hand: strftime's names follow the locale, an HTTP date's do not.
    char text[64];
    const int n = std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7], utc.tm_mday,
                                months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (n <= 0 || n >= static_cast<int>(sizeof(text))) {
      return;
    }
    cookie += "; Expires=";
    cookie += text;
  }

  std::string url_escape(std::string_view text) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
      }
    }
    return out;
  }

  std::string url_unescape(std::string_view text) {
    auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
      }
      if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
      }
      return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        const int hi = value(text[i + 1]);
        const int lo = value(text[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      out.push_back(text[i]);
    }
    return out;
  }

  std::string issue_cookie(std::string_view name, std::string_view value, std::int64_t max_age, system_time_t now) {
    std::string cookie {name};
    cookie += '=';
    cookie += url_escape(value);
    cookie += cookie_attributes;
    append_cookie_expiry(now, cookie, max_age);
    return cookie;
  }

  std::string clearing_cookie(std::string_view name) {
    return std::string {name} + "=" + std::string {cookie_attributes} + "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  }

}  // namespace confighttp
