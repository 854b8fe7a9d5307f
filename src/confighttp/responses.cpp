// Shared answers and the request log of the web console.
#include "confighttp/responses.h"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/address.hpp>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/net.h"

namespace confighttp {

  namespace {

    void add_frame_protection(headers_t &headers) {
      headers.emplace("X-Frame-Options", "DENY");
      headers.emplace("Content-Security-Policy", "frame-ancestors 'none';");
    }

    std::string error_body(std::string_view message, const nlohmann::json &members = nlohmann::json::object()) {
      nlohmann::json body = members.is_object() ? members : nlohmann::json::object();
      body["error"] = std::string {message};
      return dump_json(body);
    }

  }  // namespace

  std::string console_origin(int offset) {
    std::uint16_t port;
    {
      std::shared_lock lock {config::config_lock};
      port = net::map_port(offset);
    }
    return "https://" + std::string {loopback_host_name} + ':' + std::to_string(port);
  }

  std::string dump_json(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }

  void add_cors_headers(headers_t &headers) {
    headers.emplace("Access-Control-Allow-Origin", console_origin());
    headers.emplace("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    headers.emplace("Access-Control-Allow-Headers", "Content-Type, Authorization");
  }

  void send_json_response(const response_ptr &response, const nlohmann::json &value, std::string_view cache_control) {
    const auto body = dump_json(value);
    headers_t headers;
    headers.emplace("Content-Type", "application/json; charset=utf-8");
    if (!cache_control.empty()) {
      headers.emplace("Cache-Control", std::string {cache_control});
    }
    add_cors_headers(headers);
    response->write(200, body, headers);
  }

  void send_json(const response_ptr &response, const nlohmann::json &value) {
    send_json_response(response, value, {});
  }

  void send_json_with_cors(const response_ptr &response, const json_response_t &result) {
    headers_t headers = result.headers;
    auto add_missing = [&headers](const char *name, std::string value) {
      if (headers.find(name) == headers.end()) {
        headers.emplace(name, std::move(value));
      }
    };
    add_missing("Content-Type", "application/json");
    add_missing("X-Frame-Options", "DENY");
    add_missing("Content-Security-Policy", "frame-ancestors 'none';");
    headers_t cors;
    add_cors_headers(cors);
    for (auto &[name, value] : cors) {
      add_missing(name.c_str(), value);
    }
    response->write(result.status, result.body, headers);
  }

  namespace {

    void write_error(const response_ptr &response, int status, std::string_view message, const headers_t &extra, const nlohmann::json &members) {
      headers_t headers = extra;
      headers.emplace("Content-Type", "application/json; charset=utf-8");
      add_frame_protection(headers);
      add_cors_headers(headers);
      std::string body;
      try {
        body = error_body(message, members);
      } catch (const std::exception &) {
        // A message that is not UTF-8 (an exception text quoting input).
        body = R"({"error":"Invalid text in error message"})";
      }
      response->write(status, body, headers);
    }

  }  // namespace

  void json_error(const response_ptr &response, int status, std::string_view message, const headers_t &extra) {
    write_error(response, status, message, extra, nlohmann::json::object());
  }

  void bad_request(const response_ptr &response, std::string_view message) {
    json_error(response, 400, message);
  }

  void bad_request(const response_ptr &response, std::string_view message, const nlohmann::json &members) {
    write_error(response, 400, message, {}, members);
  }

  void service_unavailable(const response_ptr &response, std::string_view message) {
    json_error(response, 503, message);
  }

  void service_unavailable(const response_ptr &response, std::string_view message, const nlohmann::json &members) {
    write_error(response, 503, message, {}, members);
  }

  void conflict(const response_ptr &response, std::string_view message, const nlohmann::json &members) {
    write_error(response, 409, message, {}, members);
  }

  void not_found(const response_ptr &response, std::string_view message) {
    headers_t headers;
    headers.emplace("Content-Type", "application/json");
    headers.emplace("Access-Control-Allow-Origin", console_origin());
    add_frame_protection(headers);
    response->write(404, dump_json(nlohmann::json {{"error", std::string {message}}, {"status_code", 404}}), headers);
  }

  json_response_t json_error_result(std::string_view message, int status) {
    json_response_t result;
    result.status = status;
    result.body = dump_json(nlohmann::json {{"error", std::string {message}}, {"status", false}});
    result.headers.emplace("Content-Type", "application/json");
    result.headers.emplace("Access-Control-Allow-Origin", console_origin());
    return result;
  }

  json_response_t json_result(const nlohmann::json &members) {
    nlohmann::json body {{"status", true}};
    if (members.is_object()) {
      for (auto it = members.begin(); it != members.end(); ++it) {
        body[it.key()] = it.value();
      }
    }
    json_response_t result;
    result.body = dump_json(body);
    result.headers.emplace("Content-Type", "application/json");
    result.headers.emplace("Access-Control-Allow-Origin", console_origin());
    return result;
  }

  const std::string *find_header(const http::server::request_t &request, std::string_view name) {
    const auto it = request.headers.find(name);
    return it == request.headers.end() ? nullptr : &it->second;
  }

  bool check_content_type(const response_ptr &response, const request_ptr &request, std::string_view expected) {
    const auto *value = find_header(*request, "content-type");
    if (!value) {
      bad_request(response, "Content type not provided");
      return false;
    }
    std::string_view type = *value;
    type = type.substr(0, type.find(';'));
    const auto first = type.find_first_not_of(" \t");
    type = first == std::string_view::npos ? std::string_view {} : type.substr(first);
    type = type.substr(0, type.find_last_not_of(" \t") + 1);
    auto lower = [](std::string_view text) {
      std::string out {text};
      for (auto &c : out) {
        if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
      }
      return out;
    };
    if (lower(type) != lower(expected)) {
      bad_request(response, "Content type mismatch");
      return false;
    }
    return true;
  }

  std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7F || c == '\\') {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  }

  void log_request(const request_ptr &request) {
    QM_LOG(debug) << "HTTP " << escape_for_log(request->method) << ' ' << escape_for_log(request->path);
    if (!logging::enabled(logging::verbose.level)) {
      return;
    }
    if (!request->headers.empty()) {
      QM_LOG(verbose) << "Headers:";
      for (const auto &[name, value] : request->headers) {
        const bool secret = redacted_in_log(name);
        QM_LOG(verbose) << escape_for_log(name) << " -- " << (secret ? std::string {"CREDENTIALS REDACTED"} : escape_for_log(value));
      }
    }
    const auto query = request->parse_query_string();
    if (!query.empty()) {
      QM_LOG(verbose) << "Query Params:";
      for (const auto &[name, value] : query) {
        // A CSRF token in the query is as live as the header's.
        const bool secret = http::server::ci_equal(name, "csrf_token");
        QM_LOG(verbose) << escape_for_log(name) << " -- " << (secret ? std::string {"CREDENTIALS REDACTED"} : escape_for_log(value));
      }
    }
  }

  bool redacted_in_log(std::string_view header) {
    // The CSRF token is a live credential too: the log view and its export
    // must not hand it out.
    return http::server::ci_equal(header, "authorization") || http::server::ci_equal(header, "cookie") ||
           http::server::ci_equal(header, "x-csrf-token");
  }

  std::string normalized_address(const std::string &text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text, ec);
    if (ec) {
      return text;
    }
    return net::addr_to_normalized_string(address);
  }

  std::string peer_address(const http::server::request_t &request) {
    return normalized_address(request.remote.address);
  }

}  // namespace confighttp
