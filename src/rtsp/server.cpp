// The RTSP server: listening socket, I/O thread, connection reads, routing
// of each connection to its pending launch, and the response path.
#include "rtsp/detail/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "config/records/config.h"
#include "config/shutdown.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "foundation/net.h"
#include "rtsp/detail/pending_launches.h"

namespace rtsp_stream {

  namespace {
    // The running server, for threads outside it that change the registry.
    std::mutex instance_mutex;
    rtsp_server_t *instance = nullptr;  // guarded by instance_mutex

    void name_thread(const char *name) {
      pthread_setname_np(pthread_self(), name);
    }

    // Option values a log line may not show (they bind a client's streams);
    // only their size is logged.
    bool secret_option(const char *name) {
      return std::strcmp(name, "X-SS-Ping-Payload") == 0 || std::strcmp(name, "X-SS-Connect-Data") == 0;
    }

    void bad_request(tcp::socket &sock, launch_session_t *launch) {
      respond(sock, launch, nullptr, 400, "BAD REQUEST", 0, {});
    }
  }  // namespace

  namespace {
    std::atomic<std::chrono::milliseconds::rep> read_deadline_ms {deadlines_t {}.read.count()};
    std::atomic<std::chrono::milliseconds::rep> write_deadline_ms {deadlines_t {}.write.count()};
  }  // namespace

  deadlines_t deadlines() {
    return {std::chrono::milliseconds {read_deadline_ms.load()}, std::chrono::milliseconds {write_deadline_ms.load()}};
  }

  void set_deadlines(const deadlines_t &limits) {
    read_deadline_ms = limits.read.count();
    write_deadline_ms = limits.write.count();
  }

  std::string address_text(const asio::ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
  }

  // ---- connection ----

  socket_t::socket_t(rtsp_server_t &server, asio::io_context &io):
      tcp_socket {io},
      server_ {server},
      deadline_ {io} {
    cursor = buffer.data();
    ++server_.open_connections;
  }

  socket_t::~socket_t() {
    --server_.open_connections;
  }

  void socket_t::start_deadline() {
    deadline_.expires_after(deadlines().read);
    deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
      if (auto self = weak.lock(); self && !ec) {
        QM_LOG(debug) << "RTSP: closing a connection that did not finish its request in time";
        self->close();
      }
    });
  }

  void socket_t::request_complete() {
    deadline_.cancel();
  }

  void socket_t::close() {
    boost::system::error_code ec;
    tcp_socket.close(ec);
    deadline_.cancel();
  }

  void socket_t::dispatch(msg_owner_t msg) {
    request_complete();
    auto self = shared_from_this();
    on_message(std::move(self), std::move(msg));
  }

  void socket_t::read() {
    if (bound_launch) {
      if (cursor >= end()) {
        QM_LOG(error) << "RTSP: read(): Exceeded maximum rtsp packet size: " << rtsp_buffer_size;
        bad_request(tcp_socket, nullptr);
        close();
        return;
      }
      tcp_socket.async_read_some(asio::buffer(cursor, static_cast<std::size_t>(end() - cursor)),
                                 [self = shared_from_this()](const boost::system::error_code &ec, std::size_t count) {
                                   self->handle_read_plaintext(ec, count);
                                 });
      return;
    }
    if (!pending_launch && candidate_launches.empty()) {
      close();
      return;
    }
    asio::async_read(tcp_socket, asio::buffer(cursor, 4), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t count) {
      self->handle_read_unbound_prefix(ec, count);
    });
  }

  void socket_t::handle_read_plaintext(const boost::system::error_code &ec, std::size_t count) {
    QM_LOG(debug) << "handle_read_plaintext(): Handle read of size: " << count << " bytes";
    if (ec) {
      QM_LOG(error) << "RTSP: handle_read_plaintext(): Couldn't read from tcp socket: " << ec.message();
      boost::system::error_code close_ec;
      tcp_socket.close(close_ec);
      if (close_ec) {
        QM_LOG(error) << "RTSP: handle_read_plaintext(): Couldn't close tcp socket: " << close_ec.message();
      }
      deadline_.cancel();
      return;
    }
    char *stop = cursor + count;
    char *from = std::max(buffer.data(), cursor - 4);
    static constexpr char blank_line[] = "\r\n\r\n";
    char *found = std::search(from, stop, blank_line, blank_line + 4);
    if (found != stop) {
      crlf = found + 4;
      cursor = crlf;
      handle_plaintext_payload({}, static_cast<std::size_t>(stop - crlf));
      return;
    }
    cursor = stop;
    read();
  }

  void socket_t::handle_plaintext_payload(const boost::system::error_code &ec, std::size_t count) {
    QM_LOG(debug) << "handle_plaintext_payload(): Handle read of size: " << count << " bytes";
    const auto close_path = [this] {
      boost::system::error_code close_ec;
      tcp_socket.close(close_ec);
      if (close_ec) {
        QM_LOG(error) << "RTSP: handle_plaintext_payload(): Couldn't close tcp socket: " << close_ec.message();
      }
      deadline_.cancel();
    };
    if (ec) {
      QM_LOG(error) << "RTSP: handle_plaintext_payload(): Couldn't read from tcp socket: " << ec.message();
      close_path();
      return;
    }
    char *stop = cursor + count;
    msg_owner_t msg {new _RTSP_MESSAGE {}};
    if (const int code = parse_rtsp_message(msg.get(), buffer.data(), static_cast<int>(stop - buffer.data())); code != 0) {
      QM_LOG(error) << "Malformed RTSP message: [" << code << ']';
      bad_request(tcp_socket, nullptr);
      close_path();
      return;
    }
    std::size_t content_length = 0;
    if (const auto *option = find_option(msg.get(), "Content-length")) {
      QM_LOG(debug) << "Found Content-Length: " << option->value << " bytes";
      const char *digit = option->value;
      while (*digit && (*digit < '0' || *digit > '9')) {
        ++digit;
      }
      // Digits beyond what the buffer could hold are no length we can wait for.
      for (; *digit >= '0' && *digit <= '9' && content_length <= rtsp_buffer_size; ++digit) {
        content_length = content_length * 10 + static_cast<std::size_t>(*digit - '0');
      }
    }
    const auto body = static_cast<std::size_t>(stop - crlf);
    if (body < content_length) {
      cursor = stop;
      read_plaintext_payload();
      return;
    }
    if (body > content_length) {
      QM_LOG(warning) << "(end - socket->crlf) > content_length -- " << body << " > " << content_length;
    }
    dump_message(msg.get());
    cursor = stop;
    dispatch(std::move(msg));
  }

  void socket_t::read_plaintext_payload() {
    if (cursor < end()) {
      tcp_socket.async_read_some(asio::buffer(cursor, static_cast<std::size_t>(end() - cursor)),
                                 [self = shared_from_this()](const boost::system::error_code &ec, std::size_t count) {
                                   self->handle_plaintext_payload(ec, count);
                                 });
      return;
    }
    QM_LOG(error) << "RTSP: read_plaintext_payload(): Exceeded maximum rtsp packet size: " << rtsp_buffer_size;
    bad_request(tcp_socket, nullptr);
    close();
  }

  void socket_t::handle_read_unbound_prefix(const boost::system::error_code &ec, std::size_t count) {
    if (ec || count != 4) {
      close();
      return;
    }
    if (!candidate_launches.empty() && (static_cast<unsigned char>(buffer[0]) & 0x80)) {
      asio::async_read(tcp_socket, asio::buffer(buffer.data() + 4, encrypted_header_size - 4),
                       [self = shared_from_this()](const boost::system::error_code &ec, std::size_t count) {
                         self->handle_read_unbound_header(ec, count);
                       });
      return;
    }
    if (pending_launch && reserve_plaintext) {
      if (auto launch = reserve_plaintext(pending_launch)) {
        bound_launch = std::move(launch);
        cursor += 4;
        read();
        return;
      }
      QM_LOG(info) << "Plaintext RTSP launch expired or was canceled before transport framing completed.";
    }
    close();
  }

  void socket_t::handle_read_unbound_header(const boost::system::error_code &ec, std::size_t count) {
    if (ec || count != encrypted_header_size - 4) {
      close();
      return;
    }
    const auto header = read_frame_header(reinterpret_cast<const std::uint8_t *>(buffer.data()));
    if (!acceptable_frame_header(header)) {
      QM_LOG(warning) << "Rejecting unbound RTSP connection without a valid encrypted header.";
      close();
      return;
    }
    asio::async_read(tcp_socket, asio::buffer(buffer.data() + encrypted_header_size, header.length),
                     [self = shared_from_this(), length = header.length](const boost::system::error_code &ec, std::size_t count) {
                       self->handle_read_unbound_encrypted(ec, count, length);
                     });
  }

  void socket_t::handle_read_unbound_encrypted(const boost::system::error_code &ec, std::size_t count, std::uint32_t length) {
    if (ec || count < length) {
      close();
      return;
    }
    const auto *frame = reinterpret_cast<const std::uint8_t *>(buffer.data());
    const std::size_t size = encrypted_header_size + length;
    std::shared_ptr<launch_session_t> match;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> attempt;
    for (const auto &candidate : candidate_launches) {
      if (!candidate || !candidate->rtsp_cipher) {
        continue;
      }
      attempt.clear();
      if (!open_client_frame(*candidate->rtsp_cipher, frame, size, attempt)) {
        continue;
      }
      if (match) {
        QM_LOG(error) << "Encrypted RTSP matched more than one pending launch; rejecting ambiguous transport.";
        close();
        return;
      }
      match = candidate;
      plain.swap(attempt);
    }
    if (!match) {
      QM_LOG(warning) << "Encrypted RTSP authentication did not match a pending launch.";
      close();
      return;
    }
    if (!reserve_encrypted) {
      QM_LOG(error) << "Encrypted RTSP transport has no pending-session reservation callback.";
      close();
      return;
    }
    auto launch = reserve_encrypted(match);
    if (!launch) {
      QM_LOG(info) << "Encrypted RTSP launch expired or was canceled before transport authentication completed.";
      close();
      return;
    }
    bound_launch = std::move(launch);
    msg_owner_t msg {new _RTSP_MESSAGE {}};
    if (parse_rtsp_message(msg.get(), reinterpret_cast<const char *>(plain.data()), static_cast<int>(plain.size())) != 0) {
      bad_request(tcp_socket, bound_launch.get());
      close();
      return;
    }
    dump_message(msg.get());
    dispatch(std::move(msg));
  }

  // ---- response path ----

  int send(tcp::socket &sock, std::string_view data) {
    const int fd = sock.native_handle();
    const auto deadline = std::chrono::steady_clock::now() + deadlines().write;
    while (!data.empty()) {
      const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        QM_LOG(error) << "RTSP: Couldn't send data over tcp socket: " << std::strerror(errno);
        return -1;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd pfd {fd, POLLOUT, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) == 0) {
        // A peer that takes nothing holds the I/O thread no longer than this.
        QM_LOG(error) << "RTSP: Couldn't send data over tcp socket: write deadline passed";
        return -1;
      }
    }
    return 0;
  }

  void respond(tcp::socket &sock, launch_session_t *launch, msg_owner_t &resp) {
    auto *payload = resp->payload;
    const auto payload_len = resp->payload_len;
    resp->payload = nullptr;
    resp->payload_len = 0;
    int length = 0;
    char *raw = serialize_rtsp_message(resp.get(), length);
    resp->payload = payload;
    resp->payload_len = payload_len;
    if (!raw) {
      QM_LOG(error) << "RTSP: couldn't build the response text";
      return;
    }
    const std::string head {raw, static_cast<std::size_t>(length)};
    std::free(raw);
    const std::string_view body {payload ? payload : "", payload ? static_cast<std::size_t>(payload_len) : 0};

    if (resp->kind == type_response) {
      QM_LOG(debug) << "RTSP RESPONSE seq=" << resp->seq << " status=" << resp->message.response.status
                    << " code=" << resp->message.response.code << " payload_len=" << body.size();
    } else {
      QM_LOG(debug) << "RTSP RESPONSE seq=" << resp->seq << " payload_len=" << body.size();
    }
    if (logging::enabled(logging::verbose.level)) {
      std::string shown = resp->kind == type_response ?
                            std::string {resp->protocol} + ' ' + std::to_string(resp->message.response.code) + ' ' + resp->message.response.status :
                            std::string {};
      shown += "\r\n";
      for (auto *o = resp->option_list; o; o = o->next) {
        shown += std::string {o->name} + ": " +
                 (secret_option(o->name) ? "<" + std::to_string(std::strlen(o->value)) + " bytes>" : std::string {o->value}) + "\r\n";
      }
      QM_LOG(verbose) << "---Begin Response---\n" << shown << "\n" << body << "\n---End Response---\n";
    }

    if (launch && launch->rtsp_cipher) {
      const auto seq = ++launch->rtsp_cipher_counter;
      std::string text = head;
      text.append(body);
      const auto frame = seal_host_frame(*launch->rtsp_cipher, seq, text);
      if (frame.empty()) {
        QM_LOG(error) << "RTSP: couldn't encrypt the response; nothing is sent";
        return;
      }
      send(sock, frame);
      return;
    }
    if (send(sock, head) == 0 && !body.empty()) {
      send(sock, body);
    }
  }

  void respond(tcp::socket &sock, launch_session_t *launch, rtsp_option_t *options, int code, const char *status, int seq,
               std::string_view payload) {
    msg_owner_t resp {new _RTSP_MESSAGE {}};
    resp->kind = type_response;
    resp->protocol = const_cast<char *>("RTSP/1.0");
    resp->seq = seq;
    resp->option_list = options;
    resp->message.response.code = code;
    resp->message.response.status = const_cast<char *>(status);
    resp->payload = payload.empty() ? nullptr : const_cast<char *>(payload.data());
    resp->payload_len = static_cast<std::int32_t>(payload.size());
    respond(sock, launch, resp);
  }

  // ---- server ----

  rtsp_server_t::rtsp_server_t() {
    handlers.emplace("OPTIONS", cmd_option);
    handlers.emplace("DESCRIBE", cmd_describe);
    handlers.emplace("SETUP", cmd_setup);
    handlers.emplace("ANNOUNCE", cmd_announce);
    handlers.emplace("PLAY", cmd_play);
  }

  void rtsp_server_t::start_accept() {
    next_socket = std::make_shared<socket_t>(*this, io);
    next_socket->on_message = [this](std::shared_ptr<socket_t> socket, msg_owner_t &&msg) {
      handle_msg(std::move(socket), std::move(msg));
    };
    acceptor.async_accept(next_socket->tcp_socket, [this](const boost::system::error_code &ec) {
      handle_accept(ec);
    });
  }

  void rtsp_server_t::handle_accept(const boost::system::error_code &ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      return;
    }
    if (ec) {
      // Running out of descriptors is passing; accepting again after a
      // pause keeps RTSP alive for the host's life.
      QM_LOG(error) << "Couldn't accept incoming connections: " << ec.message();
      accept_retry.expires_after(accept_retry_pause);
      accept_retry.async_wait([this](const boost::system::error_code &wait_ec) {
        if (!wait_ec && !stopping) {
          start_accept();
        }
      });
      return;
    }
    auto socket = std::move(next_socket);
    start_accept();

    boost::system::error_code endpoint_ec;
    const auto remote = socket->tcp_socket.remote_endpoint(endpoint_ec);
    socket->peer_address = endpoint_ec ? std::string {} : address_text(remote.address());

    auto route = detail::route_connection(socket->peer_address);
    rearm_expiry();
    if (!route.plaintext && route.encrypted.empty()) {
      QM_LOG(debug) << "No pending session for incoming RTSP connection";
      socket->close();
      return;
    }
    socket->named_address = route.named;
    if (!admit(socket)) {
      socket->close();
      return;
    }
    socket->pending_launch = std::move(route.plaintext);
    socket->candidate_launches = std::move(route.encrypted);
    socket->reserve_plaintext = [this, peer = socket->peer_address](const std::shared_ptr<launch_session_t> &launch) {
      auto result = detail::reserve_plaintext(launch, peer);
      rearm_expiry();
      return result;
    };
    socket->reserve_encrypted = [this](const std::shared_ptr<launch_session_t> &launch) {
      auto result = detail::reserve_encrypted(launch);
      rearm_expiry();
      return result;
    };
    socket->start_deadline();
    socket->read();
  }

  // Every routed connection holds a place until its request is read or its
  // read deadline passes, so idle peers must not keep a client out. The
  // server holds max_connections, and one address at most
  // max_connections_per_address. A newcomer over its address's share is
  // closed at once, unless a pending launch names the address: then it takes
  // the place of that address's oldest connection still waiting for its
  // request (its client may share the address). Over the whole cap, one that waits gives way: first one from
  // an address no pending launch names, then one of the address that holds
  // most, the oldest first. A newcomer from an unnamed address never pushes
  // out one from a named address: it is closed at once. Connections bound to
  // a launch (a request being answered) always keep their place.
  bool rtsp_server_t::admit(const std::shared_ptr<socket_t> &socket) {
    std::erase_if(connections, [](const std::weak_ptr<socket_t> &weak) {
      const auto open = weak.lock();
      return !open || !open->tcp_socket.is_open();
    });
    std::unordered_map<std::string, int> per_address;
    for (const auto &weak : connections) {
      ++per_address[weak.lock()->peer_address];
    }
    const int of_address = per_address[socket->peer_address];

    std::shared_ptr<socket_t> victim;
    const auto better_victim = [&](const std::shared_ptr<socket_t> &candidate) {
      if (!victim) {
        return true;
      }
      if (candidate->named_address != victim->named_address) {
        return !candidate->named_address;
      }
      // Accept order: the first found of the most crowded address is the oldest.
      return per_address[candidate->peer_address] > per_address[victim->peer_address];
    };
    const bool address_full = of_address >= max_connections_per_address;
    if (address_full || static_cast<int>(connections.size()) >= max_connections) {
      for (const auto &weak : connections) {
        auto candidate = weak.lock();
        if (candidate->bound_launch || (address_full && (candidate->peer_address != socket->peer_address || !socket->named_address))) {
          continue;
        }
        if (better_victim(candidate)) {
          victim = std::move(candidate);
        }
      }
      if (victim && victim->named_address && !socket->named_address) {
        victim.reset();
      }
      if (const auto reported = refusals.note()) {
        QM_LOG(warning) << "RTSP: too many open connections (" << connections.size() << " in all, " << of_address << " from "
                        << socket->peer_address << "); closed " << reported << " connection(s) since the last report";
      }
      if (!victim) {
        return false;
      }
      victim->close();
      std::erase_if(connections, [&](const std::weak_ptr<socket_t> &weak) {
        return weak.lock() == victim;
      });
    }
    connections.push_back(socket);
    return true;
  }

  void rtsp_server_t::handle_msg(std::shared_ptr<socket_t> socket, msg_owner_t &&msg) {
    const char *command = msg->kind == type_request ? msg->message.request.command : "";
    const auto it = handlers.find(command);
    bool keep = false;
    if (it == handlers.end() || !socket->bound_launch) {
      std::string seq = std::to_string(msg->seq);
      rtsp_option_t cseq {0, const_cast<char *>("CSeq"), seq.data(), nullptr};
      respond(socket->tcp_socket, socket->bound_launch.get(), &cseq, 404, "NOT FOUND", msg->seq, {});
    } else {
      try {
        keep = it->second(this, socket, socket->bound_launch, std::move(msg));
      } catch (const std::exception &e) {
        QM_LOG(error) << "RTSP handler " << it->first << " failed: " << e.what();
      }
    }
    if (!keep) {
      boost::system::error_code ec;
      socket->tcp_socket.shutdown(tcp::socket::shutdown_both, ec);
      socket->close();
    }
  }

  void rtsp_server_t::rearm_expiry() {
    const auto earliest = detail::expire_pending_launches();
    expiry_timer.cancel();
    if (!earliest) {
      return;
    }
    expiry_timer.expires_at(*earliest);
    expiry_timer.async_wait([this](const boost::system::error_code &ec) {
      if (!ec) {
        rearm_expiry();
      }
    });
  }

  void rtsp_server_t::post_expiry() {
    asio::post(io, [this] { rearm_expiry(); });
  }

  void rtsp_server_t::run_startup(std::optional<std::array<std::uint8_t, 16>> display_id, std::function<void()> task) {
    try {
      task_pool.push([this, display_id, task = std::move(task)] {
        try {
          task();
        } catch (...) {
          finish_startup(display_id);
          throw;  // ends in the task's result, which nobody reads
        }
      });
    } catch (...) {
      finish_startup(display_id);
      throw;
    }
  }

  void rtsp_server_t::finish_startup(std::optional<std::array<std::uint8_t, 16>> display_id) {
    detail::with_lifecycle_gate([&] {
      startups_in_flight.fetch_sub(1);
      detail::pending_stop_notice(display_id);
    });
  }

  void clear_launch_session_later(std::uint32_t id) {
    std::lock_guard lk {instance_mutex};
    if (instance) {
      asio::post(instance->io, [id] {
        clear_launch_session(id);
      });
    }
  }

  int startups_in_flight() {
    std::lock_guard lk {instance_mutex};
    return instance ? instance->startups_in_flight.load() : 0;
  }

  void start() {
    name_thread("rtsp");
    auto shutdown_event = mail::process_mail->event<bool>(mail::shutdown);
    auto broadcast_shutdown = mail::process_mail->event<bool>(mail::broadcast_shutdown);

    rtsp_server_t server;
    const auto port = net::map_port(net::port_rtsp);
    std::string address_text_value;
    {
      std::shared_lock lk {config::config_lock};
      address_text_value = net::get_bind_address(net::af_from_string(config::marrowby.address_family));
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(address_text_value, ec);
    if (ec) {
      QM_LOG(error) << "Invalid bind address: " << address_text_value << " - " << ec.message();
    } else {
      const tcp::endpoint endpoint {address, port};
      server.acceptor.open(endpoint.protocol(), ec);
      if (!ec) {
        boost::system::error_code reuse_ec;
        server.acceptor.set_option(asio::socket_base::reuse_address {true}, reuse_ec);
        server.acceptor.bind(endpoint, ec);
      }
      if (!ec) {
        server.acceptor.listen(asio::socket_base::max_listen_connections, ec);
      }
    }
    if (ec) {
      QM_LOG(fatal) << "Couldn't bind RTSP server to port [" << port << "], " << ec.message();
      shutdown::fail(*shutdown_event);
      return;
    }

    server.task_pool.start();
    server.start_accept();
    {
      std::lock_guard lk {instance_mutex};
      instance = &server;
    }
    detail::set_registry_changed_hook([] {
      std::lock_guard lk {instance_mutex};
      if (instance) {
        instance->post_expiry();
      }
    });
    server.post_expiry();

    // Keeps run_one waiting for the next handler even when nothing is
    // pending for a moment; an I/O context that ran out of work would stop
    // and never run the finishing handler posted below.
    auto work = asio::make_work_guard(server.io);
    std::atomic<bool> finishing {false};
    std::thread io_thread {[&] {
      name_thread("rtsp::handler");
      for (;;) {
        if (finishing && server.startups_in_flight.load() <= 0) {
          stop_sessions(true, false);
          return;
        }
        if (session_count() == 0) {
          server.io.run_one();
        } else {
          server.io.run_one_for(std::chrono::milliseconds {500});
        }
        if (broadcast_shutdown->peek()) {
          stop_sessions(true, false);
        } else {
          stop_sessions(false, false);
        }
      }
    }};

    shutdown_event->view();
    server.stopping = true;
    asio::post(server.io, [&] {
      boost::system::error_code close_ec;
      server.acceptor.close(close_ec);
      server.accept_retry.cancel();
    });
    // A start-up that runs completes first and posts its answer; one that
    // never ran answers through its own release, so the count drains.
    server.task_pool.stop();
    asio::post(server.io, [&] { finishing = true; });
    io_thread.join();
    work.reset();

    detail::set_registry_changed_hook({});
    {
      std::lock_guard lk {instance_mutex};
      instance = nullptr;
    }
    server.io.stop();
    server.next_socket.reset();
  }

}  // namespace rtsp_stream
