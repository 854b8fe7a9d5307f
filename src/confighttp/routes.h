// The console's route table: every API route behind its gates (CSRF for
// state-changing methods, authentication and the task pool for the slow
// routes), the page routes and the default answers.
#pragma once

#include <functional>
#include <string>

#include "confighttp/responses.h"

namespace thread_pool_util {
  class ThreadPool;
}

namespace confighttp {

  using console_handler_t = std::function<void(response_ptr, request_ptr)>;

  // Registers an API route: CSRF gate for POST, PUT, PATCH and DELETE, then
  // the handler on the server thread; records the route in the registry.
  bool add_route(http::server::server_t &server, const std::string &pattern, const std::string &method, console_handler_t handler);

  // As add_route, but after the gates (CSRF, then authentication) the
  // handler is queued on the console's task pool.
  bool add_pooled_route(http::server::server_t &server, const std::string &pattern, const std::string &method,
                        thread_pool_util::ThreadPool &pool, console_handler_t handler);

  // Body of a queued task: an exception is logged and answered 400
  // "Internal server error".
  void run_blocking_handler(const response_ptr &response, const request_ptr &request, const console_handler_t &handler);

  // Calls the handler; an exception that leaves it is logged and answered
  // 500 with a JSON error, so a request never goes unanswered.
  void run_guarded(const char *where, const response_ptr &response, const request_ptr &request, const console_handler_t &handler);

  // The whole table, in the order the console registers it.
  bool register_console_routes(http::server::server_t &server, thread_pool_util::ThreadPool &pool);

}  // namespace confighttp
