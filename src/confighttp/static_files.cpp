// Static files of the web console.
#include "confighttp/static_files.h"
#include "confighttp/detail/text.h"

#include <filesystem>
#include <fstream>
#include <mutex>

namespace confighttp {

  namespace {

    namespace fs = std::filesystem;

    std::mutex web_root_mutex;
    std::string web_root_path = "/usr/share/quillmere/web/";  // guarded by web_root_mutex

    // Files above this are not a console asset; refusing them bounds memory.
    constexpr std::uintmax_t max_file_bytes = 64 * 1024 * 1024;

  }  // namespace

  const std::map<std::string, std::string, std::less<>> &mime_types() {
    static const std::map<std::string, std::string, std::less<>> types {
      {"css", "text/css"},
      {"gif", "image/gif"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml"},
    };
    return types;
  }

  const std::string &content_security_policy() {
    static const std::string policy =
      "default-src 'self'; "
      "base-uri 'self'; "
      "connect-src 'self' https://api.github.com https://images.igdb.com wss:; "
      "font-src 'self'; "
      "form-action 'self'; "
      "frame-ancestors 'none'; "
      "img-src 'self' https://images.igdb.com data: blob:; "
      "media-src 'self' blob:; "
      "object-src 'none'; "
      "script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; "
      "worker-src 'self' blob:";
    return policy;
  }

  std::string web_root() {
    std::lock_guard lock {web_root_mutex};
    return web_root_path;
  }

  void set_web_root(std::string root) {
    if (root.empty() || root.back() != '/') {
      root.push_back('/');
    }
    std::lock_guard lock {web_root_mutex};
    web_root_path = std::move(root);
  }

  bool is_safe_relative_path(std::string_view relative) {
    if (relative.empty() || relative.front() == '/') {
      return false;
    }
    for (char c : relative) {
      if (c == '\\' || c == '%' || c == ':' || c == '\0') {
        return false;
      }
    }
    const fs::path path {std::string {relative}};
    if (path.has_root_directory() || path.has_root_name()) {
      return false;
    }
    for (const auto &part : path) {
      if (part == "..") {
        return false;
      }
    }
    return true;
  }

  void serve_static_file(const response_ptr &response, const request_ptr &, std::string_view relative) {
    if (!is_safe_relative_path(relative)) {
      not_found(response, "Not Found");
      return;
    }
    const fs::path path = fs::path {web_root()} / std::string {relative};
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) {
      not_found(response, "Not Found");
      return;
    }
    auto extension = detail::lower_ascii(path.extension().string());
    if (!extension.empty()) {
      extension.erase(0, 1);
    }
    const auto type = mime_types().find(extension);
    if (type == mime_types().end()) {
      not_found(response, "Not Found");
      return;
    }
    std::ifstream in {path, std::ios::binary};
    if (!in) {
      not_found(response, "Not Found");
      return;
    }
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || static_cast<std::uintmax_t>(size) > max_file_bytes) {
      not_found(response, "Not Found");
      return;
    }
    std::string body(static_cast<std::size_t>(size), '\0');
    in.read(body.data(), size);
    body.resize(static_cast<std::size_t>(in.gcount()));

    headers_t headers;
    headers.emplace("Content-Type", type->second);
    const bool long_lived = extension == "css" || extension == "js" || extension == "woff2";
    headers.emplace("Cache-Control", long_lived ? "public, max-age=31536000, immutable" : "no-cache");
    add_page_security_headers(headers);
    response->write(200, body, headers);
  }

  void add_page_security_headers(headers_t &headers) {
    headers.emplace("Content-Security-Policy", content_security_policy());
    headers.emplace("Referrer-Policy", "no-referrer");
    headers.emplace("X-Content-Type-Options", "nosniff");
    headers.emplace("X-Frame-Options", "DENY");
  }

  void GetWebAsset(response_ptr response, request_ptr request) {
    log_request(request);
    if (request->path.size() < 2) {
      not_found(response, "Not Found");
      return;
    }
    serve_static_file(response, request, std::string_view {request->path}.substr(1));
  }

  void GetSpaIndex(response_ptr response, request_ptr request) {
    log_request(request);
    const std::string_view path = request->path;
    if (path.starts_with("/api") ||
        (path.size() >= 7 && (path.starts_with("/assets") || path.starts_with("/covers") || path.starts_with("/images"))) ||
        path == "/v2/assets" || path == "/v2/images" || path.starts_with("/v2/assets/") || path.starts_with("/v2/images/")) {
      not_found(response, "Not Found");
      return;
    }
    const auto slash = path.rfind('/');
    const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.find('.', 1) != std::string_view::npos) {
      not_found(response, "Not Found");
      return;
    }
    const bool v2 = path == "/v2" || path.starts_with("/v2/");
    serve_static_file(response, request, v2 ? "v2/index.html" : "index.html");
  }

}  // namespace confighttp
