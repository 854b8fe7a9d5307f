// Crypto helpers over OpenSSL: AES-128-GCM and -ECB, SHA-256, X.509 <-> PEM,
// random bytes and strings; and the 16-byte identifiers (UUIDs).
#pragma once

#include "foundation/utility.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace crypto {

  using aes_t = std::vector<std::uint8_t>;
  using sha256_t = std::array<std::uint8_t, 32>;
  using x509_t = util::safe_ptr<X509, X509_free>;
  using cipher_ctx_t = util::safe_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

  namespace cipher {

    inline constexpr std::size_t tag_size = 16;

    constexpr std::size_t round_to_pkcs7_padded(std::size_t size) {
      return ((size + 15) / 16) * 16;
    }

    // Common layout of the AES-128 ciphers. A cipher object is used by one
    // thread at a time; each session keeps its own.
    class cipher_t {
    public:
      cipher_ctx_t decrypt_ctx;
      cipher_ctx_t encrypt_ctx;
      aes_t key;  // 16 bytes are used; a shorter key makes every operation fail
      bool padding {true};
    };

    // AES-128-GCM with a 16-byte tag. Contexts are made on first use; the IV
    // length given then holds for the cipher's life.
    class gcm_t: public cipher_t {
    public:
      gcm_t() = default;
      gcm_t(const aes_t &key, bool padding = true);

      // Encrypts into `ciphertext` (room for the plaintext length) and writes
      // the tag to `tag`. Returns the bytes written, -1 on any failure.
      int encrypt(std::string_view plaintext, std::uint8_t *tag, std::uint8_t *ciphertext, const aes_t &iv);

      // `tagged_cipher` is the 16-byte tag followed by the ciphertext. Returns
      // 0 when the tag verifies, -1 otherwise. Throws std::out_of_range when
      // the input is shorter than the tag (callers check the length first).
      int decrypt(std::string_view tagged_cipher, std::vector<std::uint8_t> &plaintext, const aes_t &iv);

    private:
      std::size_t encrypt_iv_size {0};
      std::size_t decrypt_iv_size {0};
    };

    // AES-128-ECB, used by the pairing exchange.
    class ecb_t: public cipher_t {
    public:
      ecb_t() = default;
      ecb_t(const aes_t &key, bool padding = true);

      // On failure the output is left unchanged or at the input length
      // rounded up to 16; on success it holds exactly the plaintext.
      void decrypt(std::string_view cipher, std::vector<std::uint8_t> &plaintext);
    };

    // AES-128-CBC: key and padding flag for the audio stream, which builds
    // and drives its context itself.
    class cbc_t: public cipher_t {
    public:
      cbc_t() = default;
      cbc_t(const aes_t &key, bool padding = true);
    };

  }  // namespace cipher

  sha256_t sha256_digest(std::string_view data);

  // The first certificate in the PEM text, or null.
  x509_t x509_from_pem(std::string_view pem);

  // PEM text of the certificate; empty for a null certificate.
  std::string x509_to_pem(const X509 *cert);

  // n bytes from the OpenSSL generator. A failing generator logs and throws
  // std::runtime_error: weak output is never returned.
  std::string random_bytes(std::size_t n);

  // Where random bytes come from, RAND_bytes's form: 1 when `out` was
  // filled. Tests put in a failing one to reach the error paths; null puts
  // the OpenSSL generator back.
  using random_source_t = int (*)(unsigned char *out, int n);
  void set_random_source(random_source_t source);

  // n characters drawn uniformly from the alphabet (random bytes, with draws
  // that would favour some characters rejected). Throws std::invalid_argument
  // for an empty alphabet and std::runtime_error when the generator fails.
  std::string random_string_from_alphabet(std::size_t n, std::string_view alphabet);

}  // namespace crypto

namespace uuid {

  struct uuid_t {
    std::array<std::uint8_t, 16> b8 {};

    // A new random identifier from the OpenSSL generator (throws like
    // crypto::random_bytes when it fails).
    static uuid_t generate();

    // 36 characters: upper-case hex in groups 8-4-4-4-12.
    std::string to_string() const;

    bool operator==(const uuid_t &) const = default;
  };

}  // namespace uuid
