// The checked start of the private capture helper: the program and the
// folders above it must be root's and not writable by others, its only file
// capability permitted CAP_SYS_ADMIN; it runs from the descriptor checked.
#include "platform/linux/capture/kms_capture_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "support/process.h"
#include "support/skip.h"

namespace {

  namespace fs = std::filesystem;
  using namespace platf::kms_capture;

  // Every folder from the root down is root's and writable by no one else.
  bool root_only_chain(const fs::path &folder) {
    for (auto p = folder; ; p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        return false;
      }
      if (p == p.parent_path()) {
        return true;
      }
    }
  }

  // A folder that the helper's checks accept: in the build tree when every
  // folder above it is root's and writable by no one else (a checkout under
  // /tmp or /var/tmp is not), otherwise under /run.
  class helper_dir_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (geteuid() != 0) {
        QM_SKIP_MACHINE() << "setting file capabilities and owners needs root";
      }
      static int counter = 0;
      const fs::path build {QUILLMERE_TEST_BINARY_DIR};
      const fs::path base = root_only_chain(build) ? build : fs::path {"/run"};
      ASSERT_TRUE(root_only_chain(base)) << "no folder whose parents only root can write: " << build << ", /run";
      dir_ = base / ("kms-helper-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
      fs::remove_all(dir_);
      fs::create_directories(dir_ / "bin");
      fs::permissions(dir_, fs::perms {0755});
      fs::permissions(dir_ / "bin", fs::perms {0755});
    }

    void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    // A copy of `from` as bin/<name>, mode 0755, with the file capabilities.
    fs::path install(const fs::path &from, const std::string &name, const std::string &caps = "cap_sys_admin=p") {
      const auto to = dir_ / "bin" / name;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      fs::permissions(to, fs::perms {0755});
      if (!caps.empty()) {
        EXPECT_EQ(test_support::run_process({"setcap", caps, to.string()}).exit_code, 0);
      }
      return to;
    }

    fs::path dir_;
  };

  TEST_F(helper_dir_test, violations_table) {
    const auto good = install(QUILLMERE_TEST_KMS_HELPER, "helper");
    struct case_t {
      const char *what;
      std::function<void(const fs::path &)> spoil;
      std::function<void(const fs::path &)> repair;
    };
    const case_t cases[] {
      {"group-writable program", [](const fs::path &p) { chmod(p.c_str(), 0775); }, [](const fs::path &p) { chmod(p.c_str(), 0755); }},
      {"others-writable folder", [](const fs::path &p) { chmod(p.parent_path().c_str(), 0757); }, [](const fs::path &p) { chmod(p.parent_path().c_str(), 0755); }},
      {"non-root owner", [](const fs::path &p) { EXPECT_EQ(chown(p.c_str(), 1000, 0), 0); }, [](const fs::path &p) {
         EXPECT_EQ(chown(p.c_str(), 0, 0), 0);
         test_support::run_process({"setcap", "cap_sys_admin=p", p.string()});
       }},
      {"folder of another owner", [](const fs::path &p) { EXPECT_EQ(chown(p.parent_path().c_str(), 1000, 0), 0); }, [](const fs::path &p) { EXPECT_EQ(chown(p.parent_path().c_str(), 0, 0), 0); }},
      {"an extra capability", [](const fs::path &p) { test_support::run_process({"setcap", "cap_sys_admin,cap_net_admin=p", p.string()}); }, [](const fs::path &p) { test_support::run_process({"setcap", "cap_sys_admin=p", p.string()}); }},
      {"effective as well", [](const fs::path &p) { test_support::run_process({"setcap", "cap_sys_admin=ep", p.string()}); }, [](const fs::path &p) { test_support::run_process({"setcap", "cap_sys_admin=p", p.string()}); }},
      {"no capability", [](const fs::path &p) { test_support::run_process({"setcap", "-r", p.string()}); }, [](const fs::path &p) { test_support::run_process({"setcap", "cap_sys_admin=p", p.string()}); }},
    };
    std::string canonical;
    int fd = open_verified_program(good, canonical);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(canonical, fs::canonical(good).string());
    for (const auto &c : cases) {
      c.spoil(good);
      errno = 0;
      EXPECT_EQ(open_verified_program(good, canonical), -1) << c.what;
      EXPECT_EQ(errno, EACCES) << c.what;
      c.repair(good);
      fd = open_verified_program(good, canonical);
      EXPECT_GE(fd, 0) << c.what << ": not repaired";
      close(fd);
    }
    EXPECT_EQ(open_verified_program(dir_ / "bin" / "missing", canonical), -1);
  }

  // The program is resolved through a `current` link; replacing the link
  // (or the file) after the check changes nothing that runs.
  TEST_F(helper_dir_test, the_checked_program_is_what_runs) {
    install("/bin/true", "verified");
    install("/bin/false", "other");
    fs::create_directory_symlink(dir_ / "bin", dir_ / "current");
    std::string canonical;
    const int fd = open_verified_program(dir_ / "current" / "verified", canonical);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(canonical, (dir_ / "bin" / "verified").string());
    // Swap in another program under the checked name.
    fs::rename(dir_ / "bin" / "other", dir_ / "bin" / "verified");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const pid_t pid = spawn_program(fd, canonical, pair[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the replacement ran";
    close(fd);
    close(pair[0]);
    close(pair[1]);
  }

  TEST_F(helper_dir_test, the_helper_opens_the_card_and_leaves_when_closed) {
    const auto program = install(QUILLMERE_TEST_KMS_HELPER, "helper");
    const int card = open("/dev/null", O_RDWR | O_CLOEXEC);  // a character device
    ASSERT_GE(card, 0);
    auto client = start_helper(card, program);
    ASSERT_NE(client, nullptr) << std::strerror(errno);
    EXPECT_GT(client->pid, 0);
    // Other kinds get the stand-in's error reply; the link stays.
    reply_bytes_t reply;
    std::vector<int> fds;
    request_t q;
    q.kind = export_presented;
    q.crtc_id = 31;
    EXPECT_EQ(client->transact(encode(q), reply, fds), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_GE(client->sock, 0);
    const pid_t pid = client->pid;
    client->teardown();
    EXPECT_EQ(kill(pid, 0), -1) << "reaped";

    // Not a character device: refused before anything starts.
    const int file = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(start_helper(file, program), nullptr);
    EXPECT_EQ(errno, EINVAL);
    close(file);
    // A refused program starts nothing.
    chmod(program.c_str(), 0775);
    EXPECT_EQ(start_helper(card, program), nullptr);
    EXPECT_EQ(errno, EACCES);
    close(card);
  }

}  // namespace
