// Client side of the GameStream PIN pairing exchange.
#include "support/pairing_client.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace test_support {

  namespace {

    std::string random_bytes(std::size_t n) {
      std::string out(n, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error {"RAND_bytes failed"};
      }
      return out;
    }

    std::string sha256(std::string_view data) {
      unsigned char digest[32];
      unsigned int length = 0;
      EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
      return {reinterpret_cast<const char *>(digest), length};
    }

    // AES-128-ECB without padding; empty on failure.
    std::string aes_ecb(std::string_view key, std::string_view input, bool encrypt) {
      std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
      std::string out(input.size() + 16, '\0');
      int len = 0;
      int final_len = 0;
      auto *k = reinterpret_cast<const unsigned char *>(key.data());
      auto *o = reinterpret_cast<unsigned char *>(out.data());
      auto *i = reinterpret_cast<const unsigned char *>(input.data());
      if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1 ||
          EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_CipherUpdate(ctx.get(), o, &len, i, static_cast<int>(input.size())) != 1 ||
          EVP_CipherFinal_ex(ctx.get(), o + len, &final_len) != 1) {
        return {};
      }
      out.resize(static_cast<std::size_t>(len + final_len));
      return out;
    }

    std::string signature_of(X509 *cert) {
      const ASN1_BIT_STRING *signature = nullptr;
      X509_get0_signature(&signature, nullptr, cert);
      if (!signature) {
        return {};
      }
      return {reinterpret_cast<const char *>(ASN1_STRING_get0_data(signature)), static_cast<std::size_t>(ASN1_STRING_length(signature))};
    }

    std::shared_ptr<X509> parse_pem(const std::string &pem) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free};
      return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
    }

    std::string sign(EVP_PKEY *key, std::string_view data) {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx {EVP_MD_CTX_new(), EVP_MD_CTX_free};
      std::size_t length = 0;
      if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
          EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(data.data()), data.size()) != 1) {
        return {};
      }
      std::string out(length, '\0');
      if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, reinterpret_cast<const unsigned char *>(data.data()),
                         data.size()) != 1) {
        return {};
      }
      out.resize(length);
      return out;
    }

    bool verify(X509 *cert, std::string_view data, std::string_view signature) {
      EVP_PKEY *key = X509_get0_pubkey(cert);
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx {EVP_MD_CTX_new(), EVP_MD_CTX_free};
      return key && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    }

  }  // namespace

  std::optional<std::string> pair_reply_t::element(std::string_view name) const {
    if (!xml.ok) {
      return std::nullopt;
    }
    if (const auto *child = xml.root.child(name)) {
      return child->text;
    }
    return std::nullopt;
  }

  int pair_reply_t::paired() const {
    auto value = element("paired");
    if (!value || value->empty()) {
      return -1;
    }
    try {
      return std::stoi(*value);
    } catch (...) {
      return -1;
    }
  }

  pair_reply_t pair_request(std::uint16_t port, bool tls, const tls_identity_t *identity, const fields_t &query, const std::string &source,
                            std::chrono::milliseconds reply_limit) {
    pair_reply_t reply;
    reply.http = gamestream_get(port, tls, identity, "/pair", query, source, reply_limit);
    if (!reply.http.received) {
      return reply;
    }
    reply.xml = parse_xml(reply.http.body);
    if (reply.xml.ok) {
      if (const auto *code = reply.xml.root.attribute("status_code")) {
        try {
          reply.status_code = std::stoi(*code);
        } catch (...) {
        }
      }
      if (const auto *message = reply.xml.root.attribute("status_message")) {
        reply.status_message = *message;
      }
    }
    return reply;
  }

  std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
    }
    return out;
  }

  std::string from_hex(std::string_view hex) {
    auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
      }
      if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
      }
      return -1;
    };
    std::string out;
    if (hex.size() % 2) {
      return {};
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int hi = value(hex[i]);
      int lo = value(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        return {};
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
  }

  std::string otp_proof(std::string_view pin, std::string_view salt_hex, std::string_view passphrase) {
    return to_hex(sha256(std::string {pin} + std::string {salt_hex} + std::string {passphrase}));
  }

  pairing_client_t::pairing_client_t(std::uint16_t http_port, const tls_identity_t &identity, std::string uniqueid,
                                     std::string device_name, std::string pin):
      port_ {http_port},
      identity_ {identity},
      uniqueid_ {std::move(uniqueid)},
      device_name_ {std::move(device_name)} {
    auto salt = random_bytes(16);
    salt_hex_ = to_hex(salt);
    key_ = sha256(salt + pin).substr(0, 16);
  }

  pair_reply_t pairing_client_t::step(const fields_t &query, std::chrono::milliseconds reply_limit) {
    fields_t full {{"uniqueid", uniqueid_}};
    full.insert(full.end(), query.begin(), query.end());
    return pair_request(port_, false, nullptr, full, source_, reply_limit);
  }

  pair_reply_t pairing_client_t::getservercert(const fields_t &extra) {
    fields_t query {
      {"devicename", device_name_},
      {"updateState", "1"},
      {"phrase", "getservercert"},
      {"salt", salt_hex_},
      {"clientcert", to_hex(clientcert_text_ ? *clientcert_text_ : identity_.cert_pem())},
    };
    query.insert(query.end(), extra.begin(), extra.end());
    auto reply = step(query, pin_wait_);
    if (auto plaincert = reply.element("plaincert")) {
      host_cert_pem_ = from_hex(*plaincert);
    }
    return reply;
  }

  pair_reply_t pairing_client_t::clientchallenge() {
    client_challenge_ = random_bytes(16);
    auto reply = step({{"clientchallenge", to_hex(aes_ecb(key_, client_challenge_, true))}});
    if (auto response = reply.element("challengeresponse")) {
      auto plain = aes_ecb(key_, from_hex(*response), false);
      if (plain.size() == 48) {
        server_hash_ = plain.substr(0, 32);
        server_challenge_ = plain.substr(32);
      }
    }
    return reply;
  }

  pair_reply_t pairing_client_t::serverchallengeresp() {
    client_secret_ = random_bytes(16);
    auto hash = sha256(server_challenge_ + signature_of(identity_.cert.get()) + client_secret_);
    auto reply = step({{"serverchallengeresp", to_hex(aes_ecb(key_, hash, true))}});
    host_proof_ok_ = false;
    if (auto secret = reply.element("pairingsecret")) {
      auto bytes = from_hex(*secret);
      auto host_cert = parse_pem(host_cert_pem_);
      if (bytes.size() > 16 && host_cert) {
        auto server_secret = bytes.substr(0, 16);
        auto signature = bytes.substr(16);
        bool signed_ok = verify(host_cert.get(), server_secret, signature);
        bool hash_ok = sha256(client_challenge_ + signature_of(host_cert.get()) + server_secret) == server_hash_;
        host_proof_ok_ = signed_ok && hash_ok;
      }
    }
    return reply;
  }

  pair_reply_t pairing_client_t::clientpairingsecret() {
    auto signature = sign(identity_.key.get(), client_secret_);
    return step({{"clientpairingsecret", to_hex(client_secret_ + signature)}});
  }

  pair_reply_t pairing_client_t::pairchallenge(std::uint16_t port, bool tls) {
    return pair_request(port, tls, tls ? &identity_ : nullptr, {{"uniqueid", uniqueid_}, {"phrase", "pairchallenge"}}, source_);
  }

  http_reply_t pairing_client_t::unpair() {
    return gamestream_get(port_, false, nullptr, "/unpair", {{"uniqueid", uniqueid_}}, source_);
  }

  bool pairing_client_t::finish() {
    if (clientchallenge().paired() != 1) {
      return false;
    }
    if (serverchallengeresp().paired() != 1 || !host_proof_ok_) {
      return false;
    }
    return clientpairingsecret().paired() == 1;
  }

}  // namespace test_support
