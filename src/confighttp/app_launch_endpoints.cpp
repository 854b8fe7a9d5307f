// Starting an entry of the application list from the console, outside any
// stream, and serving an entry's cover by its position in the list file.
#include "confighttp/app_launch_endpoints.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "confighttp/auth.h"
#include "confighttp/detail/apps_file.h"
#include "confighttp/detail/entry_checks.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "nvhttp/admission.h"
#include "nvhttp/client_store.h"
#include "nvhttp/launch_record.h"
#include "nvhttp/pairing_state.h"
#include "proc/images.h"
#include "proc/proc.h"

namespace confighttp {

  namespace {

    using json = nlohmann::json;

    // What the application manager answers when capture or encoding cannot start.
    constexpr std::int32_t launch_capture_unavailable = 503;

    // The console stands for itself: the host's own id and every permission.
    crypto::named_cert_t launching_console_client() {
      crypto::named_cert_t client;
      client.uuid = nvhttp::host_uniqueid;
      client.perm = 0x071F1F00;
      return client;
    }

    std::size_t cover_list_entry_count(const json &apps) {
      if (apps.is_null()) {
        return 0;
      }
      return apps.is_array() || apps.is_object() ? apps.size() : 1;
    }

  }  // namespace

  nlohmann::json launch_starting_json() {
    const auto starting = single_flight::launch_starting();
    if (!starting) {
      return nullptr;
    }
    return {{"uuid", starting->app_uuid}, {"name", starting->app_name}, {"from", single_flight::launch_starter_words(*starting)}};
  }

  void LaunchApp(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    try {
      const json body = json::parse(request->body);
      const auto uuid_it = body.is_object() ? body.find("uuid") : body.end();
      if (!body.is_object() || uuid_it == body.end() || !uuid_it->is_string()) {
        bad_request(response, "Missing or invalid uuid in request body");
        return;
      }
      const auto &uuid = uuid_it->get_ref<const std::string &>();
      const auto apps = proc::get_apps();
      const auto app = std::find_if(apps.begin(), apps.end(), [&](const proc::ctx_t &entry) {
        return entry.uuid == uuid;
      });
      if (app == apps.end()) {
        QM_LOG(error) << "Couldn't find app with uuid [" << escape_for_log(uuid) << "]";
        bad_request(response, "Cannot find requested application");
        return;
      }
      // One launch at a time with the clients' own: one that comes while
      // another is starting is told so at once and waits for nothing.
      const single_flight::launch_claim_t claim {app->uuid, app->name};
      if (!claim.held()) {
        QM_LOG(info) << "Refusing a launch from web UI: another launch is starting";
        // Busy, not failed: the page says so and names the launch under way.
        service_unavailable(response, single_flight::launch_busy_text(), {{"busy", true}});
        return;
      }
      QM_LOG(info) << "Launching app [" << escape_for_log(app->name) << "] from web UI";
      // Clears an application that has already exited before the new one starts.
      proc::proc.running();
      // An application's end holds the stream lifecycle gate until its
      // undo commands have run: a launch meanwhile is told so at once.
      if (proc::proc.closing()) {
        service_unavailable(response, proc::app_closing_text);
        return;
      }

      {
        // Waits out a stream teardown in progress. The launch runs without
        // the gate: its prepare commands may take seconds, and a stream's
        // start or end, or another console request, must not wait for them
        // (the application manager serialises launches and ends itself).
        auto gate = nvhttp::acquire_stream_lifecycle_gate();
      }
      auto args = request->parse_query_string();
      // The record builder wants the stream's key id, which only a stream
      // uses; no stream follows this launch, so a console request without
      // one gets 0 instead of a refusal.
      if (args.find("rikeyid") == args.end()) {
        args.emplace("rikeyid", "0");
      }
      auto session = nvhttp::make_launch_session(true, false, args, launching_console_client(), std::nullopt, nullptr, true);
      std::string reason;
      const auto code = proc::proc.launch_app(*app, std::move(session), &reason);
      if (code == 0) {
        send_json(response, {{"status", true}});
      } else if (reason == proc::app_closing_text) {
        service_unavailable(response, proc::app_closing_text);
      } else if (code == launch_capture_unavailable) {
        bad_request(response, "Failed to initialize video capture/encoding. Is a display connected and turned on?");
      } else if (reason == proc::launch_ended_text) {
        // A Close, an unpair or a restart on the host ended it: the request
        // itself was sound.
        conflict(response, "Failed to start the specified application", {{"reason", reason}});
      } else if (!reason.empty()) {
        // The words of the log line, for the person who pressed Launch.
        bad_request(response, "Failed to start the specified application", {{"reason", reason}});
      } else {
        bad_request(response, "Failed to start the specified application");
      }
    } catch (const std::exception &e) {
      QM_LOG(warning) << "LaunchApp: " << escape_for_log(e.what());
      bad_request(response, e.what());
    }
  }

  void GetCover(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    try {
      const int index = std::stoi(request->path_match.size() > 1 ? request->path_match[1] : std::string {});
      const json document = json::parse(file_handler::read_file(detail::apps_file_path()));
      const auto apps_it = document.find("apps");
      const json apps = apps_it == document.end() ? json {} : *apps_it;
      const auto count = cover_list_entry_count(apps);
      if (index < 0 || static_cast<std::size_t>(index) >= count) {
        if (count == 0) {
          bad_request(response, "No applications found");
        } else {
          bad_request(response, "'index' " + std::to_string(index) + " out of range, max index is " + std::to_string(count - 1));
        }
        return;
      }
      const json &entry = apps.at(static_cast<std::size_t>(index));
      std::string image_path;
      if (entry.is_object()) {
        if (const auto it = entry.find("image-path"); it != entry.end() && !it->is_null()) {
          image_path = it->get<std::string>();
        }
      }
      const auto resolved = proc::resolve_app_image(image_path);
      if (resolved == proc::default_image_path()) {
        QM_LOG(debug) << "Application at index " << index << " does not have a valid cover image";
        not_found(response, "Cover image not found");
        return;
      }
      const auto bytes = proc::load_png_file(resolved);
      if (!bytes) {
        QM_LOG(warning) << "Unable to read cover image file: " << escape_for_log(resolved);
        bad_request(response, "Unable to read cover image file");
        return;
      }
      headers_t headers;
      headers.emplace("Content-Type", "image/png");
      headers.emplace("X-Frame-Options", "DENY");
      headers.emplace("Content-Security-Policy", "frame-ancestors 'none';");
      response->write(200, *bytes, headers);
    } catch (const std::exception &e) {
      QM_LOG(warning) << "GetCover: " << escape_for_log(e.what());
      bad_request(response, e.what());
    }
  }

}  // namespace confighttp
