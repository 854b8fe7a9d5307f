// Registration of the route tables and the program's handler for each entry.
#include "nvhttp/routes.h"

#include "nvhttp/handlers.h"
#include "nvhttp/replies.h"

namespace nvhttp {

  bool register_routes(http::server::server_t &server, std::span<const route_t> routes, const handler_lookup_t &handler_for,
                       const executor_lookup_t &executor_for) {
    bool ok = true;
    for (const auto &route : routes) {
      auto executor = route.runs_on == runs_on_e::server_thread ? http::server::executor_t {} : executor_for(route.runs_on);
      if (route.pattern.empty()) {
        server.set_default_route(route.method, handler_for(route.handler), std::move(executor));
      } else {
        ok = server.add_route(route.method, std::string {route.pattern}, handler_for(route.handler), std::move(executor)) && ok;
      }
    }
    return ok;
  }

  http::server::handler_t handler_for(handler_e handler) {
    switch (handler) {
      case handler_e::not_found:
        return [](response_ptr response, request_ptr request) {
          not_found(response, request);
        };
      case handler_e::serverinfo:
        return serverinfo;
      case handler_e::pair:
        return pair;
      case handler_e::unpair:
        return unpair;
      case handler_e::applist:
        return applist;
      case handler_e::appasset:
        return appasset;
      case handler_e::launch:
        return launch;
      case handler_e::resume:
        return resume;
      case handler_e::cancel:
        return cancel;
      case handler_e::clipboard_read:
        return clipboard_read;
      case handler_e::clipboard_write:
        return clipboard_write;
      case handler_e::runtime_bitrate:
        return runtime_bitrate;
      case handler_e::abr_capabilities:
        return abr_capabilities;
      case handler_e::sablewave_bandwidth_probe:
        return sablewave_bandwidth_probe;
    }
    return {};
  }

}  // namespace nvhttp
