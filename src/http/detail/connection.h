// One accepted connection: reads requests, runs their routes and writes the
// replies that response_t hands over, on the server's I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "http/detail/core.h"
#include "http/detail/places.h"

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
    using phase_e = detail::phase_e;
    phase_e phase() const noexcept { return phase_; }
    std::chrono::steady_clock::time_point phase_since() const noexcept { return phase_since_; }
    // The caps' view of it (see places.h).
    place_t place() const;
    const std::string &address() const noexcept { return address_; }
    const std::string &group() const noexcept { return group_; }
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
    std::string group_;  // what the caps count it under, with the address
    bool closed_ = false;
    const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
    std::size_t requests_ = 0;  // heads read
    // The last head read showed credentials the server knows, or the TLS
    // client check admitted the connection.
    bool credentialed_ = false;
    // The last head came from a peer the server knows without credentials
    // (settings.known_peer): credentialed for the caps' places alone.
    bool known_ = false;

  private:
    phase_e phase_ = phase_e::waiting;
    std::chrono::steady_clock::time_point phase_since_ = std::chrono::steady_clock::now();
  };

  // Creates the connection for an accepted socket and starts it (I/O thread).
  std::shared_ptr<connection_t> make_connection(const std::shared_ptr<core_t> &core, tcp::socket socket);

}  // namespace http::server::detail
