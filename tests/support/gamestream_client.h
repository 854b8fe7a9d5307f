// A small GameStream client for tests, written from the protocol's wire
// form: HTTP and HTTPS (with a client certificate) over loopback, GET with a
// query, and the XML replies parsed into elements and attributes. Also makes
// the certificates the tests need.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct evp_pkey_st;
struct x509_st;
struct ssl_st;
struct ssl_ctx_st;

namespace test_support {

  // ---- certificates ----

  struct tls_identity_t {
    std::shared_ptr<evp_pkey_st> key;
    std::shared_ptr<x509_st> cert;

    std::string cert_pem() const;
    std::string key_pem() const;  // PKCS #8
    std::string der() const;
  };

  struct identity_options_t {
    std::string common_name = "client";
    long not_before_days = -1;  // relative to now
    long not_after_days = 365;
    bool ca = false;  // basicConstraints CA:TRUE
    const tls_identity_t *issuer = nullptr;  // self-signed when null
    // Reuses this identity's key: many distinct certificates without a key
    // generation each.
    const tls_identity_t *key_of = nullptr;
  };

  // RSA 2048 (a key of test_keys.h), SHA-256.
  tls_identity_t make_tls_identity(const identity_options_t &options = {});

  // Writes the certificate and key as PEM files (mode 0600).
  void write_identity_files(const tls_identity_t &identity, const std::string &cert_path, const std::string &key_path);

  // ---- HTTP ----

  using fields_t = std::vector<std::pair<std::string, std::string>>;

  struct http_reply_t {
    bool received = false;  // a whole status line and head arrived
    int status = 0;
    std::string reason;
    fields_t headers;
    std::string body;
    std::string raw;  // every byte read for this reply

    // The first field of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
  };

  // "a=1&b=x%20y": values (and names) percent-encoded where needed.
  std::string make_query(const fields_t &params);

  inline constexpr std::chrono::seconds client_wait_limit {20};

  // One connection to a GameStream server on 127.0.0.1 (or another address,
  // such as a test network namespace's; IPv6 too).
  class gamestream_connection_t {
  public:
    // Connects, and for HTTPS completes the TLS handshake presenting the
    // identity (none when null). A source address (127.0.0.x) stands for a
    // peer on another machine; empty: the system's choice.
    gamestream_connection_t(std::uint16_t port, bool tls, const tls_identity_t *identity = nullptr, const std::string &host = "127.0.0.1",
                            const std::string &source = {});
    ~gamestream_connection_t();
    gamestream_connection_t(const gamestream_connection_t &) = delete;
    gamestream_connection_t &operator=(const gamestream_connection_t &) = delete;

    bool connected() const { return connected_; }  // TCP up and, for HTTPS, handshake done
    const std::string &error() const { return error_; }
    std::uint16_t local_port() const { return local_port_; }

    bool send_bytes(std::string_view bytes);

    // How long a reply may take (client_wait_limit unless set): a pairing
    // request held for its PIN may wait longer.
    void set_reply_limit(std::chrono::milliseconds limit) { reply_limit_ = limit; }

    // Sends one request and reads one reply (by Content-Length, or to the
    // end of the connection when there is none).
    http_reply_t request(std::string_view method, std::string_view target, std::string_view body = {},
                         const fields_t &headers = {});
    http_reply_t get(std::string_view path, const fields_t &query = {});

    // True when the server ends the connection (EOF, close-notify or reset)
    // within the limit; bytes that still arrive are appended to `extra`.
    bool closed_by_peer(std::chrono::milliseconds limit = client_wait_limit, std::string *extra = nullptr);

  private:
    // Appends what arrives; false on EOF, error or time-out.
    bool read_some(std::string &out, std::chrono::milliseconds limit);
    http_reply_t read_reply();

    int fd_ = -1;
    bool tls_ = false;
    bool connected_ = false;
    bool eof_ = false;
    std::uint16_t local_port_ = 0;
    std::chrono::milliseconds reply_limit_ {client_wait_limit};
    std::string error_;
    std::string pending_;  // bytes read beyond the last reply
    std::shared_ptr<ssl_ctx_st> ctx_;
    std::shared_ptr<ssl_st> ssl_;
  };

  // One GET on a new connection (from `source`, as above; its reply within
  // `reply_limit`) to 127.0.0.1, or to ::1 from an IPv6 source (a host in a
  // test network namespace that routes a /64 to its loopback).
  http_reply_t gamestream_get(std::uint16_t port, bool tls, const tls_identity_t *identity, std::string_view path,
                              const fields_t &query = {}, const std::string &source = {},
                              std::chrono::milliseconds reply_limit = client_wait_limit);

  // ---- XML ----

  struct xml_element_t {
    std::string name;
    fields_t attributes;  // in document order
    std::string text;  // entities decoded
    std::vector<xml_element_t> children;
    bool empty_tag = false;  // written as <name .../>

    const std::string *attribute(std::string_view name) const;
    const xml_element_t *child(std::string_view name) const;
  };

  struct xml_document_t {
    bool ok = false;
    std::string error;
    std::string declaration;  // the text between "<?xml" and "?>"
    xml_element_t root;
  };

  xml_document_t parse_xml(std::string_view text);

}  // namespace test_support
