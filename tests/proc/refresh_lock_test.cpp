// A reload of the application list (the one an application's end does)
// beside a save that holds the list's lock from its write to its own reload:
// the reload waits, and what it installs is never older than that save.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "proc/proc.h"
#include "proc_fixture.h"

namespace {

  using namespace std::chrono_literals;
  using nlohmann::json;

  std::string list_of(const char *name) {
    return json {{"version", 2}, {"apps", json::array({{{"uuid", "11111111-2222-4333-8444-555555555555"}, {"name", name}}})}}.dump();
  }

  TEST(refresh_lock, a_reload_waits_for_a_save_in_progress) {
    proc_test::app_dir_t dir {"proc-refresh-lock"};
    proc_test::write_file(dir.dir / "apps.json", list_of("first"));
    proc::refresh(false);

    std::future<void> reload;
    {
      // A save in progress: it has written one list and writes the next
      // before its own reload; a reload started meanwhile must not read
      // the list in between.
      std::lock_guard save {proc::apps_file_mutex};
      proc_test::write_file(dir.dir / "apps.json", list_of("between"));
      reload = std::async(std::launch::async, [] {
        proc::refresh(false);
      });
      EXPECT_EQ(reload.wait_for(300ms), std::future_status::timeout) << "the reload ran under the save";
      proc_test::write_file(dir.dir / "apps.json", list_of("saved"));
      proc::refresh(false);
    }
    ASSERT_EQ(reload.wait_for(30s), std::future_status::ready);
    const auto apps = proc::get_apps();
    ASSERT_FALSE(apps.empty());
    EXPECT_EQ(apps.front().name, "saved");
  }

}  // namespace
