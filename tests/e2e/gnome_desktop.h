// A GNOME desktop without GNOME Shell (which needs a system bus): headless
// mutter with one virtual monitor, PipeWire and WirePlumber, and the
// desktop's portals with their GNOME back end alone, on a session bus of its
// own, all as the unprivileged user (mutter refuses root). Beside it, what a
// test needs to see and answer the portal's "Share" dialog as a user would:
// the monitor read through a screen cast of mutter's own, and the pointer
// moved through mutter's remote-desktop API.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

  class gnome_desktop_t {
  public:
    gnome_desktop_t();
    ~gnome_desktop_t();
    gnome_desktop_t(const gnome_desktop_t &) = delete;
    gnome_desktop_t &operator=(const gnome_desktop_t &) = delete;

    // Empty when mutter, the portals and the session programs are installed.
    static std::string missing();

    // Starts it all and waits (bounded) until the portal answers; false
    // with the reason in error().
    bool start(int width, int height);

    // Ends mutter as a crash would; the rest of the session stays.
    bool kill_compositor();

    // Sends mutter `signal` (SIGSTOP: a compositor that stops answering).
    bool signal_compositor(int signal);

    // What the host needs to live on this desktop.
    std::map<std::string, std::string> host_env() const;

    const std::string &error() const { return error_; }
    std::string logs() const;
    const std::string &runtime_dir() const { return dir_; }
    std::string bus_address() const { return address_; }

  private:
    std::string dir_;
    std::string address_;
    std::string error_;
    pid_t pgid_ = -1;
  };

  // One BGRx picture of the monitor.
  struct screen_picture_t {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgrx;  // rows packed

    // R, G, B of one pixel.
    std::array<int, 3> rgb(int x, int y) const {
      const auto *p = &bgrx[(static_cast<std::size_t>(y) * width + x) * 4];
      return {p[2], p[1], p[0]};
    }
  };

  // Answers the portal's "Share" dialog whenever it shows: picks the monitor
  // in its list, then presses "Share", with the pointer, and counts the
  // dialogs it answered; or presses "Cancel" while refusals are asked for.
  // Also keeps the latest picture of the monitor.
  class share_dialog_answerer_t {
  public:
    explicit share_dialog_answerer_t(const gnome_desktop_t &desktop);
    ~share_dialog_answerer_t();
    share_dialog_answerer_t(const share_dialog_answerer_t &) = delete;
    share_dialog_answerer_t &operator=(const share_dialog_answerer_t &) = delete;

    // False with the reason in error() when the pointer or the screen cast
    // could not be set up.
    bool start();
    const std::string &error() const { return error_; }

    int dialogs() const { return dialogs_.load(); }

    // The next `count` dialogs are refused with "Cancel" (counted too).
    void refuse_next(int count) { refusals_ = count; }

    // The next picture of the monitor (mutter paints one when the pointer
    // moves), waiting at most `limit`.
    std::optional<screen_picture_t> picture(std::chrono::milliseconds limit);

    void on_frame(const screen_picture_t &picture);

  private:
    bool command(const std::string &line);
    std::string reply();
    void run();

    const gnome_desktop_t &desktop_;
    std::string error_;
    pid_t helper_ = -1;
    int to_helper_ = -1;
    int from_helper_ = -1;
    pw_thread_loop *loop_ = nullptr;
    pw_stream *stream_ = nullptr;
    spa_video_info_raw format_ {};
    std::mutex mutex_;
    std::optional<screen_picture_t> latest_;  // guarded by mutex_
    std::uint64_t pictures_ = 0;  // guarded by mutex_
    std::atomic<bool> stop_ {false};
    std::atomic<int> dialogs_ {0};
    std::atomic<int> refusals_ {0};
    std::thread thread_;

    friend void gnome_param_changed(void *, std::uint32_t, const spa_pod *);
    friend void gnome_process(void *);
  };

}  // namespace e2e
