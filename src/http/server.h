// The HTTP(S) server layer shared by the GameStream servers and the web
// console: routes, requests, replies, TLS with a client-certificate check,
// request limits, timeouts and an orderly stop. Boost.Asio and Beast stay in
// the .cpp files and src/http/detail/.
//
// How a server behaves (callers rely on every point below):
//
// Routing
// - Routes are kept in a table ordered by the text of their pattern (byte by
//   byte), then by method. A request's path (the target up to the first "?",
//   not decoded) is tried against the patterns in that order; a pattern that
//   has a route for the request's method must match the WHOLE path (ECMAScript
//   regular expression, std::regex_match); the first match wins and its capture
//   groups are in request_t::path_match. Registration order does not matter.
// - No match: the default route of the request's method runs. A method without
//   a default route gets no reply at all: the connection is closed. The layer
//   has no built-in 404; servers register their own default routes.
// - Method names compare exactly (upper case, as sent).
// - A path longer than max_path_bytes is never matched: the reply is
//   "414 URI Too Long" and the connection closes.
//
// Handlers
// - A handler gets the reply and the request as shared handles and returns
//   nothing. It runs on the server's I/O thread, or, for a route registered
//   with an executor, inside the task that the executor is handed (for example
//   a push onto the server's task pool). It may keep the handles and answer
//   later from any thread.
// - The reply is sent when the last handle to it is released. An exception
//   that leaves a handler is caught by the layer and logged; whatever the reply
//   holds then is sent. A reply that holds nothing sends nothing, and the
//   connection stays open for the next request unless marked to close.
//
// Replies on the wire (response_t::write)
// - Status line "HTTP/1.1 " + code + " " + the standard reason phrase
//   ("200 OK", "404 Not Found", ...), then one line per header field of the
//   given set (name ": " value), then the fields the layer adds, then an empty
//   line and the body. Lines end with "\r\n".
// - "Content-Length: " + body size is added unless the given set names a
//   Content-Length, a "Transfer-Encoding: chunked" or "Content-Type:
//   text/event-stream", or the reply was already marked to close when write()
//   was called (then the body ends when the connection closes). Marking the
//   close after write() keeps the Content-Length line. A write without body
//   carries "Content-Length: 0".
// - "Connection: close" is added when the connection will be closed after
//   the reply (marked to close, or the request asked for it / is HTTP/1.0
//   without keep-alive) and the given set has no Connection field.
// - Header fields whose name or value holds CR, LF or NUL are left out (and
//   logged): a reply can never be split.
// - After the reply the connection is closed when it was marked to close, when
//   the request carried "Connection: close", or when the request was HTTP/1.0
//   without "Connection: keep-alive"; otherwise the next request is read.
//   A TLS connection is closed with a close-notify alert; a plain one with a
//   half close, after which what the peer still sends is read and dropped for
//   a short bounded time, so that the reply is not lost to a reset. That
//   wait for the peer's close holds a place any newcomer may take.
// - A request from a peer nobody vouched for (see trusted_head) that keeps
//   the connection open has the next request read only once its reply has
//   left (nothing of it unsent): pipelined requests of such a peer are
//   answered one at a time, each after the one before was taken.
//
// The replies of the GameStream servers and the web console, on this layer:
// - XML reply (and the 404 of the default route): write(status, xml) and
//   then close_connection_after_response(true) ->
//   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: <n>\r\n\r\n<xml>"
//   ("HTTP/1.1 404 Not Found\r\n..." for the default route), then the close.
// - Busy refusal: close_connection_after_response(true) BEFORE write() -> the
//   same without the Content-Length line; the body ends with the connection.
// - Reply without body: write(status) -> "Content-Length: 0".
// - Long body in pieces (bandwidth probe): write(200, fields with the
//   Content-Length), then write(bytes) + send(callback) per piece, the next
//   piece from the callback; the last piece goes when the reply is released.
// - Event stream: mark close, write(200, fields with "Content-Type:
//   text/event-stream"), then write(bytes) + send(callback) per event from
//   any thread; a callback with an error means the client is gone.
//
// Limits and timeouts (settings_t)
// - request_timeout covers the TLS handshake, the wait for the next request on
//   an idle connection, and the reading of a request head; content_timeout
//   covers the reading of a body. A reply being written must move: when the
//   peer takes none of it for send_timeout (however long the whole reply
//   takes while it moves) the connection is closed. When one runs out the
//   connection is closed without a reply. A body's time counts only while
//   the I/O loop is free to read it: time the loop spends on other work
//   (measured by a ticker that runs while bodies are read) is given back.
// - A body of at most small_body_bytes (chunked: when no more than that may
//   come) that nobody vouched for (no TLS client check admitted the
//   connection, and trusted_head, when set, does not know the head's
//   credentials) is read as a waiting connection: it may be pushed out, and
//   must arrive within request_timeout, plus its length at min_body_rate when
//   that is set and the length is known. Other bodies are read as requests.
// - A request whose head is larger than max_head_bytes, whose head and body
//   together are larger than max_request_bytes, or whose body is larger than
//   max_body_bytes (when set), gets "413 Payload Too Large"
//   (with "Content-Length: 0" and "Connection: close") and the connection is
//   closed. A request the parser refuses gets a status line before the close
//   ("Content-Length: 0", "Connection: close"): "505 HTTP Version Not
//   Supported" for a well-formed version other than HTTP/1.0 and HTTP/1.1
//   (the HTTP/2 preface among them), "400 Bad Request" for any other
//   malformed head or body (a method that is not a token, a version that is
//   not "HTTP/<digit>.<digit>", a bad Content-Length, Content-Length with
//   Transfer-Encoding, a bare LF line end, ...). A client that leaves or
//   times out mid-request gets nothing.
// - With connection caps set (max_connections, max_connections_per_address),
//   connections that wait (for a request, in a head, in their handshake, in
//   a body nobody vouched for, or for the peer's close after the reply) may
//   be pushed out, and so may one whose reply the peer has taken nothing of
//   for a second. One that reads a vouched-for body or waits for its
//   handler never is, nor one that writes a reply the peer takes when the
//   peer is credentialed (its last request was vouched for, see
//   trusted_head, or the TLS client check admitted it). A stranger's reply
//   the peer takes (no credentials) keeps its place only within the
//   stranger's allowance: stranger_time from the connection's accept, at
//   most stranger_requests requests on it, and while strangers (connections
//   without credentials that do not wait for their close) hold no more than
//   max_stranger_places_per_group places of its group and
//   max_stranger_places in all. Past that the peer's reading, at any pace,
//   holds its place no better than a wait. A waiting connection that
//   answered a request before and has no byte of the next one is
//   kept-alive; one that waits for its close is closing. A newcomer over
//   its address's cap takes the place of that address's oldest closing
//   connection, else of its oldest other unprotected one that is not
//   kept-alive, else of its oldest kept-alive connection. On a full server
//   it takes the place of the oldest closing connection, else of a
//   stranger's kept-alive one, whatever the newcomer's stalls or places
//   (the group with most recent stalls, then most places, first; the
//   longest idle first), else of the unprotected one that is not
//   kept-alive whose group stands worst (past its allowance first, then
//   most recent stalls, then most such connections in place, then opened
//   first), when that group stands worse than the newcomer's own (stalls,
//   then such connections) or is the newcomer's own group holding more
//   than max_stranger_places_per_group strangers' places; else, when its
//   own group has no recent stalls, of the oldest credentialed kept-alive
//   connection of the group that holds most places, when that holds more
//   than its own; one with credentials gives way only while no stranger
//   holds a place. Otherwise the newcomer is closed at once. A connection
//   whose last head known_peer knows counts as credentialed here. Groups
//   are address_group's (the address itself when unset). A stall is a
//   stranger pushed out (an idle kept-alive one too; it counts for the
//   victim's group), a handshake pushed out or timed out, a request begun (a
//   byte of its head read) whose head, or body nobody vouched for, ran out
//   of time, or a reply the peer stopped taking for send_timeout; stalls
//   are counted per group and remembered for a minute. Refusals are logged
//   once a minute per address.
// - An address admit_address refuses is closed at once, before its request.
// - With admit_large_body set, a body above small_body_bytes (or chunked)
//   is read only after the check agreed; bodies up to small_body_bytes are
//   held to that size without it. A refusal is a status line with
//   "Content-Length: 0" and "Connection: close", then the close.
// - With min_body_rate set, a body must arrive within request_timeout plus
//   its length at that rate (at most content_timeout).
// - Connections still in their TLS handshake are capped per server
//   (max_handshakes) and per source address (max_handshakes_per_address), so
//   a flood of connections that never finish their handshake holds bounded
//   memory. One beyond its address's cap is closed at once. On a full server
//   a newcomer whose group has no recent stalls (see above: its
//   handshakes or requests pushed out or timed out) takes the place of the
//   handshake that deserves it least (its group's most stalls, then its
//   address's most places, then oldest) when that one stands worse;
//   otherwise it is closed at once. So a client whose handshakes finish
//   gets in while many addresses stall.
//
// TLS
// - tls_t sets up TLS 1.2 or later (TLS 1.0/1.1 and compression off) from a
//   PEM certificate chain file and a PEM private key file.
// - With a client check installed, every client must present a certificate;
//   any certificate completes the handshake (which proves that the client holds
//   its key), and the check then sees it in DER and X509 form and decides. A
//   refused connection reads no request: the refusal writer answers once and
//   the connection is closed. An admitted connection keeps the certificate and
//   whatever the check attached; every request on it carries both. Session
//   resumption is off on such a server, so every connection shows its
//   certificate anew.
//
// Threads and stop
// - The layer starts no threads. run() runs the server's single I/O loop on
//   the calling thread until stop(); it may name that thread first.
// - stop() may be called from any thread, also before run(): it closes the
//   listening socket and every connection (in-flight requests are cancelled
//   and get no reply) and makes run() return once the loop has no work left.
//   Replies answered later from other threads are dropped; a send callback
//   then gets an error.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct x509_st;

namespace http::server {

  namespace detail {
    struct core_t;
    class connection_t;
  }  // namespace detail

  // ASCII case-insensitive ordering, for header and query parameter names.
  struct ci_less_t {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };

  bool ci_equal(std::string_view a, std::string_view b) noexcept;

  // Header fields or query parameters. Names compare without regard to case;
  // fields of the same name keep the order in which they were added.
  using ci_multimap_t = std::multimap<std::string, std::string, ci_less_t>;

  // Turns "%hh" escapes into bytes and "+" into a blank; an escape that is not
  // two hexadecimal digits is kept as it is.
  std::string percent_decode(std::string_view text);

  // Splits a query string on "&" and on the first "=" of each part; values are
  // percent-decoded, names are not; a part with an empty name is dropped.
  ci_multimap_t parse_query(std::string_view query_string);

  struct endpoint_t {
    std::string address;  // as the socket reports it ("::ffff:10.0.0.2" on a dual-stack listener)
    std::uint16_t port = 0;
  };

  // The certificate a TLS client presented in its handshake.
  class peer_certificate_t {
  public:
    // Takes its own reference to cert; the DER form is computed once.
    explicit peer_certificate_t(x509_st *cert);
    ~peer_certificate_t();
    peer_certificate_t(const peer_certificate_t &) = delete;
    peer_certificate_t &operator=(const peer_certificate_t &) = delete;

    // Borrowed; lives as long as this object.
    x509_st *x509() const noexcept { return cert_; }

    // Empty when the certificate could not be encoded.
    const std::string &der() const noexcept { return der_; }

  private:
    x509_st *cert_;
    std::string der_;
  };

  struct request_t {
    std::string method;
    std::string path;  // target up to the first "?", as sent
    std::string query_string;  // after the first "?", as sent
    std::string http_version;  // "1.1", "1.0"
    ci_multimap_t headers;
    std::string body;
    std::vector<std::string> path_match;  // whole match, then the capture groups
    endpoint_t remote;
    endpoint_t local;
    bool secure = false;  // arrived over TLS
    std::uint64_t connection_id = 0;  // unique per connection within the process

    // On a server with a client check: the certificate it admitted and what
    // it attached to the connection. Empty otherwise.
    std::shared_ptr<const peer_certificate_t> peer_certificate;
    std::any connection_attachment;

    ci_multimap_t parse_query_string() const { return parse_query(query_string); }
  };

  using send_callback_t = std::function<void(const std::error_code &)>;

  // One reply. Used by one thread at a time; sent when the last handle goes.
  class response_t {
  public:
    ~response_t();
    response_t(const response_t &) = delete;
    response_t &operator=(const response_t &) = delete;

    // The head (and the body) of the reply; see the header comment for what
    // goes on the wire. A reply has one head; a second one is ignored.
    void write(int status, std::string_view body, const ci_multimap_t &headers = {});
    void write(int status, const ci_multimap_t &headers = {});

    // Appends body bytes (after the head, or raw bytes when there is none).
    void write(std::string_view bytes);

    // Sends what has been written so far now; callback (optional) runs on the
    // server's I/O thread when the bytes are written or the send failed, or at
    // once on the calling thread when the server has stopped.
    void send(send_callback_t callback = {});

    void close_connection_after_response(bool close) noexcept { close_ = close; }
    bool close_connection_after_response() const noexcept { return close_; }

    // From any thread: the client closed or reset the connection this reply
    // is for (or it was closed here). For a reply held back while something
    // else decides it.
    bool peer_gone() const;

    // Used by the layer.
    response_t(std::shared_ptr<detail::connection_t> connection, bool request_keeps_alive);

  private:
    void flush_head();

    std::shared_ptr<detail::connection_t> connection_;
    bool request_keeps_alive_;
    bool close_ = false;
    bool head_written_ = false;
    bool head_pending_ = false;
    bool add_content_length_ = false;
    int status_ = 0;
    ci_multimap_t head_fields_;
    std::size_t body_size_at_write_ = 0;
    std::string out_;  // serialised bytes not yet handed to the connection
    std::string body_;  // body bytes of a head not yet serialised
  };

  using handler_t = std::function<void(std::shared_ptr<response_t>, std::shared_ptr<request_t>)>;

  // Runs a task elsewhere, for example on a task pool:
  //   [&pool](std::function<void()> task) { pool.push(std::move(task)); }
  // A task the executor drops unrun releases its reply, which then sends
  // nothing.
  using executor_t = std::function<void(std::function<void()>)>;

  // What a client check sees of a new TLS connection; the check may set
  // attachment, which every request on the connection then carries.
  struct client_check_t {
    std::shared_ptr<const peer_certificate_t> certificate;  // null when the client sent none
    endpoint_t remote;
    endpoint_t local;
    std::uint64_t connection_id = 0;
    std::any attachment;
  };

  struct tls_t {
    std::string certificate_chain_file;  // PEM
    std::string private_key_file;  // PEM

    // When set, clients must present a certificate and this decides (true
    // admits). Runs on the I/O thread once per connection; an exception
    // counts as a refusal.
    std::function<bool(client_check_t &)> check_client;

    // Writes the reply to a refused client (the request carries only the
    // endpoints and the connection id). Without it the connection just closes.
    handler_t reply_refused;
  };

  struct settings_t {
    std::string address = "0.0.0.0";  // numeric address, or a name resolved once at listen()
    std::uint16_t port = 0;  // 0: any free port (see port())
    int backlog = 4096;
    std::chrono::milliseconds request_timeout {std::chrono::seconds {5}};
    std::chrono::milliseconds content_timeout {std::chrono::seconds {300}};
    // A reply's write that the peer takes nothing of for this long ends the
    // connection.
    std::chrono::milliseconds send_timeout {std::chrono::seconds {5}};
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_request_bytes = 64 * 1024;  // head and body together
    std::size_t max_body_bytes = 0;  // the body alone (0: only max_request_bytes)
    std::size_t max_path_bytes = 8 * 1024;
    // TLS only: connections in handshake at once, in all and per address.
    std::size_t max_handshakes = 128;
    std::size_t max_handshakes_per_address = 16;
    // Open connections, in all and per source address (0: no cap).
    std::size_t max_connections = 0;
    std::size_t max_connections_per_address = 0;
    // What the strangers' shares and the stalls are counted under: an
    // address's group (for example an IPv6 /64). Unset: the address itself.
    std::function<std::string(const std::string &address)> address_group;
    // A reply to a peer without credentials keeps its place against
    // newcomers only this long from the connection's accept and for this
    // many requests on it, and while strangers hold at most so many places
    // per group and in all (0: no such bound). See the header comment.
    std::chrono::milliseconds stranger_time {std::chrono::seconds {4}};
    std::size_t stranger_requests = 8;
    std::size_t max_stranger_places_per_group = 0;
    std::size_t max_stranger_places = 0;
    // When set, a connection from an address it refuses is closed at once,
    // before any TLS work or request byte. Runs on the I/O thread.
    std::function<bool(const std::string &address)> admit_address;
    // When set, a body larger than small_body_bytes (or of unknown length)
    // is read only once the check has called `done` with 0; any other
    // status is answered (no body) and the connection closed. Runs on the
    // I/O thread with the request's head; `done` may be called later from
    // any thread, once.
    std::size_t small_body_bytes = 8 * 1024;
    std::function<void(const request_t &head, std::function<void(int status)> done)> admit_large_body;
    // When set, says whether a head carries credentials the server knows
    // (runs on the I/O thread, must not block). A body up to
    // small_body_bytes is vouched for when it says so, or when the
    // connection passed the TLS client check; any other such body is read
    // as a waiting connection, and any other peer's pipelined requests are
    // answered one at a time (see the header comment).
    std::function<bool(const request_t &head)> trusted_head;
    // When set, says whether a head comes from a peer the server knows
    // though it shows no credentials (a browser's device cookie; I/O
    // thread, must not block): its connection counts as credentialed for
    // the connection caps' places, and for nothing else.
    std::function<bool(const request_t &head)> known_peer;
    // When not 0, a body must arrive within request_timeout plus its length
    // at this rate (bytes per second), and never more than content_timeout;
    // time the I/O loop spends on other work does not count.
    std::size_t min_body_rate = 0;
    std::optional<tls_t> tls;  // plain HTTP when empty
  };

  class server_t {
  public:
    explicit server_t(settings_t settings);
    // Stops the server; call it after run() has returned on its thread.
    ~server_t();
    server_t(const server_t &) = delete;
    server_t &operator=(const server_t &) = delete;

    // Registers a route before listen(); the same pattern and method again
    // replaces the earlier route. False (and a log line) for a bad pattern.
    bool add_route(std::string_view method, const std::string &pattern, handler_t handler, executor_t executor = {});
    void set_default_route(std::string_view method, handler_t handler, executor_t executor = {});

    // Sets up TLS, resolves the address, opens, binds and listens. Empty on
    // success, else the reason (for example "bind: Address already in use").
    std::string listen();

    // The bound port once listen() succeeded, else the configured one.
    std::uint16_t port() const noexcept;

    // Serves until stop(); names the calling thread first when a name is
    // given (at most 15 characters are kept). Empty when it ended by stop(),
    // else the reason it failed.
    std::string run(std::string_view thread_name = {});

    // Thread-safe; see the header comment.
    void stop();

    // Runs fn on the server's I/O thread, from any thread. False (fn
    // dropped unrun) once the server stopped.
    bool post(std::function<void()> fn);

  private:
    std::shared_ptr<detail::core_t> core_;
  };

}  // namespace http::server
