// Request helpers: case-insensitive names, query parsing, percent decoding and
// the client certificate wrapper.
#include "http/server.h"

#include <openssl/x509.h>

#include <algorithm>

namespace http::server {

  namespace {

    char lower(char c) noexcept {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }

    int hex_value(char c) noexcept {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      c = lower(c);
      if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
      }
      return -1;
    }

  }  // namespace

  bool ci_less_t::operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
  }

  bool ci_equal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return lower(x) == lower(y);
           });
  }

  std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '%' && i + 2 < text.size()) {
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high >= 0 && low >= 0) {
          out += static_cast<char>(high * 16 + low);
          i += 2;
          continue;
        }
      }
      out += c == '+' ? ' ' : c;
    }
    return out;
  }

  ci_multimap_t parse_query(std::string_view query_string) {
    ci_multimap_t result;
    while (!query_string.empty()) {
      auto amp = query_string.find('&');
      auto part = query_string.substr(0, amp);
      query_string = amp == std::string_view::npos ? std::string_view {} : query_string.substr(amp + 1);
      auto eq = part.find('=');
      auto name = part.substr(0, eq);
      if (name.empty()) {
        continue;
      }
      auto value = eq == std::string_view::npos ? std::string_view {} : part.substr(eq + 1);
      result.emplace(std::string {name}, percent_decode(value));
    }
    return result;
  }

  peer_certificate_t::peer_certificate_t(x509_st *cert):
      cert_ {cert} {
    X509_up_ref(cert_);
    unsigned char *der = nullptr;
    int length = i2d_X509(cert_, &der);
    if (length > 0 && der) {
      der_.assign(reinterpret_cast<const char *>(der), static_cast<std::size_t>(length));
    }
    OPENSSL_free(der);
  }

  peer_certificate_t::~peer_certificate_t() {
    X509_free(cert_);
  }

}  // namespace http::server
