// The codec's GPU context points the Vulkan layer's post-mortem reports at
// the host's log folder once the host's logs are set up; before that they
// go to standard error.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/log_file.h"
#include "gpu_fixture.h"
#include "video/wavelet_codec.h"

namespace {

  namespace lg = sablewave::linux_gpu;

  TEST(wavelet_post_mortem_folder, follows_the_hosts_log_folder) {
    WAVELET_REQUIRE_VULKAN();
    test_support::environment_restore_t environment;
    wavelet_gpu_test::use_wide_subgroups(environment);
    environment.unset("VANTILE_VULKAN_POST_MORTEM");
    const auto log = wavelet_test::use_lavapipe_with_validation(environment);
    vk_test_layer::scoped_t layer({{"QUILLMERE_VK_LAYER_DISGUISE", "capture"}});
    auto config = sablewave::host::make_encoder_config({64, 64, false, 0, false, 8});
    config.render_node = "/dev/null";

    const bool ready = logging::session_logs_ready.load();
    const auto directory = logging::session_log_directory;
    struct case_t {
      const char *what;
      bool logs_ready;
      std::string expected;
    } cases[] = {
      {"host logs not set up", false, ""},
      {"host logs in a folder", true, "/var/log/quillmere-test-logs"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Vulkan::set_post_mortem_folder("");
      logging::session_log_directory = c.logs_ready ? c.expected : "";
      logging::session_logs_ready.store(c.logs_ready);
      std::string error;
      auto core = lg::core_t::create(config, error);
      ASSERT_TRUE(core) << error;
      EXPECT_EQ(Vulkan::post_mortem_folder(), c.expected);
      core.reset();
    }
    logging::session_log_directory = directory;
    logging::session_logs_ready.store(ready);
    Vulkan::set_post_mortem_folder("");
    EXPECT_EQ(wavelet_test::read_file(log), "");
    std::error_code ec;
    std::filesystem::remove_all(log.parent_path(), ec);
  }

}  // namespace
