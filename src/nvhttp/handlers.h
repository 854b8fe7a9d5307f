// The handlers behind the GameStream routes. Each takes the reply and the
// request of the server layer; which one answers which path is in routes.h.
// A handler that serves both servers tells them apart by request->secure.
#pragma once

#include <cstdint>
#include <mutex>

#include "nvhttp/replies.h"

namespace nvhttp {

  void serverinfo(response_ptr response, request_ptr request);
  void pair(response_ptr response, request_ptr request);
  void unpair(response_ptr response, request_ptr request);
  void applist(response_ptr response, request_ptr request);
  void appasset(response_ptr response, request_ptr request);
  // The stream operations; each runs on the stream-operations pool inside its
  // blocking wrapper (admission.h), which passes the running application id
  // it read. `host_audio` is the flag /launch and /resume share; `gate` is
  // the wrapper's hold of the lifecycle gate (empty when it took none),
  // which the operation lets go across a child's run or a probe's wait and
  // takes again after it.
  void launch(bool &host_audio, response_ptr response, request_ptr request, std::int32_t running_app_id, std::unique_lock<std::mutex> &gate);
  void resume(bool &host_audio, response_ptr response, request_ptr request, std::int32_t running_app_id, bool gamesession_key,
              std::unique_lock<std::mutex> &gate);
  void cancel(response_ptr response, request_ptr request);
  void clipboard_read(response_ptr response, request_ptr request);
  void clipboard_write(response_ptr response, request_ptr request);
  void runtime_bitrate(response_ptr response, request_ptr request);
  void abr_capabilities(response_ptr response, request_ptr request);
  void sablewave_bandwidth_probe(response_ptr response, request_ptr request);

}  // namespace nvhttp
