// The web console address the host shows its user: host part by bind
// address, port one above the base port.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "confighttp/web_ui_url.h"
#include "platform/linux/services.h"

namespace {

  TEST(web_ui_url, host_by_bind_address) {
    std::string saved_bind;
    std::uint16_t saved_port;
    {
      std::unique_lock lock {config::config_lock};
      saved_bind = config::marrowby.bind_address;
      saved_port = config::marrowby.port;
      config::marrowby.port = 40000;
    }
    struct {
      const char *bind;
      std::string expected;
    } const cases[] {
      {"0.0.0.0", "https://127.0.0.1:40001/clients"},
      {"::", "https://127.0.0.1:40001/clients"},
      {"127.0.0.2", "https://127.0.0.1:40001/clients"},
      {"::1", "https://127.0.0.1:40001/clients"},
      {"192.168.1.5", "https://192.168.1.5:40001/clients"},
      {"fd00::5", "https://[fd00::5]:40001/clients"},
      {"::ffff:10.0.0.2", "https://10.0.0.2:40001/clients"},
      {"", "https://" + platf::get_host_name() + ":40001/clients"},
    };
    for (const auto &c : cases) {
      {
        std::unique_lock lock {config::config_lock};
        config::marrowby.bind_address = c.bind;
      }
      EXPECT_EQ(http::web_ui_url("/clients"), c.expected) << c.bind;
    }
    std::unique_lock lock {config::config_lock};
    config::marrowby.bind_address = saved_bind;
    config::marrowby.port = saved_port;
  }

}  // namespace
