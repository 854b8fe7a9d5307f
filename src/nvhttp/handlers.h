// The handlers behind the GameStream routes. Each takes the reply and the
// request of the server layer; which one answers which path is in routes.h.
// A handler that serves both servers tells them apart by request->secure.
#pragma once

#include "nvhttp/replies.h"

namespace nvhttp {

  void serverinfo(response_ptr response, request_ptr request);
  void pair(response_ptr response, request_ptr request);
  void unpair(response_ptr response, request_ptr request);
  void applist(response_ptr response, request_ptr request);
  void appasset(response_ptr response, request_ptr request);
  void launch(response_ptr response, request_ptr request);
  void resume(response_ptr response, request_ptr request);
  void cancel(response_ptr response, request_ptr request);
  void clipboard_read(response_ptr response, request_ptr request);
  void clipboard_write(response_ptr response, request_ptr request);
  void runtime_bitrate(response_ptr response, request_ptr request);
  void abr_capabilities(response_ptr response, request_ptr request);
  void sablewave_bandwidth_probe(response_ptr response, request_ptr request);

}  // namespace nvhttp
