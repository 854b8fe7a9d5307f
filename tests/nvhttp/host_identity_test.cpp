// The host's TLS identity at start-up and the credentials file check.
#include "nvhttp/host_identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>

#include "http/credentials.h"
#include "foundation/log_capture.h"
#include "nvhttp/client_identity.h"
#include "nvhttp_fixture.h"

namespace {

  namespace fs = std::filesystem;

  void write_text(const fs::path &path, const std::string &text, mode_t mode = 0600) {
    std::ofstream out {path, std::ios::binary | std::ios::trunc};
    out << text;
    out.close();
    ::chmod(path.c_str(), mode);
  }

  std::string read_text(const fs::path &path) {
    std::ifstream in {path, std::ios::binary};
    return {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
  }

  mode_t mode_of(const fs::path &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  // A private configuration: identity and state paths in a temp folder,
  // normal mode (state files are used).
  class host_identity: public testing::Test {
  protected:
    void SetUp() override {
      dir_ = test_support::make_temp_dir("nvhttp-identity");
      nvhttp_test::server_config_t::set_fresh(false);
      cert_ = dir_ + "/credentials/cacert.pem";
      key_ = dir_ + "/credentials/cakey.pem";
      config::nvhttp.cert = cert_;
      config::nvhttp.pkey = key_;
      config::nvhttp.file_state = dir_ + "/marrowby_state.json";
      config::nvhttp.kestrabel_file_state = dir_ + "/kestrabel_state.json";
      config::marrowby.credentials_file = dir_ + "/credentials.json";
      http::new_identity_created = false;
    }

    void TearDown() override {
      nvhttp_test::server_config_t::set_fresh(false);
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    std::string dir_;
    std::string cert_;
    std::string key_;
  };

  TEST_F(host_identity, identity_files) {
    static const auto other = test_support::make_tls_identity({.common_name = "earlier"});
    struct case_t {
      const char *what;
      bool key_before;
      bool cert_before;
      bool created;
      bool new_identity;
    };
    const case_t cases[] {
      {"neither file", false, false, true, true},
      {"key only", true, false, true, false},
      {"certificate only", false, true, true, false},
      {"both", true, true, false, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(dir_ + "/credentials");
      fs::create_directories(dir_ + "/credentials");
      if (c.key_before) {
        write_text(key_, other.key_pem());
      }
      if (c.cert_before) {
        write_text(cert_, other.cert_pem());
      }
      http::new_identity_created = false;
      ASSERT_EQ(http::init(), 0);
      EXPECT_EQ(http::new_identity_created, c.new_identity);
      EXPECT_EQ(read_text(cert_) != other.cert_pem(), c.created);
      EXPECT_EQ(read_text(key_) != other.key_pem(), c.created);
      EXPECT_EQ(mode_of(key_), 0600u);
      if (c.created) {
        EXPECT_EQ(mode_of(cert_), 0600u);
      }
    }
  }

  TEST_F(host_identity, created_certificate_fields) {
    ASSERT_EQ(http::init(), 0);
    auto cert = crypto::x509_from_pem(read_text(cert_));
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(nvhttp::certificate_subject_text(cert.get()), "/CN=Marrowby Gamestream Host");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 7300);
    EXPECT_EQ(seconds, 0);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(cert.get())), 1);
    EXPECT_LE(std::abs(days * 86400 + seconds), 120) << "valid from now";

    util::safe_ptr<BIGNUM, BN_free> serial {ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)};
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 159);

    const auto key_text = read_text(key_);
    EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----")) << "unencrypted PKCS #8";
    util::safe_ptr<BIO, BIO_free> bio {BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()))};
    util::safe_ptr<EVP_PKEY, EVP_PKEY_free> key {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    util::safe_ptr<BIGNUM, BN_free> exponent;
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
    exponent.reset(e);
    EXPECT_TRUE(BN_is_word(exponent.get(), 65537));
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    // A later start reuses both files.
    const auto cert_text = read_text(cert_);
    http::new_identity_created = false;
    ASSERT_EQ(http::init(), 0);
    EXPECT_EQ(read_text(cert_), cert_text);
    EXPECT_EQ(read_text(key_), key_text);
    EXPECT_FALSE(http::new_identity_created);
  }

  TEST_F(host_identity, unwritable_folder) {
    test_support::log_capture_t logs {2, "nvhttp-identity-dir"};
    write_text(dir_ + "/plain-file", "x");
    config::nvhttp.pkey = dir_ + "/plain-file/sub/cakey.pem";
    EXPECT_EQ(http::init(), -1);
    EXPECT_TRUE(logged(logs, "Error: Couldn't create directory [" + dir_ + "/plain-file/sub] :"));
  }

  TEST_F(host_identity, existing_files_must_be_usable) {
    test_support::log_capture_t logs {2, "nvhttp-identity-bad"};
    static const auto a = test_support::make_tls_identity({.common_name = "a"});
    static const auto b = test_support::make_tls_identity({.common_name = "b"});
    fs::create_directories(dir_ + "/credentials");
    struct {
      const char *what;
      std::string cert;
      std::string key;
      std::string log;
    } const cases[] {
      {"certificate is not PEM", "garbage", a.key_pem(), "cannot be read as a PEM certificate"},
      {"key is not PEM", a.cert_pem(), "garbage", "cannot be read as a PEM private key"},
      {"key of another certificate", a.cert_pem(), b.key_pem(), "does not belong to the certificate"},
      {"empty certificate", "", a.key_pem(), "cannot be read as a PEM certificate"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      write_text(cert_, c.cert);
      write_text(key_, c.key);
      EXPECT_EQ(http::init(), -1);
      EXPECT_TRUE(logged(logs, c.log));
      EXPECT_EQ(read_text(cert_), c.cert) << "an existing identity is never replaced";
    }
    // A directory where the key should be.
    fs::remove(key_);
    fs::create_directories(key_);
    write_text(cert_, a.cert_pem());
    EXPECT_EQ(http::init(), -1);
    EXPECT_TRUE(logged(logs, "is not a regular file"));
  }

  TEST_F(host_identity, loose_key_permissions_are_narrowed) {
    test_support::log_capture_t logs {2, "nvhttp-identity-mode"};
    static const auto a = test_support::make_tls_identity({.common_name = "a"});
    fs::create_directories(dir_ + "/credentials");
    write_text(cert_, a.cert_pem(), 0644);
    write_text(key_, a.key_pem(), 0644);
    ASSERT_EQ(http::init(), 0);
    EXPECT_EQ(mode_of(key_), 0600u);
    EXPECT_TRUE(logged(logs, "was open to other users"));
  }

  TEST_F(host_identity, fresh_mode_uses_a_private_folder) {
    nvhttp_test::server_config_t::set_fresh(true);
    // Fresh mode skips the recovery step: a damaged credentials file with a
    // complete copy is not restored, and is then refused.
    write_text(config::marrowby.credentials_file, "{ broken");
    write_text(config::marrowby.credentials_file + ".bak", R"({"username": "u", "password": "p", "salt": "s"})");
    ASSERT_EQ(http::init(), -1);
    EXPECT_EQ(read_text(config::marrowby.credentials_file), "{ broken");
    fs::remove(config::marrowby.credentials_file);
    fs::remove_all(fs::path {config::nvhttp.cert}.parent_path());

    ASSERT_EQ(http::init(), 0);
    EXPECT_TRUE(nvhttp::is_uuid_text(nvhttp::host_uniqueid));
    const fs::path cert = config::nvhttp.cert;
    const fs::path key = config::nvhttp.pkey;
    EXPECT_EQ(cert.filename(), "cert-" + nvhttp::host_uniqueid);
    EXPECT_EQ(key.filename(), "pkey-" + nvhttp::host_uniqueid);
    EXPECT_EQ(cert.parent_path(), key.parent_path());
    EXPECT_TRUE(cert.parent_path().filename().string().starts_with("Marrowby-"));
    EXPECT_EQ(mode_of(cert.parent_path()), 0700u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_TRUE(http::new_identity_created);
    EXPECT_FALSE(fs::exists(cert_)) << "the configured files are left alone";
    fs::remove_all(cert.parent_path());
  }

  TEST(credentials_text, acceptance) {
    struct {
      const char *what;
      int status;
      std::string text;
      int expected;
    } const cases[] {
      {"not read", 1, "", -1},
      {"empty", 0, "", -1},
      {"blank", 0, " \n\t", -1},
      {"array", 0, "[1]", -1},
      {"no credentials", 0, R"({"root": {"uniqueid": "x"}})", 0},
      {"complete", 0, R"({"username": "u", "password": "p", "salt": "s"})", 3},
      {"byte order mark and blanks", 0, "\xEF\xBB\xBF \r\n{\"username\": \"u\", \"password\": \"p\", \"salt\": \"s\"}", 3},
      {"two of three", 0, R"({"username": "u", "password": "p"})", -1},
      {"one of three", 0, R"({"username": "u"})", -1},
      {"empty value", 0, R"({"username": "", "password": "p", "salt": "s"})", -1},
      {"object value", 0, R"({"username": {"a": 1}, "password": "p", "salt": "s"})", -1},
      {"duplicate member", 0, R"({"a": 1, "a": 2})", -1},
      {"empty member name", 0, R"({"": 1})", -1},
      {"root with a value", 0, R"({"root": "text"})", -1},
      {"root with duplicate members", 0, R"({"root": {"x": 1, "x": 2}})", -1},
      {"malformed", 0, R"({"username": )", -1},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(http::check_credentials_text({c.status, c.text}), c.expected) << c.what;
    }
  }

  TEST_F(host_identity, credentials_recovery) {
    const std::string complete = R"({"username": "u", "password": "p", "salt": "s"})";
    const std::string creds = config::marrowby.credentials_file;
    const std::string copy = creds + ".bak";
    struct case_t {
      const char *what;
      std::optional<std::string> file;
      std::optional<std::string> backup;
      int expected;
      std::optional<std::string> file_after;
      std::optional<std::string> backup_after;
    };
    const case_t cases[] {
      {"neither exists", std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt},
      {"corrupt file, complete copy", "{ broken", complete, 0, complete, complete},
      {"missing file, complete copy", std::nullopt, complete, 0, complete, complete},
      {"corrupt file, copy with only a user name", "{ broken", R"({"username": "u"})", 3, "{ broken", std::nullopt},
      {"two of three members: the copy decides", R"({"username": "u", "password": "p"})", complete, 0, complete, complete},
      {"a copy without credentials does not restore", "{ broken", R"({"other": 1})", 3, "{ broken", std::nullopt},
      {"good file refreshes a stale copy", complete, R"({"other": 1})", 0, complete, complete},
      {"good file creates the copy", complete, std::nullopt, 0, complete, complete},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove(creds);
      fs::remove(copy);
      if (c.file) {
        write_text(creds, *c.file);
      }
      if (c.backup) {
        write_text(copy, *c.backup);
      }
      const auto paths = statefile::current_state_paths();
      int result;
      {
        std::lock_guard lock {statefile::state_mutex};
        result = statefile::recover_credentials(paths, creds);
      }
      EXPECT_EQ(result, c.expected);
      if (c.file_after) {
        EXPECT_EQ(read_text(creds), *c.file_after);
      }
      if (c.backup_after) {
        EXPECT_EQ(read_text(copy), *c.backup_after);
      }
    }
    const auto paths = statefile::current_state_paths();
    std::lock_guard lock {statefile::state_mutex};
    EXPECT_EQ(statefile::recover_credentials(paths, ""), 3);
  }

  TEST_F(host_identity, credentials_at_start_up) {
    const std::string creds = config::marrowby.credentials_file;
    {
      test_support::log_capture_t logs {2, "nvhttp-creds-none"};
      EXPECT_EQ(http::init(), 0);
      EXPECT_TRUE(logged(logs, "Info: Use the configuration API to set your new username and password before getting started"));
    }
    {
      test_support::log_capture_t logs {2, "nvhttp-creds-partial"};
      write_text(creds, R"({"other": "x"})");
      EXPECT_EQ(http::init(), 0);
      EXPECT_TRUE(logged(logs, "Warning: Credential file is missing required fields; use the configuration API to set your username and password: " + creds));
    }
    {
      // Stored by the web console's own writer, then loaded at start-up.
      fs::remove(creds);
      ASSERT_EQ(http::save_user_credentials("admin", "secret-password"), 0);
      config::marrowby.username.clear();
      EXPECT_EQ(http::init(), 0);
      EXPECT_EQ(config::marrowby.username, "admin");
    }
    {
      // Damaged file, complete copy: restored and loaded.
      const auto good = read_text(creds);
      write_text(creds + ".bak", good);
      write_text(creds, "{ broken");
      config::marrowby.username.clear();
      EXPECT_EQ(http::init(), 0);
      EXPECT_EQ(read_text(creds), good);
      EXPECT_EQ(config::marrowby.username, "admin");
    }
    {
      test_support::log_capture_t logs {2, "nvhttp-creds-dir"};
      fs::remove(creds);
      fs::remove(creds + ".bak");
      fs::create_directories(creds);
      EXPECT_EQ(http::init(), -1);
      EXPECT_TRUE(logged(logs, "Error: Credential state and its recovery copy are unavailable; refusing credential setup."));
    }
  }

}  // namespace
