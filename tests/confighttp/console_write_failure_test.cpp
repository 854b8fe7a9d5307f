// A write of the application list or of the configuration file that does
// not reach the disk is answered as a failure and changes nothing.
#include <gtest/gtest.h>

#include "config/hot_reload.h"
#include "console_fixture.h"
#include "foundation/file_handler.h"

namespace {

  using namespace console_test;

  // The native file system, except that new files for the chosen targets
  // cannot be written.
  class failing_writes_t: public file_handler::filesystem_t {
  public:
    explicit failing_writes_t(file_handler::filesystem_t *real): real_ {real} {}
    bool exists(const fs::path &p) override { return real_->exists(p); }
    bool create_directories(const fs::path &p) override { return real_->create_directories(p); }
    std::string read_file(const fs::path &p) override { return real_->read_file(p); }
    bool write_new_file(const fs::path &p, std::string_view content) override {
      const auto name = p.filename().string();
      if (name.starts_with("apps.json") || name.starts_with("quillmere.conf")) {
        return false;
      }
      return real_->write_new_file(p, content);
    }
    int rename(const fs::path &from, const fs::path &to) override { return real_->rename(from, to); }
    std::optional<bool> read_only(const fs::path &p) override { return real_->read_only(p); }
    bool set_read_only(const fs::path &p, bool value) override { return real_->set_read_only(p, value); }
    void remove(const fs::path &p) override { real_->remove(p); }
    fs::path temp_path(const fs::path &target) override { return real_->temp_path(target); }
    bool sync_directory(const fs::path &p) override { return real_->sync_directory(p); }

  private:
    file_handler::filesystem_t *real_;
  };

  TEST(console_write_failure, failed_writes_answer_500_and_keep_the_old_files) {
    console_config_t config {"console-write-failure"};
    const auto apps = config.dir + "/apps.json";
    const auto conf = config.dir + "/quillmere.conf";
    const std::string apps_text = R"({"version": 2, "apps": [{"name": "Keep", "uuid": "K"}]})";
    std::ofstream {apps} << apps_text;
    std::ofstream {conf} << "steam_x = 0\n";
    {
      std::unique_lock lock {config::config_lock};
      config::stream.file_apps = apps;
      config::marrowby.config_file = conf;
    }
    store_credentials(config, "admin", "secret");
    running_console_t console {config};
    ASSERT_TRUE(console.ready());

    auto &handler = file_handler::default_handler();
    auto *real = handler.fs;
    failing_writes_t failing {real};
    handler.fs = &failing;
    const fields_t auth {{"Authorization", "Basic YWRtaW46c2VjcmV0"}};
    struct case_t {
      const char *method;
      const char *target;
      const char *body;
    };
    const case_t cases[] {
      {"POST", "/api/apps", R"({"name":"New"})"},
      {"POST", "/api/apps/reorder", R"({"order":["K"]})"},
      {"POST", "/api/apps/delete", R"({"uuid":"K"})"},
      {"POST", "/api/apps/purge_autosync", ""},
      {"PATCH", "/api/config", R"({"steam_x":"1"})"},
      {"POST", "/api/config", R"({"steam_x":"1"})"},
    };
    config::hot_apply_pending = false;
    for (const auto &c : cases) {
      auto reply = request(config.console_port(), c.method, c.target, c.body, auth);
      EXPECT_EQ(reply.status, 500) << c.target << " " << reply.body;
      EXPECT_EQ(json_of(reply).value("status", true), true) << "no status member claims success";
      EXPECT_TRUE(json_of(reply).contains("error")) << c.target;
    }
    handler.fs = real;
    EXPECT_EQ(slurp(apps), apps_text);
    EXPECT_EQ(slurp(conf), "steam_x = 0\n");
    EXPECT_FALSE(config::hot_apply_pending.load());

    // With the disk back the same requests go through.
    const auto again = request(config.console_port(), "PATCH", "/api/config", R"({"steam_x":"1"})", auth);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(slurp(conf), "steam_x = 1\n");
  }

}  // namespace
