// Connection state machine: TLS handshake and client check, request reading
// under limits and timeouts, route dispatch, queued reply writes, keep-alive
// and closing.
#include "http/detail/connection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <type_traits>

#include "foundation/logging.h"

namespace http::server::detail {

  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;

  namespace {

    // How long a closing connection waits for the peer's close-notify or EOF.
    constexpr std::chrono::milliseconds max_linger {2000};

    // How much a half-closed plain connection reads and drops before closing.
    constexpr std::size_t max_drain_bytes = 256 * 1024;

    // Bytes of a reply the kernel holds unsent for a connection before a
    // write waits: a write then completes each time the peer has taken
    // about half of that, which is the progress its deadline looks at, and
    // a peer that takes nothing pins little of the host's memory.
    constexpr int unsent_low_water = 64 * 1024;

    void set_unsent_low_water(int fd, int bytes) {
      (void) ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
    }

    // Bytes written to the socket and not yet sent; -1 when unknown.
    int unsent_bytes(int fd) {
      int bytes = 0;
      return ::ioctl(fd, SIOCOUTQNSD, &bytes) == 0 ? bytes : -1;
    }

    std::error_code aborted() {
      return std::make_error_code(std::errc::operation_canceled);
    }

    void call_guarded(const send_callback_t &callback, const std::error_code &ec) {
      if (!callback) {
        return;
      }
      try {
        callback(ec);
      } catch (const std::exception &e) {
        QM_LOG(warning) << "http: send callback failed: " << e.what();
      } catch (...) {
        QM_LOG(warning) << "http: send callback failed";
      }
    }

    void invoke_handler(const handler_t &handler, const std::shared_ptr<response_t> &response, const std::shared_ptr<request_t> &request) {
      try {
        handler(response, request);
      } catch (const std::exception &e) {
        QM_LOG(warning) << "http: handler of " << request->method << ' ' << request->path << " failed: " << e.what();
      } catch (...) {
        QM_LOG(warning) << "http: handler of " << request->method << ' ' << request->path << " failed";
      }
    }

    endpoint_t to_endpoint(const tcp::endpoint &ep) {
      return {ep.address().to_string(), ep.port()};
    }

    bool is_too_large(const boost::system::error_code &ec) {
      return ec == bhttp::error::header_limit || ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow;
    }

    // A request the parser refused for its form, as opposed to a peer that
    // left in the middle of one.
    bool is_malformed(const boost::system::error_code &ec) {
      if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
        return false;
      }
      switch (static_cast<bhttp::error>(ec.value())) {
        case bhttp::error::end_of_stream:
        case bhttp::error::partial_message:
        case bhttp::error::short_read:
        case bhttp::error::need_more:
        case bhttp::error::need_buffer:
        case bhttp::error::stale_parser:
        case bhttp::error::bad_alloc:
          return false;
        default:
          return true;
      }
    }

    // Whether the request line the parser refused for its version (still
    // unread in the buffer) ends in one of due form, "HTTP/<digit>.<digit>":
    // a version this server does not speak rather than a malformed line.
    bool names_a_version(const beast::flat_buffer &buffer) {
      std::string_view data {static_cast<const char *>(buffer.data().data()), buffer.data().size()};
      // A line that does not end in CR LF is malformed whatever it names.
      const auto end = data.find("\r\n");
      if (end == std::string_view::npos || data.substr(0, end).find('\n') != std::string_view::npos) {
        return false;
      }
      const auto line = data.substr(0, end);
      const auto space = line.rfind(' ');
      if (space == std::string_view::npos) {
        return false;
      }
      const auto version = line.substr(space + 1);
      const auto digit = [](char c) {
        return c >= '0' && c <= '9';
      };
      return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' && digit(version[7]);
    }

    std::string fixed_reply(int status, std::string_view reason) {
      std::string out = "HTTP/1.1 " + std::to_string(status) + ' ';
      out.append(reason);
      out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      return out;
    }

    std::atomic<std::uint64_t> next_connection_id {1};

    struct pending_write_t {
      std::string bytes;
      send_callback_t callback;
      bool final;
      bool close;
    };

    template<class Stream>
    class session_t final: public connection_t {
    public:
      static constexpr bool is_tls = !std::is_same_v<Stream, tcp::socket>;

      session_t(std::shared_ptr<core_t> core, tcp::socket socket):
          connection_t {std::move(core)},
          stream_ {make_stream(std::move(socket), *core_)},
          timer_ {core_->ioc},
          buffer_ {core_->settings.max_head_bytes + 16 * 1024},
          id_ {next_connection_id.fetch_add(1, std::memory_order_relaxed)} {}

      void start() override {
        boost::system::error_code ec;
        auto &socket = lowest();
        socket.set_option(tcp::no_delay {true}, ec);
        set_unsent_low_water(socket.native_handle(), unsent_low_water);
        auto remote = socket.remote_endpoint(ec);
        if (ec) {
          close_now();
          return;
        }
        auto local = socket.local_endpoint(ec);
        if (ec) {
          close_now();
          return;
        }
        remote_ = to_endpoint(remote);
        local_ = to_endpoint(local);
        peer_fd_ = socket.native_handle();
        address_ = remote_.address;
        group_ = core_->group_of(address_);
        if (!core_->admit_connection(address_)) {
          close_now();
          return;
        }

        if constexpr (is_tls) {
          enter(phase_e::handshake);
          if (!core_->take_handshake_place(remote_.address, shared_from_this())) {
            close_now();
            return;
          }
          holds_handshake_place_ = true;
          arm(core_->settings.request_timeout);
          stream_.async_handshake(asio::ssl::stream_base::server, [self = shared()](const boost::system::error_code &ec) {
            self->on_handshake(ec);
          });
        } else {
          read_request();
        }
      }

      void close_now() override {
        if (closed_) {
          return;
        }
        closed_ = true;
        // Closed before its handshake finished: timed out, pushed out by
        // another, or the server stops.
        release_handshake_place(true);
        stop_body_clock();
        ++timer_generation_;
        timer_.cancel();
        peer_fd_ = -1;
        boost::system::error_code ec;
        lowest().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close(ec);
        // The write in flight (if any) stays queued: its completion reports it.
        std::vector<pending_write_t> dropped;
        const std::size_t keep = writing_ ? 1 : 0;
        while (queue_.size() > keep) {
          dropped.push_back(std::move(queue_[keep]));
          queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(keep));
        }
        for (auto &item : dropped) {
          call_guarded(item.callback, aborted());
        }
      }

    private:
      static Stream make_stream(tcp::socket socket, core_t &core) {
        if constexpr (is_tls) {
          return Stream {std::move(socket), *core.tls};
        } else {
          return socket;
        }
      }

      tcp::socket &lowest() {
        if constexpr (is_tls) {
          return stream_.next_layer();
        } else {
          return stream_;
        }
      }

      std::shared_ptr<session_t> shared() {
        return std::static_pointer_cast<session_t>(shared_from_this());
      }

      void arm(std::chrono::milliseconds timeout) {
        auto generation = ++timer_generation_;
        timer_.expires_after(timeout);
        timer_.async_wait([self = shared(), generation](const boost::system::error_code &ec) {
          if (!ec && generation == self->timer_generation_ && !self->closed_) {
            self->timed_out();
          }
        });
      }

      void timed_out() {
        QM_LOG(debug) << "http: connection from " << remote_.address << ':' << remote_.port << " timed out";
        // A request begun and not finished in time, or a reply the peer
        // stopped taking, is a stall of its address; an idle connection
        // that was never used is not (browsers open such ones ahead of
        // need).
        if ((phase() == phase_e::waiting && (head_done_ || buffer_.size() > 0)) || phase() == phase_e::writing) {
          core_->note_stall(address_);
        }
        close_now();
      }

      // The body's deadline counts only the time the loop was there to read
      // it: time it spent on other work (other connections' handlers,
      // replies) is given back, so a busy server does not cut off a peer
      // whose bytes wait unread.
      void arm_body(std::chrono::milliseconds budget) {
        body_budget_ = budget;
        body_started_ = std::chrono::steady_clock::now();
        if (!watching_away_) {
          watching_away_ = true;
          core_->watch_away();
        }
        away_at_start_ = core_->away_until(body_started_);
        wait_body(budget);
      }

      void wait_body(std::chrono::steady_clock::duration wait) {
        auto generation = ++timer_generation_;
        timer_.expires_after(wait);
        timer_.async_wait([self = shared(), generation](const boost::system::error_code &ec) {
          if (ec || generation != self->timer_generation_ || self->closed_) {
            return;
          }
          const auto now = std::chrono::steady_clock::now();
          const auto peer_time = (now - self->body_started_) - (self->core_->away_until(now) - self->away_at_start_);
          if (peer_time < self->body_budget_) {
            self->wait_body(self->body_budget_ - peer_time);
            return;
          }
          self->timed_out();
        });
      }

      void stop_body_clock() {
        if (watching_away_) {
          watching_away_ = false;
          core_->unwatch_away();
        }
      }

      void disarm() {
        ++timer_generation_;
        timer_.cancel();
      }

      void release_handshake_place(bool stalled) {
        if (holds_handshake_place_) {
          holds_handshake_place_ = false;
          core_->release_handshake_place(remote_.address, this, stalled);
        }
      }

      void on_handshake(const boost::system::error_code &ec) {
        release_handshake_place(false);
        disarm();
        if (closed_) {
          return;
        }
        if (ec) {
          close_now();
          return;
        }
        if constexpr (is_tls) {
          auto &check = core_->settings.tls->check_client;
          if (check) {
            client_check_t client;
            client.remote = remote_;
            client.local = local_;
            client.connection_id = id_;
            if (X509 *cert = SSL_get1_peer_certificate(stream_.native_handle())) {
              client.certificate = std::make_shared<const peer_certificate_t>(cert);
              X509_free(cert);
            }
            bool admitted = false;
            try {
              admitted = check(client);
            } catch (const std::exception &e) {
              QM_LOG(warning) << "http: client certificate check failed: " << e.what();
            } catch (...) {
              QM_LOG(warning) << "http: client certificate check failed";
            }
            if (!admitted) {
              refuse();
              return;
            }
            peer_certificate_ = std::move(client.certificate);
            attachment_ = std::move(client.attachment);
            credentialed_ = peer_certificate_ != nullptr;
          }
        }
        read_request();
      }

      // Answers a client the check refused, without reading a request.
      void refuse() {
        const auto &writer = core_->settings.tls->reply_refused;
        if (!writer) {
          graceful_close();
          return;
        }
        auto request = make_request();
        auto response = std::make_shared<response_t>(shared_from_this(), false);
        invoke_handler(writer, response, request);
      }

      std::shared_ptr<request_t> make_request() const {
        auto request = std::make_shared<request_t>();
        request->remote = remote_;
        request->local = local_;
        request->secure = is_tls;
        request->connection_id = id_;
        request->peer_certificate = peer_certificate_;
        request->connection_attachment = attachment_;
        return request;
      }

      void read_request() {
        if (closed_) {
          return;
        }
        const auto &settings = core_->settings;
        enter(phase_e::waiting);
        head_done_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.max_head_bytes, UINT32_MAX)));
        parser_->body_limit(settings.max_request_bytes);
        arm(settings.request_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared()](const boost::system::error_code &ec, std::size_t n) {
          self->on_head(ec, n);
        });
      }

      void on_head(const boost::system::error_code &ec, std::size_t head_bytes) {
        if (closed_) {
          return;
        }
        disarm();
        if (ec) {
          fail_read(ec);
          return;
        }
        const auto &settings = core_->settings;
        if (const auto version = parser_->get().version(); version != 10 && version != 11) {
          QM_LOG(debug) << "http: refused HTTP version " << version / 10 << '.' << version % 10 << " from " << remote_.address;
          reply_and_close(505, "HTTP Version Not Supported");
          return;
        }
        // The parser's own limit looks only at what it holds unparsed at a
        // time; the whole head is held to the bound here.
        if (head_bytes > settings.max_head_bytes) {
          fail_read(bhttp::error::header_limit);
          return;
        }
        auto target = parser_->get().target();
        if (target.substr(0, target.find('?')).size() > settings.max_path_bytes) {
          QM_LOG(debug) << "http: request path from " << remote_.address << " is too long";
          reply_and_close(414, "URI Too Long");
          return;
        }
        head_bytes_ = head_bytes;
        head_done_ = true;
        std::size_t remaining = head_bytes < settings.max_request_bytes ? settings.max_request_bytes - head_bytes : 0;
        if (settings.max_body_bytes != 0) {
          remaining = std::min(remaining, settings.max_body_bytes);
        }
        if (auto length = parser_->content_length(); length && *length > remaining) {
          fail_read(bhttp::error::body_limit);
          return;
        }
        request_ = make_head();
        ++requests_;
        credentialed_ = vouched_for(*request_);
        known_ = !credentialed_ && asks_yes(core_->settings.known_peer, *request_, "known peer");
        if (parser_->is_done()) {
          enter(phase_e::request);
          parser_->body_limit(remaining);
          on_request();
          return;
        }
        const auto length = parser_->content_length();
        if (settings.admit_large_body && (length ? *length > settings.small_body_bytes : true)) {
          // Held until the check agrees; the head's deadline still runs.
          enter(phase_e::request);
          arm(settings.request_timeout);
          auto self = shared();
          auto done = [self](int status) {
            self->core_->post([self, status] {
              self->on_body_admitted(status);
            });
          };
          try {
            settings.admit_large_body(*request_, std::move(done));
          } catch (const std::exception &e) {
            QM_LOG(warning) << "http: body check failed: " << e.what();
            reply_and_close(500, "Internal Server Error");
          }
          return;
        }
        if (settings.admit_large_body) {
          remaining = std::min(remaining, settings.small_body_bytes);
        }
        const bool small = length ? *length <= settings.small_body_bytes : remaining <= settings.small_body_bytes;
        read_body(remaining, !small || credentialed_);
      }

      // Whether the peer is known: its certificate passed the client check,
      // or the server's check knows the head's credentials.
      bool vouched_for(const request_t &head) const {
        return peer_certificate_ || asks_yes(core_->settings.trusted_head, head, "credentials");
      }

      // A check of the settings' on a head; a check that throws says no.
      static bool asks_yes(const std::function<bool(const request_t &)> &check, const request_t &head, const char *what) {
        if (!check) {
          return false;
        }
        try {
          return check(head);
        } catch (const std::exception &e) {
          QM_LOG(warning) << "http: " << what << " check failed: " << e.what();
          return false;
        }
      }

      void on_body_admitted(int status) {
        if (closed_ || !request_ || !parser_) {
          return;
        }
        disarm();
        if (status != 0) {
          QM_LOG(debug) << "http: refused the body of a request from " << remote_.address << " (" << status << ')';
          reply_and_close(status, bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
          return;
        }
        const auto &settings = core_->settings;
        std::size_t limit = settings.max_request_bytes > head_bytes_ ? settings.max_request_bytes - head_bytes_ : 0;
        if (settings.max_body_bytes != 0) {
          limit = std::min(limit, settings.max_body_bytes);
        }
        read_body(limit, true);
      }

      // A body nobody vouched for stays a waiting connection's (it may be
      // pushed out) and gets a head's deadline plus its length at the
      // minimum rate.
      void read_body(std::size_t limit, bool vouched) {
        const auto &settings = core_->settings;
        parser_->body_limit(limit);
        if (vouched) {
          enter(phase_e::request);
        }
        const auto length = parser_->content_length();
        const auto at_rate = [&](std::uint64_t bytes) {
          return settings.request_timeout + std::chrono::milliseconds {static_cast<std::chrono::milliseconds::rep>(bytes * 1000 / settings.min_body_rate)};
        };
        auto deadline = settings.content_timeout;
        if (length && settings.min_body_rate != 0) {
          deadline = std::min(deadline, at_rate(*length));
        }
        if (!vouched) {
          deadline = std::min(deadline, length && settings.min_body_rate != 0 ? at_rate(*length) : settings.request_timeout);
        }
        arm_body(deadline);
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared()](const boost::system::error_code &ec, std::size_t) {
          self->on_body(ec);
        });
      }

      void on_body(const boost::system::error_code &ec) {
        if (closed_) {
          return;
        }
        disarm();
        stop_body_clock();
        if (ec) {
          fail_read(ec);
          return;
        }
        on_request();
      }

      void fail_read(const boost::system::error_code &ec) {
        if (is_too_large(ec)) {
          QM_LOG(debug) << "http: request from " << remote_.address << " is over the size limit";
          reply_and_close(413, "Payload Too Large");
          return;
        }
        if (is_malformed(ec)) {
          QM_LOG(debug) << "http: refused a request from " << remote_.address << ": " << ec.message();
          if (ec == bhttp::error::bad_version && names_a_version(buffer_)) {
            reply_and_close(505, "HTTP Version Not Supported");
          } else {
            reply_and_close(400, "Bad Request");
          }
          return;
        }
        // End of stream, a reset or a timeout: nobody to answer.
        close_now();
      }

      void reply_and_close(int status, std::string_view reason) {
        on_submit(fixed_reply(status, reason), {}, true, true);
      }

      // The request as its head describes it, without the body.
      std::shared_ptr<request_t> make_head() const {
        const auto &message = parser_->get();
        auto request = make_request();
        request->method = std::string {message.method_string()};
        auto target = message.target();
        auto question = target.find('?');
        request->path = std::string {target.substr(0, question)};
        if (question != std::string_view::npos) {
          request->query_string = std::string {target.substr(question + 1)};
        }
        request->http_version = std::to_string(message.version() / 10) + '.' + std::to_string(message.version() % 10);
        for (const auto &field : message) {
          request->headers.emplace(std::string {field.name_string()}, std::string {field.value()});
        }
        return request;
      }

      void on_request() {
        auto message = parser_->release();
        parser_.reset();
        auto request = std::move(request_);
        request->body = std::move(message.body());
        const bool keep_alive = message.keep_alive();

        const route_t *route = core_->find_route(request->method, request->path, request->path_match);
        if (!route) {
          // No route and no default for this method: no reply at all.
          graceful_close();
          return;
        }

        // Whether the next request may be read before this reply has left
        // (see finish).
        vouched_ = keep_alive && credentialed_;
        auto response = std::make_shared<response_t>(shared_from_this(), keep_alive);
        if (!route->executor) {
          invoke_handler(route->handler, response, request);
          return;
        }
        try {
          route->executor([handler = route->handler, response, request]() {
            invoke_handler(handler, response, request);
          });
        } catch (const std::exception &e) {
          QM_LOG(warning) << "http: could not queue " << request->method << ' ' << request->path << ": " << e.what();
        }
      }

      void on_submit(std::string bytes, send_callback_t callback, bool final, bool close) override {
        if (closed_) {
          call_guarded(callback, aborted());
          return;
        }
        queue_.push_back({std::move(bytes), std::move(callback), final, close});
        if (!writing_) {
          write_next();
        }
      }

      // Writes the queue piece by piece. Each write must move within
      // send_timeout (the peer takes some of it), however long the whole
      // reply takes; while it moves the connection is protected.
      void write_next() {
        while (!queue_.empty() && !closed_) {
          auto &front = queue_.front();
          if (written_ < front.bytes.size()) {
            // Each write begins at the peer's last progress, or a new piece.
            enter(phase_e::writing);
            writing_ = true;
            arm(core_->settings.send_timeout);
            stream_.async_write_some(asio::buffer(front.bytes.data() + written_, front.bytes.size() - written_),
                                     [self = shared()](const boost::system::error_code &ec, std::size_t n) {
                                       self->on_written(ec, n);
                                     });
            return;
          }
          auto item = std::move(front);
          queue_.pop_front();
          written_ = 0;
          call_guarded(item.callback, {});
          if (item.final) {
            finish(item.close);
            return;
          }
        }
        if (!closed_ && phase() == phase_e::writing) {
          // Sent all it was given: the handler owes the next piece.
          enter(phase_e::request);
        }
      }

      void on_written(const boost::system::error_code &ec, std::size_t n) {
        writing_ = false;
        if (closed_ || ec) {
          auto item = std::move(queue_.front());
          queue_.pop_front();
          written_ = 0;
          call_guarded(item.callback, ec ? std::error_code {ec} : aborted());
          close_now();
          return;
        }
        disarm();
        written_ += n;
        write_next();
      }

      void finish(bool close) {
        if (close) {
          graceful_close();
          return;
        }
        served_ = true;
        if (vouched_) {
          read_request();
        } else {
          await_sent();
        }
      }

      // A peer nobody vouched for has its next request read only once its
      // reply has left the host: what it pipelines behind a reply it does
      // not take waits unread, so it never holds more than one reply in the
      // host's buffers. The wait ends when nothing is left unsent, and like
      // a write it must move within send_timeout.
      void await_sent() {
        const int fd = lowest().native_handle();
        const int unsent = unsent_bytes(fd);
        if (unsent <= 0) {
          read_request();
          return;
        }
        enter(phase_e::writing);
        unsent_at_check_ = unsent;
        // Writable again once nothing is left unsent.
        set_unsent_low_water(fd, 1);
        check_sent();
        lowest().async_wait(tcp::socket::wait_write, [self = shared()](const boost::system::error_code &ec) {
          if (self->closed_) {
            return;
          }
          self->disarm();
          set_unsent_low_water(self->lowest().native_handle(), unsent_low_water);
          if (ec) {
            self->close_now();
            return;
          }
          self->read_request();
        });
      }

      void check_sent() {
        auto generation = ++timer_generation_;
        timer_.expires_after(core_->settings.send_timeout);
        timer_.async_wait([self = shared(), generation](const boost::system::error_code &ec) {
          if (ec || generation != self->timer_generation_ || self->closed_) {
            return;
          }
          const int unsent = unsent_bytes(self->lowest().native_handle());
          if (unsent >= 0 && unsent < self->unsent_at_check_) {
            self->unsent_at_check_ = unsent;
            self->enter(phase_e::writing);
            self->check_sent();
            return;
          }
          self->timed_out();
        });
      }

      bool kept_alive() const noexcept override {
        return served_ && phase() == phase_e::waiting && !head_done_ && buffer_.size() == 0;
      }

      // Ends the connection so the peer reads the whole reply: TLS sends its
      // close-notify; plain TCP half-closes and drops what still arrives.
      void graceful_close() {
        if (closed_ || closing_) {
          return;
        }
        closing_ = true;
        // Answered: what is left is a courtesy to the peer, a place any
        // newcomer may take.
        enter(phase_e::closing);
        arm(std::min(core_->settings.request_timeout, max_linger));
        if constexpr (is_tls) {
          stream_.async_shutdown([self = shared()](const boost::system::error_code &) {
            self->close_now();
          });
        } else {
          boost::system::error_code ec;
          stream_.shutdown(tcp::socket::shutdown_send, ec);
          if (ec) {
            close_now();
            return;
          }
          drain();
        }
      }

      void drain() {
        if constexpr (!is_tls) {
          stream_.async_read_some(asio::buffer(scratch_), [self = shared()](const boost::system::error_code &ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->closed_ || self->drained_ > max_drain_bytes) {
              self->close_now();
              return;
            }
            self->drain();
          });
        }
      }

      Stream stream_;
      asio::steady_timer timer_;
      std::uint64_t timer_generation_ = 0;
      beast::flat_buffer buffer_;
      std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
      std::shared_ptr<request_t> request_;  // the head being read on
      std::size_t head_bytes_ = 0;
      bool head_done_ = false;  // the current request's head was read
      bool served_ = false;  // a reply was finished on this connection
      // The body being read: its budget of the peer's time, when it began
      // and the loop's time away then.
      std::chrono::milliseconds body_budget_ {};
      std::chrono::steady_clock::time_point body_started_ {};
      std::chrono::steady_clock::duration away_at_start_ {};
      bool watching_away_ = false;
      std::deque<pending_write_t> queue_;
      std::size_t written_ = 0;  // of the queue's front
      bool writing_ = false;
      bool vouched_ = false;  // the request being answered came from a known peer
      int unsent_at_check_ = 0;  // while a reply leaves before the next request
      bool closing_ = false;
      bool holds_handshake_place_ = false;  // counted in the core's handshake caps
      std::array<char, 4096> scratch_ {};
      std::size_t drained_ = 0;

      const std::uint64_t id_;
      endpoint_t remote_;
      endpoint_t local_;
      std::shared_ptr<const peer_certificate_t> peer_certificate_;
      std::any attachment_;
    };

  }  // namespace

  place_t connection_t::place() const {
    return {.address = address_,
            .group = group_,
            .phase = phase_,
            .phase_since = phase_since_,
            .opened = opened_,
            .requests = requests_,
            .kept_alive = kept_alive(),
            .credentialed = credentialed_ || known_};
  }

  bool connection_t::peer_gone() const {
    const int fd = peer_fd_.load();
    if (fd < 0) {
      return true;
    }
    // POLLRDHUP: the peer's FIN, even with bytes of it still unread.
    pollfd probe {fd, POLLRDHUP, 0};
    if (::poll(&probe, 1, 0) < 0) {
      return false;
    }
    return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  void connection_t::submit(std::string bytes, send_callback_t callback, bool final, bool close) {
    auto self = shared_from_this();
    auto task = [self, bytes = std::move(bytes), callback, final, close]() mutable {
      self->on_submit(std::move(bytes), std::move(callback), final, close);
    };
    if (!core_->post(std::move(task))) {
      call_guarded(callback, aborted());
    }
  }

  std::shared_ptr<connection_t> make_connection(const std::shared_ptr<core_t> &core, tcp::socket socket) {
    std::shared_ptr<connection_t> connection;
    if (core->tls) {
      connection = std::make_shared<session_t<asio::ssl::stream<tcp::socket>>>(core, std::move(socket));
    } else {
      connection = std::make_shared<session_t<tcp::socket>>(core, std::move(socket));
    }
    connection->start();
    return connection;
  }

}  // namespace http::server::detail
