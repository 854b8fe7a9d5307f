// Linux platform services: timer, host name, address texts, library
// loading, render-node discovery, environment provider and child
// environments, the URL opener (in a child, with a stand-in xdg-open) and
// the SIGPIPE handling (in a child).
#include "platform/linux/services.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "platform_test_util.h"
#include "support/self_child.h"
#include "support/skip.h"

using namespace platform_test;
using namespace std::chrono_literals;

namespace {

  constexpr const char *services_child_test = "services_child.DISABLED_run";

  // Waits (bounded) for a file another process writes.
  bool wait_for_file(const fs::path &path, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(path)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A stand-in xdg-open that records its argument count, first argument and
  // working folder, then a folder whose PATH holds only it.
  struct fake_opener_t {
    temp_dir_t dir {"open-url"};
    fs::path bin = dir.path / "bin";
    fs::path home = dir.path / "home";
    fs::path record = dir.path / "record";

    fake_opener_t() {
      write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$#\" \"$1\" \"$PWD\" > \"" + record.string() +
                                     ".tmp\"\n/bin/mv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
      fs::create_directories(home);
      setenv("PATH", bin.c_str(), 1);
      setenv("HOME", home.c_str(), 1);
    }
  };

  const std::map<std::string, std::function<void()>> &services_scenarios() {
    static const std::map<std::string, std::function<void()>> table {
      {"empty_host_name",
       [] {
         if (unshare(CLONE_NEWUTS) != 0) {
           QM_SKIP_MACHINE() << "no UTS namespace: " << std::strerror(errno);
         }
         ASSERT_EQ(sethostname("", 0), 0);
         EXPECT_EQ(platf::get_host_name(), "Quillmere");
       }},
      {"open_url_one_argument",
       [] {
         fake_opener_t opener;
         // Quotes, shell syntax and percent escapes reach the opener untouched.
         const std::string url = "https://example.com/a?q=\"x\";$(touch%20y)&z='1'#`id`";
         test_support::log_capture_t log {0, "url"};
         platf::open_url(url);
         EXPECT_EQ(log.lines(), std::vector<std::string> {"Info: Opened url [" + url + "]"});
         ASSERT_TRUE(wait_for_file(opener.record));
         EXPECT_EQ(test_support::slurp(opener.record), "1\n" + url + "\n" + opener.home.string() + "\n");
       }},
      {"open_url_refuses",
       [] {
         fake_opener_t opener;
         const std::vector<std::string> refused {
           "file:///etc/passwd", "javascript:alert(1)", "--help", "", "https://", "http://a b", "http://a\nb", "ftp://host/",
           "xhttps://host/",
         };
         test_support::log_capture_t log {0, "url"};
         for (const auto &url : refused) {
           platf::open_url(url);
         }
         const auto lines = log.lines();
         ASSERT_EQ(lines.size(), refused.size());
         EXPECT_EQ(lines[0], "Warning: Couldn't open url [file:///etc/passwd]: only http and https addresses are opened");
         EXPECT_EQ(lines[6], "Warning: Couldn't open url [http://a?b]: only http and https addresses are opened");
         // The scheme is matched without regard to case.
         platf::open_url("HTTP://example.com/");
         ASSERT_TRUE(wait_for_file(opener.record));
         EXPECT_EQ(test_support::slurp(opener.record), "1\nHTTP://example.com/\n" + opener.home.string() + "\n");
       }},
      {"open_url_failures",
       [] {
         fake_opener_t opener;
         fs::remove(opener.bin / "xdg-open");
         test_support::log_capture_t log {0, "url"};
         platf::open_url("https://example.com/");
         unsetenv("HOME");
         platf::open_url("https://example.com/home");
         EXPECT_EQ(log.lines(), (std::vector<std::string> {
                                  "Warning: Couldn't open url [https://example.com/]: System: No such file or directory",
                                  "Warning: Couldn't open url [https://example.com/home]: HOME is not set",
                                }));
       }},
      {"broken_pipes",
       [] {
         ASSERT_TRUE(platf::survive_broken_pipes());
         int fds[2];
         ASSERT_EQ(::pipe(fds), 0);
         ::close(fds[0]);
         errno = 0;
         EXPECT_EQ(::write(fds[1], "x", 1), -1) << "the process lives on to see the failure";
         EXPECT_EQ(errno, EPIPE);
         ::close(fds[1]);
         // A program started afterwards has SIGPIPE neither ignored nor
         // caught (bit 13 of its signal masks).
         const auto status = test_support::run_process({"/bin/cat", "/proc/self/status"});
         ASSERT_EQ(status.exit_code, 0);
         for (const std::string field : {"SigIgn:", "SigCgt:"}) {
           const auto at = status.out.find(field);
           ASSERT_NE(at, std::string::npos) << status.out;
           const auto mask = std::stoull(status.out.substr(at + field.size()), nullptr, 16);
           EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << field;
         }
       }},
    };
    return table;
  }

}  // namespace

TEST(services_child, DISABLED_run) {
  const auto &table = services_scenarios();
  auto it = table.find(test_support::child_scenario());
  ASSERT_NE(it, table.end()) << "unknown scenario '" << test_support::child_scenario() << "'";
  it->second();
}

class services_in_child: public ::testing::TestWithParam<std::string> {};

TEST_P(services_in_child, run) {
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(services_child_test, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(scenarios, services_in_child,
                         ::testing::Values("empty_host_name", "open_url_one_argument", "open_url_refuses", "open_url_failures",
                                           "broken_pipes"));

TEST(high_precision_timer, zero_and_negative_return_at_once) {
  platf::linux_high_precision_timer timer;
  EXPECT_TRUE(timer.is_valid());
  const auto start = std::chrono::steady_clock::now();
  timer.sleep_for(0ns);
  timer.sleep_for(-5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(high_precision_timer, signal_does_not_shorten_the_sleep) {
  // A handler without SA_RESTART makes nanosleep return EINTR.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  platf::linux_high_precision_timer timer;
  const auto sleeper = pthread_self();
  std::atomic<bool> done {false};
  std::thread interrupter {[&] {
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(40ms);
      pthread_kill(sleeper, SIGUSR1);
    }
  }};
  const auto start = std::chrono::steady_clock::now();
  timer.sleep_for(300ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_GE(elapsed, 300ms);
}

TEST(host_name, system_name_or_fallback) {
  char name[256] {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(platf::get_host_name(), name[0] ? std::string {name} : std::string {"Quillmere"});

  platf::services::function_host_name_provider_t empty {nullptr};
  EXPECT_EQ(empty.get(), std::nullopt);
  platf::services::function_host_name_provider_t fixed {[] { return std::optional<std::string> {"box"}; }};
  EXPECT_EQ(fixed.get(), "box");
}

TEST(sockaddr_text, families_ports_and_texts) {
  sockaddr_in in4 {};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(47998);
  inet_pton(AF_INET, "192.168.1.20", &in4.sin_addr);

  sockaddr_in6 in6 {};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(48010);
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &in6.sin6_addr);

  sockaddr_in6 loop6 {};
  loop6.sin6_family = AF_INET6;
  loop6.sin6_addr = in6addr_loopback;

  sockaddr_un un {};
  un.sun_family = AF_UNIX;

  struct case_t {
    const sockaddr *addr;
    std::uint16_t port;
    std::string text;
  } cases[] {
    // The port is the stored, network-order value: 47998 reads as 32443 on
    // a little-endian machine.
    {reinterpret_cast<const sockaddr *>(&in4), htons(47998), "192.168.1.20"},
    {reinterpret_cast<const sockaddr *>(&in6), htons(48010), "::ffff:10.0.0.1"},
    {reinterpret_cast<const sockaddr *>(&loop6), 0, "::1"},
    {reinterpret_cast<const sockaddr *>(&un), 0, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platf::sockaddr_to_string(c.addr), c.text);
    EXPECT_EQ(platf::sockaddr_to_port_and_string(c.addr), std::make_pair(c.port, c.text));
  }
  if (htons(1) != 1) {
    EXPECT_EQ(platf::sockaddr_to_port_and_string(cases[0].addr).first, 32443);
  }
}

TEST(library_loading, missing_libraries_and_symbols) {
  test_support::log_capture_t log {0, "dl"};

  EXPECT_EQ(platf::open_first_library({"libquillmere-none-a.so.1", "libquillmere-none-b.so"}), nullptr);
  void *libc = platf::open_first_library({"libquillmere-none-a.so.1", "libc.so.6"});
  ASSERT_NE(libc, nullptr);

  platf::apiproc missing = reinterpret_cast<platf::apiproc>(&getpid);
  platf::apiproc found = nullptr;
  EXPECT_EQ(platf::load_symbols(libc, {{"quillmere_no_such_function", &missing}, {"getpid", &found}}), -1);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(found, nullptr);
  EXPECT_EQ(platf::load_symbols(libc, {}), 0);

  EXPECT_EQ(log.lines(), (std::vector<std::string> {
                           "Error: Couldn't find any of the following libraries: [libquillmere-none-a.so.1, libquillmere-none-b.so]",
                           "Error: Couldn't find function: quillmere_no_such_function",
                         }));
}

namespace {

  // A sysfs-like tree of cards and connectors and a device folder.
  struct drm_tree_t {
    temp_dir_t dir {"drm"};
    fs::path sysfs = dir.path / "sys";
    fs::path dev = dir.path / "dev";

    drm_tree_t() {
      fs::create_directories(sysfs);
      fs::create_directories(dev);
    }

    void card(const std::string &name, const std::vector<std::string> &render_nodes, bool device_exists = true) {
      fs::create_directories(sysfs / name / "device" / "drm");
      for (const auto &node : render_nodes) {
        fs::create_directories(sysfs / name / "device" / "drm" / node);
        if (device_exists) {
          write_file(dev / node, "");
        }
      }
    }

    void connector(const std::string &name, const std::optional<std::string> &status) {
      fs::create_directories(sysfs / name);
      if (status) {
        write_file(sysfs / name / "status", *status);
      }
    }

    std::string find() const { return platf::connected_render_node(sysfs, dev); }
  };

}  // namespace

TEST(render_node, first_card_with_a_connected_connector) {
  drm_tree_t tree;
  tree.card("card0", {"renderD128"});
  tree.connector("card0-DP-1", "disconnected\n");
  tree.card("card1", {"renderD129"});
  tree.connector("card1-HDMI-A-1", "connected\n");
  write_file(tree.sysfs / "version", "drm 1.1.0");
  EXPECT_EQ(tree.find(), (tree.dev / "renderD129").string());
}

TEST(render_node, status_words_other_than_connected_do_not_count) {
  for (const std::optional<std::string> &status :
       {std::optional<std::string> {"disconnected"}, std::optional<std::string> {"unknown\n"}, std::optional<std::string> {""},
        std::optional<std::string> {"connectedish"}, std::optional<std::string> {}}) {
    drm_tree_t tree;
    tree.card("card0", {"renderD128"});
    tree.connector("card0-eDP-1", status);
    EXPECT_EQ(tree.find(), "") << (status ? *status : "<no status file>");
  }
}

TEST(render_node, lexical_card_order_and_skipped_cards) {
  drm_tree_t tree;
  // card10 sorts before card2; its node does not exist, so card2 answers.
  tree.card("card10", {"renderD138"}, false);
  tree.connector("card10-DP-2", "connected");
  tree.card("card2", {"renderD131", "renderD130"});
  tree.connector("card2-DP-1", "connected");
  // Names that are not "card" + digits are not cards.
  tree.card("cardX", {"renderD200"});
  tree.connector("cardX-DP-1", "connected");
  EXPECT_EQ(tree.find(), (tree.dev / "renderD130").string());

  drm_tree_t empty;
  EXPECT_EQ(empty.find(), "");
  EXPECT_EQ(platf::connected_render_node(empty.dir.path / "missing", empty.dev), "");
}

TEST(render_node, machine_without_dev_dri_finds_none) {
  if (fs::exists("/dev/dri")) {
    QM_SKIP_MACHINE() << "this machine has /dev/dri";
  }
  EXPECT_EQ(platf::connected_render_node("/sys/class/drm", "/dev/dri"), "");
  EXPECT_EQ(platf::render_device_path(), "/dev/dri/renderD128");
}

TEST(render_node, configured_adapter_is_returned_unchecked) {
  const std::string path = "/nonexistent/quillmere/renderD999";
  {
    std::unique_lock lock {config::config_lock};
    config::video.adapter_name = path;
  }
  EXPECT_EQ(platf::render_device_path(), path);
  std::unique_lock lock {config::config_lock};
  config::video.adapter_name.clear();
}

TEST(environment, provider_and_snapshot) {
  auto *env = platf::services::process_environment();
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env, platf::services::process_environment());

  const std::string name = "QUILLMERE_PLATFORM_TEST_VAR";
  env->unset(name);
  EXPECT_EQ(env->get(name), std::nullopt);
  EXPECT_EQ(env->set(name, ""), 0);
  EXPECT_EQ(env->get(name), "");
  EXPECT_EQ(env->set(name, "a=b=c"), 0);
  EXPECT_EQ(env->get(name), "a=b=c");

  bool seen = false;
  for (const auto &entry : boost_process_shim::environment_snapshot()) {
    if (entry.name == name) {
      EXPECT_EQ(entry.value, "a=b=c");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(env->unset(name), 0);
  EXPECT_EQ(env->get(name), std::nullopt);
}

TEST(environment, block_keeps_every_entry_in_order) {
  auto block = platf::build_environment_block({{"A", "1"}, {"B", ""}, {"A", "2"}, {"PATH", "/x=y"}});
  // Moving keeps the pointers valid: the strings do not move.
  auto moved = std::move(block);
  char **envp = moved.envp();
  std::vector<std::string> seen;
  for (; *envp; ++envp) {
    seen.emplace_back(*envp);
  }
  EXPECT_EQ(seen, (std::vector<std::string> {"A=1", "B=", "A=2", "PATH=/x=y"}));
  EXPECT_EQ(moved.strings(), seen);

  auto none = platf::build_environment_block({});
  EXPECT_EQ(none.envp()[0], nullptr);
}
