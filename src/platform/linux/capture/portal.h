// xdg-desktop-portal ScreenCast capture: the portal session over D-Bus, the
// stream choice, the restore token, and the listing of screen-cast streams.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"

namespace portal {

  struct pipewire_streaminfo_t {
    std::uint32_t node_id = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::string name;  // the Wayland output at that place; empty when none
  };

  // "position-{x}x{y}-resolution-{w}x{h}".
  std::string position_name(const pipewire_streaminfo_t &stream);

  // The name a stream is known by: its output name, else its position name.
  std::string display_name(const pipewire_streaminfo_t &stream);

  // "Marrowby" followed by the counter after incrementing it; the two
  // counters are process-wide and safe to use from any thread.
  std::string next_request_token();
  std::string next_session_token();

  // The restore token as last loaded or saved.
  std::string restore_token();

  // How long a Request may stay unanswered (a user may be answering the
  // portal's dialog); changed only by tests.
  void set_response_timeout(std::chrono::milliseconds timeout);

  // Whether a Request has been waiting for its answer longer than a
  // portal takes by itself (a second): a dialog waits for its user.
  bool waiting_for_user();

  // From now on a Request that waits for its user (the Share dialog) gives
  // up within a tenth of a second, and later ones at once: the host stops.
  void stop_waiting();

  // Whether the user refused screen sharing (the portal answered a Request
  // "cancelled": Cancel on the Share dialog). From then on no portal
  // session is set up, so no dialog comes back, until ask_again.
  bool share_refused();

  // The next portal session may ask the user again: a client's launch after
  // a refusal asks once more.
  void ask_again();

  // The bound of the connection set-up to the session bus.
  inline constexpr std::chrono::milliseconds connect_bound {3000};

  // The bound of a portal session's Close and of the check whether it is
  // still there, both of a stream's end.
  inline constexpr std::chrono::milliseconds close_bound {2000};

  // Whether portal streams still offer a maximum frame rate.
  bool use_max_framerate();

  // Whether the session bus's portal offers monitor screen casts (or the
  // process holds elevated capabilities, as enumerate_displays answers),
  // asked of its properties: no session, so no dialog and no wait for a
  // user. The bus may start the portal, once; each call waits
  // connect_bound for its answer, and a portal that gave none is asked
  // again when it takes its name on the bus and every 10 s: this waits
  // until it answers or `stop`, so it runs on a thread of its own, never
  // the main thread. `silent` is called when the first answer did not
  // come in time.
  bool offers_screencast(const std::stop_token &stop, const std::function<void()> &silent = {});

  // Whether a session bus is named or at its usual place (nothing is sent
  // to it); logs once per call when none is.
  bool session_bus_present();

  // One name per screen-cast stream; empty when D-Bus or the portal cannot
  // be reached; ["init"] while the process holds elevated capabilities.
  std::vector<std::string> enumerate_displays();

  // The portal display for a stream, or empty (logged).
  std::shared_ptr<platf::display_t> make_display(platf::mem_type_e mem_type, const std::string &name, const video::config_t &config);

}  // namespace portal
