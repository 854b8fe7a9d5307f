// The client applications cache: the list sorted by name, written whole and
// read back, by one writer at a time, and a failed write reported.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "proc_fixture.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  using nlohmann::json;
  using proc_test::app_dir_t;
  using proc_test::manager_names;

  json entry(const std::string &name, int n) {
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "11111111-2222-4333-8444-%012d", n);
    return {{"name", name}, {"uuid", uuid}};
  }

  std::vector<std::string> file_names(const app_dir_t &dir) {
    std::vector<std::string> names;
    const auto document = json::parse(dir.apps_file());
    for (const auto &e : document["apps"]) {
      names.push_back(e.value("name", std::string {"<none>"}));
    }
    return names;
  }

  TEST(AppsCache, SortedByNameWrittenAndReadBack) {
    app_dir_t dir {"proc-cache"};
    dir.load(json::array({entry("Old", 1)}));
    auto unnamed = entry("x", 4);
    unnamed.erase("name");
    json document {{"version", 2}, {"apps", json::array({entry("b", 2), unnamed, entry("a", 3)})}};
    EXPECT_TRUE(proc::refresh_client_apps_cache(document));
    EXPECT_EQ(file_names(dir), (std::vector<std::string> {"a", "b", "<none>"})) << "entries without a name go last";
    const auto listed = manager_names();
    EXPECT_EQ(listed.front(), "a");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Old"), 0) << "the list is the one written";
  }

  // Two writers at once: each write and its reload are one step, so the
  // file is always one writer's whole list and the manager's list is the
  // file's.
  TEST(AppsCache, ConcurrentWritersLeaveOneWholeList) {
    app_dir_t dir {"proc-cache-writers"};
    dir.load(json::array({entry("Old", 1)}));
    const json first {{"version", 2}, {"apps", json::array({entry("One-B", 11), entry("One-A", 12)})}};
    const json second {{"version", 2}, {"apps", json::array({entry("Two-B", 21), entry("Two-A", 22), entry("Two-C", 23)})}};
    std::atomic<int> failures {0};
    const auto writer = [&](const json &document) {
      for (int i = 0; i < 25; ++i) {
        auto copy = document;
        if (!proc::refresh_client_apps_cache(copy)) {
          ++failures;
        }
      }
    };
    std::thread a {writer, std::cref(first)};
    std::thread b {writer, std::cref(second)};
    for (int i = 0; i < 50; ++i) {
      const auto names = file_names(dir);  // parses: never a torn file
      EXPECT_TRUE(names == (std::vector<std::string> {"One-A", "One-B"}) || names == (std::vector<std::string> {"Two-A", "Two-B", "Two-C"}) ||
                  names == (std::vector<std::string> {"Old"}));
    }
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(manager_names(), file_names(dir));
  }

  // The child: a file size limit of 0 (SIGXFSZ ignored) makes every write fail.
  TEST(AppsCache, DISABLED_failed_write) {
    if (test_support::child_scenario().empty()) {
      QM_SKIP_CHILD_ONLY() << "runs as a child of AppsCache.AFailedWriteIsReported";
    }
    app_dir_t dir {"proc-cache-full"};
    dir.load(json::array({entry("Old", 1)}));
    const auto before = dir.apps_file();
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none {0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    json document {{"version", 2}, {"apps", json::array({entry("New", 2)})}};
    EXPECT_FALSE(proc::refresh_client_apps_cache(document));
    EXPECT_EQ(dir.apps_file(), before) << "the list on disk is untouched";
    EXPECT_EQ(manager_names(), (std::vector<std::string> {"Old"}));
  }

  TEST(AppsCache, AFailedWriteIsReported) {
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("AppsCache.DISABLED_failed_write", "full"));
  }

}  // namespace
