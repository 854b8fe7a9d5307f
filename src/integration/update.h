// Update check: asks the publisher's release list whether a newer release
// exists and has the tray announce it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "integration/version.h"

namespace update {

  struct release_t {
    std::string tag;  // as published, a leading "v" included
    std::string page_url;  // the release's html_url
  };

  // Requests a check on a thread of its own; at most one check runs at a
  // time. Without `force` the interval setting and the throttle apply.
  void trigger_check(bool force);

  // A stream has started: a forced check 3 seconds after the latest start,
  // on one thread of its own that stop() ends and joins.
  void on_stream_started();

  // Shows (through the tray) or suppresses the notice of a newer release.
  void notify_new_release(const std::string &tag, bool prerelease);

  // The notification's click: opens the announced release page, when it is
  // an https page on the release-page host.
  void open_release_page();

  // The version of the last release announced; saved with the pairing state.
  std::string last_notified_version();
  void set_last_notified_version(std::string version);

  // Bounds of the release request (connect 10 s, whole transfer 30 s);
  // tests shorten them.
  void set_request_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

  // True while a check runs.
  bool check_in_progress();

  // Shutdown: refuses every later trigger, aborts a transfer in flight and
  // waits (within `bound`) until no check runs. False when one still ran.
  bool stop(std::chrono::milliseconds bound = std::chrono::seconds {5});

  namespace detail {
    // The newest non-draft stable release and (only when `prereleases`) the
    // newest non-draft pre-release of a release list. False with the
    // reader's message when the body is not such a list.
    bool walk_release_list(std::string_view body, bool prereleases, release_t &stable, release_t &pre, std::string &error);

    // Forgets every check and notification of this process, and a stop (tests).
    void reset_state();

    // When the latest check finished its request (tests).
    void set_last_check(std::chrono::steady_clock::time_point when);

    // True when a release page may be opened: an https address on exactly
    // `host`, with nothing an opener could take as a further argument.
    bool release_page_allowed(const std::string &url, const std::string &host);

    // Waits until no check runs; false when the time ran out.
    bool wait_idle(std::chrono::milliseconds timeout);
  }  // namespace detail

}  // namespace update
