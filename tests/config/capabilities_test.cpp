// Start-up capability sanitising, seen from outside: the host is started in
// each capability state (file capabilities on a copy of the binary, setpriv
// for the process sets) and either refuses with exit 1 or runs in the
// verified state, which /proc/<pid>/status shows while it waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/capability.h>
#include <vector>

#include "config/host_child.h"
#include "support/host_config.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

  namespace fs = std::filesystem;

  using test_support::temp_dir_t;

  // True when this process is root holding (at least) the capabilities the
  // tests hand out; setpriv and file capabilities need them.
  bool can_set_capabilities() {
    if (getuid() != 0) {
      return false;
    }
    cap_t caps = cap_get_proc();
    if (!caps) {
      return false;
    }
    bool all = true;
    for (cap_value_t c : {CAP_SETPCAP, CAP_SETFCAP, CAP_SYS_ADMIN, CAP_SYS_NICE, CAP_NET_ADMIN, CAP_KILL}) {
      cap_flag_value_t v = CAP_CLEAR;
      cap_get_flag(caps, c, CAP_EFFECTIVE, &v);
      all = all && v == CAP_SET;
    }
    cap_free(caps);
    return all;
  }

  std::vector<std::string> setpriv(const std::string &inh, const std::string &bounding) {
    return {"setpriv", "--inh-caps=" + inh, "--ambient-caps=-all", "--bounding-set=" + bounding,
            "--securebits=+noroot,+noroot_locked,+no_setuid_fixup,+no_setuid_fixup_locked", "--"};
  }

  std::string refusal(const std::string &step) {
    return "Quillmere: capability sanitization failed while " + step +
           "\nQuillmere: failed to sanitize Linux startup capabilities: Operation not permitted\n";
  }

  struct case_t {
    const char *name;
    const char *file_caps;  // capabilities given to the copy of the binary ("" for none)
    const char *inh;  // setpriv's inheritable set
    const char *bounding;  // setpriv's bounding set
    // Refused: the failed step; running: empty.
    const char *refused_step;
    // While running: CapPrm and NoNewPrivs.
    const char *permitted;
    const char *no_new_privs;
  };

  constexpr const char *none = "0000000000000000";

}  // namespace

class capability_states: public ::testing::Test {
protected:
  void SetUp() override {
    if (!can_set_capabilities()) {
      QM_SKIP_MACHINE() << "needs root with CAP_SETPCAP, CAP_SETFCAP, CAP_SYS_ADMIN, CAP_SYS_NICE, CAP_NET_ADMIN";
    }
  }

  // A copy of the host carrying `caps` as file capabilities.
  static std::string capable_copy(const std::string &dir, const std::string &caps) {
    auto copy = dir + "/quillmere";
    fs::copy_file(test_support::quillmere_binary(), copy);
    if (!caps.empty()) {
      cap_t fc = cap_from_text(caps.c_str());
      EXPECT_NE(fc, nullptr) << caps;
      int rc = cap_set_file(copy.c_str(), fc);
      cap_free(fc);
      if (rc != 0) {
        return {};
      }
    }
    return copy;
  }
};

TEST_F(capability_states, accepted_states_run_and_refused_states_exit_1) {
  const std::vector<case_t> cases {
    {"no capabilities", "", "-all", "-all", "", none, "0"},
    {"only inheritable", "", "-all,+sys_nice", "-all,+sys_nice", "", none, "0"},
    {"admin and nice permitted", "cap_sys_admin,cap_sys_nice=p", "-all", "-all,+sys_admin,+sys_nice", "",
     "0000000000a00000", "1"},
    {"admin and nice also effective", "cap_sys_admin,cap_sys_nice=ep", "-all", "-all,+sys_admin,+sys_nice",
     "verifying the exact entry capability set", nullptr, nullptr},
    {"admin and nice plus inheritable", "cap_sys_admin,cap_sys_nice=p", "-all,+sys_admin", "-all,+sys_admin,+sys_nice",
     "verifying the exact entry capability set", nullptr, nullptr},
    {"only admin", "cap_sys_admin=p", "-all", "-all,+sys_admin,+sys_nice",
     "verifying both required permitted capabilities", nullptr, nullptr},
    {"only nice", "cap_sys_nice=p", "-all", "-all,+sys_admin,+sys_nice", "verifying both required permitted capabilities",
     nullptr, nullptr},
    {"a third permitted capability", "cap_sys_admin,cap_sys_nice,cap_net_admin=p", "-all",
     "-all,+sys_admin,+sys_nice,+net_admin", "verifying the exact entry capability set", nullptr, nullptr},
    {"nothing that the host asks for", "cap_net_admin=p", "-all", "-all,+net_admin",
     "verifying both required permitted capabilities", nullptr, nullptr},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::host_config_dir_t dir {"caps"};
    fs::create_directories(dir.base + "/bin");
    auto binary = capable_copy(dir.base + "/bin", c.file_caps);
    if (binary.empty()) {
      QM_SKIP_MACHINE() << "file capabilities cannot be set in " << dir.base;
    }
    auto argv = setpriv(c.inh, c.bounding);
    argv.push_back(binary);
    const auto loopback = test_support::loopback_only_options();
    argv.insert(argv.end(), loopback.begin(), loopback.end());
    test_host::child_t host {argv, dir.base, dir.env()};

    if (*c.refused_step) {
      auto e = host.wait();
      EXPECT_EQ(e.code, 1);
      EXPECT_EQ(host.err(), refusal(c.refused_step));
      EXPECT_EQ(host.out(), "");
      continue;
    }

    ASSERT_TRUE(host.wait_started("quillmere", 3)) << host.err();
    using field_t = std::optional<std::string>;
    EXPECT_EQ(host.status_field("CapPrm"), field_t {c.permitted});
    EXPECT_EQ(host.status_field("CapEff"), field_t {none});
    EXPECT_EQ(host.status_field("CapInh"), field_t {none});
    EXPECT_EQ(host.status_field("CapAmb"), field_t {none});
    EXPECT_EQ(host.status_field("NoNewPrivs"), field_t {c.no_new_privs});
    host.signal(SIGTERM);
    auto e = host.wait();
    EXPECT_EQ(e.code, 0) << host.err();
  }
}

// Root with its full set is refused, but the maintenance words are answered
// before the check.
TEST_F(capability_states, full_root_set_is_refused_but_maintenance_words_work) {
  temp_dir_t dir {"caps-root"};
  test_support::process_options_t options;
  options.cwd = dir.path;
  options.env = {{"CONFIGURATION_DIRECTORY", dir.path}, {"HOME", dir.path}};

  auto refused = test_support::run_process({test_support::quillmere_binary()}, options);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, refusal("verifying the exact entry capability set"));
  EXPECT_EQ(refused.out, "");

  auto version = test_support::run_process({test_support::quillmere_binary(), "--version"}, options);
  EXPECT_EQ(version.exit_code, 1);
  EXPECT_EQ(version.out, "");

  auto paths = test_support::run_process({test_support::quillmere_binary(), "paths"}, options);
  EXPECT_EQ(paths.exit_code, 0);
  EXPECT_EQ(paths.out.rfind("Native Linux package locations:\n", 0), 0u) << paths.out;
  EXPECT_EQ(paths.err, "");
}
