// Crypto helpers over OpenSSL's EVP, PEM and random interfaces.
#include "foundation/crypto.h"

#include "foundation/logging.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace crypto {

  namespace {
    constexpr std::size_t aes128_key_size = 16;

    using bio_t = util::safe_ptr<BIO, BIO_free_all>;

    bool fits_int(std::size_t n) {
      return n <= static_cast<std::size_t>(INT_MAX);
    }

    // Fills the range from the OpenSSL generator or throws; never hands back
    // bytes the generator did not vouch for.
    std::atomic<random_source_t> random_source {nullptr};

    void fill_random(std::uint8_t *out, std::size_t n) {
      const random_source_t source = random_source.load();
      while (n > 0) {
        auto chunk = std::min<std::size_t>(n, INT_MAX);
        if ((source ? source(out, static_cast<int>(chunk)) : RAND_bytes(out, static_cast<int>(chunk))) != 1) {
          ERR_clear_error();
          QM_LOG(error) << "crypto: the random number generator failed";
          throw std::runtime_error("crypto: random number generator failed");
        }
        out += chunk;
        n -= chunk;
      }
    }

    // Creates and keys a GCM context in the given direction; null on failure.
    cipher_ctx_t make_gcm_ctx(const aes_t &key, const aes_t &iv, bool padding, bool encrypt) {
      cipher_ctx_t ctx {EVP_CIPHER_CTX_new()};
      if (!ctx) {
        return nullptr;
      }
      auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
      if (init(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
          init(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
          EVP_CIPHER_CTX_set_padding(ctx.get(), padding) != 1) {
        // A half-initialised context must not be reused by the next call.
        return nullptr;
      }
      return ctx;
    }
  }  // namespace

  namespace cipher {

    gcm_t::gcm_t(const aes_t &key, bool padding) {
      this->key = key;
      this->padding = padding;
    }

    int gcm_t::encrypt(std::string_view plaintext, std::uint8_t *tag, std::uint8_t *ciphertext, const aes_t &iv) {
      if (key.size() < aes128_key_size || iv.empty() || !fits_int(iv.size()) || !fits_int(plaintext.size())) {
        return -1;
      }
      if (!encrypt_ctx) {
        encrypt_ctx = make_gcm_ctx(key, iv, padding, true);
        if (!encrypt_ctx) {
          ERR_clear_error();
          return -1;
        }
        encrypt_iv_size = iv.size();
      }
      // The context was made for one IV length; another would be misread.
      if (iv.size() != encrypt_iv_size) {
        return -1;
      }

      int update_len = 0;
      int final_len = 0;
      if (EVP_EncryptInit_ex(encrypt_ctx.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
          EVP_EncryptUpdate(encrypt_ctx.get(), ciphertext, &update_len, reinterpret_cast<const std::uint8_t *>(plaintext.data()), static_cast<int>(plaintext.size())) != 1 ||
          EVP_EncryptFinal_ex(encrypt_ctx.get(), ciphertext + update_len, &final_len) != 1 ||
          EVP_CIPHER_CTX_ctrl(encrypt_ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) != 1) {
        ERR_clear_error();
        return -1;
      }
      return update_len + final_len;
    }

    int gcm_t::decrypt(std::string_view tagged_cipher, std::vector<std::uint8_t> &plaintext, const aes_t &iv) {
      if (tagged_cipher.size() < tag_size) {
        throw std::out_of_range("gcm_t::decrypt: input shorter than the tag");
      }
      if (key.size() < aes128_key_size || iv.empty() || !fits_int(iv.size()) || !fits_int(tagged_cipher.size())) {
        return -1;
      }
      if (!decrypt_ctx) {
        decrypt_ctx = make_gcm_ctx(key, iv, padding, false);
        if (!decrypt_ctx) {
          ERR_clear_error();
          return -1;
        }
        decrypt_iv_size = iv.size();
      }
      if (iv.size() != decrypt_iv_size) {
        return -1;
      }
      if (EVP_DecryptInit_ex(decrypt_ctx.get(), nullptr, nullptr, nullptr, iv.data()) != 1) {
        ERR_clear_error();
        return -1;
      }

      auto tag = reinterpret_cast<const std::uint8_t *>(tagged_cipher.data());
      auto cipher = tag + tag_size;
      auto cipher_size = tagged_cipher.size() - tag_size;

      plaintext.resize(round_to_pkcs7_padded(cipher_size));
      std::uint8_t spare[16];  // an empty vector may have no storage at all
      auto out = plaintext.empty() ? spare : plaintext.data();

      int update_len = 0;
      int final_len = 0;
      if (EVP_DecryptUpdate(decrypt_ctx.get(), out, &update_len, cipher, static_cast<int>(cipher_size)) != 1 ||
          EVP_CIPHER_CTX_ctrl(decrypt_ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), const_cast<std::uint8_t *>(tag)) != 1 ||
          EVP_DecryptFinal_ex(decrypt_ctx.get(), out + update_len, &final_len) != 1) {
        ERR_clear_error();
        // Unauthenticated bytes are not left behind for a careless caller.
        std::fill(plaintext.begin(), plaintext.end(), 0);
        return -1;
      }
      plaintext.resize(static_cast<std::size_t>(update_len + final_len));
      return 0;
    }

    ecb_t::ecb_t(const aes_t &key, bool padding) {
      this->key = key;
      this->padding = padding;
      decrypt_ctx.reset(EVP_CIPHER_CTX_new());
      encrypt_ctx.reset(EVP_CIPHER_CTX_new());
    }

    void ecb_t::decrypt(std::string_view cipher, std::vector<std::uint8_t> &plaintext) {
      if (!decrypt_ctx || key.size() < aes128_key_size || !fits_int(cipher.size())) {
        return;
      }
      auto ctx = decrypt_ctx.get();

      if (EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1) {
        EVP_CIPHER_CTX_set_padding(ctx, padding);
        plaintext.resize(round_to_pkcs7_padded(cipher.size()));
        std::uint8_t spare[16];
        auto out = plaintext.empty() ? spare : plaintext.data();

        int update_len = 0;
        int final_len = 0;
        if (EVP_DecryptUpdate(ctx, out, &update_len, reinterpret_cast<const std::uint8_t *>(cipher.data()), static_cast<int>(cipher.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + update_len, &final_len) == 1) {
          plaintext.resize(static_cast<std::size_t>(update_len + final_len));
        }
      }
      ERR_clear_error();
      EVP_CIPHER_CTX_reset(ctx);
    }

    cbc_t::cbc_t(const aes_t &key, bool padding) {
      this->key = key;
      this->padding = padding;
    }

  }  // namespace cipher

  sha256_t sha256_digest(std::string_view data) {
    sha256_t digest {};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
      ERR_clear_error();
    }
    return digest;
  }

  x509_t x509_from_pem(std::string_view pem) {
    if (!fits_int(pem.size())) {
      return nullptr;
    }
    bio_t io {BIO_new(BIO_s_mem())};
    if (!io || BIO_write(io.get(), pem.data(), static_cast<int>(pem.size())) != static_cast<int>(pem.size())) {
      ERR_clear_error();
      return nullptr;
    }
    x509_t cert {PEM_read_bio_X509(io.get(), nullptr, nullptr, nullptr)};
    if (!cert) {
      // A failed parse leaves errors queued that would confuse later TLS
      // calls on this thread.
      ERR_clear_error();
    }
    return cert;
  }

  std::string x509_to_pem(const X509 *cert) {
    if (!cert) {
      return {};
    }
    bio_t io {BIO_new(BIO_s_mem())};
    if (!io || PEM_write_bio_X509(io.get(), cert) != 1) {
      ERR_clear_error();
      return {};
    }
    BUF_MEM *mem = nullptr;
    BIO_get_mem_ptr(io.get(), &mem);
    if (!mem) {
      return {};
    }
    return std::string(mem->data, mem->length);
  }

  void set_random_source(random_source_t source) {
    random_source = source;
  }

  std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    fill_random(reinterpret_cast<std::uint8_t *>(out.data()), n);
    return out;
  }

  std::string random_string_from_alphabet(std::size_t n, std::string_view alphabet) {
    if (alphabet.empty()) {
      throw std::invalid_argument("crypto: empty alphabet");
    }
    const std::uint64_t size = alphabet.size();

    // Draws of a fixed width are accepted only below the largest multiple of
    // the alphabet size, so every character is equally likely.
    const bool wide = size > 256;
    const std::uint64_t range = wide ? (std::uint64_t {1} << 32) : 256;
    const std::uint64_t limit = range - range % size;

    std::string out;
    out.reserve(n);
    std::vector<std::uint8_t> pool;
    std::size_t pos = 0;
    const std::size_t width = wide ? 4 : 1;

    while (out.size() < n) {
      if (pos + width > pool.size()) {
        // Enough for the rest plus the expected rejections, at least a little.
        auto left = n - out.size();
        pool.resize(width * (left + left / 2 + 16));
        fill_random(pool.data(), pool.size());
        pos = 0;
      }
      std::uint64_t draw = 0;
      for (std::size_t i = 0; i < width; ++i) {
        draw = (draw << 8) | pool[pos++];
      }
      if (draw < limit) {
        out.push_back(alphabet[draw % size]);
      }
    }
    return out;
  }

}  // namespace crypto

namespace uuid {

  uuid_t uuid_t::generate() {
    uuid_t id;
    auto bytes = crypto::random_bytes(id.b8.size());
    for (std::size_t i = 0; i < id.b8.size(); ++i) {
      id.b8[i] = static_cast<std::uint8_t>(bytes[i]);
    }
    // The identifier's fixed bits, kept as stored ids have them.
    id.b8[7] &= 0x2F;
    id.b8[9] &= 0x9F;
    return id;
  }

  std::string uuid_t::to_string() const {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b8.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) {
        out.push_back('-');
      }
      out.push_back(digits[b8[i] >> 4]);
      out.push_back(digits[b8[i] & 0x0F]);
    }
    return out;
  }

}  // namespace uuid
