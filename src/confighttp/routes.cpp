// Route registration and the console's route table.
#include "confighttp/routes.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "confighttp/api_tokens.h"
#include "confighttp/app_endpoints.h"
#include "confighttp/app_launch_endpoints.h"
#include "confighttp/auth.h"
#include "confighttp/auth_pool.h"
#include "confighttp/browse_endpoint.h"
#include "confighttp/client_endpoints.h"
#include "confighttp/config_endpoints.h"
#include "confighttp/cover_endpoints.h"
#include "confighttp/csrf.h"
#include "confighttp/frame_limiter_endpoint.h"
#include "confighttp/host_control_endpoints.h"
#include "confighttp/layout_endpoints.h"
#include "confighttp/library_endpoints.h"
#include "confighttp/handlers.h"
#include "confighttp/static_files.h"
#include "foundation/logging.h"
#include "foundation/task_pool.h"

namespace confighttp {

  namespace {

    bool is_mutating(const std::string &method) {
      return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    }

    std::string route_path(const std::string &pattern) {
      std::string path = pattern;
      if (!path.empty() && path.front() == '^') {
        path.erase(0, 1);
      }
      if (!path.empty() && path.back() == '$') {
        path.pop_back();
      }
      return path;
    }

    // Where a handler runs.
    enum class lane_e {
      server,  // the server thread: quick work on the host's own state only (never the lifecycle gate)
      work,  // the work pool: what may wait (files, SQLite, the lifecycle gate)
      status,  // the status pool
      password,  // the password lane: handlers that check or hash a password
    };

    struct route_def_t {
      const char *method;
      const char *pattern;
      console_handler_t handler;
      lane_e lane = lane_e::server;
    };

    // The gates every API request passes before its handler: CSRF for the
    // state-changing methods, then the nesting limit. False: refused and
    // answered.
    bool pass_gates(bool mutating, const response_ptr &response, const request_ptr &request) {
      if (mutating && !validate_csrf(response, request, authorization_header(*request))) {
        return false;
      }
      if (json_nesting_exceeds(request->body, max_json_depth)) {
        bad_request(response, "JSON nested deeper than " + std::to_string(max_json_depth) + " levels");
        return false;
      }
      return true;
    }

  }  // namespace

  bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string = true;
          break;
        case '[':
        case '{':
          if (++depth > limit) {
            return true;
          }
          break;
        case ']':
        case '}':
          if (depth > 0) {
            --depth;
          }
          break;
        default:
          break;
      }
    }
    return false;
  }

  void run_guarded(const char *where, const response_ptr &response, const request_ptr &request, const console_handler_t &handler) {
    try {
      handler(response, request);
    } catch (const std::exception &e) {
      QM_LOG(error) << where << " failed: " << escape_for_log(e.what());
      // Ignored when the handler had already written its answer.
      json_error(response, 500, "Internal server error");
    } catch (...) {
      QM_LOG(error) << where << " failed with an unknown exception";
      json_error(response, 500, "Internal server error");
    }
  }

  void run_blocking_handler(const response_ptr &response, const request_ptr &request, const console_handler_t &handler) {
    try {
      handler(response, request);
    } catch (const std::exception &e) {
      QM_LOG(error) << "Blocking config API handler failed: " << escape_for_log(e.what());
      bad_request(response, "Internal server error");
    } catch (...) {
      QM_LOG(error) << "Blocking config API handler failed with an unknown exception";
      bad_request(response, "Internal server error");
    }
  }

  void refuse_password_check(const response_ptr &response, int status) {
    headers_t extra;
    extra.emplace("Retry-After", "1");
    json_error(response, status,
               status == 429 ? "Too many login attempts from this address at once; try again shortly"
                             : "Too many login attempts are waiting; try again shortly",
               extra);
  }

  namespace {

    // Requests carrying the same Basic pair from one address while its check
    // runs (a client's parallel first requests): they wait for that one
    // check instead of taking lane places of their own, and share its
    // verdict, so a refused pair is hashed once, not once per request.
    struct basic_check_followers_t {
      std::mutex mutex;
      // address and Authorization value -> the requests waiting on its check
      std::map<std::pair<std::string, std::string>, std::vector<std::pair<response_ptr, request_ptr>>> waiting;  // guarded by mutex
    };

    // How many requests may wait on one check; more are refused like any
    // attempt over the address's share.
    constexpr std::size_t max_basic_followers = 32;

    basic_check_followers_t &basic_check_followers() {
      static basic_check_followers_t instance;
      return instance;
    }

    std::vector<std::pair<response_ptr, request_ptr>> take_basic_followers(const std::pair<std::string, std::string> &key) {
      auto &f = basic_check_followers();
      std::lock_guard lk {f.mutex};
      auto found = f.waiting.find(key);
      if (found == f.waiting.end()) {
        return {};
      }
      auto followers = std::move(found->second);
      f.waiting.erase(found);
      return followers;
    }

    // Registers a route whose handler runs on `pool`, or on the server
    // thread when there is none, or on the password lane. A Basic password
    // that would have to be hashed is checked on the password lane first;
    // the handler then finds it verified.
    bool add_lane_route(http::server::server_t &server, const std::string &pattern, const std::string &method, thread_pool_util::ThreadPool *pool,
                        auth_pool_t &passwords, bool password_lane, console_handler_t handler) {
      const bool mutating = is_mutating(method);
      auto shared_handler = std::make_shared<const console_handler_t>(std::move(handler));
      // From the server thread (`here`), or from the password lane.
      auto run_on_lane = [&server, pool, shared_handler](const response_ptr &res, const request_ptr &req, bool here) {
        if (pool) {
          pool->push([res, req, shared_handler] {
            serving_thread_scope_t serving;
            run_blocking_handler(res, req, *shared_handler);
          });
          return;
        }
        auto run = [res, req, shared_handler] {
          serving_thread_scope_t serving;
          run_guarded("Configuration API handler", res, req, *shared_handler);
        };
        if (here) {
          run();
        } else {
          server.post(std::move(run));
        }
      };
      auto gate = [mutating, &passwords, password_lane, shared_handler, run_on_lane](response_ptr response, request_ptr request) {
        serving_thread_scope_t serving;
        run_guarded("Configuration API gate", response, request, [&](response_ptr res, request_ptr req) {
          if (!pass_gates(mutating, res, req)) {
            return;
          }
          const auto refused = [res](int status) {
            refuse_password_check(res, status);
          };
          if (password_lane) {
            passwords.submit(password_lane_source(*req), [res, req, shared_handler] {
              run_guarded("Configuration API handler", res, req, *shared_handler);
            }, refused);
            return;
          }
          if (needs_password_check(*req)) {
            const auto *authorization = find_header(*req, "authorization");
            auto key = std::make_pair(peer_address(*req), authorization ? *authorization : std::string {});
            {
              auto &f = basic_check_followers();
              std::lock_guard lk {f.mutex};
              auto [it, first] = f.waiting.try_emplace(key);
              if (!first) {
                if (it->second.size() >= max_basic_followers) {
                  refuse_password_check(res, 429);
                } else {
                  it->second.emplace_back(res, req);
                }
                return;
              }
            }
            auto key_ptr = std::make_shared<const std::pair<std::string, std::string>>(std::move(key));
            passwords.submit(password_lane_source(*req), [res, req, run_on_lane, key_ptr] {
              const auto result = authenticate(*req);
              const auto followers = take_basic_followers(*key_ptr);
              if (!result.allowed) {
                res->write(result.status, result.body, result.headers);
                for (const auto &[f_res, f_req] : followers) {
                  f_res->write(result.status, result.body, result.headers);
                }
                return;
              }
              run_on_lane(res, req, false);
              // The pair is remembered now: their own check hashes nothing.
              for (const auto &[f_res, f_req] : followers) {
                const auto own = authenticate(*f_req);
                if (!own.allowed) {
                  f_res->write(own.status, own.body, own.headers);
                  continue;
                }
                run_on_lane(f_res, f_req, false);
              }
            }, [res, key_ptr](int status) {
              refuse_password_check(res, status);
              for (const auto &[f_res, f_req] : take_basic_followers(*key_ptr)) {
                refuse_password_check(f_res, status);
              }
            });
            return;
          }
          run_on_lane(res, req, true);
        });
      };
      const bool added = server.add_route(method, pattern, std::move(gate));
      if (added) {
        register_api_route(route_path(pattern), method);
      }
      return added;
    }

  }  // namespace

  bool register_console_routes(http::server::server_t &server, const console_pools_t &pools) {
    for (const char *method : {"DELETE", "PATCH", "POST", "PUT"}) {
      server.set_default_route(method, [](response_ptr response, request_ptr) {
        bad_request(response, "Bad Request");
      });
    }
    auto page = [&server](const char *pattern, console_handler_t handler) {
      return server.add_route("GET", pattern, [handler = std::move(handler)](response_ptr response, request_ptr request) {
        run_guarded("Configuration page handler", response, request, handler);
      });
    };
    bool ok = page("^/(assets|images)/.+$", GetWebAsset);
    ok = page("^/v2/(assets|images)/.+$", GetWebAsset) && ok;
    ok = page(R"(^/v2/[^/]+\.webmanifest$)", GetWebAsset) && ok;
    server.set_default_route("GET", [](response_ptr response, request_ptr request) {
      run_guarded("Configuration page handler", response, request, GetSpaIndex);
    });

    clear_api_route_registry();
    const route_def_t routes[] {
      {"POST", "^/api/pin$", SavePin},
      {"GET", "^/api/pin$", GetPendingPairings},
      {"POST", "^/api/pin/dismiss$", DismissPairing},
      {"POST", "^/api/pin/choose$", ChoosePairing},
      {"POST", "^/api/pin/lift$", LiftPairingHold},
      {"POST", "^/api/otp$", CreateOTP},
      {"GET", "^/api/apps$", GetApps},
      {"GET", "^/api/logs$", GetLogs, lane_e::work},
      {"GET", "^/api/browse$", BrowseDirectory, lane_e::work},
      {"GET", "^/api/csrf-token$", GetCsrfToken},
      {"POST", "^/api/apps$", SaveApp},
      {"GET", "^/api/apps/([^/]+)/cover$", GetAppCover, lane_e::work},
      {"POST", "^/api/apps/reorder$", ReorderApps},
      {"POST", "^/api/apps/delete$", DeleteApp},
      {"POST", "^/api/apps/launch$", LaunchApp, lane_e::work},
      {"POST", "^/api/apps/close$", CloseApp, lane_e::work},
      {"GET", "^/api/config$", GetConfig},
      {"GET", "^/api/config/running$", GetRunningConfig},
      {"POST", "^/api/config$", SaveConfig},
      {"PATCH", "^/api/config$", PatchConfig},
      {"GET", "^/api/metadata$", GetMetadata},
      {"GET", "^/api/configLocale$", GetLocale},
      {"POST", "^/api/restart$", Restart, lane_e::work},
      {"POST", "^/api/quit$", quit, lane_e::work},
      {"POST", "^/api/reset-display-device-persistence$", ResetDisplayDevicePersistence, lane_e::work},
      {"POST", "^/api/password$", SavePassword, lane_e::password},
      {"GET", "^/api/display-devices$", GetDisplayDevices, lane_e::work},
      {"GET", "^/api/apps/([A-Fa-f0-9-]+)/cover$", GetAppCover, lane_e::work},
      {"GET", "^/api/apps/([A-Fa-f0-9-]+)/icon$", GetAppIcon, lane_e::work},
      {"DELETE", "^/api/apps/([A-Fa-f0-9]{8}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{12})$", DeleteApp},
      {"DELETE", "^/api/apps/([0-9]+)$", DeleteApp},
      {"POST", "^/api/clients/unpair-all$", UnpairAll, lane_e::work},
      {"GET", "^/api/clients/list$", ListClients},
      {"GET", "^/api/clients/display-layout$", GetDisplayLayout, lane_e::work},
      {"PUT", "^/api/clients/display-layout$", SaveDisplayLayout, lane_e::work},
      {"GET", "^/api/clients/hdr-profiles$", GetHdrProfiles},
      {"POST", "^/api/clients/update$", UpdateClient, lane_e::work},
      {"POST", "^/api/clients/unpair$", Unpair, lane_e::work},
      {"POST", "^/api/clients/disconnect$", DisconnectClient, lane_e::work},
      {"GET", "^/api/session/status$", GetSessionStatus, lane_e::status},
      {"GET", "^/api/host/stats$", GetHostStats, lane_e::status},
      {"GET", "^/api/host/info$", GetHostInfo},
      {"GET", "^/api/rtsp/sessions$", ListRtspSessions},
      {"GET", "^/api/webrtc/capabilities$", GetWebRTCCapabilities, lane_e::work},
      {"GET", "^/api/webrtc/sessions$", ListWebRTCSessions},
      {"GET", "^/api/history/sessions$", ListHistorySessions, lane_e::work},
      {"GET", "^/api/history/sessions/active$", ListActiveHistorySessions},
      {"GET", "^/api/history/sessions/([A-Fa-f0-9-]+)$", GetHistorySession, lane_e::work},
      {"DELETE", "^/api/history/sessions/([A-Fa-f0-9-]+)$", DeleteHistorySession, lane_e::work},
      {"POST", "^/api/webrtc/sessions$", CreateWebRTCSession, lane_e::work},
      {"GET", "^/api/webrtc/sessions/([A-Fa-f0-9-]+)$", GetWebRTCSession},
      {"DELETE", "^/api/webrtc/sessions/([A-Fa-f0-9-]+)$", CloseWebRTCSession, lane_e::work},
      {"POST", "^/api/webrtc/sessions/([A-Fa-f0-9-]+)/offer$", PostWebRTCOffer},
      {"GET", "^/api/webrtc/sessions/([A-Fa-f0-9-]+)/answer$", GetWebRTCAnswer},
      {"GET", "^/api/webrtc/sessions/([A-Fa-f0-9-]+)/ice$", GetWebRTCIce},
      {"POST", "^/api/webrtc/sessions/([A-Fa-f0-9-]+)/ice$", PostWebRTCIce},
      {"GET", "^/api/webrtc/sessions/([A-Fa-f0-9-]+)/ice/stream$", getWebRTCIceStream},
      {"GET", "^/api/webrtc/cert$", GetWebRTCCert},
      {"POST", "^/api/covers/upload$", UploadCover, lane_e::work},
      {"GET", "^/api/covers/([0-9]+)$", GetCover, lane_e::work},
      {"GET", "^/api/vigembus/status$", GetViGEmBusStatus},
      {"POST", "^/api/vigembus/install$", InstallViGEmBus},
      {"POST", "^/api/apps/purge_autosync$", purgeAutoSyncedApps},
      {"GET", "^/api/frame-limiter/status$", GetFrameLimiterStatus},
      {"GET", "^/api/steam/status$", GetSteamStatus, lane_e::work},
      {"GET", "^/api/steam/games$", GetSteamGames, lane_e::work},
      {"POST", "^/api/steam/force_sync$", ForceSteamSync, lane_e::work},
      {"POST", "^/api/steam/launch$", LaunchSteamGame, lane_e::work},
      {"GET", "^/api/lutris/status$", GetLutrisStatus, lane_e::work},
      {"GET", "^/api/lutris/games$", GetLutrisGames, lane_e::work},
      {"POST", "^/api/lutris/force_sync$", ForceLutrisSync, lane_e::work},
      {"POST", "^/api/lutris/launch$", LaunchLutrisGame, lane_e::work},
      {"GET", "^/api/logs/export$", ExportLogs, lane_e::work},
      {"POST", "^/api/token$", CreateApiToken},
      {"GET", "^/api/tokens$", ListApiTokens},
      {"GET", "^/api/token/routes$", GetApiTokenRoutes},
      {"DELETE", "^/api/token/([a-fA-F0-9]+)$", RevokeApiToken},
      {"POST", "^/api/auth/login$", Login, lane_e::password},
      {"POST", "^/api/auth/refresh$", Refresh},
      {"POST", "^/api/auth/logout$", Logout},
      {"GET", "^/api/auth/status$", GetAuthStatus},
      {"GET", "^/api/auth/sessions$", ListAuthSessions},
      {"DELETE", "^/api/auth/sessions/([A-Fa-f0-9]+)$", RevokeAuthSession},
    };
    for (const auto &route : routes) {
      thread_pool_util::ThreadPool *pool = route.lane == lane_e::work ? &pools.work : route.lane == lane_e::status ? &pools.status : nullptr;
      ok = add_lane_route(server, route.pattern, route.method, pool, pools.passwords, route.lane == lane_e::password, route.handler) && ok;
    }
    ok = page("^/api-tokens/?$", GetApiTokensPage) && ok;
    return ok;
  }

}  // namespace confighttp
