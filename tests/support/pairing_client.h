// The client side of the GameStream PIN pairing exchange, written from the
// protocol's description: the salted AES-128-ECB key from the PIN, the
// challenges and hashes (SHA-256), the RSA PKCS #1 v1.5 SHA-256 signatures
// over the secrets and the X.509 signature bytes both sides mix in. Drives a
// real host over loopback, one /pair request per step.
//
//   test_support::pairing_client_t client {port, identity, "client-1", "Phone", "1234"};
//   std::thread wait {[&] { first = client.getservercert(); }};  // held until the PIN
//   ... enter the PIN on the host ...
//   bool paired = client.finish();                               // the three phases
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/gamestream_client.h"

namespace test_support {

  // One /pair reply as the client reads it.
  struct pair_reply_t {
    http_reply_t http;
    xml_document_t xml;
    int status_code = -1;  // -1: no reply or no status attribute
    std::string status_message;

    // Text of root.<name>, none when absent.
    std::optional<std::string> element(std::string_view name) const;
    // root.paired as a number; -1 when absent.
    int paired() const;
  };

  // From `source` (127.0.0.x) when given, as a peer on another machine.
  pair_reply_t pair_request(std::uint16_t port, bool tls, const tls_identity_t *identity, const fields_t &query, const std::string &source = {},
                            std::chrono::milliseconds reply_limit = client_wait_limit);

  // Upper-case hex of bytes, and its strict inverse (empty on bad input).
  std::string to_hex(std::string_view bytes);
  std::string from_hex(std::string_view hex);

  // The one-time PIN proof: hex(SHA-256(pin + salt hex text + passphrase)).
  std::string otp_proof(std::string_view pin, std::string_view salt_hex, std::string_view passphrase);

  class pairing_client_t {
  public:
    pairing_client_t(std::uint16_t http_port, const tls_identity_t &identity, std::string uniqueid, std::string device_name,
                     std::string pin);

    const std::string &salt_hex() const { return salt_hex_; }
    const std::string &uniqueid() const { return uniqueid_; }

    // Sends this text as "clientcert" instead of the identity's PEM (the
    // signatures still use the identity).
    void set_clientcert_text(std::string text) { clientcert_text_ = std::move(text); }

    // Sends every /pair and /unpair of this client from this loopback
    // address (127.0.0.x): a client on another machine; or from an IPv6
    // address of a /64 a test network namespace routes to its loopback, to
    // a host on ::1 there.
    void set_source_address(std::string address) { source_ = std::move(address); }

    // How long getservercert waits for the PIN (client_wait_limit unless
    // set), as a client whose owner takes a while.
    void set_pin_wait(std::chrono::milliseconds limit) { pin_wait_ = limit; }

    // Phase 1. `extra` is appended to the query (an "otpauth" for example).
    pair_reply_t getservercert(const fields_t &extra = {});
    pair_reply_t clientchallenge();
    pair_reply_t serverchallengeresp();
    pair_reply_t clientpairingsecret();
    // Over HTTPS with the client certificate (tls) or plain HTTP.
    pair_reply_t pairchallenge(std::uint16_t port, bool tls);

    // The three phases after getservercert; true when the host said paired 1
    // at the end and proved that it knows the PIN.
    bool finish();

    // What a client does when the host's proof does not match its PIN: it
    // stops before clientpairingsecret and sends /unpair over plain HTTP.
    http_reply_t unpair();

    // The host's certificate from getservercert, and whether its proof (the
    // hash over our challenge and its signed secret) checked out.
    const std::string &host_cert_pem() const { return host_cert_pem_; }
    bool host_proof_ok() const { return host_proof_ok_; }

  private:
    pair_reply_t step(const fields_t &query, std::chrono::milliseconds reply_limit = client_wait_limit);

    std::uint16_t port_;
    const tls_identity_t &identity_;
    std::string uniqueid_;
    std::string device_name_;
    std::string salt_hex_;
    std::optional<std::string> clientcert_text_;
    std::string source_;  // empty: the system's choice
    std::chrono::milliseconds pin_wait_ {client_wait_limit};
    std::string key_;  // 16 bytes
    std::string host_cert_pem_;
    std::string client_challenge_;
    std::string server_hash_;
    std::string server_challenge_;
    std::string client_secret_;
    bool host_proof_ok_ = false;
  };

}  // namespace test_support
