// The lock order of the configuration and the state file: a configuration
// apply (config_lock held, then the state file's lock for the host records)
// beside API token writes (which read the state paths under config_lock).
// Run under ThreadSanitizer, which reports the two orders even when they
// never meet; elsewhere a hang is the failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "confighttp/api_tokens.h"
#include "console_fixture.h"

namespace {

  using namespace std::chrono_literals;

  TEST(lock_order, configuration_apply_beside_token_writes) {
    console_test::console_config_t config {"lock-order"};
    config::records_t saved;
    {
      std::shared_lock lock {config::config_lock};
      saved = config::copy_records();
    }
    // The applied configuration keeps the state files in the test's folder;
    // the snapshot exclusions make every apply write the host records.
    const auto conf = config.dir + "/quillmere.conf";
    std::ofstream {conf} << "file_state = " << config.dir << "/marrowby_state.json\n"
                         << "kestrabel_file_state = " << config.dir << "/kestrabel_state.json\n"
                         << "dd_snapshot_exclude_devices = [\"lock-order-device\"]\n";
    {
      std::unique_lock lock {config::config_lock};
      config::marrowby.config_file = conf;
    }

    confighttp::ApiTokenManager store {confighttp::make_default_dependencies()};
    auto applies = std::async(std::launch::async, [] {
      for (int i = 0; i < 30; ++i) {
        config::apply_config_now();
      }
    });
    auto tokens = std::async(std::launch::async, [&store] {
      int kept = 0;
      for (int i = 0; i < 30; ++i) {
        const auto token = store.create_token({});
        if (!token.empty() && store.revoke(confighttp::hash_token(token)) == confighttp::ApiTokenManager::revoke_e::removed) {
          ++kept;
        }
      }
      return kept;
    });
    if (applies.wait_for(120s) != std::future_status::ready || tokens.wait_for(120s) != std::future_status::ready) {
      // Two threads stuck on each other's lock cannot be joined.
      std::fprintf(stderr, "lock_order: the apply and the token writes hang on each other\n");
      std::abort();
    }
    EXPECT_EQ(tokens.get(), 30);

    std::unique_lock lock {config::config_lock};
    config::install_records(std::move(saved));
  }

}  // namespace
