// What every GameStream handler shares: the XML reply document and how it is
// written, query parameter lookup, the verbose request dump and the default
// route's 404 reply.
//
//   pt::ptree tree;
//   tree.put("root.<xmlattr>.status_code", 200);
//   nvhttp::write_xml_reply(tree, response, nvhttp::header_set_e::no_cache);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

#include "http/server.h"

namespace nvhttp {

  namespace pt = boost::property_tree;

  using response_ptr = std::shared_ptr<http::server::response_t>;
  using request_ptr = std::shared_ptr<http::server::request_t>;

  // Header fields an XML reply carries besides what the server layer adds.
  enum class header_set_e {
    none,
    no_cache,  // Cache-Control: no-store, no-cache, must-revalidate; Pragma: no-cache
  };

  http::server::ci_multimap_t header_fields(header_set_e set);

  // The declaration line, a line feed, then the tree on one line: attributes
  // of root in the order they were put, values escaped as XML entities. A
  // tree without root gives the declaration line alone.
  std::string xml_document(const pt::ptree &tree);

  // Writes the tree as one complete reply (HTTP status 200 unless given) and
  // closes the connection after it. The reply carries Content-Length.
  void write_xml_reply(const pt::ptree &tree, const response_ptr &response, header_set_e headers = header_set_e::none, int http_status = 200);

  // The value of the last parameter named `name` (case-insensitive); the
  // default when there is none, else throws std::out_of_range naming it.
  std::string query_param(const http::server::ci_multimap_t &params, std::string_view name, std::optional<std::string_view> default_value = std::nullopt);

  // Verbose dump of a request: method, path and tunnel, the header fields and
  // the query parameters. Stream keys, one-time pairing proofs and
  // credentials never reach the log; control characters are escaped.
  void print_request(const http::server::request_t &request);

  // The default route of both servers: XML status 404 on HTTP 404.
  void not_found(const response_ptr &response, const request_ptr &request);

  // Bytes below 0x20 and 0x7F as "\xHH", so a logged value keeps to one line.
  std::string escape_for_log(std::string_view text);

  // A peer's address as people write it: an IPv4 address a dual-stack
  // listener reports as "::ffff:10.0.0.2" loses its prefix.
  std::string peer_address_text(const std::string &address);

}  // namespace nvhttp
