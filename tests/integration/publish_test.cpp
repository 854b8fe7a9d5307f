// mDNS publication: service names, and the service announced through a
// real Avahi daemon in a private network, mount and host-name namespace.
#include "integration/publish.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "integration/namespace_support.h"
#include "support/hide_library.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;
  using integration_test::run_ok;
  using integration_test::wait_until;

  TEST(mdns_name, host_names_become_service_names) {
    const std::pair<std::string, std::string> cases[] {
      {"Living Room PC", "Living-Room-PC"},
      {"gamebox.local", "gamebox"},
      {"_private", "Quillmere"},
      {"", "Quillmere"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {"Wohnzimmer-Rechner\xc3\xbc", "Wohnzimmer-Rechner"},  // UTF-8 ends the name
      {"\xc3\xa9t\xc3\xa9", "Quillmere"},
      {"pc-01 x", "pc-01-x"},
    };
    for (const auto &[host, expected] : cases) {
      EXPECT_EQ(platf::publish::service_name_for(host), expected) << host;
    }
  }

  constexpr std::uint16_t mdns_base_port = 48010;

  // The child's side: its own network, mounts and host name, a private
  // system bus and Avahi daemon, then the publication.
  TEST(mdns_child, DISABLED_run) {
    const auto scenario = test_support::child_scenario();
    if (scenario == "hidden") {
      QM_HIDE_LIBRARY("libavahi-client.so.3");
      test_support::log_capture_t logs {1, "mdns"};
      EXPECT_EQ(platf::publish::start(), nullptr);
      EXPECT_TRUE(logged(logs, "Couldn't find any of the following libraries: [libavahi-client.so.3, libavahi-client.so]"));
      return;
    }

    test_support::temp_dir_t dir {"mdns"};
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    std::filesystem::create_directories("/run/dbus");
    std::filesystem::create_directories("/run/avahi-daemon");
    const std::string host = "Living Room PC";
    ASSERT_EQ(::sethostname(host.c_str(), host.size()), 0);
    for (const auto &argv : std::vector<std::vector<std::string>> {
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "qmav0", "type", "veth", "peer", "name", "qmav1"},
           {"ip", "addr", "add", "10.201.0.1/24", "dev", "qmav0"},
           {"ip", "link", "set", "qmav0", "up"},
           {"ip", "link", "set", "qmav1", "up"},
         }) {
      ASSERT_TRUE(run_ok(argv)) << argv[2];
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
    integration_test::daemon_t bus {{"dbus-daemon", "--nofork", "--config-file=" + integration_test::write_bus_config(dir.path)}};
    ASSERT_TRUE(wait_until([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); }, 10s));
    const auto avahi_conf = dir.path + "/avahi.conf";
    std::ofstream {avahi_conf} << "[server]\nhost-name=qmtest\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=qmav0\n"
                                  "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n[publish]\npublish-workstation=no\n";
    integration_test::daemon_t avahi {{"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-f", avahi_conf},
                                      dir.path + "/avahi.log"};
    ASSERT_TRUE(wait_until(
      [] {
        std::string out;
        return run_ok({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner",
                       "string:org.freedesktop.Avahi"},
                      &out) &&
               out.find("boolean true") != std::string::npos;
      },
      15s))
      << test_support::slurp(dir.path + "/avahi.log");

    std::unique_ptr<integration_test::daemon_t> rival;
    if (scenario == "collision") {
      rival = std::make_unique<integration_test::daemon_t>(std::vector<std::string> {"avahi-publish", "-s", "Living-Room-PC", "_nvstream._tcp", "4000"});
      ASSERT_TRUE(wait_until([] {
        std::string out;
        run_ok({"avahi-browse", "-tp", "_nvstream._tcp"}, &out);
        return out.find("Living-Room-PC") != std::string::npos;
      }, 15s));
    }

    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.port = mdns_base_port;
    }
    test_support::log_capture_t logs {1, "mdns"};
    auto publication = platf::publish::start();
    ASSERT_NE(publication, nullptr);
    const std::string name = scenario == "collision" ? "Living-Room-PC #2" : "Living-Room-PC";
    EXPECT_TRUE(wait_until([&] { return logged(logs, "Avahi service " + name + " successfully established."); }, 15s))
      << logs.out();
    EXPECT_TRUE(logged(logs, "Adding avahi service Living-Room-PC"));
    if (scenario == "collision") {
      EXPECT_TRUE(logged(logs, "collision, renaming service to Living-Room-PC #2")) << logs.out();
    }

    // avahi-browse writes blanks and '#' as decimal escapes.
    const std::string browsed = scenario == "collision" ? "Living-Room-PC\\032\\0352" : name;
    const std::string line = "=;qmav0;IPv4;" + browsed + ";_nvstream._tcp;local;qmtest.local;10.201.0.1;" + std::to_string(mdns_base_port) + ";";
    std::string browse;
    EXPECT_TRUE(wait_until([&] {
      run_ok({"avahi-browse", "-rtp", "_nvstream._tcp"}, &browse);
      return browse.find(line) != std::string::npos;
    }, 15s)) << browse;

    if (scenario == "plain") {
      // The daemon goes away: the client fails, the loop ends, shutdown joins.
      avahi.kill_now();
      EXPECT_TRUE(wait_until([&] { return logged(logs, "Client failure: "); }, 10s)) << logs.out();
    }
    const auto before = std::chrono::steady_clock::now();
    publication.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  }

  class mdns_publication: public ::testing::TestWithParam<const char *> {};

  TEST_P(mdns_publication, runs_against_a_real_avahi_daemon) {
    const std::string scenario = GetParam();
    test_support::process_options_t options;
    options.env[test_support::child_scenario_variable] = scenario;
    options.timeout = 90s;
    std::vector<std::string> argv {integration_test::self_path(), "--gtest_also_run_disabled_tests", "--gtest_filter=mdns_child.DISABLED_run"};
    if (scenario != "hidden") {
      if (::geteuid() != 0) {
        QM_SKIP_MACHINE() << "needs root for network, mount and host-name namespaces";
      }
      if (const auto &why = test_support::no_private_mount_namespace(); !why.empty()) {
        QM_SKIP_MACHINE() << why;
      }
      for (const char *program : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse", "/usr/bin/dbus-daemon"}) {
        if (!std::filesystem::exists(program)) {
          QM_SKIP_MISSING() << program << " is not installed (scripts/install-deps)";
        }
      }
      argv.insert(argv.begin(), {"unshare", "--net", "--mount", "--uts", "--fork"});
    }
    QM_EXPECT_CHILD_PASSED(test_support::run_process(argv, options));
  }

  INSTANTIATE_TEST_SUITE_P(scenarios, mdns_publication, ::testing::Values("plain", "collision", "hidden"));

}  // namespace
