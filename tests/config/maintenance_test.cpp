// Maintenance words: the decision on argv, the fixed texts, the malformed
// words, and the outside programs run with their exact argument vectors.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/host_child.h"
#include "config/maintenance.h"
#include "support/host_config.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

  const std::string help_text =
    "Linux maintenance (native packages):\n"
    "  quillmere paths                    Show settings and program locations\n"
    "  quillmere status                   Show machine service status\n"
    "  sudo quillmere logs                 Show recent service logs\n"
    "  sudo quillmere configure USER       Select the desktop owner and migrate settings\n"
    "  sudo quillmere migrate              Prepare existing settings after an upgrade\n"
    "  sudo quillmere authorize-commands   Approve commands in the application list\n"
    "  sudo quillmere driver install       Install/update the virtual-display driver\n"
    "  sudo quillmere driver status        Show virtual-display driver status\n"
    "  sudo quillmere reset                Erase settings and pairings; ends active streams\n";

  const std::string paths_text =
    "Native Linux package locations:\n"
    "  Settings, credentials, pairings, apps: /var/lib/quillmere\n"
    "  Configuration file: /var/lib/quillmere/quillmere.conf\n"
    "  Administrator policy: /etc/quillmere\n"
    "  Temporary session data: /run/quillmere\n"
    "  Programs: /usr/bin/quillmere, /usr/libexec/kestrabel\n"
    "  Assets: /usr/share/quillmere\n"
    "  Logs: sudo quillmere logs\n"
    "  Legacy user settings (imported once): ~/.config/quillmere\n";

  const std::string machine_host = "/usr/libexec/kestrabel/quillmere-machine-host";
  const std::string drm_install = "/usr/libexec/kestrabel/kestrabel-drm-install";
  const std::vector<std::string> status_argv {"/usr/bin/systemctl", "--no-pager", "--full", "status",
                                              "quillmere-session-controller.service", "quillmere-session-exec.socket",
                                              "quillmere.service"};
  const std::vector<std::string> logs_argv {"/usr/bin/journalctl", "--no-pager", "-n", "200", "-u",
                                            "quillmere-session-controller.service", "-u", "quillmere-session-exec@.service",
                                            "-u", "quillmere.service"};

  using words_t = std::vector<std::string>;

  std::optional<words_t> decide(words_t args) {
    args.insert(args.begin(), "quillmere");
    std::vector<char *> argv;
    for (auto &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    auto r = cmdline::maintenance_argv(static_cast<int>(args.size()), argv.data());
    if (!r) {
      return std::nullopt;
    }
    return words_t(r->begin(), r->end());
  }

  std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
      q += c == '\'' ? std::string {"'\\''"} : std::string(1, c);
    }
    return q + "'";
  }

  using test_support::temp_dir_t;

}  // namespace

TEST(maintenance_argv, decides_on_the_first_argument) {
  struct case_t {
    words_t args;
    std::optional<words_t> expected;
  };
  const std::vector<case_t> cases {
    {{}, std::nullopt},
    {{"configure", "alice"}, words_t {machine_host, "configure", "alice"}},
    {{"migrate"}, words_t {machine_host, "configure-auto"}},
    {{"authorize-commands"}, words_t {machine_host, "authorize-commands"}},
    {{"reset"}, words_t {machine_host, "reset"}},
    {{"driver", "install"}, words_t {drm_install, "install"}},
    {{"driver", "status"}, words_t {drm_install, "status"}},
    {{"status"}, status_argv},
    {{"logs"}, logs_argv},
    // Printing words and malformed words: engaged and empty.
    {{"paths"}, words_t {}},
    {{"maintenance-help"}, words_t {}},
    {{"paths", "x"}, words_t {}},
    {{"maintenance-help", "--help"}, words_t {}},
    {{"configure"}, words_t {}},
    {{"configure", ""}, words_t {}},
    {{"configure", "-alice"}, words_t {}},
    {{"configure", "alice", "bob"}, words_t {}},
    {{"driver"}, words_t {}},
    {{"driver", "remove"}, words_t {}},
    {{"driver", "Install"}, words_t {}},
    {{"driver", "install", "now"}, words_t {}},
    {{"status", "x"}, words_t {}},
    {{"logs", "-f"}, words_t {}},
    {{"migrate", "x"}, words_t {}},
    {{"reset", "x"}, words_t {}},
    {{"authorize-commands", "x"}, words_t {}},
    // Not maintenance words: other case, longer words, later positions.
    {{"Paths"}, std::nullopt},
    {{"STATUS"}, std::nullopt},
    {{"pathsx"}, std::nullopt},
    {{"statusx", "y"}, std::nullopt},
    {{"config"}, std::nullopt},
    {{""}, std::nullopt},
    {{"--version"}, std::nullopt},
    {{"quillmere.conf", "paths"}, std::nullopt},
    {{"-1", "status"}, std::nullopt},
  };
  for (const auto &c : cases) {
    std::string name;
    for (auto &a : c.args) {
      name += "[" + a + "]";
    }
    EXPECT_EQ(decide(c.args), c.expected) << name;
  }
}

TEST(maintenance_words, answer_with_fixed_texts_or_the_help_on_error) {
  struct case_t {
    words_t args;
    std::string out;
    std::string err;
    int code;
  };
  const std::vector<case_t> cases {
    {{"paths"}, paths_text, "", 0},
    {{"maintenance-help"}, help_text, "", 0},
    {{"paths", "x"}, "", help_text, 2},
    {{"maintenance-help", "x"}, "", help_text, 2},
    {{"configure"}, "", help_text, 2},
    {{"configure", ""}, "", help_text, 2},
    {{"configure", "-u"}, "", help_text, 2},
    {{"configure", "a", "b"}, "", help_text, 2},
    {{"driver"}, "", help_text, 2},
    {{"driver", "remove"}, "", help_text, 2},
    {{"status", "now"}, "", help_text, 2},
    {{"logs", "-f"}, "", help_text, 2},
    {{"migrate", "x"}, "", help_text, 2},
    {{"reset", "--all"}, "", help_text, 2},
    {{"authorize-commands", "x"}, "", help_text, 2},
  };
  ASSERT_EQ(help_text.size(), 722u);
  for (const auto &c : cases) {
    auto r = test_support::run_process(test_support::quillmere_argv(c.args));
    std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(r.exit_code, c.code) << name;
  }
}

// Words that only resemble maintenance words start the host normally: it
// runs until it is told to stop, and prints no maintenance text.
TEST(maintenance_words, lookalikes_start_the_host) {
  const std::vector<words_t> cases {{"Paths"}, {"pathsx"}, {"quillmere.conf", "paths"}, {"STATUS"}};
  for (const auto &args : cases) {
    test_support::host_config_dir_t dir {"lookalike"};
    // The port also on the command line: a lookalike may name another
    // configuration file.
    auto with_port = args;
    with_port.push_back("port=" + std::to_string(dir.port));
    test_host::child_t host {test_support::quillmere_argv(with_port), dir.base, dir.env()};
    ASSERT_TRUE(host.wait_started("quillmere", 3)) << args[0] << ": " << host.err();
    host.signal(SIGTERM);
    auto e = host.wait();
    EXPECT_EQ(e.code, 0) << args[0];
    EXPECT_EQ(host.out().find("maintenance"), std::string::npos) << args[0];
    EXPECT_EQ(host.err().find("maintenance"), std::string::npos) << args[0];
  }
}

// The outside programs are replaced by recording stand-ins inside a private
// mount namespace (tmpfs over /usr/libexec, an overlay on /usr/bin whose
// upper layer is in the test's folder), so the real files are never touched.
class maintenance_exec: public ::testing::Test {
protected:
  void SetUp() override {
    auto probe = test_support::run_process({"unshare", "-m", "sh", "-c", "mount -t tmpfs none /usr/libexec"});
    if (probe.exit_code != 0) {
      QM_SKIP_MACHINE() << "no private mount namespace here (needs root): " << probe.err;
    }
  }

  struct run_t {
    test_support::process_result_t result;
    std::string record;  // what the stand-in wrote: $0, each argument, then the probe variable
  };

  // setup: shell lines run inside the namespace after the stand-ins exist.
  run_t run(const words_t &args, const std::string &setup = {}) {
    temp_dir_t dir {"maintenance-exec"};
    const std::string record = dir.path + "/record";
    const std::string standin = "#!/bin/sh\n"
                                "{ printf '%s\\n' \"$0\" \"$@\"; printf 'env=%s\\n' \"$QM_PROBE\"; } > " +
                                shell_quote(record) + "\nexit 3\n";
    std::string script = "set -e\n"
                         "mount -t tmpfs none /usr/libexec\n"
                         "mkdir -p /usr/libexec/kestrabel\n"
                         "mount -t tmpfs none " +
                         shell_quote(dir.path + "/ovl") +
                         "\n"
                         "mkdir " +
                         shell_quote(dir.path + "/ovl/upper") + " " + shell_quote(dir.path + "/ovl/work") +
                         "\n"
                         "mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" +
                         dir.path + "/ovl/upper,workdir=" + dir.path +
                         "/ovl/work /usr/bin\n"
                         "for p in " +
                         machine_host + " " + drm_install +
                         " /usr/bin/systemctl /usr/bin/journalctl; do\n"
                         "  printf '%s' \"$STANDIN\" > \"$p\"; chmod 755 \"$p\"\n"
                         "done\n" +
                         setup + "exec";
    for (auto &a : test_support::quillmere_argv(args)) {
      script += " " + shell_quote(a);
    }
    script += "\n";
    std::filesystem::create_directory(dir.path + "/ovl");
    test_support::process_options_t options;
    options.env = {{"STANDIN", standin}, {"QM_PROBE", "inherited"}};
    run_t r;
    r.result = test_support::run_process({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, options);
    r.record = test_host::read_file(record);
    return r;
  }

  static std::string lines(const words_t &words) {
    std::string s;
    for (auto &w : words) {
      s += w + "\n";
    }
    return s;
  }
};

TEST_F(maintenance_exec, words_run_their_programs_with_exact_arguments) {
  struct case_t {
    words_t args;
    words_t executed;
  };
  const std::vector<case_t> cases {
    {{"configure", "alice"}, {machine_host, "configure", "alice"}},
    {{"configure", "user name with blanks"}, {machine_host, "configure", "user name with blanks"}},
    {{"migrate"}, {machine_host, "configure-auto"}},
    {{"authorize-commands"}, {machine_host, "authorize-commands"}},
    {{"reset"}, {machine_host, "reset"}},
    {{"driver", "install"}, {drm_install, "install"}},
    {{"driver", "status"}, {drm_install, "status"}},
    {{"status"}, status_argv},
    {{"logs"}, logs_argv},
  };
  for (const auto &c : cases) {
    auto r = run(c.args);
    // The stand-in's own exit status becomes the command's; the environment
    // passes through unchanged.
    EXPECT_EQ(r.result.exit_code, 3) << c.args[0] << ": " << r.result.err;
    EXPECT_EQ(r.record, lines(c.executed) + "env=inherited\n") << c.args[0];
    EXPECT_EQ(r.result.out, "") << c.args[0];
    EXPECT_EQ(r.result.err, "") << c.args[0];
  }
}

TEST_F(maintenance_exec, a_program_that_cannot_run_is_reported) {
  struct case_t {
    words_t args;
    std::string setup;
    std::string err;
  };
  const std::vector<case_t> cases {
    {{"reset"}, "rm " + machine_host + "\n",
     "Quillmere: cannot execute " + machine_host + ": No such file or directory\n"},
    {{"driver", "status"}, "chmod 644 " + drm_install + "\n",
     "Quillmere: cannot execute " + drm_install + ": Permission denied\n"},
    {{"logs"}, "rm /usr/bin/journalctl\n", "Quillmere: cannot execute /usr/bin/journalctl: No such file or directory\n"},
  };
  for (const auto &c : cases) {
    auto r = run(c.args, c.setup);
    EXPECT_EQ(r.result.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.result.err, c.err) << c.args[0];
    EXPECT_EQ(r.result.out, "") << c.args[0];
    EXPECT_EQ(r.record, "") << c.args[0];
  }
}
