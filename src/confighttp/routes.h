// The console's route table: every API route behind its gates (CSRF for
// state-changing methods, the nesting limit of JSON bodies), the lane each
// handler runs on (the server thread for quick work, the console's pools
// for whatever may wait on files, SQLite, images or the network), the page
// routes and the default answers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "confighttp/responses.h"

namespace thread_pool_util {
  class ThreadPool;
}

namespace confighttp {

  class auth_pool_t;

  using console_handler_t = std::function<void(response_ptr, request_ptr)>;

  // JSON bodies nested deeper than this are refused with 400 before any
  // handler parses them: the handlers' copies and writers recurse.
  constexpr std::size_t max_json_depth = 64;

  // True when the text, read as JSON, opens more than `limit` arrays and
  // objects inside each other (brackets inside strings do not count).
  bool json_nesting_exceeds(std::string_view text, std::size_t limit);

  // The console's pools: `work` for requests that may take long (files of
  // the desktop user, images, SQLite, scans, downloads, exports), `status`
  // for the live status and statistics, which wait briefly but must not
  // queue behind that work, and `passwords` for the login, the credentials
  // change and Basic passwords not verified lately. Every API route passes
  // the gates (CSRF for POST, PUT, PATCH and DELETE, the nesting limit) on
  // the server thread first and is recorded in the route registry.
  struct console_pools_t {
    thread_pool_util::ThreadPool &work;
    thread_pool_util::ThreadPool &status;
    auth_pool_t &passwords;
  };

  // The answer when the password lane has no room: 429 (the address has its
  // share waiting) or 503 (the lane is full), with "Retry-After: 1".
  void refuse_password_check(const response_ptr &response, int status);

  // Body of a queued task: an exception is logged and answered 400
  // "Internal server error".
  void run_blocking_handler(const response_ptr &response, const request_ptr &request, const console_handler_t &handler);

  // Calls the handler; an exception that leaves it is logged and answered
  // 500 with a JSON error, so a request never goes unanswered.
  void run_guarded(const char *where, const response_ptr &response, const request_ptr &request, const console_handler_t &handler);

  // The whole table, in the order the console registers it.
  bool register_console_routes(http::server::server_t &server, const console_pools_t &pools);

}  // namespace confighttp
