// One accepted connection: reads requests, runs their routes and writes the
// replies that response_t hands over, on the server's I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/detail/core.h"

namespace http::server::detail {

  class connection_t: public std::enable_shared_from_this<connection_t> {
  public:
    virtual ~connection_t() = default;

    // From any thread: queues bytes of the current reply for writing; final
    // ends the reply, after which the connection closes (close) or reads the
    // next request. The callback gets an error when the server has stopped.
    void submit(std::string bytes, send_callback_t callback, bool final, bool close);

    // From any thread: the peer closed or reset the connection (or it is
    // closed here) while a reply is still owed. Looks at the socket without
    // reading from it.
    bool peer_gone() const;

    // I/O thread.
    virtual void start() = 0;
    virtual void close_now() = 0;

    // What the connection is doing, for the connection caps (I/O thread).
    enum class phase_e {
      handshake,  // TLS handshake in progress
      waiting,  // for a request, reading its head, or a small body nobody vouched for
      request,  // reading a vouched-for body or waiting for its handler (or its next piece)
      writing,  // a reply's bytes leaving; phase_since is the peer's last progress
      closing,  // answered; waiting for the peer's close (close-notify or drain)
    };
    phase_e phase() const noexcept { return phase_; }
    std::chrono::steady_clock::time_point phase_since() const noexcept { return phase_since_; }
    // Never pushed out: a request being served, or a reply the peer took
    // some of within the last `stall` (a writing connection that has not
    // moved since then is no safer than a stranger's).
    bool is_protected(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration stall) const noexcept {
      return phase_ == phase_e::request || (phase_ == phase_e::writing && now - phase_since_ < stall);
    }
    const std::string &address() const noexcept { return address_; }
    bool is_closed() const noexcept { return closed_; }
    // Waits for its next request after answering one, with no byte of it
    // read yet: a client's kept-alive connection rather than a stranger's.
    virtual bool kept_alive() const noexcept = 0;

  protected:
    explicit connection_t(std::shared_ptr<core_t> core): core_ {std::move(core)} {}

    virtual void on_submit(std::string bytes, send_callback_t callback, bool final, bool close) = 0;

    void enter(phase_e phase) {
      phase_ = phase;
      phase_since_ = std::chrono::steady_clock::now();
    }

    std::shared_ptr<core_t> core_;
    // The socket's descriptor while it is open, -1 after; for peer_gone.
    std::atomic<int> peer_fd_ {-1};
    std::string address_;  // the peer's, once start() has read it
    bool closed_ = false;

  private:
    phase_e phase_ = phase_e::waiting;
    std::chrono::steady_clock::time_point phase_since_ = std::chrono::steady_clock::now();
  };

  // Creates the connection for an accepted socket and starts it (I/O thread).
  std::shared_ptr<connection_t> make_connection(const std::shared_ptr<core_t> &core, tcp::socket socket);

}  // namespace http::server::detail
