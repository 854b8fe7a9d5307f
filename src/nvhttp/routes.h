// The route tables of the two GameStream servers: which handler answers
// which method and path, and where it runs. The server layer matches the
// whole path (without the query) against each pattern; GET and POST of a
// path that no pattern matches go to the default route.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "http/server.h"
#include "nvhttp/admission.h"

namespace nvhttp {

  enum class handler_e {
    not_found,
    serverinfo,
    pair,
    unpair,
    applist,
    appasset,
    launch,
    resume,
    cancel,
    clipboard_read,
    clipboard_write,
    runtime_bitrate,
    abr_capabilities,
    sablewave_bandwidth_probe,
  };

  // Slow handlers leave the server thread: queries, box art (a file read of
  // up to 16 MiB) and unpairing (a state save, perhaps ending the running
  // application) to query_pool, stream operations to stream_ops_pool.
  enum class runs_on_e {
    server_thread,
    query_pool,
    stream_ops_pool,
  };

  struct route_t {
    std::string_view method;
    std::string_view pattern;  // empty: the method's default route
    handler_e handler;
    runs_on_e runs_on;
    // Stream operations pass the shared single-flight admission under this
    // name ("launch", "resume", "cancel"); empty for every other route.
    std::string_view single_flight = {};
  };

  // clang-format off
  inline constexpr route_t https_routes[] {
    {"GET", "", handler_e::not_found, runs_on_e::server_thread},
    {"POST", "", handler_e::not_found, runs_on_e::server_thread},
    {"GET", "^/serverinfo$", handler_e::serverinfo, runs_on_e::query_pool},
    {"GET", "^/pair/?$", handler_e::pair, runs_on_e::server_thread},
    {"POST", "^/pair/?$", handler_e::pair, runs_on_e::server_thread},
    {"GET", "^/unpair/?$", handler_e::unpair, runs_on_e::query_pool},
    {"POST", "^/unpair/?$", handler_e::unpair, runs_on_e::query_pool},
    {"GET", "^/applist$", handler_e::applist, runs_on_e::query_pool},
    {"GET", "^/appasset$", handler_e::appasset, runs_on_e::query_pool},
    {"GET", "^/launch$", handler_e::launch, runs_on_e::stream_ops_pool, "launch"},
    {"GET", "^/resume$", handler_e::resume, runs_on_e::stream_ops_pool, "resume"},
    {"GET", "^/cancel$", handler_e::cancel, runs_on_e::stream_ops_pool, "cancel"},
    {"GET", "^/actions/clipboard$", handler_e::clipboard_read, runs_on_e::server_thread},
    {"POST", "^/actions/clipboard$", handler_e::clipboard_write, runs_on_e::server_thread},
    {"GET", "^/bitrate$", handler_e::runtime_bitrate, runs_on_e::server_thread},
    {"GET", "^/api/abr/capabilities$", handler_e::abr_capabilities, runs_on_e::server_thread},
    {"GET", "^/sablewave-bandwidth-probe$", handler_e::sablewave_bandwidth_probe, runs_on_e::server_thread},
  };

  inline constexpr route_t http_routes[] {
    {"GET", "", handler_e::not_found, runs_on_e::server_thread},
    {"POST", "", handler_e::not_found, runs_on_e::server_thread},
    {"GET", "^/serverinfo$", handler_e::serverinfo, runs_on_e::query_pool},
    {"GET", "^/pair/?$", handler_e::pair, runs_on_e::server_thread},
    {"POST", "^/pair/?$", handler_e::pair, runs_on_e::server_thread},
    {"GET", "^/unpair/?$", handler_e::unpair, runs_on_e::query_pool},
    {"POST", "^/unpair/?$", handler_e::unpair, runs_on_e::query_pool},
  };
  // clang-format on

  using handler_lookup_t = std::function<http::server::handler_t(handler_e)>;
  using executor_lookup_t = std::function<http::server::executor_t(runs_on_e)>;

  // Registers the table on the server; false when the layer refused a route.
  // Routes named for single-flight run their admission on the server thread
  // and their handler on the route's pool once admitted.
  bool register_routes(http::server::server_t &server, std::span<const route_t> routes, const handler_lookup_t &handler_for,
                       const executor_lookup_t &executor_for, const std::shared_ptr<single_flight::admission_t> &admission);

  // The program's handler for an entry of the tables; the stream operations
  // answer through their blocking wrappers, /launch and /resume sharing
  // `host_audio`.
  http::server::handler_t handler_for(handler_e handler, bool &host_audio);

}  // namespace nvhttp
