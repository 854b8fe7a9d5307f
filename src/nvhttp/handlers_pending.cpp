// Routes whose handlers this host does not have yet: they print the request
// and answer XML status 501, so a client sees the route exists but cannot be
// served. Each handler leaves this file when it is written.
#include "nvhttp/handlers.h"

namespace nvhttp {

  namespace {

    void not_implemented(const response_ptr &response, const request_ptr &request) {
      print_request(*request);
      pt::ptree tree;
      tree.put("root.<xmlattr>.status_code", 501);
      tree.put("root.<xmlattr>.status_message", "Not implemented");
      write_xml_reply(tree, response);
    }

  }  // namespace

  void unpair(response_ptr response, request_ptr request) {
    not_implemented(response, request);
  }

  void launch(bool &, response_ptr response, request_ptr request, std::int32_t) {
    not_implemented(response, request);
  }

  void resume(bool &, response_ptr response, request_ptr request, std::int32_t, bool) {
    not_implemented(response, request);
  }

  void cancel(response_ptr response, request_ptr request) {
    not_implemented(response, request);
  }

}  // namespace nvhttp
