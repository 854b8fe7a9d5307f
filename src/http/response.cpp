// Reply serialisation: status line, header fields, the length and connection
// fields the layer adds, and the hand-over of bytes to the connection.
#include "http/server.h"

#include <boost/beast/http/status.hpp>

#include <exception>

#include "foundation/logging.h"
#include "http/detail/connection.h"

namespace http::server {

  namespace {

    bool splits_lines(std::string_view text) {
      return text.find_first_of(std::string_view {"\r\n\0", 3}) != std::string_view::npos;
    }

    std::string_view reason_phrase(int status) {
      namespace bhttp = boost::beast::http;
      if (status < 0 || status > 999) {
        return "Unknown";
      }
      auto code = bhttp::int_to_status(static_cast<unsigned>(status));
      if (code == bhttp::status::unknown) {
        return "Unknown";
      }
      auto reason = bhttp::obsolete_reason(code);
      return {reason.data(), reason.size()};
    }

  }  // namespace

  response_t::response_t(std::shared_ptr<detail::connection_t> connection, bool request_keeps_alive):
      connection_ {std::move(connection)},
      request_keeps_alive_ {request_keeps_alive} {}

  bool response_t::peer_gone() const {
    return !connection_ || connection_->peer_gone();
  }

  response_t::~response_t() {
    try {
      flush_head();
      connection_->submit(std::move(out_), {}, true, close_ || !request_keeps_alive_);
    } catch (const std::exception &e) {
      QM_LOG(error) << "http: reply lost: " << e.what();
    } catch (...) {
      QM_LOG(error) << "http: reply lost";
    }
  }

  void response_t::write(int status, std::string_view body, const ci_multimap_t &headers) {
    if (head_written_) {
      QM_LOG(warning) << "http: a second status line (" << status << ") for one reply ignored";
      return;
    }
    head_written_ = true;
    head_pending_ = true;
    status_ = status;
    bool names_length = false;
    bool chunked = false;
    bool event_stream = false;
    for (const auto &[name, value] : headers) {
      if (name.empty() || splits_lines(name) || splits_lines(value)) {
        QM_LOG(warning) << "http: header field with a line break or an empty name left out of a reply";
        continue;
      }
      names_length = names_length || ci_equal(name, "content-length");
      chunked = chunked || (ci_equal(name, "transfer-encoding") && ci_equal(value, "chunked"));
      event_stream = event_stream || (ci_equal(name, "content-type") && ci_equal(value, "text/event-stream"));
      head_fields_.emplace(name, value);
    }
    add_content_length_ = !names_length && !chunked && !event_stream && !close_;
    body_size_at_write_ = body.size();
    body_.assign(body);
  }

  void response_t::write(int status, const ci_multimap_t &headers) {
    write(status, std::string_view {}, headers);
  }

  void response_t::write(std::string_view bytes) {
    (head_pending_ ? body_ : out_).append(bytes);
  }

  void response_t::flush_head() {
    if (!head_pending_) {
      return;
    }
    head_pending_ = false;
    std::string head = "HTTP/1.1 " + std::to_string(status_) + ' ';
    head.append(reason_phrase(status_));
    head += "\r\n";
    bool names_connection = false;
    for (const auto &[name, value] : head_fields_) {
      names_connection = names_connection || ci_equal(name, "connection");
      head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!names_connection && (close_ || !request_keeps_alive_)) {
      head += "Connection: close\r\n";
    }
    if (add_content_length_) {
      head += "Content-Length: " + std::to_string(body_size_at_write_) + "\r\n";
    }
    head += "\r\n";
    out_ += head;
    out_ += body_;
    body_.clear();
    body_.shrink_to_fit();
    head_fields_.clear();
  }

  void response_t::send(send_callback_t callback) {
    flush_head();
    std::string bytes = std::move(out_);
    out_.clear();
    connection_->submit(std::move(bytes), std::move(callback), false, false);
  }

}  // namespace http::server
