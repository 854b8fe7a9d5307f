// Shared helpers of the state-file tests: a private folder with the state
// paths pointed into it, real X.509 certificates, and small file helpers.
#pragma once

#include "config/records/config.h"
#include "foundation/statefile.h"
#include "support/process.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace statefile_test {

  namespace fs = std::filesystem;

  inline std::string read_text(const fs::path &path) {
    std::ifstream in {path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  inline void write_text(const fs::path &path, std::string_view text) {
    std::ofstream out {path, std::ios::binary | std::ios::trunc};
    out << text;
  }

  inline statefile::tree_t tree_from(const std::string &json_text) {
    statefile::tree_t tree;
    std::istringstream in {json_text};
    boost::property_tree::read_json(in, tree);
    return tree;
  }

  // A UUID text whose last group is n.
  inline std::string uuid_n(unsigned n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012u", n);
    return buf;
  }

  inline const std::string host_uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

  // A fresh self-signed certificate (EC P-256) in PEM form.
  inline std::string make_cert_pem(const std::string &common_name) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
  }

  // The same certificate laid out differently: CRLF line ends and a
  // leading explanatory line, both of which PEM readers skip.
  inline std::string relayout_pem(const std::string &pem) {
    std::string out = "Certificate of a test client\r\n";
    for (const char c : pem) {
      if (c == '\n') {
        out += "\r\n";
      } else {
        out += c;
      }
    }
    return out;
  }

  // Points the three state paths into a private folder; restores them after.
  class state_dir_t: public ::testing::Test {
  protected:
    void SetUp() override {
      dir = fs::path {test_support::make_temp_dir("statefile")};
      saved_primary_ = config::nvhttp.file_state;
      saved_auxiliary_ = config::nvhttp.kestrabel_file_state;
      saved_credentials_ = config::marrowby.credentials_file;
      saved_exclusions_ = config::video.dd.dd_snapshot_exclude_devices;
      primary = (dir / "marrowby_state.json").string();
      auxiliary = (dir / "kestrabel_state.json").string();
      credentials = (dir / "credentials.json").string();
      set_paths(primary, auxiliary, credentials);
    }

    void TearDown() override {
      config::nvhttp.file_state = saved_primary_;
      config::nvhttp.kestrabel_file_state = saved_auxiliary_;
      config::marrowby.credentials_file = saved_credentials_;
      config::video.dd.dd_snapshot_exclude_devices = saved_exclusions_;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }

    static void set_paths(const std::string &p, const std::string &a, const std::string &c) {
      config::nvhttp.file_state = p;
      config::nvhttp.kestrabel_file_state = a;
      config::marrowby.credentials_file = c;
    }

    static statefile::state_paths_t paths() {
      return statefile::current_state_paths();
    }

    // Names in the folder that start with `prefix`.
    std::vector<std::string> names_starting(const std::string &prefix) const {
      std::vector<std::string> names;
      for (const auto &entry : fs::directory_iterator {dir}) {
        const auto name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
          names.push_back(name);
        }
      }
      return names;
    }

    fs::path dir;
    std::string primary;
    std::string auxiliary;
    std::string credentials;

  private:
    std::string saved_primary_;
    std::string saved_auxiliary_;
    std::string saved_credentials_;
    std::vector<std::string> saved_exclusions_;
  };

}  // namespace statefile_test
