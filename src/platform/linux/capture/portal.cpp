// The xdg-desktop-portal ScreenCast display: session set-up over GDBus with
// bounded Request waits, the restore token file and the stream listing.
#include "platform/linux/capture/portal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/capabilities.h"
#include "platform/linux/capture/pipewire_display.h"

namespace portal {

  namespace {

    constexpr const char *bus_name = "org.freedesktop.portal.Desktop";
    constexpr const char *object_path = "/org/freedesktop/portal/desktop";
    constexpr const char *screencast_interface = "org.freedesktop.portal.ScreenCast";
    constexpr const char *remote_desktop_interface = "org.freedesktop.portal.RemoteDesktop";
    constexpr const char *request_interface = "org.freedesktop.portal.Request";
    constexpr const char *session_interface = "org.freedesktop.portal.Session";

    // Listing and capture run on separate threads: the counters and the
    // token share one mutex.
    std::mutex token_mutex;
    unsigned request_token_counter = 0;  // guarded by token_mutex
    unsigned session_token_counter = 0;  // guarded by token_mutex
    std::string current_restore_token;  // guarded by token_mutex
    // A restore token is good for one session: sessions are set up one at
    // a time, so that each presents the token the previous one left.
    std::mutex session_mutex;
    std::atomic<bool> max_framerate_offered {true};
    // Set by a Request answered "cancelled by the user", cleared by
    // ask_again and by a session that starts.
    std::atomic<bool> refused {false};
    constexpr std::uint32_t response_cancelled = 1;
    std::atomic<std::int64_t> response_timeout_ms {5 * 60 * 1000};

    std::string format_token(unsigned value) {
      char text[32];
      std::snprintf(text, sizeof(text), "Marrowby%u", value);
      return text;
    }

    std::string token_path() {
      const auto dir = config::config_dir();
      return dir.empty() ? std::string {} : dir + "/portal_token";
    }

    void load_restore_token() {
      const auto path = token_path();
      if (path.empty()) {
        return;
      }
      std::ifstream in {path};
      if (!in) {
        return;
      }
      std::string line;
      std::getline(in, line);
      std::lock_guard lock {token_mutex};
      current_restore_token = line;
      if (!line.empty()) {
        QM_LOG(info) << "[portalgrab] Loaded portal restore token from disk";
      }
    }

    // Written also when only the file lacks it (removed, or another
    // configuration folder): a grant the file does not hold is asked for
    // again after a restart.
    void save_restore_token(const std::string &token) {
      const auto path = token_path();
      {
        std::lock_guard lock {token_mutex};
        if (token.empty()) {
          return;
        }
        if (token == current_restore_token) {
          std::ifstream in {path};
          std::string line;
          if (in && std::getline(in, line) && line == token) {
            return;
          }
        }
        current_restore_token = token;
      }
      const int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        QM_LOG(warning) << "[portalgrab] Failed to save portal restore token";
        return;
      }
      // A file left by an older run may have been wider open.
      fchmod(fd, 0600);
      const bool written = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
      ::close(fd);
      if (written) {
        QM_LOG(info) << "[portalgrab] Saved portal restore token to disk";
      } else {
        QM_LOG(warning) << "[portalgrab] Failed to save portal restore token";
      }
    }

    struct gerror_t {
      GError *error = nullptr;

      ~gerror_t() {
        if (error) {
          g_error_free(error);
        }
      }

      const char *message() const { return error ? error->message : "unknown error"; }
    };

    // One Request's answer.
    struct response_t {
      GMainLoop *loop = nullptr;
      bool received = false;
      std::uint32_t code = 0;
      GVariant *results = nullptr;

      ~response_t() {
        if (results) {
          g_variant_unref(results);
        }
      }
    };

    void on_response(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters, gpointer data) {
      auto &response = *static_cast<response_t *>(data);
      if (response.received) {
        return;
      }
      response.received = true;
      g_variant_get(parameters, "(u@a{sv})", &response.code, &response.results);
      g_main_loop_quit(response.loop);
    }

    // Set once the host stops: a Request still waiting for its user gives up.
    std::atomic<bool> stop_requested {false};

    // How often a waiting Request looks at its deadline and at a stop.
    constexpr guint response_check_ms = 100;

    // How long the start-up check waits before it asks a portal that did
    // not answer once more (when it takes its name, at once).
    constexpr auto ask_again_after = std::chrono::seconds {10};

    // Requests waiting for their answer, and since when the oldest of them
    // (steady-clock nanoseconds; 0 while none waits).
    std::mutex waiting_mutex;
    int requests_waiting = 0;  // guarded by waiting_mutex
    std::chrono::steady_clock::time_point oldest_wait;  // guarded by waiting_mutex
    constexpr auto own_answer_time = std::chrono::seconds {1};

    struct waiting_request_t {
      waiting_request_t() {
        std::lock_guard lock {waiting_mutex};
        if (requests_waiting++ == 0) {
          oldest_wait = std::chrono::steady_clock::now();
        }
      }
      ~waiting_request_t() {
        std::lock_guard lock {waiting_mutex};
        --requests_waiting;
      }
    };

    struct response_wait_t {
      GMainLoop *loop;
      std::chrono::steady_clock::time_point deadline;
    };

    gboolean on_response_check(gpointer data) {
      const auto &wait = *static_cast<response_wait_t *>(data);
      if (stop_requested.load() || std::chrono::steady_clock::now() >= wait.deadline) {
        g_main_loop_quit(wait.loop);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }

    // A string value of the results, also when wrapped in a variant.
    std::string lookup_string(GVariant *results, const char *key) {
      if (!results) {
        return {};
      }
      GVariant *value = g_variant_lookup_value(results, key, nullptr);
      if (!value) {
        return {};
      }
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant *inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
      }
      std::string text;
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        text = g_variant_get_string(value, nullptr);
      }
      g_variant_unref(value);
      return text;
    }

  }  // namespace

  std::string position_name(const pipewire_streaminfo_t &s) {
    return "position-" + std::to_string(s.x) + "x" + std::to_string(s.y) + "-resolution-" + std::to_string(s.width) + "x" + std::to_string(s.height);
  }

  std::string display_name(const pipewire_streaminfo_t &s) {
    return s.name.empty() ? position_name(s) : s.name;
  }

  std::string next_request_token() {
    std::lock_guard lock {token_mutex};
    return format_token(++request_token_counter);
  }

  std::string next_session_token() {
    std::lock_guard lock {token_mutex};
    return format_token(++session_token_counter);
  }

  std::string restore_token() {
    std::lock_guard lock {token_mutex};
    return current_restore_token;
  }

  void set_response_timeout(std::chrono::milliseconds timeout) {
    response_timeout_ms = timeout.count();
  }

  bool waiting_for_user() {
    std::lock_guard lock {waiting_mutex};
    return requests_waiting > 0 && std::chrono::steady_clock::now() - oldest_wait >= own_answer_time;
  }

  void stop_waiting() {
    stop_requested = true;
  }

  bool share_refused() {
    return refused.load();
  }

  void ask_again() {
    refused = false;
  }

  bool use_max_framerate() {
    return max_framerate_offered.load();
  }

  class dbus_t {
  public:
    dbus_t() {
      context_ = g_main_context_new();
    }

    ~dbus_t() {
      try {
        close_session();
      } catch (const std::exception &e) {
        QM_LOG(error) << "[portalgrab] Standard exception caught in ~dbus_t: " << e.what();
      } catch (...) {
        QM_LOG(error) << "[portalgrab] Unknown exception caught in ~dbus_t";
      }
      if (pipewire_fd >= 0) {
        ::close(pipewire_fd);
      }
      if (screencast_) {
        g_object_unref(screencast_);
      }
      if (remote_desktop_) {
        g_object_unref(remote_desktop_);
      }
      if (connection_) {
        g_object_unref(connection_);
      }
      g_main_context_unref(context_);
    }

    dbus_t(const dbus_t &) = delete;
    dbus_t &operator=(const dbus_t &) = delete;

    // A named socket that is not there counts as no bus; other addresses
    // are taken as they are.
    static bool bus_present() {
      const auto address = bus_address();
      if (address.empty()) {
        QM_LOG(warning) << "[portalgrab] No session bus (DBUS_SESSION_BUS_ADDRESS is unset and $XDG_RUNTIME_DIR/bus is absent); going on without the portal";
        return false;
      }
      constexpr std::string_view unix_path = "unix:path=";
      if (address.starts_with(unix_path)) {
        const auto path = address.substr(unix_path.size(), address.find(',') - unix_path.size());
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
          QM_LOG(warning) << "[portalgrab] The session bus at " << path << " is not there; going on without the portal";
          return false;
        }
      }
      return true;
    }

    // Session bus and, for a session, both proxies; false on any failure.
    // Without proxies nothing on the bus is started: the check of the
    // portal asks its property itself, with a bound.
    bool connect(bool with_proxies = true) {
      if (!bus_present()) {
        return false;
      }
      connection_ = connect_bounded(bus_address());
      if (!connection_) {
        return false;
      }
      if (!with_proxies) {
        return true;
      }
      gerror_t err;
      const auto flags = static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
      remote_desktop_ = g_dbus_proxy_new_sync(connection_, flags, nullptr, bus_name, object_path, remote_desktop_interface, nullptr, &err.error);
      if (!remote_desktop_) {
        return false;
      }
      screencast_ = g_dbus_proxy_new_sync(connection_, flags, nullptr, bus_name, object_path, screencast_interface, nullptr, &err.error);
      return screencast_ != nullptr;
    }

    // A ScreenCast-only session first: it is the form whose grant the
    // portals persist (GNOME's answers a RemoteDesktop Start without a
    // restore token, so every later session would ask again), and this
    // host injects input through its own devices, not the portal's. A
    // RemoteDesktop session is tried only when the portal refuses the
    // ScreenCast-only form.
    int connect_to_portal(const std::function<std::vector<pipewire::output_t>()> &outputs) {
      bool screencast_only = false;
      if (create_session(next_session_token(), true)) {
        if (select_sources(true)) {
          screencast_only = true;
        } else {
          // The half-made session is not used again.
          close_session();
        }
      }
      if (!screencast_only && refused.load()) {
        return -1;  // the other form would ask the user again
      }
      if (!screencast_only) {
        QM_LOG(warning) << "[portalgrab] ScreenCast-only session failed, trying a RemoteDesktop session";
        if (!create_session(next_session_token(), false)) {
          return -1;
        }
        if (!select_devices()) {
          QM_LOG(warning) << "[portalgrab] RemoteDesktop.SelectDevices failed";
          return -1;
        }
        if (!select_sources(false)) {
          QM_LOG(warning) << "[portalgrab] ScreenCast.SelectSources failed with RemoteDesktop session";
          return -1;
        }
      }
      if (!start(screencast_only, outputs)) {
        return -1;
      }
      gerror_t err;
      GUnixFDList *fds = nullptr;
      GVariant *reply = g_dbus_proxy_call_with_unix_fd_list_sync(screencast_, "OpenPipeWireRemote", g_variant_new("(oa{sv})", session_handle.c_str(), nullptr), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &err.error);
      if (!reply) {
        QM_LOG(error) << "[portalgrab] Could not open pipewire remote: " << err.message();
        return -1;
      }
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      g_variant_unref(reply);
      pipewire_fd = fds ? g_unix_fd_list_get(fds, index, &err.error) : -1;
      if (fds) {
        g_object_unref(fds);
      }
      if (pipewire_fd < 0) {
        QM_LOG(error) << "[portalgrab] Could not open pipewire remote: " << err.message();
        return -1;
      }
      return 0;
    }

    // The portal session is still there.
    // Bounded as the close is: asked when the stream stopped, which may be
    // a stream's end.
    bool session_alive(std::string &why) {
      gerror_t err;
      GVariant *reply = g_dbus_connection_call_sync(connection_, bus_name, session_handle.c_str(), "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", session_interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(close_bound.count()), nullptr, &err.error);
      if (!reply) {
        why = err.message();
        return false;
      }
      g_variant_unref(reply);
      return true;
    }

    bool has_session() const { return connection_ && !session_handle.empty(); }

    enum class asked_e { answered, absent, silent, stopped };

    // The portal's ScreenCast "AvailableSourceTypes", read without a
    // session. The bus may start the portal for it; the answer is awaited
    // for connect_bound. Silent when none came: then asks again, until
    // `stop`, when the portal takes its name and every ask_again_after
    // without starting anything, so a portal that starts late or stalled
    // for a while is still found.
    asked_e available_source_types(const std::stop_token &stop, std::uint32_t &types, const std::function<void()> &silent) {
      g_main_context_push_thread_default(context_);
      bool owner_appeared = false;
      const guint subscription = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", bus_name, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters, gpointer data) {
          const gchar *new_owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
          if (new_owner && *new_owner) {
            *static_cast<bool *>(data) = true;
          }
        },
        &owner_appeared, nullptr);
      auto result = asked_e::stopped;
      bool said_silent = false;
      while (!stop.stop_requested()) {
        // Only the first question may have the bus start the portal: a
        // service that never answers is started once.
        owner_appeared = false;
        result = ask_source_types(stop, types, !said_silent);
        if (result != asked_e::silent) {
          break;
        }
        if (!said_silent) {
          said_silent = true;
          QM_LOG(warning) << "[portalgrab] The desktop portal did not answer within " << connect_bound.count() << " ms; screen sharing is offered once it does";
          if (silent) {
            silent();
          }
        }
        const auto again = std::chrono::steady_clock::now() + ask_again_after;
        while (!owner_appeared && !stop.stop_requested() && std::chrono::steady_clock::now() < again) {
          iterate_once();
        }
      }
      g_dbus_connection_signal_unsubscribe(connection_, subscription);
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
      return stop.stop_requested() ? asked_e::stopped : result;
    }

    std::vector<pipewire_streaminfo_t> streams;
    int pipewire_fd = -1;
    std::string session_handle;

  private:
    // The session bus a desktop gives, never one GIO would start through
    // the X display (its autolaunch waits without limit on a silent server).
    static std::string bus_address() {
      if (const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        return address;
      }
      const char *runtime = g_getenv("XDG_RUNTIME_DIR");
      if (!runtime || !*runtime) {
        return {};
      }
      const std::string path = std::string {runtime} + "/bus";
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return {};
      }
      gchar *escaped = g_dbus_address_escape_value(path.c_str());
      std::string text = std::string {"unix:path="} + escaped;
      g_free(escaped);
      return text;
    }

    struct pending_connection_t {
      GDBusConnection *connection = nullptr;
      bool done = false;
      std::string error;
    };

    static void on_connected(GObject *, GAsyncResult *result, gpointer data) {
      auto *pending = static_cast<pending_connection_t *>(data);
      GError *error = nullptr;
      pending->connection = g_dbus_connection_new_for_address_finish(result, &error);
      if (error) {
        pending->error = error->message;
        g_error_free(error);
      }
      pending->done = true;
    }

    // Runs this thread's own context until the connection is made or `ms` pass.
    void run_until_connected(const pending_connection_t &pending, guint ms) {
      bool expired = false;
      GSource *timer = g_timeout_source_new(ms);
      g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          *static_cast<bool *>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &expired,
        nullptr
      );
      g_source_attach(timer, context_);
      while (!pending.done && !expired) {
        g_main_context_iteration(context_, TRUE);
      }
      g_source_destroy(timer);
      g_source_unref(timer);
    }

    // The connection and the bus's greeting, bounded: a bus that accepts
    // the connection and never answers costs connect_bound. Only this is
    // bounded here: what is asked of the bus afterwards carries bounds of
    // its own, and the start-up check of the portal runs on a thread of its
    // own, so a bus or portal that never answers never holds the servers.
    GDBusConnection *connect_bounded(const std::string &address) {
      auto *pending = new pending_connection_t;
      GCancellable *cancellable = g_cancellable_new();
      g_main_context_push_thread_default(context_);
      const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      g_dbus_connection_new_for_address(address.c_str(), flags, nullptr, cancellable, &dbus_t::on_connected, pending);
      run_until_connected(*pending, static_cast<guint>(connect_bound.count()));
      const bool late = !pending->done;
      if (late) {
        QM_LOG(error) << "[portalgrab] The session bus accepted the connection but did not answer within " << connect_bound.count() << " ms; going on without the portal";
        g_cancellable_cancel(cancellable);
        run_until_connected(*pending, 500);
      }
      g_main_context_pop_thread_default(context_);
      g_object_unref(cancellable);
      if (!pending->done) {
        // Left to a late callback, which writes into it.
        return nullptr;
      }
      GDBusConnection *connection = pending->connection;
      if (!connection && !late) {
        QM_LOG(warning) << "[portalgrab] Couldn't connect to the session bus: " << pending->error;
      }
      delete pending;
      if (connection && late) {
        g_object_unref(connection);
        return nullptr;
      }
      return connection;
    }

    std::string request_path(const std::string &token) const {
      std::string sender = g_dbus_connection_get_unique_name(connection_);
      sender.erase(0, sender.find_first_not_of(':'));
      std::replace(sender.begin(), sender.end(), '.', '_');
      return std::string {object_path} + "/request/" + sender + "/" + token;
    }

    // Calls `method` and waits for its Request's Response, subscribed on the
    // predicted path before the call so that a fast answer is not lost.
    // False on a call error (logged with `call_error`), with the response
    // otherwise (received false when none came in time).
    bool request(GDBusProxy *proxy, const char *method, GVariant *parameters, const std::string &token, const std::string &call_error, response_t &response) {
      g_main_context_push_thread_default(context_);
      response.loop = g_main_loop_new(context_, FALSE);
      auto subscribe = [&](const std::string &path) {
        return g_dbus_connection_signal_subscribe(connection_, bus_name, request_interface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
      };
      const auto predicted = request_path(token);
      std::vector<guint> subscriptions {subscribe(predicted)};
      gerror_t err;
      GVariant *reply = g_dbus_proxy_call_sync(proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err.error);
      bool called = reply != nullptr;
      if (!reply) {
        QM_LOG(error) << call_error << err.message();
      } else {
        const gchar *handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        if (handle && predicted != handle) {
          subscriptions.push_back(subscribe(handle));  // a portal that names its requests itself
        }
        g_variant_unref(reply);
        if (!response.received && !stop_requested.load()) {
          // Checked from this thread's own loop: the GLib call is ended only
          // where its context runs.
          const waiting_request_t waiting;
          response_wait_t wait {response.loop, std::chrono::steady_clock::now() + std::chrono::milliseconds {response_timeout_ms.load()}};
          GSource *timeout = g_timeout_source_new(std::min<guint>(response_check_ms, static_cast<guint>(std::max<std::int64_t>(response_timeout_ms.load(), 1))));
          g_source_set_callback(timeout, on_response_check, &wait, nullptr);
          g_source_attach(timeout, context_);
          g_main_loop_run(response.loop);
          g_source_destroy(timeout);
          g_source_unref(timeout);
        }
      }
      for (auto id : subscriptions) {
        g_dbus_connection_signal_unsubscribe(connection_, id);
      }
      // Drop what the unsubscriptions left queued, before the loop goes.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_loop_unref(response.loop);
      response.loop = nullptr;
      g_main_context_pop_thread_default(context_);
      return called;
    }

    // Logs a refused or missing answer; true for code 0.
    static bool answered(const response_t &r, const std::string &what) {
      if (!r.received) {
        QM_LOG(error) << "[portalgrab] " << what << ": no response received";
        return false;
      }
      QM_LOG(debug) << "[portalgrab] " << what << " response_code: " << r.code;
      if (r.code == response_cancelled) {
        refused = true;
        QM_LOG(error) << "[portalgrab] " << what << ": screen sharing was refused on the desktop; no further portal session asks until a client launches";
        return false;
      }
      if (r.code != 0) {
        QM_LOG(error) << "[portalgrab] " << what << " failed with response code: " << r.code;
        return false;
      }
      return true;
    }

    bool create_session(const std::string &session_token, bool screencast_only) {
      const std::string kind = screencast_only ? "ScreenCast" : "RemoteDesktop";
      const auto token = next_request_token();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
      response_t r;
      if (!request(screencast_only ? screencast_ : remote_desktop_, "CreateSession", g_variant_new("(a{sv})", &options), token, "[portalgrab] Could not create " + kind + " session: ", r) ||
          !answered(r, kind + " CreateSession")) {
        return false;
      }
      const auto handle = lookup_string(r.results, "session_handle");
      if (handle.empty()) {
        QM_LOG(error) << "[portalgrab] " << kind << " CreateSession: session_handle not found in response";
        return false;
      }
      session_handle = handle;
      QM_LOG(debug) << "[portalgrab] " << kind << " CreateSession: got session handle: " << handle;
      return true;
    }

    void add_persistence(GVariantBuilder &options) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
      const auto token = restore_token();
      if (!token.empty()) {
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
      }
    }

    bool select_devices() {
      const auto token = next_request_token();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(7));
      add_persistence(options);
      response_t r;
      return request(remote_desktop_, "SelectDevices", g_variant_new("(oa{sv})", session_handle.c_str(), &options), token, "[portalgrab] Could not select devices: ", r) && answered(r, "SelectDevices");
    }

    bool select_sources(bool screencast_only) {
      const auto token = next_request_token();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(2));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
      if (screencast_only) {
        add_persistence(options);
      }
      response_t r;
      return request(screencast_, "SelectSources", g_variant_new("(oa{sv})", session_handle.c_str(), &options), token, "[portalgrab] Could not select sources: ", r) && answered(r, "SelectSources");
    }

    bool start(bool screencast_only, const std::function<std::vector<pipewire::output_t>()> &outputs) {
      const std::string kind = screencast_only ? "ScreenCast" : "RemoteDesktop";
      const auto token = next_request_token();
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      response_t r;
      if (!request(screencast_only ? screencast_ : remote_desktop_, "Start", g_variant_new("(osa{sv})", session_handle.c_str(), "", &options), token, "[portalgrab] Could not start " + kind + " session: ", r) ||
          !answered(r, kind + " Start")) {
        return false;
      }
      GVariant *list = r.results ? g_variant_lookup_value(r.results, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
      if (!list) {
        QM_LOG(error) << "[portalgrab] " << kind << " Start: no streams in response";
        return false;
      }
      refused = false;
      save_restore_token(lookup_string(r.results, "restore_token"));
      const auto known = outputs();
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      guint32 node = 0;
      GVariant *props = nullptr;
      while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
        pipewire_streaminfo_t s;
        s.node_id = node;
        if (!g_variant_lookup(props, "size", "(ii)", &s.width, &s.height)) {
          QM_LOG(warning) << "[portalgrab] Ignoring stream without proper resolution on pipewire node " << node;
          g_variant_unref(props);
          continue;
        }
        if (!g_variant_lookup(props, "position", "(ii)", &s.x, &s.y)) {
          QM_LOG(warning) << "[portalgrab] Falling back to position 0x0 for stream with resolution " << s.width << "x" << s.height << "on pipewire node " << node;
          s.x = s.y = 0;
        }
        g_variant_unref(props);
        for (const auto &o : known) {
          if (o.x == s.x && o.y == s.y && o.logical_width == s.width && o.logical_height == s.height) {
            s.name = o.name;
            break;
          }
        }
        streams.push_back(std::move(s));
      }
      g_variant_unref(list);
      std::stable_sort(streams.begin(), streams.end(), [](const auto &a, const auto &b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
      });
      return true;
    }

    // One pass of this thread's context, at most response_check_ms long, so
    // that a stop is seen.
    void iterate_once() {
      GSource *tick = g_timeout_source_new(response_check_ms);
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }

    struct pending_get_t {
      bool done = false;
      GVariant *reply = nullptr;
      GError *error = nullptr;
    };

    // One Get of the property, bounded by connect_bound, with the bus's
    // auto-start or without (then a portal not there yet is silent); the
    // call is cancelled on this thread, which runs its context.
    asked_e ask_source_types(const std::stop_token &stop, std::uint32_t &types, bool auto_start) {
      pending_get_t pending;
      GCancellable *cancellable = g_cancellable_new();
      g_dbus_connection_call(
        connection_, bus_name, object_path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", screencast_interface, "AvailableSourceTypes"), G_VARIANT_TYPE("(v)"), auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<gint>(connect_bound.count()), cancellable,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto &get = *static_cast<pending_get_t *>(data);
          get.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &get.error);
          get.done = true;
        },
        &pending);
      while (!pending.done) {
        if (stop.stop_requested()) {
          g_cancellable_cancel(cancellable);
        }
        iterate_once();
      }
      g_object_unref(cancellable);
      if (!pending.reply) {
        const bool not_there_yet = !auto_start && (g_error_matches(pending.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) || g_error_matches(pending.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
        const bool silent = not_there_yet || g_error_matches(pending.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(pending.error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                            g_error_matches(pending.error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) || g_error_matches(pending.error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
        const bool cancelled = g_error_matches(pending.error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (!silent && !cancelled) {
          QM_LOG(info) << "[portalgrab] The desktop portal offers no screen cast: " << (pending.error ? pending.error->message : "no answer");
        }
        if (pending.error) {
          g_error_free(pending.error);
        }
        return cancelled ? asked_e::stopped : silent ? asked_e::silent : asked_e::absent;
      }
      GVariant *value = nullptr;
      g_variant_get(pending.reply, "(v)", &value);
      g_variant_unref(pending.reply);
      types = 0;
      if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        types = g_variant_get_uint32(value);
      }
      if (value) {
        g_variant_unref(value);
      }
      return asked_e::answered;
    }

    // Runs at a stream's end, inside the session join's 10 s: a compositor
    // that stopped answering costs close_bound. The portal also ends the
    // session when our connection goes, right after.
    void close_session() {
      if (!has_session()) {
        return;
      }
      gerror_t err;
      GVariant *reply = g_dbus_connection_call_sync(connection_, bus_name, session_handle.c_str(), session_interface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(close_bound.count()), nullptr, &err.error);
      if (!reply) {
        QM_LOG(warning) << "[portalgrab] Failed to explicitly close portal session: " << err.message();
      } else {
        g_variant_unref(reply);
        QM_LOG(debug) << "[portalgrab] Explicitly closed portal session: " << session_handle;
      }
      session_handle.clear();
    }

    GMainContext *context_ = nullptr;
    GDBusConnection *connection_ = nullptr;
    GDBusProxy *screencast_ = nullptr;
    GDBusProxy *remote_desktop_ = nullptr;
  };

  namespace {

    class portal_t final: public pipewire::pipewire_display_t {
    public:
      int select_stream(const std::string &name, int &fd, std::uint32_t &node_id, std::uint64_t &) override {
        std::unique_lock session {session_mutex};
        if (refused.load()) {
          QM_LOG(error) << "[portalgrab] Screen sharing was refused on the desktop; not asking again before a client launches";
          return -1;
        }
        load_restore_token();
        dbus_ = std::make_unique<dbus_t>();
        if (!dbus_->connect()) {
          QM_LOG(error) << "[portalgrab] Failed to connect to dbus. portal_t setup failed.";
          return -1;
        }
        const int connected = dbus_->connect_to_portal([this] { return pipewire::read_outputs(wayland_.get()); });
        session.unlock();
        if (connected != 0) {
          QM_LOG(error) << "[portalgrab] Failed to connect to portal. portal_t setup failed.";
          return -1;
        }
        if (dbus_->streams.empty()) {
          QM_LOG(error) << "[portalgrab] No streams found on portal. portal_t setup failed.";
          return -1;
        }
        const pipewire_streaminfo_t *chosen = nullptr;
        if (!name.empty()) {
          for (const auto &s : dbus_->streams) {
            if (display_name(s) == name) {
              chosen = &s;
              break;
            }
          }
        }
        if (!chosen) {
          QM_LOG(info) << "[portalgrab] Using first available stream as no matching stream was found for: '" << name << "'";
          chosen = &dbus_->streams.front();
        }
        stream().switches.max_framerate = use_max_framerate();
        fd = std::exchange(dbus_->pipewire_fd, -1);
        node_id = chosen->node_id;
        offset_x = chosen->x;
        offset_y = chosen->y;
        width = chosen->width;
        height = chosen->height;
        logical_width = logical_height = 0;
        return 0;
      }

      bool on_stream_ended(platf::capture_status_e &status) override {
        std::string why;
        if (dbus_ && dbus_->has_session() && !dbus_->session_alive(why)) {
          QM_LOG(debug) << "[portalgrab] Session closed as check failed: " << why;
          QM_LOG(warning) << "[portalgrab] PipeWire stream stopped by closed portal session.";
          stream().wake_all();
          status = platf::capture_status_e::error;
          return true;
        }
        std::int32_t before;
        {
          std::lock_guard lock {stream().frame_mutex};
          before = shared_state()->old_state;
        }
        if (before == PW_STREAM_STATE_STREAMING || !max_framerate_offered.load()) {
          return false;
        }
        QM_LOG(warning) << "[portalgrab] Negotiation failed, will retry without maxFramerate";
        max_framerate_offered = false;
        stream().switches.max_framerate = false;
        status = platf::capture_status_e::reinit;
        return true;
      }

      ~portal_t() override = default;

    private:
      std::unique_ptr<dbus_t> dbus_;
    };

  }  // namespace

  bool session_bus_present() {
    return dbus_t::bus_present();
  }

  bool offers_screencast(const std::stop_token &stop, const std::function<void()> &silent) {
    dbus_t dbus;
    if (!dbus.connect(false)) {
      QM_LOG(warning) << "[portalgrab] Failed to connect to dbus. The portal cannot capture.";
      return false;
    }
    if (has_elevated_privileges(true)) {
      return true;  // as the listing answers: the sessions themselves refuse
    }
    constexpr std::uint32_t monitor = 1;
    std::uint32_t types = 0;
    return dbus.available_source_types(stop, types, silent) == dbus_t::asked_e::answered && (types & monitor) != 0;
  }

  std::vector<std::string> enumerate_displays() {
    auto dbus = std::make_unique<dbus_t>();
    std::unique_lock session {session_mutex};
    if (refused.load()) {
      QM_LOG(warning) << "[portalgrab] Screen sharing was refused on the desktop; cannot enumerate displays, returning empty list.";
      return {};
    }
    load_restore_token();
    if (!dbus->connect()) {
      QM_LOG(warning) << "[portalgrab] Failed to connect to dbus. Cannot enumerate displays, returning empty list.";
      return {};
    }
    if (has_elevated_privileges(true)) {
      return {"init"};
    }
    auto outputs = [] {
      wl::display_handle_t display;
      if (wl::connect_display(display) != 0) {
        return std::vector<pipewire::output_t> {};
      }
      return pipewire::read_outputs(display.get());
    };
    const int connected = dbus->connect_to_portal(outputs);
    session.unlock();
    if (connected != 0) {
      QM_LOG(warning) << "[portalgrab] Failed to connect to portal. Cannot enumerate displays, returning empty list.";
      return {};
    }
    std::vector<std::string> names;
    for (const auto &s : dbus->streams) {
      QM_LOG(info) << "[portalgrab] Found stream for display id/name: '" << s.name << "' position: " << s.x << "x" << s.y << " resolution: " << s.width << "x" << s.height;
      names.push_back(display_name(s));
    }
    return names;
  }

  std::shared_ptr<platf::display_t> make_display(platf::mem_type_e mem_type, const std::string &name, const video::config_t &config) {
    auto display = std::make_shared<portal_t>();
    if (display->init(mem_type, name, config) != 0) {
      return nullptr;
    }
    return display;
  }

}  // namespace portal
