// UPnP port mapping: the mapping list, and whole passes against miniupnpd
// on the gateway side of a veth between two network namespaces.
#include "integration/upnp.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <regex>
#include <map>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "foundation/mail.h"
#include "integration/namespace_support.h"
#include "integration/scripted_igd.h"
#include "support/self_child.h"
#include "support/skip.h"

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

  std::vector<std::string> in_gateway(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", "qmgw"});
    return argv;
  }

  // The host's side in this network namespace, the gateway in a second one
  // ("qmgw") behind a veth, with IPv4 and IPv6 addresses on both ends (no
  // duplicate address detection: the addresses are usable at once), and a
  // "WAN" veth on the gateway. Needs a private /run for the namespace name.
  ::testing::AssertionResult make_gateway_namespace() {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      return ::testing::AssertionFailure() << "tmpfs over /run: " << std::strerror(errno);
    }
    for (const auto &argv : std::vector<std::vector<std::string>> {
           {"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"},
           {"ip", "link", "set", "lo", "up"},
           {"ip", "netns", "add", "qmgw"},
           in_gateway({"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"}),
           {"ip", "link", "add", "qmup0", "type", "veth", "peer", "name", "qmup1", "netns", "qmgw"},
           {"ip", "addr", "add", "10.202.0.2/24", "dev", "qmup0"},
           {"ip", "addr", "add", "fd00:202::2/64", "dev", "qmup0", "nodad"},
           {"ip", "link", "set", "qmup0", "up"},
           {"ip", "route", "add", "default", "via", "10.202.0.1"},
           in_gateway({"ip", "link", "set", "lo", "up"}),
           in_gateway({"ip", "addr", "add", "10.202.0.1/24", "dev", "qmup1"}),
           in_gateway({"ip", "addr", "add", "fd00:202::1/64", "dev", "qmup1", "nodad"}),
           in_gateway({"ip", "link", "set", "qmup1", "up"}),
           in_gateway({"ip", "link", "add", "qmwan", "type", "veth", "peer", "name", "qmwan1"}),
           in_gateway({"ip", "link", "set", "qmwan1", "up"}),
           in_gateway({"ip", "addr", "add", "11.22.33.1/24", "dev", "qmwan"}),
           in_gateway({"ip", "link", "set", "qmwan", "up"}),
         }) {
      std::string out;
      if (!run_ok(argv, &out)) {
        std::string line;
        for (const auto &word : argv) {
          line += word + " ";
        }
        return ::testing::AssertionFailure() << line << ": " << out;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // The child: the host in its own network namespace, the gateway in a
  // second one behind a veth, miniupnpd on it with its nftables table.
  TEST(upnp_child, DISABLED_run) {
    test_support::temp_dir_t dir {"upnp"};
    ASSERT_TRUE(make_gateway_namespace());
    const auto gw = in_gateway;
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
      if (::access("/usr/sbin/nft", X_OK) != 0) {
        QM_SKIP_MISSING() << "nft is not installed (nftables): " << nft_out;
      }
      QM_SKIP_MACHINE() << "this kernel gives no nftables in a network namespace: " << nft_out;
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
      QM_SKIP_MACHINE() << "needs root for network namespaces";
    }
    if (const auto &why = test_support::no_private_mount_namespace(); !why.empty()) {
      QM_SKIP_MACHINE() << why;
    }
    for (const char *program : {"/usr/sbin/miniupnpd", "/usr/bin/upnpc", "/usr/sbin/nft"}) {
      if (!std::filesystem::exists(program)) {
        QM_SKIP_MISSING() << program << " is not installed (scripts/install-deps)";
      }
    }
    test_support::process_options_t options;
    options.timeout = 120s;
    QM_EXPECT_CHILD_PASSED(test_support::run_process(
      {"unshare", "--net", "--mount", "--fork", integration_test::self_path(), "--gtest_also_run_disabled_tests", "--gtest_filter=upnp_child.DISABLED_run"},
      options));
  }


  constexpr int scripted_base = 48200;

  std::string port(int offset) {
    return std::to_string(scripted_base + offset);
  }

  // One pass of a mapper against the scripted gateway: it waits for the
  // last line the case expects, then raises shutdown and joins the worker.
  void run_pass(test_support::log_capture_t &logs, const std::string &family, const std::string &last_line) {
    mail::process_mail = std::make_shared<safe::mail_raw_t>();
    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.port = scripted_base;
      config::marrowby.address_family = family;
      config::nvhttp.origin_web_ui_allowed = "lan";
    }
    auto mapper = std::make_unique<upnp::deinit_t>();
    EXPECT_TRUE(test_support::wait_logged(logs, last_line, 30s)) << last_line << "\n" << logs.out();
    mail::process_mail->event<bool>(mail::shutdown)->raise(true);
    mapper.reset();
  }

  std::vector<integration_test::igd_call_t> calls_of(integration_test::scripted_igd_t &igd, const std::string &action) {
    std::vector<integration_test::igd_call_t> found;
    for (const auto &call : igd.calls()) {
      if (call.action == action) {
        found.push_back(call);
      }
    }
    return found;
  }

  // A gateway that takes every mapping: none before it is added, then the
  // entry as it was added.
  integration_test::scripted_igd_t::script_t accepting_gateway() {
    struct entry_t {
      std::string description;
      std::string lease;
    };
    auto added = std::make_shared<std::map<std::string, entry_t>>();  // by port and protocol
    return [added](const integration_test::igd_call_t &call) -> integration_test::igd_reply_t {
      const auto key = call.args.count("NewExternalPort") ? call.args.at("NewExternalPort") + call.args.at("NewProtocol") : "";
      if (call.action == "GetStatusInformation") {
        return {0, {{"NewConnectionStatus", "Connected"}, {"NewLastConnectionError", "ERROR_NONE"}, {"NewUptime", "100"}}};
      }
      if (call.action == "GetExternalIPAddress") {
        return {0, {{"NewExternalIPAddress", "11.22.33.44"}}};
      }
      if (call.action == "GetSpecificPortMappingEntry") {
        if (!added->contains(key)) {
          return {714, {}};
        }
        const auto &entry = added->at(key);
        return {0, {{"NewInternalPort", call.args.at("NewExternalPort")}, {"NewInternalClient", "10.202.0.2"}, {"NewEnabled", "1"},
                    {"NewPortMappingDescription", entry.description}, {"NewLeaseDuration", entry.lease}}};
      }
      if (call.action == "AddPortMapping") {
        (*added)[key] = {call.args.at("NewPortMappingDescription"), call.args.at("NewLeaseDuration")};
        return {};
      }
      if (call.action == "DeletePortMapping") {
        return {added->erase(key) ? 0 : 714, {}};
      }
      return {401, {}};
    };
  }

  // The child: the scripted gateway in "qmgw"; its answers to lookups,
  // additions, deletions and the IPv6 firewall, and what the host does.
  TEST(upnp_scripted_child, DISABLED_run) {
    ASSERT_TRUE(make_gateway_namespace());
    integration_test::scripted_igd_t igd {{"/run/netns/qmgw", "qmup1", "10.202.0.1", "fd00:202::1", true}};
    ASSERT_EQ(igd.error(), "");

    {
      SCOPED_TRACE("IPv4 answers, shutdown in the middle of the pass");
      test_support::log_capture_t logs {0, "upnp-scripted"};
      // By port: RTSP 606; Video 714 and only permanent leases (725); Audio
      // another code (501); Control 714, 725 and then a conflict (718);
      // HTTP a static entry of ours, during whose lookup shutdown comes, so
      // HTTPS is never looked at. At the end Audio forwards elsewhere and
      // Video's deletion fails.
      auto shutdown_raised = std::make_shared<std::atomic<bool>>(false);
      igd.set_script([base = accepting_gateway(), shutdown_raised](const integration_test::igd_call_t &call) -> integration_test::igd_reply_t {
        const auto external = call.args.count("NewExternalPort") ? call.args.at("NewExternalPort") : "";
        const bool ending = shutdown_raised->load();
        if (call.action == "GetSpecificPortMappingEntry") {
          if (!ending) {
            if (external == port(21)) {
              return {606, {}};
            }
            if (external == port(11)) {
              return {501, {}};
            }
            if (external == port(0)) {
              mail::process_mail->event<bool>(mail::shutdown)->raise(true);
              shutdown_raised->store(true);
              return {0, {{"NewInternalPort", external}, {"NewInternalClient", "10.202.0.2"}, {"NewEnabled", "1"},
                          {"NewPortMappingDescription", "Marrowby - Client HTTP"}, {"NewLeaseDuration", "0"}}};
            }
          } else if (external == port(11)) {
            return {0, {{"NewInternalPort", external}, {"NewInternalClient", "10.202.0.9"}, {"NewEnabled", "1"},
                        {"NewPortMappingDescription", "Someone else"}, {"NewLeaseDuration", "0"}}};
          }
        }
        if (call.action == "AddPortMapping" && call.args.at("NewLeaseDuration") != "0" && (external == port(9) || external == port(10))) {
          return {725, {}};
        }
        if (call.action == "AddPortMapping" && external == port(10)) {
          return {718, {}};
        }
        if (call.action == "DeletePortMapping" && external == port(9)) {
          return {501, {}};
        }
        return base(call);
      });
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.port = scripted_base;
        config::marrowby.address_family = "ipv4";
        config::nvhttp.origin_web_ui_allowed = "lan";
      }
      auto mapper = std::make_unique<upnp::deinit_t>();
      EXPECT_TRUE(test_support::wait_logged(logs, "Unmapping UPNP ports...", 30s)) << logs.out();
      mapper.reset();
      for (const std::string &line : std::vector<std::string> {"UPNP_GetSpecificPortMappingEntry() failed: 606", "Trying static mapping after failure: 725",
                               "UPNP_GetSpecificPortMappingEntry() failed: 501", "Failed to map UDP " + port(10) + ": 718",
                               "Static mapping entry found for " + port(0),
                               "Completed UPnP port mappings to 10.202.0.2 via http://10.202.0.1:",
                               "Leaving UDP " + port(11) + " mapped: it now forwards to 10.202.0.9",
                               "Failed to unmap UDP " + port(9) + ": 501", "Successfully unmapped TCP " + port(21)}) {
        EXPECT_TRUE(test_support::wait_logged(logs, line, 10s)) << line;
      }
      // What was asked to be added, with which lease.
      std::vector<std::pair<std::string, std::string>> adds;
      for (const auto &call : calls_of(igd, "AddPortMapping")) {
        adds.emplace_back(call.args.at("NewExternalPort"), call.args.at("NewLeaseDuration"));
        EXPECT_EQ(call.args.at("NewInternalClient"), "10.202.0.2");
      }
      const std::vector<std::pair<std::string, std::string>> expected_adds {
        {port(21), "3600"}, {port(9), "3600"}, {port(9), "0"}, {port(11), "0"}, {port(10), "3600"}, {port(10), "0"}};
      EXPECT_EQ(adds, expected_adds) << "606 keeps the fallback; another code adds a permanent entry at once; a static entry of ours stays";
      std::vector<std::string> deletes;
      for (const auto &call : calls_of(igd, "DeletePortMapping")) {
        deletes.push_back(call.args.at("NewExternalPort"));
      }
      EXPECT_EQ(deletes, (std::vector<std::string> {port(21), port(9)})) << "only what this run added and still forwards here";
      for (const auto &call : igd.calls()) {
        EXPECT_NE(call.args.count("NewExternalPort") ? call.args.at("NewExternalPort") : "", port(-5)) << "HTTPS came after shutdown";
      }
      EXPECT_EQ(igd.searches6(), 0) << "ipv4 only: no IPv6 discovery";
    }

    {
      SCOPED_TRACE("a gateway that takes only permanent leases, over two passes");
      igd.clear_calls();
      igd.set_script([base = accepting_gateway()](const integration_test::igd_call_t &call) -> integration_test::igd_reply_t {
        if (call.action == "AddPortMapping" && call.args.at("NewLeaseDuration") != "0") {
          return {725, {}};
        }
        return base(call);
      });
      test_support::log_capture_t logs {0, "upnp-scripted"};
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.port = scripted_base;
        config::marrowby.address_family = "ipv4";
        config::nvhttp.origin_web_ui_allowed = "lan";
      }
      auto mapper = std::make_unique<upnp::deinit_t>(std::chrono::milliseconds {200});
      // HTTPS is the last port of a pass: its static entry ends the second.
      EXPECT_TRUE(test_support::wait_logged(logs, "Static mapping entry found for " + port(-5), 30s)) << logs.out();
      mail::process_mail->event<bool>(mail::shutdown)->raise(true);
      mapper.reset();
      std::vector<std::pair<std::string, std::string>> adds;
      for (const auto &call : calls_of(igd, "AddPortMapping")) {
        adds.emplace_back(call.args.at("NewExternalPort"), call.args.at("NewLeaseDuration"));
      }
      std::vector<std::pair<std::string, std::string>> first_pass;
      std::vector<std::string> deletes_expected;
      for (int offset : {21, 9, 11, 10, 0, -5}) {
        first_pass.emplace_back(port(offset), "3600");
        first_pass.emplace_back(port(offset), "0");
        deletes_expected.push_back(port(offset));
        EXPECT_TRUE(logs.out().find("Static mapping entry found for " + port(offset)) != std::string::npos) << port(offset);
      }
      // The second pass (and any later one) adds nothing: the static entries are left as they are.
      EXPECT_EQ(adds, first_pass);
      std::vector<std::string> deletes;
      for (const auto &call : calls_of(igd, "DeletePortMapping")) {
        deletes.push_back(call.args.at("NewExternalPort"));
      }
      EXPECT_EQ(deletes, deletes_expected) << "the static entries this run added are still its own to remove";
    }

    struct firewall_case_t {
      const char *name;
      bool firewall_control;
      int status_error;
      bool allowed;
      std::vector<std::string> lines;  // the last one ends the pass
    };
    const firewall_case_t cases[] {
      {"no firewall control", false, 0, true, {"IPv6 Firewall Control is not supported by the IGD"}},
      {"status refused", true, 501, true, {"Failed to get IPv6 firewall status: 501"}},
      {"pinholes not allowed", true, 0, false,
       {"UPnP IPv6 firewall control available. Firewall is enabled, pinhole is disallowed", "IPv6 pinholes are not allowed by the IGD"}},
      {"pinholes", true, 0, true,
       {"UPnP IPv6 firewall control available. Firewall is enabled, pinhole is allowed", "Failed to create pinhole for TCP " + port(21) + ": 606",
        "Successfully created pinhole for TCP " + port(-5), "Successfully opened IPv6 pinholes on the IGD"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      igd.clear_calls();
      igd.set_firewall_control(c.firewall_control);
      igd.set_script([base = accepting_gateway(), c](const integration_test::igd_call_t &call) -> integration_test::igd_reply_t {
        if (call.action == "GetFirewallStatus") {
          if (c.status_error) {
            return {c.status_error, {}};
          }
          return {0, {{"FirewallEnabled", "1"}, {"InboundPinholeAllowed", c.allowed ? "1" : "0"}}};
        }
        if (call.action == "AddPinhole") {
          if (call.args.at("InternalPort") == port(21)) {
            return {606, {}};
          }
          return {0, {{"UniqueID", "7"}}};
        }
        return base(call);
      });
      test_support::log_capture_t case_logs {0, "upnp-scripted"};
      run_pass(case_logs, "both", c.lines.back());
      for (const auto &line : c.lines) {
        EXPECT_TRUE(test_support::wait_logged(case_logs, line, 10s)) << line << "\n" << case_logs.out();
      }
      EXPECT_GT(igd.searches6(), 0);
      const auto pinholes = calls_of(igd, "AddPinhole");
      if (std::string {c.name} == "pinholes") {
        ASSERT_EQ(pinholes.size(), 6u);
        const std::vector<std::pair<std::string, std::string>> expected {{port(21), "6"}, {port(9), "17"}, {port(11), "17"},
                                                                         {port(10), "17"}, {port(0), "6"},  {port(-5), "6"}};
        for (std::size_t i = 0; i < pinholes.size(); ++i) {
          const auto &args = pinholes[i].args;
          EXPECT_TRUE(pinholes[i].ipv6);
          EXPECT_EQ(args.at("InternalPort"), expected[i].first);
          EXPECT_EQ(args.at("Protocol"), expected[i].second);
          EXPECT_EQ(args.at("InternalClient"), "fd00:202::2");
          EXPECT_EQ(args.at("RemotePort"), "0");
          EXPECT_EQ(args.count("RemoteHost") ? args.at("RemoteHost") : "", "");
          EXPECT_EQ(args.at("LeaseTime"), "3600");
        }
      } else {
        EXPECT_TRUE(pinholes.empty());
      }
    }
  }

  TEST(upnp_gateway, answers_of_a_scripted_gateway) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "needs root for network namespaces";
    }
    if (const auto &why = test_support::no_private_mount_namespace(); !why.empty()) {
      QM_SKIP_MACHINE() << why;
    }
    test_support::process_options_t options;
    options.timeout = 180s;
    QM_EXPECT_CHILD_PASSED(test_support::run_process({"unshare", "--net", "--mount", "--fork", integration_test::self_path(),
                                                      "--gtest_also_run_disabled_tests", "--gtest_filter=upnp_scripted_child.DISABLED_run"},
                                                     options));
  }

}  // namespace
