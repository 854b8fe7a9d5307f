// The fixed RSA keys of the tests (see test_keys.h).
#include "support/test_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace test_support {

  namespace {

    std::vector<EVP_PKEY *> load_keys() {
      std::vector<EVP_PKEY *> keys;
      std::unique_ptr<BIO, decltype(&BIO_free)> in {BIO_new_file(QUILLMERE_TEST_SOURCE_DIR "/support/test_keys.pem", "r"), BIO_free};
      while (in) {
        EVP_PKEY *key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
        if (!key) {
          break;
        }
        keys.push_back(key);
      }
      return keys;
    }

  }  // namespace

  EVP_PKEY *next_test_key() {
    static std::mutex mutex;
    // Kept to the end (reachable, so no leak report): the handed-out keys
    // share them.
    static const auto &keys = *new std::vector<EVP_PKEY *>(load_keys());
    static std::size_t next = 0;
    std::lock_guard lock {mutex};
    if (next < keys.size()) {
      EVP_PKEY *key = keys[next++];
      EVP_PKEY_up_ref(key);
      return key;
    }
    return EVP_RSA_gen(2048);
  }

}  // namespace test_support
