// The web console address the host shows its user: host part by bind
// address and family, port one above the base port, the path unchanged.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "http/web_ui_url.h"

namespace {

  TEST(web_ui_url, host_by_bind_address) {
    std::string saved_bind;
    std::string saved_family;
    std::uint16_t saved_port;
    {
      std::unique_lock lock {config::config_lock};
      saved_bind = config::marrowby.bind_address;
      saved_family = config::marrowby.address_family;
      saved_port = config::marrowby.port;
      config::marrowby.port = 40000;
    }
    struct {
      const char *bind;
      const char *family;
      std::string expected;
    } const cases[] {
      {"", "both", "https://localhost:40001/clients"},
      {"", "ipv4", "https://127.0.0.1:40001/clients"},
      {"0.0.0.0", "ipv4", "https://127.0.0.1:40001/clients"},
      {"::", "both", "https://localhost:40001/clients"},
      {"127.0.0.2", "ipv4", "https://127.0.0.2:40001/clients"},
      {"::1", "both", "https://[::1]:40001/clients"},
      {"192.168.1.10", "both", "https://192.168.1.10:40001/clients"},
      {"  192.168.1.10 ", "both", "https://192.168.1.10:40001/clients"},
      {"fd00::5", "both", "https://[fd00::5]:40001/clients"},
      {"fe80::1%eth0", "both", "https://[fe80::1%25eth0]:40001/clients"},
      {"::ffff:10.0.0.5", "both", "https://10.0.0.5:40001/clients"},
      {"not an address", "both", "https://localhost:40001/clients"},
      {"not an address", "ipv4", "https://127.0.0.1:40001/clients"},
    };
    for (const auto &c : cases) {
      {
        std::unique_lock lock {config::config_lock};
        config::marrowby.bind_address = c.bind;
        config::marrowby.address_family = c.family;
      }
      EXPECT_EQ(http::web_ui_url("/clients"), c.expected) << c.bind << ' ' << c.family;
    }
    EXPECT_EQ(http::web_ui_url(""), "https://127.0.0.1:40001") << "no slash is added";
    std::unique_lock lock {config::config_lock};
    config::marrowby.bind_address = saved_bind;
    config::marrowby.address_family = saved_family;
    config::marrowby.port = saved_port;
  }

}  // namespace
