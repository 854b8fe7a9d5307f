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

  using console_handler_t = std::function<void(response_ptr, request_ptr)>;

  // JSON bodies nested deeper than this are refused with 400 before any
  // handler parses them: the handlers' copies and writers recurse.
  constexpr std::size_t max_json_depth = 64;

  // True when the text, read as JSON, opens more than `limit` arrays and
  // objects inside each other (brackets inside strings do not count).
  bool json_nesting_exceeds(std::string_view text, std::size_t limit);

  // Registers an API route: CSRF gate for POST, PUT, PATCH and DELETE, the
  // nesting limit, then the handler on the server thread; records the route
  // in the registry.
  bool add_route(http::server::server_t &server, const std::string &pattern, const std::string &method, console_handler_t handler);

  // As add_route, but after the gates the handler is queued on `pool`. The
  // handler makes its own entry checks (authentication among them) there,
  // once, in its own order.
  bool add_pooled_route(http::server::server_t &server, const std::string &pattern, const std::string &method,
                        thread_pool_util::ThreadPool &pool, console_handler_t handler);

  // The console's two pools: `work` for requests that may take long (files
  // of the desktop user, images, SQLite, scans, downloads, exports), `status`
  // for the live status and statistics, which wait briefly but must not
  // queue behind that work.
  struct console_pools_t {
    thread_pool_util::ThreadPool &work;
    thread_pool_util::ThreadPool &status;
  };

  // Body of a queued task: an exception is logged and answered 400
  // "Internal server error".
  void run_blocking_handler(const response_ptr &response, const request_ptr &request, const console_handler_t &handler);

  // Calls the handler; an exception that leaves it is logged and answered
  // 500 with a JSON error, so a request never goes unanswered.
  void run_guarded(const char *where, const response_ptr &response, const request_ptr &request, const console_handler_t &handler);

  // The whole table, in the order the console registers it.
  bool register_console_routes(http::server::server_t &server, const console_pools_t &pools);

}  // namespace confighttp
