// UPnP port mapping: the mapping list, and whole passes against miniupnpd
// on the gateway side of a veth between two network namespaces.
#include "integration/upnp.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <regex>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "foundation/mail.h"
#include "integration/namespace_support.h"
#include "support/self_child.h"

namespace {

  using namespace std::chrono_literals;
  using integration_test::run_ok;
  using integration_test::wait_until;

  class upnp_list: public ::testing::Test {
  protected:
    void SetUp() override {
      std::shared_lock lk {config::config_lock};
      saved_port_ = config::marrowby.port;
      saved_origin_ = config::nvhttp.origin_web_ui_allowed;
    }

    void TearDown() override {
      std::unique_lock lk {config::config_lock};
      config::marrowby.port = saved_port_;
      config::nvhttp.origin_web_ui_allowed = saved_origin_;
    }

    std::uint16_t saved_port_ = 0;
    std::string saved_origin_;
  };

  TEST_F(upnp_list, six_ports_and_the_console_only_from_the_internet) {
    for (const char *origin : {"pc", "lan", "wan"}) {
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.port = 48000;
        config::nvhttp.origin_web_ui_allowed = origin;
      }
      const auto list = upnp::make_mappings();
      const std::vector<std::tuple<std::string, std::string, std::string>> expected {
        {"48021", "TCP", "Marrowby - RTSP"},
        {"48009", "UDP", "Marrowby - Video"},
        {"48011", "UDP", "Marrowby - Audio"},
        {"48010", "UDP", "Marrowby - Control"},
        {"48000", "TCP", "Marrowby - Client HTTP"},
        {"47995", "TCP", "Marrowby - Client HTTPS"},
        {"48001", "TCP", "Marrowby - Configuration API"},
      };
      const std::size_t count = std::string {origin} == "wan" ? 7 : 6;
      ASSERT_EQ(list.size(), count) << origin;
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(list[i].external_port, std::get<0>(expected[i]));
        EXPECT_EQ(list[i].internal_port, std::get<0>(expected[i]));
        EXPECT_EQ(list[i].protocol, std::get<1>(expected[i]));
        EXPECT_EQ(list[i].description, std::get<2>(expected[i]));
      }
    }
  }

  constexpr std::uint16_t upnp_base_port = 48100;

  // `upnpc -l` from the host's side: the mapping lines.
  std::string list_mappings() {
    std::string out;
    run_ok({"upnpc", "-l"}, &out);
    return out;
  }

  // The child: the host in its own network namespace, the gateway in a
  // second one behind a veth, miniupnpd on it with its nftables table.
  TEST(upnp_child, DISABLED_run) {
    test_support::temp_dir_t dir {"upnp"};
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    const auto gw = [](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", "qmgw"});
      return argv;
    };
    for (const auto &argv : std::vector<std::vector<std::string>> {
           {"ip", "link", "set", "lo", "up"},
           {"ip", "netns", "add", "qmgw"},
           {"ip", "link", "add", "qmup0", "type", "veth", "peer", "name", "qmup1", "netns", "qmgw"},
           {"ip", "addr", "add", "10.202.0.2/24", "dev", "qmup0"},
           {"ip", "link", "set", "qmup0", "up"},
           {"ip", "route", "add", "default", "via", "10.202.0.1"},
           gw({"ip", "link", "set", "lo", "up"}),
           gw({"ip", "addr", "add", "10.202.0.1/24", "dev", "qmup1"}),
           gw({"ip", "link", "set", "qmup1", "up"}),
           gw({"ip", "link", "add", "qmwan", "type", "veth", "peer", "name", "qmwan1"}),
           gw({"ip", "link", "set", "qmwan1", "up"}),
           gw({"ip", "addr", "add", "11.22.33.1/24", "dev", "qmwan"}),
           gw({"ip", "link", "set", "qmwan", "up"}),
         }) {
      std::string out;
      ASSERT_TRUE(run_ok(argv, &out)) << argv[2] << " " << argv[3] << ": " << out;
    }
    const auto rules = dir.path + "/miniupnpd.nft";
    std::ofstream {rules} << "table inet filter {\n"
                             "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                             "  chain miniupnpd { }\n"
                             "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                             "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                             "  chain prerouting_miniupnpd { }\n"
                             "  chain postrouting_miniupnpd { }\n"
                             "}\n";
    std::string nft_out;
    if (!run_ok(gw({"nft", "-f", rules}), &nft_out)) {
      GTEST_SKIP() << "nftables is not usable here: " << nft_out;
    }
    const auto conf = dir.path + "/miniupnpd.conf";
    std::ofstream {conf} << "ext_ifname=qmwan\nlistening_ip=qmup1\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\n"
                            "system_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07f\n"
                            "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
                            "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                            "allow 1024-65535 10.202.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    integration_test::daemon_t gateway {gw({"miniupnpd", "-d", "-f", conf}), dir.path + "/miniupnpd.log"};
    ASSERT_TRUE(wait_until([] { return list_mappings().find("Local LAN ip address") != std::string::npos; }, 20s))
      << test_support::slurp(dir.path + "/miniupnpd.log") << list_mappings();

    // Another machine's forward of the base port, and our own audio entry
    // from when this host had another address.
    ASSERT_TRUE(run_ok({"upnpc", "-e", "Someone else", "-a", "10.202.0.9", "48100", "48100", "TCP", "0"}));
    ASSERT_TRUE(run_ok({"upnpc", "-e", "Marrowby - Audio", "-a", "10.202.0.7", "48111", "48111", "UDP", "0"}));

    mail::process_mail = std::make_shared<safe::mail_raw_t>();
    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.port = upnp_base_port;
      config::marrowby.address_family = "ipv4";
      config::nvhttp.origin_web_ui_allowed = "lan";
    }
    test_support::log_capture_t logs {1, "upnp"};
    auto mapper = std::make_unique<upnp::deinit_t>();
    EXPECT_TRUE(wait_until([&] { return logged(logs, "Completed UPnP port mappings to 10.202.0.2 via http://10.202.0.1:"); }, 20s))
      << logs.out();

    const auto mapped = list_mappings();
    for (const char *line : {"TCP 48121->10.202.0.2:48121 'Marrowby - RTSP' ''", "UDP 48109->10.202.0.2:48109 'Marrowby - Video' ''",
                             "UDP 48111->10.202.0.2:48111 'Marrowby - Audio' ''", "UDP 48110->10.202.0.2:48110 'Marrowby - Control' ''",
                             "TCP 48095->10.202.0.2:48095 'Marrowby - Client HTTPS' ''",
                             "TCP 48100->10.202.0.9:48100 'Someone else' ''"}) {
      EXPECT_NE(mapped.find(line), std::string::npos) << line << "\n" << mapped;
    }
    const std::regex lease {R"(48121->10\.202\.0\.2:48121 'Marrowby - RTSP' '' (\d+))"};
    std::smatch m;
    ASSERT_TRUE(std::regex_search(mapped, m, lease)) << mapped;
    EXPECT_GT(std::stoi(m[1]), 3500);
    EXPECT_LE(std::stoi(m[1]), 3600);
    EXPECT_TRUE(logged(logs, "UPnP conflict detected with: 10.202.0.9"));
    EXPECT_TRUE(logged(logs, "Leaving the UPnP port mapping of 10.202.0.9 for TCP 48100 in place"));
    EXPECT_TRUE(logged(logs, "UPnP conflict detected with: 10.202.0.7"));

    // Shutdown: only what this run added goes.
    mail::process_mail->event<bool>(mail::shutdown)->raise(true);
    mapper.reset();
    EXPECT_TRUE(logged(logs, "Unmapping UPNP ports..."));
    const auto left = list_mappings();
    EXPECT_EQ(left.find("Marrowby"), std::string::npos) << left;
    EXPECT_NE(left.find("TCP 48100->10.202.0.9:48100 'Someone else'"), std::string::npos) << left;
  }

  TEST(upnp_gateway, maps_and_unmaps_through_miniupnpd) {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for network namespaces";
    }
    for (const char *program : {"/usr/sbin/miniupnpd", "/usr/bin/upnpc", "/usr/sbin/nft"}) {
      if (!std::filesystem::exists(program)) {
        GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
      }
    }
    test_support::process_options_t options;
    options.timeout = 120s;
    QM_EXPECT_CHILD_PASSED(test_support::run_process(
      {"unshare", "--net", "--mount", "--fork", integration_test::self_path(), "--gtest_also_run_disabled_tests", "--gtest_filter=upnp_child.DISABLED_run"},
      options));
  }

}  // namespace
