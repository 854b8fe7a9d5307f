// A bound on the waits of one X11 capture display for its server: a reply
// that does not come in time shuts the display's connections down, so the
// waiting call fails as on a lost server and they are never used again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platf {

  // How long a capture display waits for one answer of its X server (a
  // frame, the cursor, the root's size, the close's round trip): well below
  // the 10 s a stream's end may take, far above what a busy server needs.
  inline constexpr std::chrono::milliseconds x11_reply_bound {3000};

  class x11_deadline_t {
  public:
    // `name` names the server in the line logged when a wait overruns.
    x11_deadline_t(std::chrono::milliseconds bound, std::string name);
    // Joins the watcher; the connections are closed by their owners first.
    ~x11_deadline_t();

    x11_deadline_t(const x11_deadline_t &) = delete;
    x11_deadline_t &operator=(const x11_deadline_t &) = delete;

    // A connection (by its socket) that is shut down when a wait overruns.
    // A duplicate is kept, so a socket number its owner closed and the
    // process reused is never touched.
    void add_connection(int fd);

    // Held across calls that wait for the server; waits of several threads
    // may overlap, each with its own deadline.
    class wait_t {
    public:
      explicit wait_t(x11_deadline_t &owner);
      ~wait_t();
      wait_t(const wait_t &) = delete;
      wait_t &operator=(const wait_t &) = delete;

    private:
      x11_deadline_t &owner_;
      std::size_t slot_;
    };

    // True once a wait overran: the connections are shut down for good.
    bool expired();

  private:
    using time_point = std::chrono::steady_clock::time_point;

    void watch(std::stop_token stop);

    const std::chrono::milliseconds bound_;
    const std::string name_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<int> fds_;  // guarded by mutex_: our duplicates
    std::vector<time_point> deadlines_;  // guarded by mutex_: max() marks a free slot
    bool expired_ = false;  // guarded by mutex_
    std::jthread watcher_;  // last: started once the fields above exist
  };

}  // namespace platf
