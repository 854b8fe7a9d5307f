// The password lane: attempts from an address without failures go first,
// one address gets only its share, a full queue refuses at once or gives a
// newcomer with fewer failures the place of the worst waiting attempt, and
// the lane's threads may hash while serving threads may not.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "confighttp/auth_pool.h"

namespace auth_pool_test {

  using namespace std::chrono_literals;

  // A lane of one worker held busy by a first task until release().
  class held_lane_t {
  public:
    explicit held_lane_t(confighttp::auth_pool_settings_t settings, std::map<std::string, int> failures = {}):
        failures_ {std::move(failures)},
        pool_ {settings, [this](const std::string &address) {
                 const auto it = failures_.find(address);
                 return it == failures_.end() ? 0 : it->second;
               }} {
      pool_.start();
      pool_.submit("10.0.0.1", [this] {
        started_.set_value();
        gate_.get_future().wait();
      }, {});
      started_.get_future().wait();
    }

    ~held_lane_t() { pool_.stop(); }

    // Queues an attempt that records its name when it runs; the refusal's
    // status (0: queued).
    int submit(const std::string &address, const std::string &name) {
      // Set later too, when a newcomer takes this attempt's place.
      auto refused = std::make_shared<int>(0);
      pool_.submit(address, [this, name] {
        std::lock_guard lock {mutex_};
        ran_.push_back(name);
      }, [refused, this, name](int status) {
        *refused = status;
        std::lock_guard lock {mutex_};
        pushed_out_.push_back(name + ":" + std::to_string(status));
      });
      return *refused;
    }

    std::vector<std::string> release_and_wait(std::size_t count) {
      gate_.set_value();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        {
          std::lock_guard lock {mutex_};
          if (ran_.size() >= count) {
            return ran_;
          }
        }
        std::this_thread::sleep_for(5ms);
      }
      std::lock_guard lock {mutex_};
      return ran_;
    }

    std::vector<std::string> refusals() {
      std::lock_guard lock {mutex_};
      return pushed_out_;
    }

  private:
    std::map<std::string, int> failures_;
    confighttp::auth_pool_t pool_;
    std::promise<void> started_;
    std::promise<void> gate_;
    std::mutex mutex_;
    std::vector<std::string> ran_;
    std::vector<std::string> pushed_out_;
  };

  TEST(auth_pool, an_address_without_failures_goes_first) {
    held_lane_t lane {{.workers = 1, .max_waiting = 8, .max_per_address = 2}, {{"10.0.0.2", 3}, {"10.0.0.3", 1}}};
    EXPECT_EQ(lane.submit("10.0.0.2", "three failures"), 0);
    EXPECT_EQ(lane.submit("10.0.0.3", "one failure"), 0);
    EXPECT_EQ(lane.submit("10.0.0.4", "none, first"), 0);
    EXPECT_EQ(lane.submit("10.0.0.5", "none, second"), 0);
    EXPECT_EQ(lane.release_and_wait(4), (std::vector<std::string> {"none, first", "none, second", "one failure", "three failures"}));
  }

  TEST(auth_pool, refusals_when_there_is_no_room) {
    held_lane_t lane {{.workers = 1, .max_waiting = 2, .max_per_address = 2}, {{"10.0.0.2", 5}, {"10.0.0.3", 5}}};
    const struct {
      const char *address;
      const char *name;
      int refused;
    } steps[] {
      {"10.0.0.2", "a", 0},
      {"10.0.0.2", "b", 0},
      {"10.0.0.2", "c: its address has its share", 429},
      {"10.0.0.3", "d: full, and no fewer failures", 503},
      {"10.0.0.4", "e: full, fewer failures take b's place", 0},
      {"10.0.0.1", "f: the running attempt's address holds one of two", 0},
    };
    for (const auto &step : steps) {
      EXPECT_EQ(lane.submit(step.address, step.name), step.refused) << step.name;
    }
    EXPECT_EQ(lane.refusals(),
              (std::vector<std::string> {"c: its address has its share:429", "d: full, and no fewer failures:503", "b:503", "a:503"}));
    EXPECT_EQ(lane.release_and_wait(2), (std::vector<std::string> {"e: full, fewer failures take b's place", "f: the running attempt's address holds one of two"}));
  }

  TEST(auth_pool, hashing_is_refused_only_on_serving_threads) {
    EXPECT_TRUE(confighttp::password_checks_allowed_here());
    {
      confighttp::serving_thread_scope_t serving;
      EXPECT_FALSE(confighttp::password_checks_allowed_here());
      {
        confighttp::serving_thread_scope_t nested;
        EXPECT_FALSE(confighttp::password_checks_allowed_here());
      }
      EXPECT_FALSE(confighttp::password_checks_allowed_here());
    }
    EXPECT_TRUE(confighttp::password_checks_allowed_here());
  }

}  // namespace auth_pool_test
