// The profile importer run as root against deskuser's home in the session
// fixture's namespace, with /var/lib a tmpfs of a chosen size.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/session_fixture.h"

namespace {

  namespace fs = std::filesystem;
  using fixture_t = test_support::session_fixture_t;

  constexpr char staging[] = "/var/lib/.quillmere-profile.Ab3xY9";
  constexpr char incoming[] = "/var/lib/.quillmere-profile.Ab3xY9/incoming";

  class profile_import: public ::testing::Test {
  protected:
    void SetUp() override {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      fixture_t::options_t options;
      options.dbus = false;
      ASSERT_EQ(session.start(options), "");
      mount_var_lib("2g");
      std::ofstream {"/etc/passwd", std::ios::app} << "sysuser:x:999:999::/nonexistent:/bin/sh\n";
    }

    void mount_var_lib(const std::string &size) {
      ::umount2("/var/lib", MNT_DETACH);
      ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, ("mode=0755,size=" + size).c_str()), 0);
      ASSERT_EQ(::mkdir(staging, 0700), 0);
      ASSERT_EQ(::mkdir(incoming, 0700), 0);
      ASSERT_EQ(::chown(incoming, fixture_t::desk_uid, fixture_t::desk_gid), 0);
    }

    std::string profile(const std::string &name = "marrowby") const {
      return session.home() + "/.config/" + name;
    }

    // A file of deskuser's below the home folder.
    void put(const std::string &path, const std::string &text) const {
      fs::create_directories(fs::path {path}.parent_path());
      std::ofstream {path, std::ios::binary} << text;
      own_all();
    }

    void put_size(const std::string &path, std::uintmax_t size) const {
      fs::create_directories(fs::path {path}.parent_path());
      { std::ofstream {path, std::ios::binary}; }
      fs::resize_file(path, size);
      own_all();
    }

    void own_all() const {
      for (const auto &entry : fs::recursive_directory_iterator {session.home()}) {
        ::lchown(entry.path().c_str(), fixture_t::desk_uid, fixture_t::desk_gid);
      }
    }

    test_support::process_result_t import(const std::string &user = "deskuser") const {
      test_support::process_options_t options;
      options.timeout = std::chrono::seconds {120};
      return test_support::run_process({QUILLMERE_PROFILE_IMPORT, user, incoming}, options);
    }

    static std::string failure(const std::string &what, int error) {
      return "quillmere-profile-import: " + what + ": " + std::strerror(error) + "\n";
    }

    fixture_t session;
  };

  TEST_F(profile_import, an_older_profile_arrives_under_the_new_configuration_name) {
    put(profile() + "/marrowby.conf", "port = 47989\n");
    put(profile() + "/apps.json", "{}");
    put(profile() + "/credentials/cacert.pem", "PEM");
    const auto r = import();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test_support::slurp(std::string {incoming} + "/quillmere.conf"), "port = 47989\n");
    EXPECT_FALSE(fs::exists(std::string {incoming} + "/marrowby.conf"));
    EXPECT_EQ(test_support::slurp(std::string {incoming} + "/credentials/cacert.pem"), "PEM");
    struct stat st {};
    ASSERT_EQ(::stat((std::string {incoming} + "/credentials").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, fixture_t::desk_uid);
  }

  TEST_F(profile_import, the_current_profile_wins_and_both_names_are_kept) {
    put(profile("quillmere") + "/quillmere.conf", "new\n");
    put(profile("quillmere") + "/marrowby.conf", "old\n");
    put(profile("marrowby") + "/marrowby.conf", "other profile\n");
    const auto r = import();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test_support::slurp(std::string {incoming} + "/quillmere.conf"), "new\n");
    EXPECT_EQ(test_support::slurp(std::string {incoming} + "/marrowby.conf"), "old\n");
  }

  TEST_F(profile_import, nothing_to_import_starts_fresh) {
    const auto r = import();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "quillmere-profile-import: no desktop profile to import; starting fresh\n");
  }

  TEST_F(profile_import, links_anywhere_fail_the_import) {
    for (const char *where : {"/link", "/deep/er/link"}) {
      mount_var_lib("2g");
      fs::remove_all(session.home() + "/.config");
      put(profile() + "/marrowby.conf", "x");
      fs::create_directories(profile() + "/deep/er");
      fs::create_symlink(profile() + "/marrowby.conf", profile() + where);
      own_all();
      const auto r = import();
      EXPECT_EQ(r.exit_code, 1) << where;
      EXPECT_EQ(r.err, failure("confined profile copy failed", ELOOP)) << where;
      EXPECT_FALSE(fs::exists(fs::symlink_status(std::string {incoming} + where))) << where;
    }
    // The profile folder itself a link.
    mount_var_lib("2g");
    fs::remove_all(session.home() + "/.config");
    put(session.home() + "/elsewhere/marrowby.conf", "x");
    fs::create_directories(session.home() + "/.config");
    fs::create_directory_symlink(session.home() + "/elsewhere", profile());
    own_all();
    const auto r = import();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("could not open the confined desktop profile", ELOOP));
  }

  TEST_F(profile_import, depth_size_and_entry_limits) {
    std::string deep = profile();
    for (int i = 0; i < 32; ++i) {
      deep += "/d";
    }
    put(deep + "/leaf", "32 levels");
    auto r = import();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test_support::slurp(std::string {incoming} + deep.substr(profile().size()) + "/leaf"), "32 levels");

    mount_var_lib("2g");
    fs::create_directories(deep + "/d");
    own_all();
    r = import();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("confined profile copy failed", ELOOP));

    mount_var_lib("2g");
    fs::remove_all(session.home() + "/.config");
    put_size(profile() + "/big.bin", 65 * 1024 * 1024);
    r = import();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("confined profile copy failed", EPERM));
    EXPECT_FALSE(fs::exists(std::string {incoming} + "/big.bin"));

    mount_var_lib("2g");
    fs::remove_all(session.home() + "/.config");
    fs::create_directories(profile());
    for (int i = 0; i < 16385; ++i) {
      std::ofstream {profile() + "/" + std::to_string(i)};
    }
    own_all();
    r = import();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("confined profile copy failed", E2BIG));
  }

  TEST_F(profile_import, six_hundred_mib_free_allow_eighty_eight_mib) {
    mount_var_lib("600m");
    put_size(profile() + "/a.bin", 40 * 1024 * 1024);
    put_size(profile() + "/b.bin", 40 * 1024 * 1024);
    auto r = import();
    EXPECT_EQ(r.exit_code, 0) << r.err;

    mount_var_lib("600m");
    put_size(profile() + "/c.bin", 10 * 1024 * 1024);
    r = import();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("quillmere-profile-import: confined profile copy failed: "), std::string::npos) << r.err;
    std::uintmax_t copied = 0;
    for (const auto &entry : fs::directory_iterator {incoming}) {
      copied += entry.file_size();
    }
    EXPECT_LE(copied, 88u * 1024 * 1024);

    mount_var_lib("500m");
    r = import();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("destination filesystem lacks the required free-space reserve", ENOSPC));
  }

  TEST_F(profile_import, accounts_and_staging_folders_are_checked) {
    put(profile() + "/marrowby.conf", "x");
    auto r = import("sysuser");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("invalid desktop account", EINVAL));
    r = import("nosuchuser");
    EXPECT_EQ(r.err, failure("invalid desktop account", EINVAL));

    ASSERT_EQ(::chown(incoming, 0, 0), 0);
    r = import();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, failure("unsafe destination staging path", EPERM));
    ASSERT_EQ(::chown(incoming, fixture_t::desk_uid, fixture_t::desk_gid), 0);
    ASSERT_EQ(::chmod(staging, 0750), 0);
    r = import();
    EXPECT_EQ(r.err, failure("unsafe destination staging path", EPERM));
    ASSERT_EQ(::chmod(staging, 0700), 0);

    r = test_support::run_process({QUILLMERE_PROFILE_IMPORT, "deskuser", "/var/lib/.quillmere-profile.Ab3xY9/in"});
    EXPECT_EQ(r.err, failure("unsafe destination staging path", EPERM));
    r = test_support::run_process({QUILLMERE_PROFILE_IMPORT, "deskuser"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, failure("usage: quillmere-profile-import USER /var/lib/.quillmere-profile.XXXXXX/incoming", EINVAL));

    r = import();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

}  // namespace
