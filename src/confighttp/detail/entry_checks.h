// The entry checks most state-changing console handlers share, in their
// order: the JSON content type (refused before the credentials are looked
// at), then authentication, then the request log.
#pragma once

#include "confighttp/auth.h"
#include "confighttp/responses.h"

namespace confighttp::detail {

  // False when a check refused the request; the check has answered it.
  inline bool json_request_admitted(const response_ptr &response, const request_ptr &request) {
    if (!check_content_type(response, request, "application/json") || !require_auth(response, request)) {
      return false;
    }
    log_request(request);
    return true;
  }

}  // namespace confighttp::detail
