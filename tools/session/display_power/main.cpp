// quillmere-display-power wake|desktop|greeter: turns the displays on and,
// in the holding forms, keeps an inhibition of KDE's power-management policy
// agent ("Active remote display") until terminated, re-taking it when the
// agent restarts and waking the displays again after a resume.
#include <gio/gio.h>
#include <glib-unix.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock.h"

namespace {

  constexpr char agent_name[] = "org.kde.Solid.PowerManagement.PolicyAgent";
  constexpr char agent_path[] = "/org/kde/Solid/PowerManagement/PolicyAgent";
  constexpr char kscreen_doctor[] = "/usr/bin/kscreen-doctor";

  struct state_t {
    GDBusConnection *bus = nullptr;
    GMainLoop *loop = nullptr;
    bool held = false;
    std::string owner;  // the agent's unique name that granted the cookie
    guint32 cookie = 0;
    bool wake = true;
    bool retrying = false;
    bool quit = false;
    bool failed = false;
    bool greeter = false;
  };

  // Runs kscreen-doctor --dpms on, bounded to 3 s; true when it exited 0.
  bool wake_displays() {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      return false;
    }
    if (child == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) {
        ::_exit(126);
      }
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        std::signal(sig, SIG_DFL);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
        ::_exit(126);
      }
      ::execl(kscreen_doctor, "kscreen-doctor", "--dpms", "on", static_cast<char *>(nullptr));
      ::_exit(126);
    }
    const std::int64_t deadline = session_clock::monotonic_ms() + 3000;
    while (true) {
      int status = 0;
      const pid_t got = ::waitpid(child, &status, WNOHANG);
      if (got == child) {
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if ((got < 0 && errno != EINTR) || session_clock::monotonic_ms() >= deadline) {
        break;
      }
      session_clock::sleep_ms(20);
    }
    ::kill(child, SIGKILL);
    for (int i = 0; i < 25; ++i) {
      if (::waitpid(child, nullptr, WNOHANG) == child) {
        break;
      }
      session_clock::sleep_ms(10);
    }
    return false;
  }

  void release(state_t &s, const std::string &owner, guint32 cookie) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(s.bus, owner.c_str(), agent_path, agent_name, "ReleaseInhibition",
                                                  g_variant_new("(u)", cookie), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
    }
    g_clear_error(&error);
  }

  // The agent's current owner; empty when the name has none or the call fails.
  std::string agent_owner(state_t &s) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", agent_name), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1500, nullptr, &error);
    g_clear_error(&error);
    if (!reply) {
      return {};
    }
    const gchar *owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
  }

  // Makes sure an inhibition is held; the greeter may have no agent at all.
  bool hold_inhibition(state_t &s) {
    const auto owner = agent_owner(s);
    if (owner.empty()) {
      return s.greeter;
    }
    if (s.held && owner == s.owner) {
      return true;
    }
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(s.bus, owner.c_str(), agent_path, agent_name, "AddInhibition",
                                                  g_variant_new("(uss)", 5u, "Quillmere", "Active remote display"),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1500, nullptr,
                                                  &error);
    g_clear_error(&error);
    if (!reply) {
      return s.greeter;
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    if (s.held) {
      release(s, s.owner, s.cookie);
    }
    s.held = true;
    s.owner = owner;
    s.cookie = cookie;
    s.wake = true;
    return true;
  }

  // One round: the inhibition, then the displays when they need waking.
  bool ensure(state_t &s) {
    if (!hold_inhibition(s)) {
      return false;
    }
    if (s.wake) {
      if (!wake_displays()) {
        return false;
      }
      s.wake = false;
    }
    return true;
  }

  gboolean on_termination(gpointer data) {
    auto &s = *static_cast<state_t *>(data);
    s.quit = true;
    if (s.loop) {
      g_main_loop_quit(s.loop);
    }
    return G_SOURCE_CONTINUE;
  }

  gboolean on_tick(gpointer data) {
    auto &s = *static_cast<state_t *>(data);
    if (ensure(s)) {
      if (s.retrying) {
        std::fputs("quillmere-session-broker: display power recovered\n", stderr);
        s.retrying = false;
      }
    } else if (!s.retrying) {
      std::fputs("quillmere-session-broker: retrying display power recovery\n", stderr);
      s.retrying = true;
    }
    return G_SOURCE_CONTINUE;
  }

  void on_prepare_for_sleep(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                            GVariant *parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      return;
    }
    gboolean sleeping = TRUE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) {
      static_cast<state_t *>(data)->wake = true;
    }
  }

  int hold(bool greeter) {
    std::signal(SIGALRM, SIG_DFL);
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm_set, nullptr);
    ::alarm(7);
    const std::int64_t start = session_clock::monotonic_ms();
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);

    state_t s;
    s.greeter = greeter;
    GError *error = nullptr;
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!s.bus) {
      std::fprintf(stderr, "quillmere-session-broker: display power bus: %s\n", error ? error->message : "unknown");
      g_clear_error(&error);
      return 126;
    }
    s.loop = g_main_loop_new(nullptr, FALSE);
    guint signal_sources[3] = {};
    int index = 0;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources[index++] = g_unix_signal_add(sig, on_termination, &s);
    }
    GDBusConnection *system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    g_clear_error(&error);
    guint subscription = 0;
    if (system_bus) {
      subscription = g_dbus_connection_signal_subscribe(system_bus, "org.freedesktop.login1",
                                                        "org.freedesktop.login1.Manager", "PrepareForSleep",
                                                        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        on_prepare_for_sleep, &s, nullptr);
    }
    s.failed = !system_bus || subscription == 0 || !signal_sources[0] || !signal_sources[1] || !signal_sources[2];

    bool ready = false;
    while (!s.failed) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (s.quit) {
        s.failed = true;
        break;
      }
      if (ensure(s)) {
        ready = true;
        break;
      }
      if (session_clock::monotonic_ms() - start >= 6000) {
        s.failed = true;
        break;
      }
      session_clock::sleep_ms(100);
    }
    if (ready) {
      s.wake = false;
      if (::write(1, "R", 1) != 1 || s.quit) {
        s.failed = true;
      }
    }
    ::alarm(0);
    if (!s.failed) {
      const guint tick = g_timeout_add_seconds(1, on_tick, &s);
      g_main_loop_run(s.loop);
      g_source_remove(tick);
    }

    if (subscription) {
      g_dbus_connection_signal_unsubscribe(system_bus, subscription);
    }
    for (guint source : signal_sources) {
      if (source) {
        g_source_remove(source);
      }
    }
    if (s.held) {
      release(s, s.owner, s.cookie);
    }
    if (system_bus) {
      g_object_unref(system_bus);
    }
    g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
    g_main_loop_unref(s.loop);
    ::alarm(0);
    if (s.failed) {
      std::fputs("quillmere-session-broker: display wake/inhibition failed\n", stderr);
      return 126;
    }
    return 0;
  }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || ::getuid() == 0 || ::geteuid() != ::getuid() || ::getegid() != ::getgid() ||
      ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
    return 126;
  }
  const std::string form = argv[1];
  if (form == "wake") {
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    if (!wake_displays()) {
      return 126;
    }
    return ::write(1, "R", 1) == 1 ? 0 : 126;
  }
  if (form == "desktop" || form == "greeter") {
    return hold(form == "greeter");
  }
  return 126;
}
