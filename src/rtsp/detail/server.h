// The RTSP server's internals shared by its files: the server object, the
// connection object, the response path and the registry calls routing uses.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "foundation/report_throttle.h"
#include "foundation/task_pool.h"
#include "rtsp/framing.h"
#include "rtsp/message.h"
#include "rtsp/rtsp.h"

namespace rtsp_stream {

  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

  struct rtsp_server_t;
  class socket_t;

  using handler_t = std::function<bool(rtsp_server_t *, std::shared_ptr<socket_t>, std::shared_ptr<launch_session_t>, msg_owner_t &&)>;
  using reserve_t = std::function<std::shared_ptr<launch_session_t>(const std::shared_ptr<launch_session_t> &)>;

  // Limits that keep a slow or hostile peer from holding the server: a
  // connection delivers its request within the read deadline, and a reply is
  // taken within the write deadline. Tests shorten them.
  struct deadlines_t {
    std::chrono::milliseconds read {10000};
    std::chrono::milliseconds write {5000};
  };
  deadlines_t deadlines();
  void set_deadlines(const deadlines_t &limits);
  inline constexpr int max_connections = 64;
  // Below the whole cap, so one address cannot hold it.
  inline constexpr int max_connections_per_address = 16;
  inline constexpr std::chrono::milliseconds accept_retry_pause {500};

  // One TCP connection carrying one request.
  class socket_t: public std::enable_shared_from_this<socket_t> {
  public:
    socket_t(rtsp_server_t &server, asio::io_context &io);
    ~socket_t();
    socket_t(const socket_t &) = delete;
    socket_t &operator=(const socket_t &) = delete;

    void read();
    void dispatch(msg_owner_t msg);
    void close();
    // Stops the read deadline: the request is complete.
    void request_complete();
    void start_deadline();

    std::function<void(std::shared_ptr<socket_t>, msg_owner_t &&)> on_message;
    tcp::socket tcp_socket;
    std::array<char, rtsp_buffer_size> buffer {};
    char *crlf = nullptr;
    char *cursor = nullptr;
    std::shared_ptr<launch_session_t> bound_launch;
    std::shared_ptr<launch_session_t> pending_launch;
    std::vector<std::shared_ptr<launch_session_t>> candidate_launches;
    reserve_t reserve_plaintext;
    reserve_t reserve_encrypted;
    std::string peer_address;
    // A pending launch named the peer's address when it was accepted.
    bool named_address = false;

  private:
    void handle_read_plaintext(const boost::system::error_code &ec, std::size_t count);
    void handle_plaintext_payload(const boost::system::error_code &ec, std::size_t count);
    void read_plaintext_payload();
    void handle_read_unbound_prefix(const boost::system::error_code &ec, std::size_t count);
    void handle_read_unbound_header(const boost::system::error_code &ec, std::size_t count);
    void handle_read_unbound_encrypted(const boost::system::error_code &ec, std::size_t count, std::uint32_t length);
    char *end() { return buffer.data() + buffer.size(); }

    rtsp_server_t &server_;
    asio::steady_timer deadline_;
  };

  struct rtsp_server_t {
    rtsp_server_t();

    void handle_accept(const boost::system::error_code &ec);
    void handle_msg(std::shared_ptr<socket_t> socket, msg_owner_t &&msg);
    void start_accept();
    void rearm_expiry();
    // Makes room for an accepted, routed connection: false when it must be
    // closed instead (see the definition).
    bool admit(const std::shared_ptr<socket_t> &socket);
    // Posts an expiry pass to the I/O thread (from any thread).
    void post_expiry();

    // Queues the start-up of an announced launch on the start-up worker.
    // When the start-up throws, or the queueing itself (the exception then
    // passes on), its count goes again through finish_startup.
    void run_startup(std::optional<std::array<std::uint8_t, 16>> display_id, std::function<void()> task);
    // The end of one start-up, under the lifecycle gate: its count goes and
    // the display side hears that the launch's pending state changed.
    void finish_startup(std::optional<std::array<std::uint8_t, 16>> display_id);

    // Declared before the I/O context: connection objects that its handlers
    // still hold count themselves down while it is destroyed.
    int open_connections = 0;  // I/O thread only
    std::atomic<int> startups_in_flight {0};
    std::atomic<bool> stopping {false};

    asio::io_context io;
    tcp::acceptor acceptor {io};
    asio::steady_timer expiry_timer {io};
    asio::steady_timer accept_retry {io};
    std::unordered_map<std::string_view, handler_t> handlers;
    std::shared_ptr<socket_t> next_socket;
    // Routed connections in accept order, for admit(). I/O thread only.
    std::vector<std::weak_ptr<socket_t>> connections;
    logging::report_throttle_t refusals;  // I/O thread only
    thread_pool_util::ThreadPool task_pool;
  };

  // ---- response path ----

  // Builds a response record and sends it (sealed when the launch encrypts).
  void respond(tcp::socket &sock, launch_session_t *launch, rtsp_option_t *options, int code, const char *status, int seq,
               std::string_view payload);
  void respond(tcp::socket &sock, launch_session_t *launch, msg_owner_t &resp);

  // Writes everything within the write deadline: 0, or -1 on failure.
  int send(tcp::socket &sock, std::string_view data);

  // The text form of the peer's address, IPv4-mapped addresses as IPv4, as
  // the GameStream server writes a launch's source address.
  std::string address_text(const asio::ip::address &address);

  // ---- handlers ----

  bool cmd_option(rtsp_server_t *, std::shared_ptr<socket_t>, std::shared_ptr<launch_session_t>, msg_owner_t &&);
  bool cmd_describe(rtsp_server_t *, std::shared_ptr<socket_t>, std::shared_ptr<launch_session_t>, msg_owner_t &&);
  bool cmd_setup(rtsp_server_t *, std::shared_ptr<socket_t>, std::shared_ptr<launch_session_t>, msg_owner_t &&);
  bool cmd_play(rtsp_server_t *, std::shared_ptr<socket_t>, std::shared_ptr<launch_session_t>, msg_owner_t &&);
  bool cmd_announce(rtsp_server_t *, std::shared_ptr<socket_t>, std::shared_ptr<launch_session_t>, msg_owner_t &&);

  // The SDP text DESCRIBE answers with.
  std::string describe_text(const launch_session_t &launch, std::string_view gamepad, int encryption_mode, bool ref_frame_invalidation,
                            int hevc_mode, int av1_mode, int sablewave_mode);

  // The SETUP reply options for a target; empty for an unknown stream type.
  struct setup_reply_t {
    bool found = false;
    std::uint16_t port = 0;
    bool control = false;
  };
  setup_reply_t setup_stream(std::string_view target);

}  // namespace rtsp_stream
