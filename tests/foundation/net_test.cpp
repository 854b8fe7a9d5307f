// Network helpers: address classification, port mapping, bind addresses,
// encryption mode by peer and address texts.
#include "foundation/net.h"

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "config/records/config.h"

namespace {

  using net::origin_scope_e;
  namespace ip = boost::asio::ip;

  struct classify_case_t {
    const char *address;
    origin_scope_e expected;
  };

  void PrintTo(const classify_case_t &c, std::ostream *os) {
    *os << c.address;
  }

  class classify_test: public ::testing::TestWithParam<classify_case_t> {};

  TEST_P(classify_test, text_and_address_agree) {
    const auto &c = GetParam();
    EXPECT_EQ(net::classify_address(std::string_view {c.address}), c.expected) << c.address;
    EXPECT_EQ(net::classify_address(ip::make_address(c.address)), c.expected) << c.address;
  }

  INSTANTIATE_TEST_SUITE_P(
    table,
    classify_test,
    ::testing::Values(
      // IPv4, this machine; the network and broadcast addresses are not hosts.
      classify_case_t {"127.0.0.1", origin_scope_e::pc},
      classify_case_t {"127.255.255.254", origin_scope_e::pc},
      classify_case_t {"127.0.0.0", origin_scope_e::wan},
      classify_case_t {"127.255.255.255", origin_scope_e::wan},
      // IPv4, private ranges and their edges.
      classify_case_t {"192.168.1.20", origin_scope_e::lan},
      classify_case_t {"192.168.0.1", origin_scope_e::lan},
      classify_case_t {"192.168.255.254", origin_scope_e::lan},
      classify_case_t {"192.168.255.255", origin_scope_e::wan},
      classify_case_t {"192.169.0.1", origin_scope_e::wan},
      classify_case_t {"172.16.0.1", origin_scope_e::lan},
      classify_case_t {"172.31.255.1", origin_scope_e::lan},
      classify_case_t {"172.15.255.254", origin_scope_e::wan},
      classify_case_t {"172.32.0.1", origin_scope_e::wan},
      classify_case_t {"10.1.2.3", origin_scope_e::lan},
      classify_case_t {"10.0.0.0", origin_scope_e::wan},
      classify_case_t {"11.0.0.1", origin_scope_e::wan},
      classify_case_t {"169.254.10.10", origin_scope_e::lan},
      classify_case_t {"169.255.0.1", origin_scope_e::wan},
      // Carrier-grade NAT space is shared with other subscribers: public.
      classify_case_t {"100.64.0.1", origin_scope_e::lan},
      classify_case_t {"100.127.255.254", origin_scope_e::lan},
      classify_case_t {"100.128.0.1", origin_scope_e::wan},
      classify_case_t {"8.8.8.8", origin_scope_e::wan},
      classify_case_t {"0.0.0.0", origin_scope_e::wan},
      classify_case_t {"255.255.255.255", origin_scope_e::wan},
      // IPv6.
      classify_case_t {"::1", origin_scope_e::pc},
      classify_case_t {"::", origin_scope_e::wan},
      classify_case_t {"::2", origin_scope_e::wan},
      classify_case_t {"fd12:3456::1", origin_scope_e::lan},
      classify_case_t {"fc00::", origin_scope_e::lan},
      classify_case_t {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", origin_scope_e::lan},
      classify_case_t {"fe00::1", origin_scope_e::wan},
      classify_case_t {"fe80::1", origin_scope_e::lan},
      classify_case_t {"fe80::", origin_scope_e::lan},
      classify_case_t {"fe80::1%2", origin_scope_e::lan},
      classify_case_t {"fe80::ffff:ffff:ffff:ffff", origin_scope_e::lan},
      classify_case_t {"fe80:0:0:1::1", origin_scope_e::wan},
      classify_case_t {"2001:db8::1", origin_scope_e::wan},
      // IPv4-mapped IPv6 is judged as IPv4.
      classify_case_t {"::ffff:127.0.0.1", origin_scope_e::pc},
      classify_case_t {"::ffff:10.0.0.5", origin_scope_e::lan},
      classify_case_t {"::ffff:169.254.1.1", origin_scope_e::lan},
      classify_case_t {"::ffff:192.168.255.255", origin_scope_e::wan},
      classify_case_t {"::ffff:8.8.8.8", origin_scope_e::wan},
      // IPv4-compatible (not mapped) stays IPv6.
      classify_case_t {"::127.0.0.1", origin_scope_e::wan}
    ),
    [](const ::testing::TestParamInfo<classify_case_t> &info) {
      std::string name = std::to_string(info.index) + "_";
      for (const char *c = info.param.address; *c; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    }
  );

  TEST(classify_address, rejects_text_that_is_no_address) {
    for (const char *text : {"", "localhost", "1.2.3", "256.0.0.1", "::g", " 127.0.0.1", "[::1]"}) {
      EXPECT_THROW(net::classify_address(std::string_view {text}), boost::system::system_error) << '"' << text << '"';
    }
  }

  // Saves the records a test changes and puts them back afterwards.
  class config_fixture: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_marrowby_ = config::marrowby;
      saved_stream_ = config::stream;
    }

    void TearDown() override {
      config::marrowby = saved_marrowby_;
      config::stream = saved_stream_;
    }

  private:
    config::marrowby_t saved_marrowby_;
    config::stream_t saved_stream_;
  };

  using map_port_test = config_fixture;

  TEST_F(map_port_test, offsets_from_the_base_port) {
    struct case_t {
      std::uint16_t base;
      int offset;
      std::uint16_t expected;
    };

    const case_t cases[] {
      {47989, net::port_https, 47984},
      {47989, net::port_http, 47989},
      {47989, net::port_web_console, 47990},
      {47989, net::port_video, 47998},
      {47989, net::port_control, 47999},
      {47989, net::port_audio, 48000},
      {47989, net::port_rtsp, 48010},
      // Below 1024: warned about, still returned.
      {1000, 1, 1001},
      {1024, net::port_https, 1019},
      {5, net::port_https, 0},
      // The sum wraps to 16 bits.
      {65535, 1, 0},
      {65514, net::port_rtsp, 65535},
      {65515, net::port_rtsp, 0},
      {2, net::port_https, 65533},
    };
    for (const auto &c : cases) {
      config::marrowby.port = c.base;
      EXPECT_EQ(net::map_port(c.offset), c.expected) << c.base << " + " << c.offset;
    }
  }

  TEST(af_from_string, only_ipv4_selects_ipv4) {
    EXPECT_EQ(net::af_from_string("ipv4"), net::af_e::ipv4);
    for (const char *text : {"both", "", "IPv4", "ipv6", " ipv4"}) {
      EXPECT_EQ(net::af_from_string(text), net::af_e::both) << '"' << text << '"';
    }
  }

  using bind_address_test = config_fixture;

  TEST_F(bind_address_test, trimmed_setting_or_wildcard_of_the_family) {
    struct case_t {
      const char *setting;
      net::af_e af;
      const char *expected;
    };

    const case_t cases[] {
      {"", net::af_e::ipv4, "0.0.0.0"},
      {"", net::af_e::both, "::"},
      {"   ", net::af_e::ipv4, "0.0.0.0"},
      {" \t\n\r\v\f", net::af_e::both, "::"},
      {"  192.168.1.5  ", net::af_e::ipv4, "192.168.1.5"},
      {"\t::1\n", net::af_e::ipv4, "::1"},
      {"fe80::1%eth0", net::af_e::both, "fe80::1%eth0"},
      // Not parsed here: the bind fails later.
      {" not an address ", net::af_e::both, "not an address"},
    };
    for (const auto &c : cases) {
      config::marrowby.bind_address = c.setting;
      EXPECT_EQ(net::get_bind_address(c.af), c.expected) << '"' << c.setting << '"';
      EXPECT_EQ(net::normalize_bind_address(c.setting, c.af), c.expected) << '"' << c.setting << '"';
    }
  }

  using encryption_mode_test = config_fixture;

  TEST_F(encryption_mode_test, public_peers_get_the_wan_mode) {
    config::stream.lan_encryption_mode = 0;
    config::stream.wan_encryption_mode = 2;

    struct case_t {
      const char *peer;
      int expected;
    };

    const case_t cases[] {
      {"127.0.0.1", 0},
      {"::1", 0},
      {"192.168.1.20", 0},
      {"::ffff:10.0.0.5", 0},
      {"fe80::1%1", 0},
      {"fd00::5", 0},
      {"8.8.8.8", 2},
      {"::ffff:8.8.8.8", 2},
      {"2001:db8::1", 2},
      {"100.64.0.1", 0},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(net::encryption_mode_for_address(ip::make_address(c.peer)), c.expected) << c.peer;
    }

    config::stream.lan_encryption_mode = 1;
    config::stream.wan_encryption_mode = 0;
    EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("10.1.2.3")), 1);
    EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("1.1.1.1")), 0);
  }

  TEST(address_text, normalized_and_url_forms) {
    struct case_t {
      const char *address;
      const char *normalized;
      const char *url;
    };

    const case_t cases[] {
      {"192.168.1.5", "192.168.1.5", "192.168.1.5"},
      {"::ffff:192.168.1.5", "192.168.1.5", "192.168.1.5"},
      {"::1", "::1", "[::1]"},
      {"2001:db8::1", "2001:db8::1", "[2001:db8::1]"},
      // A zone index that names no interface is written as its number.
      {"fe80::1%4000000", "fe80::1%4000000", "[fe80::1%254000000]"},
    };
    for (const auto &c : cases) {
      const auto address = ip::make_address(c.address);
      EXPECT_EQ(net::addr_to_normalized_string(address), c.normalized) << c.address;
      EXPECT_EQ(net::addr_to_url_escaped_string(address), c.url) << c.address;
    }
  }

  TEST(address_text, link_local_zone_named_by_interface) {
    const unsigned index = if_nametoindex("lo");
    ASSERT_NE(index, 0u) << "no loopback interface";

    auto v6 = ip::make_address_v6("fe80::1");
    v6.scope_id(index);
    const ip::address address {v6};
    EXPECT_EQ(net::addr_to_normalized_string(address), "fe80::1%lo");
    EXPECT_EQ(net::addr_to_url_escaped_string(address), "[fe80::1%25lo]");
  }

}  // namespace
