// XML replies, query lookup, the request dump and the 404 default route.
#include "nvhttp/replies.h"

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/xml_parser.hpp>

#include "foundation/logging.h"

namespace nvhttp {

  namespace {

    // Query parameters whose values are secrets: the stream key and the
    // one-time pairing proof.
    bool is_secret_param(std::string_view name) {
      return http::server::ci_equal(name, "rikey") || http::server::ci_equal(name, "otpauth");
    }

    // Header fields that carry credentials.
    bool is_secret_header(std::string_view name) {
      return http::server::ci_equal(name, "Authorization") || http::server::ci_equal(name, "Proxy-Authorization") ||
             http::server::ci_equal(name, "Cookie");
    }

  }  // namespace

  http::server::ci_multimap_t header_fields(header_set_e set) {
    http::server::ci_multimap_t fields;
    if (set == header_set_e::no_cache) {
      fields.emplace("Cache-Control", "no-store, no-cache, must-revalidate");
      fields.emplace("Pragma", "no-cache");
    }
    return fields;
  }

  std::string xml_document(const pt::ptree &tree) {
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return std::move(out).str();
  }

  void write_xml_reply(const pt::ptree &tree, const response_ptr &response, header_set_e headers, int http_status) {
    response->write(http_status, xml_document(tree), header_fields(headers));
    // Marked after writing, so the reply keeps its Content-Length line.
    response->close_connection_after_response(true);
  }

  std::string query_param(const http::server::ci_multimap_t &params, std::string_view name, std::optional<std::string_view> default_value) {
    auto [first, last] = params.equal_range(name);
    if (first != last) {
      return std::prev(last)->second;
    }
    if (default_value) {
      return std::string {*default_value};
    }
    throw std::out_of_range {std::string {name}};
  }

  std::string peer_address_text(const std::string &address) {
    constexpr std::string_view mapped = "::ffff:";
    if (address.size() > mapped.size() && address.compare(0, mapped.size(), mapped) == 0 && address.find('.') != std::string::npos) {
      return address.substr(mapped.size());
    }
    return address;
  }

  std::string escape_for_log(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
      } else {
        out += c;
      }
    }
    return out;
  }

  void print_request(const http::server::request_t &request) {
    if (!logging::enabled(logging::verbose.level)) {
      return;
    }
    QM_LOG(verbose) << "HTTP " << escape_for_log(request.method) << ' ' << escape_for_log(request.path)
                    << " tunnel=" << (request.secure ? "HTTPS" : "NONE");

    if (!request.headers.empty()) {
      QM_LOG(verbose) << "Headers:";
      for (const auto &[name, value] : request.headers) {
        QM_LOG(verbose) << escape_for_log(name) << " -- " << (is_secret_header(name) ? "[redacted]" : escape_for_log(value));
      }
    }

    auto params = request.parse_query_string();
    if (!params.empty()) {
      QM_LOG(verbose) << "Query Params:";
      for (const auto &[name, value] : params) {
        if (is_secret_param(name)) {
          continue;
        }
        QM_LOG(verbose) << escape_for_log(name) << " -- " << escape_for_log(value);
      }
    }
  }

  void not_found(const response_ptr &response, const request_ptr &request) {
    print_request(*request);
    pt::ptree tree;
    tree.put("root.<xmlattr>.status_code", 404);
    write_xml_reply(tree, response, header_set_e::none, 404);
  }

}  // namespace nvhttp
