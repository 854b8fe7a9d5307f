// The web console's shared answers: JSON answers with the console's CORS
// headers, the JSON error answers with frame protection, result records that
// are built first and sent later, the content-type check and the request log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/server.h"

namespace confighttp {

  using response_ptr = std::shared_ptr<http::server::response_t>;
  using request_ptr = std::shared_ptr<http::server::request_t>;
  using headers_t = http::server::ci_multimap_t;

  // Name the console uses for this machine in its own addresses.
  inline constexpr std::string_view loopback_host_name = "localhost";

  // "https://localhost:<port>"; the port is the base port plus `offset`.
  std::string console_origin(int offset = 1);

  // A result that a handler builds and sends later.
  struct json_response_t {
    int status = 200;
    std::string body;
    headers_t headers;
  };

  // Compact, keys in byte order, UTF-8 as is; throws for text that is not
  // valid UTF-8 (the route layer answers that with a 500).
  std::string dump_json(const nlohmann::json &value);

  void add_cors_headers(headers_t &headers);

  void send_json_response(const response_ptr &response, const nlohmann::json &value, std::string_view cache_control);
  void send_json(const response_ptr &response, const nlohmann::json &value);
  void send_json_with_cors(const response_ptr &response, const json_response_t &result);
  void bad_request(const response_ptr &response, std::string_view message);
  // The same with the members of `members` (an object) beside "error".
  void bad_request(const response_ptr &response, std::string_view message, const nlohmann::json &members);
  void not_found(const response_ptr &response, std::string_view message);
  void service_unavailable(const response_ptr &response, std::string_view message);
  // The same with more members beside "error" (a busy refusal's "busy").
  void service_unavailable(const response_ptr &response, std::string_view message, const nlohmann::json &members);
  // 409: the host's state, not the request, kept it from being done; with
  // the members of `members` (an object) beside "error".
  void conflict(const response_ptr &response, std::string_view message, const nlohmann::json &members);
  // Any other status with {"error": message}, the headers of bad_request.
  void json_error(const response_ptr &response, int status, std::string_view message, const headers_t &extra = {});

  // {"error": message, "status": false} with the given status.
  json_response_t json_error_result(std::string_view message, int status);
  // {"status": true} merged with the members of `members` (an object).
  json_response_t json_result(const nlohmann::json &members);

  // True when the request's Content-Type (up to ";", trimmed, lower-cased)
  // is `expected`; otherwise answers 400 and returns false.
  bool check_content_type(const response_ptr &response, const request_ptr &request, std::string_view expected);

  // "HTTP <method> <path>" at debug level; headers (credentials redacted) and
  // query parameters at verbose level.
  void log_request(const request_ptr &request);
  // Headers whose values the request log replaces by "CREDENTIALS REDACTED".
  bool redacted_in_log(std::string_view header);

  // Text for a log line: control characters and bytes that are not
  // printable ASCII written as \xHH, so that a name cannot forge lines.
  std::string escape_for_log(std::string_view text);

  // The value of the first header of that name, if any.
  const std::string *find_header(const http::server::request_t &request, std::string_view name);

  // The peer address as normalised text (an IPv4-mapped address as IPv4).
  std::string peer_address(const http::server::request_t &request);
  std::string normalized_address(const std::string &address);

}  // namespace confighttp
