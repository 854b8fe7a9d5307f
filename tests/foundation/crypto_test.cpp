// Crypto helpers: known-answer vectors, tampering, PEM round trip, random
// output form and uniformity, UUID form.
#include "foundation/crypto.h"

#include <gtest/gtest.h>

#include "log_capture.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

  crypto::aes_t from_hex(std::string_view hex) {
    crypto::aes_t out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string {hex.substr(i, 2)}, nullptr, 16)));
    }
    return out;
  }

  std::string as_text(const crypto::aes_t &v) {
    return std::string(v.begin(), v.end());
  }

  // Tag first, then the ciphertext: the layout the stream's packets carry.
  std::string seal(crypto::cipher::gcm_t &gcm, std::string_view plain, const crypto::aes_t &iv) {
    std::string out(crypto::cipher::tag_size + plain.size(), '\0');
    auto base = reinterpret_cast<std::uint8_t *>(out.data());
    int n = gcm.encrypt(plain, base, base + crypto::cipher::tag_size, iv);
    EXPECT_EQ(n, static_cast<int>(plain.size()));
    return out;
  }

  struct gcm_vector_t {
    const char *name;
    std::string_view key, iv, plain, cipher, tag;
  };

  // AES-128 test cases 1 to 3 of McGrew and Viega's GCM paper (no AAD).
  const gcm_vector_t gcm_vectors[] {
    {"empty", "00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"one block", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"four blocks",
     "feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
  };

  // A small self-signed certificate to convert back and forth.
  crypto::x509_t make_certificate() {
    util::safe_ptr<EVP_PKEY, EVP_PKEY_free> key {EVP_EC_gen("P-256")};
    crypto::x509_t cert {X509_new()};
    if (!key || !cert) {
      return nullptr;
    }
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 42);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    auto name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("quillmere test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
      return nullptr;
    }
    return cert;
  }

}  // namespace

TEST(CryptoGcm, KnownAnswersWithTagFirstLayout) {
  for (const auto &v : gcm_vectors) {
    SCOPED_TRACE(v.name);
    auto key = from_hex(v.key);
    auto iv = from_hex(v.iv);
    auto plain = as_text(from_hex(v.plain));

    crypto::cipher::gcm_t gcm {key, false};
    auto sealed = seal(gcm, plain, iv);
    EXPECT_EQ(sealed, as_text(from_hex(v.tag)) + as_text(from_hex(v.cipher)));

    crypto::aes_t opened {1, 2, 3};
    ASSERT_EQ(gcm.decrypt(sealed, opened, iv), 0);
    EXPECT_EQ(as_text(opened), plain);
  }
}

TEST(CryptoGcm, ReusedCipherChangesOnlyTheIv) {
  crypto::cipher::gcm_t gcm {from_hex("feffe9928665731c6d6a8f9467308308")};
  crypto::aes_t iv(12, 0);
  std::set<std::string> seen;
  for (std::uint8_t i = 0; i < 5; ++i) {
    iv[11] = i;
    auto sealed = seal(gcm, "a control message", iv);
    seen.insert(sealed);
    crypto::aes_t opened;
    ASSERT_EQ(gcm.decrypt(sealed, opened, iv), 0);
    EXPECT_EQ(as_text(opened), "a control message");
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(CryptoGcm, TamperingFails) {
  auto key = from_hex("feffe9928665731c6d6a8f9467308308");
  auto iv = from_hex("cafebabefacedbaddecaf888");
  crypto::cipher::gcm_t gcm {key};
  const std::string plain = "a frame of video, or something like it";
  auto sealed = seal(gcm, plain, iv);

  for (std::size_t pos : {std::size_t {0}, std::size_t {15}, std::size_t {16}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[pos] ^= 0x01;
    crypto::aes_t opened;
    EXPECT_EQ(gcm.decrypt(bad, opened, iv), -1) << "flipped byte " << pos;
    EXPECT_TRUE(std::all_of(opened.begin(), opened.end(), [](auto b) { return b == 0; }));
  }

  auto wrong_iv = iv;
  wrong_iv[0] ^= 0x80;
  crypto::aes_t opened;
  EXPECT_EQ(gcm.decrypt(sealed, opened, wrong_iv), -1);

  // The cipher stays usable after a failure.
  EXPECT_EQ(gcm.decrypt(sealed, opened, iv), 0);
  EXPECT_EQ(as_text(opened), plain);
}

TEST(CryptoGcm, BadInputs) {
  crypto::cipher::gcm_t gcm {crypto::aes_t(16, 7)};
  crypto::aes_t iv(12, 1);
  crypto::aes_t out;
  EXPECT_THROW(gcm.decrypt(std::string(15, '\0'), out, iv), std::out_of_range);

  // An empty plaintext still gets a tag; the tag alone then opens to nothing.
  auto sealed = seal(gcm, "", iv);
  ASSERT_EQ(sealed.size(), 16u);
  EXPECT_NE(sealed, std::string(16, '\0'));
  out.assign(3, 9);
  EXPECT_EQ(gcm.decrypt(sealed, out, iv), 0);
  EXPECT_TRUE(out.empty());

  // The IV length is fixed by the first use of each direction.
  std::uint8_t tag[16];
  std::uint8_t cipher[4];
  EXPECT_EQ(gcm.encrypt("abcd", tag, cipher, crypto::aes_t(16, 1)), -1);
  EXPECT_EQ(gcm.decrypt(sealed, out, crypto::aes_t(8, 1)), -1);
  EXPECT_EQ(gcm.encrypt("abcd", tag, cipher, crypto::aes_t {}), -1);

  // A key shorter than AES-128's is refused instead of read past its end.
  crypto::cipher::gcm_t short_key {crypto::aes_t(8, 7)};
  EXPECT_EQ(short_key.encrypt("abcd", tag, cipher, iv), -1);
  EXPECT_EQ(short_key.decrypt(sealed, out, iv), -1);
}

TEST(CryptoEcb, KnownAnswerAndPadding) {
  // FIPS-197 appendix C.1.
  auto key = from_hex("000102030405060708090a0b0c0d0e0f");
  auto cipher = as_text(from_hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  auto plain = from_hex("00112233445566778899aabbccddeeff");

  crypto::cipher::ecb_t unpadded {key, false};
  crypto::aes_t out;
  unpadded.decrypt(cipher, out);
  EXPECT_EQ(out, plain);

  // Called again: each call starts afresh.
  crypto::aes_t again;
  unpadded.decrypt(cipher + cipher, again);
  crypto::aes_t twice = plain;
  twice.insert(twice.end(), plain.begin(), plain.end());
  EXPECT_EQ(again, twice);

  // With padding on, a block without valid padding fails at finalisation and
  // leaves the output at the rounded input size.
  crypto::cipher::ecb_t padded {key, true};
  crypto::aes_t failed;
  padded.decrypt(cipher, failed);
  EXPECT_EQ(failed.size(), 16u);

  // A ragged input without padding cannot finalise either.
  crypto::aes_t ragged;
  unpadded.decrypt(cipher.substr(0, 10), ragged);
  EXPECT_EQ(ragged.size(), 16u);

  crypto::cipher::ecb_t short_key {crypto::aes_t(4, 0), false};
  crypto::aes_t untouched {1, 2};
  short_key.decrypt(cipher, untouched);
  EXPECT_EQ(untouched, (crypto::aes_t {1, 2}));
}

TEST(CryptoSha256, KnownAnswers) {
  auto hex = [](const crypto::sha256_t &d) {
    return util::hex_reversed(d.data(), d.data() + d.size());
  };
  auto reversed = [](std::string_view expected) {
    std::string out;
    for (std::size_t i = expected.size(); i >= 2; i -= 2) {
      out += expected.substr(i - 2, 2);
    }
    return out;
  };
  EXPECT_EQ(hex(crypto::sha256_digest("abc")), reversed("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_EQ(hex(crypto::sha256_digest("")), reversed("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
}

TEST(CryptoPem, RoundTripAndRejects) {
  auto cert = make_certificate();
  ASSERT_NE(cert, nullptr);

  auto pem = crypto::x509_to_pem(cert.get());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  auto back = crypto::x509_from_pem(pem);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(X509_cmp(cert.get(), back.get()), 0);
  EXPECT_EQ(crypto::x509_to_pem(back.get()), pem);

  // Text around the certificate is skipped.
  EXPECT_NE(crypto::x509_from_pem("leading words\n" + pem + "trailing"), nullptr);

  EXPECT_EQ(crypto::x509_from_pem(""), nullptr);
  EXPECT_EQ(crypto::x509_from_pem("not a certificate"), nullptr);
  EXPECT_EQ(crypto::x509_from_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), nullptr);
  EXPECT_EQ(crypto::x509_from_pem(pem.substr(0, pem.size() / 2)), nullptr);
  EXPECT_EQ(crypto::x509_to_pem(nullptr), "");
}

TEST(CryptoRandom, BytesHaveTheAskedLength) {
  EXPECT_EQ(crypto::random_bytes(0), "");
  auto a = crypto::random_bytes(32);
  auto b = crypto::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(crypto::random_bytes(100000).size(), 100000u);
}

TEST(CryptoRandom, StringsStayInTheirAlphabet) {
  EXPECT_THROW(crypto::random_string_from_alphabet(4, ""), std::invalid_argument);
  EXPECT_EQ(crypto::random_string_from_alphabet(0, "abc"), "");
  EXPECT_EQ(crypto::random_string_from_alphabet(5, "x"), "xxxxx");

  for (std::string_view alphabet : {std::string_view {"0123456789"}, std::string_view {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()"}}) {
    auto s = crypto::random_string_from_alphabet(1000, alphabet);
    ASSERT_EQ(s.size(), 1000u);
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos);
  }
}

// Alphabet sizes that do not divide 256 (or 2^32) are where a plain modulo
// favours the first characters; 192 gives the first 64 twice the weight.
// The bounds sit more than ten standard deviations from the expectation.
TEST(CryptoRandom, StringsAreUniform) {
  struct case_t {
    std::size_t alphabet_size;
    std::size_t per_char;
  };

  for (auto c : {case_t {192, 2000}, case_t {10, 20000}, case_t {300, 1000}}) {
    SCOPED_TRACE(c.alphabet_size);
    std::string alphabet;
    // Sizes over 256 repeat bytes; count by position through a wider view.
    std::vector<std::size_t> counts(c.alphabet_size);
    for (std::size_t i = 0; i < c.alphabet_size; ++i) {
      alphabet.push_back(static_cast<char>(i % 256));
    }
    auto s = crypto::random_string_from_alphabet(c.alphabet_size * c.per_char, alphabet);
    ASSERT_EQ(s.size(), c.alphabet_size * c.per_char);

    if (c.alphabet_size <= 256) {
      for (unsigned char ch : s) {
        ++counts[ch];
      }
      double expected = static_cast<double>(c.per_char);
      double sd = std::sqrt(expected);
      for (std::size_t i = 0; i < c.alphabet_size; ++i) {
        EXPECT_NEAR(static_cast<double>(counts[i]), expected, 11 * sd) << "character " << i;
      }
    } else {
      // Byte b stands for positions b and b + 256: twice as likely below 44.
      std::vector<std::size_t> by_byte(256);
      for (unsigned char ch : s) {
        ++by_byte[ch];
      }
      for (std::size_t b = 0; b < 256; ++b) {
        double expected = static_cast<double>(c.per_char) * (b < c.alphabet_size - 256 ? 2 : 1);
        EXPECT_NEAR(static_cast<double>(by_byte[b]), expected, 11 * std::sqrt(expected)) << "byte " << b;
      }
    }
  }
}

// A generator that fails is never papered over: every way of drawing
// throws and logs, none hands back bytes, and the generator works again
// once it is back.
TEST(CryptoRandom, FailingGeneratorThrowsEverywhere) {
  struct source_reset_t {
    ~source_reset_t() { crypto::set_random_source(nullptr); }
  } reset;
  // Static for the capture-less source; counted from zero on every run.
  static int calls;
  calls = 0;
  crypto::set_random_source([](unsigned char *out, int n) {
    ++calls;
    std::fill(out, out + n, 0);  // what a caller must never see as random
    return 0;
  });
  test_support::log_capture_t logs {4};
  EXPECT_THROW(crypto::random_bytes(16), std::runtime_error);
  EXPECT_THROW(crypto::random_string_from_alphabet(4, "0123456789"), std::runtime_error);
  EXPECT_THROW(uuid::uuid_t::generate(), std::runtime_error);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(logs.lines(), std::vector<std::string>(3, "Error: crypto: the random number generator failed"));
  EXPECT_EQ(crypto::random_bytes(0), "") << "nothing to draw, nothing to fail";

  // A source that fills only from the second call: the first draw fails.
  calls = 0;
  crypto::set_random_source([](unsigned char *out, int n) {
    std::fill(out, out + n, 0x5a);
    return ++calls > 1 ? 1 : 0;
  });
  EXPECT_THROW(crypto::random_bytes(8), std::runtime_error);
  EXPECT_EQ(crypto::random_bytes(8), std::string(8, '\x5a'));

  crypto::set_random_source(nullptr);
  EXPECT_NE(crypto::random_bytes(32), crypto::random_bytes(32));
}

TEST(Uuid, FormAndFixedBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto id = uuid::uuid_t::generate();
    EXPECT_EQ(id.b8[7] & 0xD0, 0);  // bits 4, 6 and 7 clear
    EXPECT_EQ(id.b8[9] & 0x60, 0);  // bits 5 and 6 clear

    auto text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(text[pos], '-') << text;
      } else {
        EXPECT_NE(std::string_view {"0123456789ABCDEF"}.find(text[pos]), std::string_view::npos) << text;
      }
    }
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 500u);

  uuid::uuid_t fixed;
  for (std::uint8_t i = 0; i < 16; ++i) {
    fixed.b8[i] = static_cast<std::uint8_t>(i * 17);
  }
  EXPECT_EQ(fixed.to_string(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}
