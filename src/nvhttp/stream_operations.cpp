// The blocking wrappers of the stream operations: the locks each one holds
// around its handler, in the fixed order operation mutex, then lifecycle
// gate, then whatever the handler takes itself.
#include "nvhttp/admission.h"

#include <optional>

#include "nvhttp/handlers.h"
#include "nvhttp/launch_record.h"
#include "nvhttp/replies.h"
#include "nvhttp/virtual_apps.h"
#include "proc/proc.h"

namespace nvhttp {

  namespace {

    // The Disconnect and Terminate actions end something; they must be able
    // to run while another path holds the gate.
    bool launch_takes_gate(std::uint8_t kind) {
      return kind != 2 && kind != 3 && kind != 4;
    }

  }  // namespace

  void blocking_cancel(response_ptr response, request_ptr request) {
    run_blocking_operation([&] {
      std::lock_guard operation {stream_operation_mutex};
      cancel(std::move(response), std::move(request));
    });
  }

  void blocking_resume(bool &host_audio, response_ptr response, request_ptr request) {
    run_blocking_operation([&] {
      std::lock_guard operation {stream_operation_mutex};
      (void) proc::proc.running();
      auto gate = acquire_stream_lifecycle_gate();
      const auto running_id = proc::proc.running_app_id.load();
      resume(host_audio, std::move(response), std::move(request), running_id, false, gate);
    });
  }

  void blocking_launch(bool &host_audio, response_ptr response, request_ptr request) {
    run_blocking_operation([&] {
      std::lock_guard operation {stream_operation_mutex};
      // Refreshed first, so an application that exited since the last look
      // is no longer reported as running.
      (void) proc::proc.running();
      const auto query = request->parse_query_string();
      const auto appuuid = query_param(query, "appuuid", "");
      const auto appid_text = query_param(query, "appid", "0");
      const auto appid = appid_text.empty() ? std::optional<std::int64_t> {0} : parse_query_number(appid_text);
      // A malformed id is no virtual action; the handler gives it its reply.
      const auto kind = appid && *appid >= INT32_MIN && *appid <= INT32_MAX ? virtual_app_kind(static_cast<std::int32_t>(*appid), appuuid) :
                                                                            virtual_app_kind(0, appuuid);
      std::unique_lock<std::mutex> gate;
      if (launch_takes_gate(kind)) {
        // An application's end holds the gate until its undo commands have
        // run: a launch meanwhile is told so at once, holding nothing.
        if (proc::proc.closing()) {
          pt::ptree tree;
          tree.put("root.<xmlattr>.status_code", 503);
          tree.put("root.<xmlattr>.status_message", proc::app_closing_text);
          tree.put("root.gamesession", 0);
          write_xml_reply(tree, response);
          return;
        }
        gate = acquire_stream_lifecycle_gate();
      }
      const auto running_id = proc::proc.running_app_id.load();
      launch(host_audio, std::move(response), std::move(request), running_id, gate);
    });
  }

}  // namespace nvhttp
