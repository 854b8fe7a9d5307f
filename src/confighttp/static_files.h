// The console's pages, scripts, styles and images from the web root, with
// the path safety rules, the file-type table and the cache and security
// headers; and the page fallback of every GET no route takes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "confighttp/responses.h"

namespace confighttp {

  // Lower-case extension without its dot -> MIME type (19 entries).
  const std::map<std::string, std::string, std::less<>> &mime_types();

  // The twelve directives of the pages' Content-Security-Policy.
  const std::string &content_security_policy();

  // "/usr/share/quillmere/web/" unless a test set another (ends with "/").
  std::string web_root();
  void set_web_root(std::string root);

  // The pages' security headers: the Content-Security-Policy (with
  // frame-ancestors), "X-Frame-Options", "X-Content-Type-Options" and
  // "Referrer-Policy".
  void add_page_security_headers(headers_t &headers);

  // Answers one file below the web root, or 404 "Not Found".
  void serve_static_file(const response_ptr &response, const request_ptr &request, std::string_view relative);

  // True when the relative path may be looked up at all.
  bool is_safe_relative_path(std::string_view relative);

  void GetWebAsset(response_ptr response, request_ptr request);
  void GetSpaIndex(response_ptr response, request_ptr request);

}  // namespace confighttp
