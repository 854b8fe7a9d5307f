// Registration of the route tables and the program's handler for each entry.
#include "nvhttp/routes.h"

#include "nvhttp/handlers.h"
#include "nvhttp/replies.h"

namespace nvhttp {

  bool register_routes(http::server::server_t &server, std::span<const route_t> routes, const handler_lookup_t &handler_for,
                       const executor_lookup_t &executor_for, const std::shared_ptr<single_flight::admission_t> &admission) {
    bool ok = true;
    for (const auto &route : routes) {
      auto executor = route.runs_on == runs_on_e::server_thread ? http::server::executor_t {} : executor_for(route.runs_on);
      auto handler = handler_for(route.handler);
      if (!route.single_flight.empty()) {
        if (!admission || !executor) {
          return false;
        }
        // Admission answers a refused request at once on the server thread;
        // only an admitted one is queued.
        handler = [admission, pool = std::move(executor), name = std::string {route.single_flight},
                   handler = std::move(handler)](response_ptr response, request_ptr request) {
          admission->try_submit(pool, name, std::move(response), std::move(request),
                                [handler](single_flight::admission_t::lease_ptr lease, response_ptr response, request_ptr request) {
                                  // The reply and the request go before the lease ends.
                                  handler(std::move(response), std::move(request));
                                  lease.reset();
                                });
        };
        executor = {};
      }
      if (route.pattern.empty()) {
        server.set_default_route(route.method, std::move(handler), std::move(executor));
      } else {
        ok = server.add_route(route.method, std::string {route.pattern}, std::move(handler), std::move(executor)) && ok;
      }
    }
    return ok;
  }

  http::server::handler_t handler_for(handler_e handler, bool &host_audio) {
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
        return [&host_audio](response_ptr response, request_ptr request) {
          blocking_launch(host_audio, std::move(response), std::move(request));
        };
      case handler_e::resume:
        return [&host_audio](response_ptr response, request_ptr request) {
          blocking_resume(host_audio, std::move(response), std::move(request));
        };
      case handler_e::cancel:
        return blocking_cancel;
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
