// System tray: the tray thread with its GTK loop, the status icon and its
// menu, notifications, and the posting of tray states from other threads.
#include "integration/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/task_pool.h"
#include "integration/wayland_relay.h"
#include "platform/linux/capture/x11_loss.h"
#include "platform/linux/capture/x11_setup.h"

namespace system_tray {

  std::atomic<bool> tray_running {false};

  namespace {
    constexpr auto post_wait_limit = std::chrono::seconds {5};
    constexpr int attempts = 30;

    std::atomic<log_hook_t> log_hook {nullptr};
    std::atomic<long long> retry_pause_ms {2000};

    std::mutex thread_mutex;
    std::thread tray_thread;  // guarded by thread_mutex

    // The work of menu entries and notification clicks: a worker of its
    // own, started and joined with the tray thread. Not the process task
    // pool, whose one worker carries every session's input timers: a
    // "Force close" may take the exit timeout and every undo command.
    thread_pool_util::ThreadPool action_pool;
    thread_local bool on_action_worker = false;

    // The pause between creation attempts, which a stop cuts short.
    std::mutex pause_mutex;
    std::condition_variable pause_cv;

    std::atomic<int> exit_flag {0};  // -1 asks the loop (or the retries) to end
    // Set while the tray thread holds the default main context; without it
    // a posted state is applied on the poster (no GTK object exists then).
    std::atomic<bool> loop_active {false};
    std::mutex direct_apply_mutex;

    std::mutex actions_mutex;
    actions_t actions;  // guarded by actions_mutex

    void entry_activated(menu_item_t *item);

    // The process-wide menu; entry 3's text alternates between "Reload Apps"
    // and the force-close label. Texts guarded by update_mutex.
    char force_close_label[256] = "";
    menu_item_t menu[] {
      {"Open Quillmere", 0, 0, 0, entry_activated, nullptr, nullptr},
      {"-", 0, 0, 0, nullptr, nullptr, nullptr},
      {"Reload Apps", 0, 0, 0, entry_activated, nullptr, nullptr},
      {"Check for Update", 0, 0, 0, entry_activated, nullptr, nullptr},
      {"Restart", 0, 0, 0, entry_activated, nullptr, nullptr},
      {"Quit", 0, 0, 0, entry_activated, nullptr, nullptr},
      {nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
    };

    std::mutex update_mutex;
    std::condition_variable update_cv;
    bool update_pending = false;  // guarded by update_mutex
    tray_state_t tray_state {"veltra-tray", "Quillmere", {}, {}, {}, {}, menu};  // guarded by update_mutex
    tray_state_t shown;  // guarded by update_mutex
    std::string shown_app;  // guarded by update_mutex

    // Owned by the tray thread.
    AppIndicator *indicator = nullptr;
    NotifyNotification *notification = nullptr;
    bool notify_ready = false;

    std::string format(const char *fmt, va_list args) {
      char buffer[1024];
      std::vsnprintf(buffer, sizeof(buffer), fmt, args);
      return buffer;
    }

    std::string format_text(const char *fmt, const std::string &name) {
      char buffer[256];
      std::snprintf(buffer, sizeof(buffer), fmt, name.c_str());
      return buffer;
    }

    // Work of a menu entry or a notification click: on the action worker,
    // so that the tray thread stays free to apply the states the work posts.
    void run_action(std::function<void()> action) {
      if (action) {
        action_pool.push([action = std::move(action)] {
          on_action_worker = true;
          action();
        });
      }
    }

    void entry_activated(menu_item_t *item) {
      actions_t a;
      {
        std::lock_guard lk {actions_mutex};
        a = actions;
      }
      const auto index = item - menu;
      switch (index) {
        case 0:
          log(1, "Opening UI from system tray");
          run_action(a.open_ui);
          break;
        case 2:
          log(1, "Force stop from system tray");
          run_action(a.force_stop);
          break;
        case 3:
          log(1, "Manual update check requested from tray");
          run_action(a.check_update);
          break;
        case 4:
          log(1, "Restarting from system tray");
          run_action([a] {
            if (a.force_stop) {
              a.force_stop();
            }
            if (a.restart) {
              a.restart();
            }
          });
          break;
        case 5:
          log(1, "Quitting from system tray");
          run_action([a] {
            if (a.force_stop) {
              a.force_stop();
            }
            if (a.quit) {
              a.quit();
            }
          });
          break;
        default:
          break;
      }
    }

    void item_activated(GtkMenuItem *, gpointer data) {
      auto *item = static_cast<menu_item_t *>(data);
      if (item->callback) {
        item->callback(item);
      }
    }

    GtkMenuShell *build_menu(menu_item_t *items) {
      auto *shell = GTK_MENU_SHELL(gtk_menu_new());
      for (auto *item = items; item != nullptr && item->text != nullptr; ++item) {
        GtkWidget *widget;
        if (std::string_view {item->text} == "-") {
          widget = gtk_separator_menu_item_new();
        } else {
          if (item->submenu != nullptr) {
            widget = gtk_menu_item_new_with_label(item->text);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(build_menu(item->submenu)));
          } else if (item->checkbox) {
            widget = gtk_check_menu_item_new_with_label(item->text);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked != 0);
          } else {
            widget = gtk_menu_item_new_with_label(item->text);
          }
          gtk_widget_set_sensitive(widget, item->disabled == 0);
          if (item->callback != nullptr) {
            g_signal_connect(widget, "activate", G_CALLBACK(item_activated), item);
          }
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(shell, widget);
      }
      return shell;
    }

    void notification_clicked(NotifyNotification *, char *, gpointer data) {
      run_action(*static_cast<std::function<void()> *>(data));
    }

    void delete_callback(gpointer data) {
      delete static_cast<std::function<void()> *>(data);
    }

    void close_notification() {
      if (notification != nullptr) {
        notify_notification_close(notification, nullptr);
        g_object_unref(notification);
        notification = nullptr;
      }
    }

    // On the tray thread (or on a poster while no tray thread exists, when
    // no GTK object does either).
    void apply_update() {
      tray_state_t state;
      {
        std::lock_guard lk {update_mutex};
        state = tray_state;
      }
      if (indicator != nullptr) {
        app_indicator_set_icon_full(indicator, state.icon.c_str(), state.icon.c_str());
        // GTK copies the labels; the texts are read under the mutex that
        // guards their changes.
        std::lock_guard lk {update_mutex};
        app_indicator_set_menu(indicator, GTK_MENU(build_menu(state.menu != nullptr ? state.menu : menu)));
      }
      if (!state.notification_text.empty() && notify_ready) {
        close_notification();
        const auto &icon = state.notification_icon.empty() ? state.icon : state.notification_icon;
        // Bodies may be read as markup; the names in them are ours to show, not to interpret.
        std::unique_ptr<gchar, decltype(&g_free)> body {g_markup_escape_text(state.notification_text.c_str(), -1), g_free};
        notification = notify_notification_new(state.notification_title.c_str(), body.get(), icon.c_str());
        if (state.notification_callback) {
          notify_notification_add_action(notification, "default", "Default", notification_clicked,
                                         new std::function<void()> {state.notification_callback}, delete_callback);
        }
        if (!notify_notification_show(notification, nullptr)) {
          log(2, "notify_notification_show() failed");
        }
      }
      {
        std::lock_guard lk {update_mutex};
        shown = std::move(state);
        update_pending = false;
      }
      update_cv.notify_all();
    }

    gboolean apply_on_loop(gpointer) {
      apply_update();
      return G_SOURCE_REMOVE;
    }

    void exit_notifications() {
      close_notification();
      if (notify_ready) {
        notify_uninit();
        notify_ready = false;
      }
    }

    gboolean exit_on_loop(gpointer) {
      exit_notifications();
      return G_SOURCE_REMOVE;
    }

    void wait_not_pending(std::unique_lock<std::mutex> &lk) {
      if (!update_cv.wait_for(lk, post_wait_limit, [] {
            return !update_pending;
          })) {
        log(2, "Tray update still pending; going on without it");
      }
    }

    // Set when the X server under the tray's display went away; static
    // because the display's exit handler keeps its address for good.
    std::atomic<bool> x_server_lost {false};

    // GDK installs an X I/O error handler that ends the process, which
    // would take the whole host with it when the desktop's X server ends.
    void keep_host_on_x_loss() {
      GdkDisplay *display = gdk_display_get_default();
      if (display == nullptr || std::string_view {G_OBJECT_TYPE_NAME(display)} != "GdkX11Display") {
        return;
      }
      // Looked up at run time: X11 headers stay below this layer.
      using get_xdisplay_t = void *(*) (GdkDisplay *);
      const auto get_xdisplay = reinterpret_cast<get_xdisplay_t>(dlsym(RTLD_DEFAULT, "gdk_x11_display_get_xdisplay"));
      if (get_xdisplay == nullptr || !platf::x11_adopt_display(get_xdisplay(display), &x_server_lost)) {
        log(2, "A lost X server will end the host while the tray runs");
      }
    }

    // Set when the compositor under the tray's Wayland display went away.
    std::atomic<bool> wayland_lost {false};
    // Serve the toolkit's displays, which GTK never closes: kept for the
    // process, the last one the toolkit's default. Tray thread only.
    std::vector<std::unique_ptr<wayland_relay_t>> wayland_relays;

    // GDK's Wayland backend ends the process when its connection breaks
    // (a compositor that crashes or a user who logs out would take the whole
    // host with them): its display reaches the compositor through our relay,
    // which keeps the toolkit's end quiet and open when the compositor goes.
    void open_display_through_relay() {
      if (!wayland_relays.empty() || gdk_display_get_default() != nullptr || std::getenv("WAYLAND_SOCKET") != nullptr) {
        return;
      }
      const std::string_view backend {std::getenv("GDK_BACKEND") != nullptr ? std::getenv("GDK_BACKEND") : ""};
      if (!backend.empty() && backend != "*" && backend.substr(0, 7) != "wayland") {
        return;  // the user chose another backend
      }
      auto relay = wayland_relay_t::open([] {
        wayland_lost = true;
        g_main_context_wakeup(nullptr);
      });
      if (relay == nullptr || !gtk_parse_args(nullptr, nullptr)) {
        return;  // no compositor to reach: GTK tries its other backends itself
      }
      GdkDisplay *display = gdk_display_open(relay->socket_path().c_str());
      if (display == nullptr) {
        return;
      }
      gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
      wayland_relays.push_back(std::move(relay));
    }

    // After the display under the tray went away: GTK keeps its dead
    // default display for good (gtk_init_check answers from it), so a
    // display of the returned compositor or X server is opened beside it and
    // made the default. False while none answers yet (said once a loss).
    bool reopen_lost_display() {
      if (wayland_lost.load()) {
        auto relay = wayland_relay_t::open([] {
          wayland_lost = true;
          g_main_context_wakeup(nullptr);
        });
        if (relay == nullptr) {
          return false;
        }
        GdkDisplay *display = gdk_display_open(relay->socket_path().c_str());
        if (display == nullptr) {
          return false;
        }
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
        wayland_relays.push_back(std::move(relay));
        wayland_lost = false;
        return true;
      }
      const char *name = std::getenv("DISPLAY");
      if (name == nullptr || platf::x11_probe_server(nullptr, platf::x11_setup_bound) != platf::x11_server_e::answers) {
        return false;
      }
      GdkDisplay *display;
      {
        std::unique_lock setup {platf::x11_setup_mutex()};
        display = gdk_display_open(name);
      }
      if (display == nullptr) {
        return false;
      }
      GdkDisplay *lost = gdk_display_get_default();
      gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
      x_server_lost = false;
      // The lost connection's socket reads as ready for ever and its event
      // source with it: kept, the loop would never sleep again.
      if (lost != nullptr && lost != display) {
        gdk_display_close(lost);
      }
      return true;
    }

    // GDK opens its X display in gtk_init_check: not beside another X
    // connection set-up of this process, and not towards an X server that
    // accepts and never answers (GDK would wait for ever).
    bool open_toolkit_display() {
      const char *backend = std::getenv("GDK_BACKEND");
      const bool x11 = std::getenv("DISPLAY") != nullptr &&
                       (std::getenv("WAYLAND_DISPLAY") == nullptr || (backend != nullptr && std::string_view {backend}.starts_with("x11")));
      if (x11 && platf::x11_probe_server(nullptr, platf::x11_setup_bound) == platf::x11_server_e::silent) {
        log(3, "The X server at DISPLAY=%s did not answer within %lld ms", std::getenv("DISPLAY"),
            static_cast<long long>(platf::x11_setup_bound.count()));
        return false;
      }
      std::unique_lock setup {platf::x11_setup_mutex()};
      if (!gtk_init_check(nullptr, nullptr)) {
        log(3, "gtk_init_check() failed");
        return false;
      }
      return true;
    }

    // Without a desktop watcher for status items the indicator falls back on
    // a GtkStatusIcon, an X11 tray icon: on a Wayland display it has nothing
    // to embed in and only makes GTK complain (a critical line on every
    // start of the tray, so after every return of its compositor). There it
    // waits for a watcher instead. Tray thread only.
    void choose_fallback() {
      static auto *indicator_class = static_cast<AppIndicatorClass *>(g_type_class_ref(APP_INDICATOR_TYPE));
      static const auto x11_fallback = indicator_class->fallback;
      static const auto x11_unfallback = indicator_class->unfallback;
      GdkDisplay *display = gdk_display_get_default();
      const bool wayland = display != nullptr && std::string_view {G_OBJECT_TYPE_NAME(display)} == "GdkWaylandDisplay";
      indicator_class->fallback = wayland ? nullptr : x11_fallback;
      indicator_class->unfallback = wayland ? nullptr : x11_unfallback;
    }

    // One creation attempt: true when the tray ran (and has now ended).
    bool run_tray() {
      if ((x_server_lost.load() || wayland_lost.load()) && !reopen_lost_display()) {
        return false;
      }
      open_display_through_relay();
      if (!open_toolkit_display()) {
        return false;
      }
      keep_host_on_x_loss();
      if (!notify_ready) {
        notify_ready = notify_init("tray-icon");
        if (!notify_ready) {
          log(2, "notify_init() failed");
        }
      }
      std::string icon;
      {
        std::lock_guard lk {update_mutex};
        icon = tray_state.icon;
      }
      choose_fallback();
      indicator = app_indicator_new("tray-id", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (indicator == nullptr) {
        log(3, "app_indicator_new() failed");
        return false;
      }
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      apply_update();
      log(1, "System tray created");
      tray_running = true;
      while (true) {
        gtk_main_iteration_do(TRUE);
        if (exit_flag.load() != 0) {
          break;
        }
        if (x_server_lost.load()) {
          log(2, "System tray ended: its X server went away");
          break;
        }
        if (wayland_lost.load()) {
          log(2, "System tray ended: its Wayland compositor went away");
          break;
        }
        log(0, "System tray loop");
      }
      {
        std::unique_lock lk {update_mutex};
        wait_not_pending(lk);
      }
      if (!(x_server_lost.load() || wayland_lost.load())) {
        exit_flag = -1;  // a lost display is waited for again, an ended loop is not
      }
      exit_notifications();
      g_object_unref(indicator);
      indicator = nullptr;
      tray_running = false;
      return true;
    }
  }  // namespace

  void set_log_hook(log_hook_t hook) {
    log_hook.store(hook);
  }

  void log(int level, const char *fmt, ...) {
    const auto hook = log_hook.load();
    if (hook == nullptr) {
      return;
    }
    va_list args;
    va_start(args, fmt);
    const auto text = format(fmt, args);
    va_end(args);
    hook(level, text);
  }

  void set_actions(actions_t a) {
    std::lock_guard lk {actions_mutex};
    actions = std::move(a);
  }

  void set_retry_pause(std::chrono::milliseconds pause) {
    retry_pause_ms.store(pause.count());
  }

  int run() {
    // The tray thread holds the default main context for its whole life, so
    // every state posted from elsewhere is applied here, never on the poster.
    GMainContext *context = g_main_context_default();
    const bool acquired = g_main_context_acquire(context);
    loop_active = true;
    struct release_t {
      GMainContext *context;
      bool acquired;
      ~release_t() {
        loop_active = false;
        if (acquired) {
          g_main_context_release(context);
        }
      }
    } release {context, acquired};
    bool waiting_for_display = false;
    for (int attempt = 1; (waiting_for_display || attempt <= attempts) && exit_flag.load() == 0; ++attempt) {
      if (run_tray()) {
        if (exit_flag.load() != 0 || !(x_server_lost.load() || wayland_lost.load())) {
          return 0;
        }
        // Its display went away: the tray comes back once one answers again,
        // however long that takes (a compositor restarted, a new login).
        waiting_for_display = true;
        attempt = 0;
        log(1, "System tray waits for its display to come back");
      } else if (!waiting_for_display) {
        log(2, "Failed to create system tray (attempt %d)", attempt);
      }
      std::unique_lock lk {pause_mutex};
      // A stop during the pause ends the attempts at once.
      pause_cv.wait_for(lk, std::chrono::milliseconds {retry_pause_ms.load()}, [] {
        return exit_flag.load() != 0;
      });
    }
    exit_notifications();
    if (exit_flag.load() == 0) {
      log(2, "Failed to create system tray after retries");
    }
    return 1;
  }

  void start_thread() {
    std::lock_guard lk {thread_mutex};
    if (!tray_thread.joinable()) {
      exit_flag = 0;
      action_pool.start();
      tray_thread = std::thread {run};
    }
  }

  void stop() {
    tray_running = false;
    std::thread ending;
    {
      std::lock_guard lk {thread_mutex};
      ending = std::move(tray_thread);
    }
    if (!ending.joinable()) {
      return;
    }
    {
      std::unique_lock lk {update_mutex};
      wait_not_pending(lk);
      exit_flag = -1;
    }
    update_cv.notify_all();
    {
      std::lock_guard lk {pause_mutex};
    }
    pause_cv.notify_all();
    g_main_context_invoke(nullptr, exit_on_loop, nullptr);
    if (ending.get_id() == std::this_thread::get_id()) {
      ending.detach();
    } else {
      ending.join();
    }
    // No entry can be activated any more; what was asked still runs. An
    // action that stops the tray leaves its own worker to the exit.
    if (!on_action_worker) {
      action_pool.stop();
    }
  }

  tray_state_t current_state() {
    std::lock_guard lk {update_mutex};
    return tray_state;
  }

  tray_state_t shown_state() {
    std::lock_guard lk {update_mutex};
    return shown;
  }

  void post_update(tray_state_t state) {
    if (g_main_context_is_owner(g_main_context_default())) {
      // The tray thread itself: a wait would block the only thread that
      // applies, so the state supersedes any pending one and applies now.
      {
        std::lock_guard lk {update_mutex};
        tray_state = std::move(state);
      }
      apply_update();
      return;
    }
    if (!loop_active.load()) {
      std::lock_guard direct {direct_apply_mutex};
      {
        std::lock_guard lk {update_mutex};
        if (!tray_running.load()) {
          return;
        }
        tray_state = std::move(state);
      }
      apply_update();
      return;
    }
    {
      std::unique_lock lk {update_mutex};
      if (!tray_running.load()) {
        return;
      }
      wait_not_pending(lk);
      tray_state = std::move(state);
      update_pending = true;
    }
    g_main_context_invoke(nullptr, apply_on_loop, nullptr);
    std::unique_lock lk {update_mutex};
    wait_not_pending(lk);
  }

  void post_notification(const std::function<void(tray_state_t &)> &fill) {
    if (!is_running()) {
      return;
    }
    auto state = current_state();
    fill(state);
    post_update(std::move(state));
  }

  void show_streaming_started(const std::string &app_name) {
    if (!is_running()) {
      return;
    }
    tray_state_t state;
    {
      std::lock_guard lk {update_mutex};
      if (!app_name.empty() && app_name == shown_app && tray_state.icon == "veltra-playing") {
        return;
      }
      std::snprintf(force_close_label, sizeof(force_close_label), "Force close [%s]", app_name.c_str());
      menu[2].text = force_close_label;
      shown_app = app_name;
      state = tray_state;
    }
    state.icon = "veltra-playing";
    state.notification_icon = "veltra-playing";
    state.notification_title = "App launched";
    state.notification_text = format_text("%s launched.", app_name);
    state.tooltip = "Streaming started for " + app_name;
    state.notification_callback = {};
    post_update(std::move(state));
  }

  void show_streaming_paused(const std::string &app_name) {
    post_notification([&](tray_state_t &state) {
      const auto text = format_text("Streaming paused for %s", app_name);
      state.icon = "veltra-pausing";
      state.notification_icon = "veltra-pausing";
      state.notification_title = "Stream Paused";
      state.notification_text = text;
      state.tooltip = text;
      state.notification_callback = {};
    });
  }

  void show_application_stopped(const std::string &app_name) {
    if (!is_running()) {
      return;
    }
    {
      std::lock_guard lk {update_mutex};
      menu[2].text = "Reload Apps";
      shown_app.clear();
    }
    post_notification([&](tray_state_t &state) {
      state.icon = "veltra-tray";
      state.notification_icon = "veltra-tray";
      state.notification_title = "Application Stopped";
      state.notification_text = format_text("Streaming stopped for %s", app_name);
      state.tooltip = "Quillmere";
      state.notification_callback = {};
    });
  }

  void show_launch_error(const std::string &app_name, int exit_code) {
    if (!is_running()) {
      return;
    }
    {
      std::lock_guard lk {update_mutex};
      shown_app.clear();
    }
    char text[256];
    std::snprintf(text, sizeof(text), "Application %s exited too fast with code %d. Click here to terminate the stream.",
                  app_name.c_str(), exit_code);
    post_notification([&](tray_state_t &state) {
      state.icon = "veltra-tray";
      state.notification_icon = "veltra-tray";
      state.notification_title = "Launch Error";
      state.notification_text = text;
      state.tooltip = "Quillmere";
      state.notification_callback = [] {
        log(1, "Force stop from notification");
        actions_t a;
        {
          std::lock_guard lk {actions_mutex};
          a = actions;
        }
        if (a.force_stop) {
          a.force_stop();
        }
      };
    });
  }

}  // namespace system_tray
