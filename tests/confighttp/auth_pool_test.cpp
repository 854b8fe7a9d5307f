// The password lane: attempts from an address without failures go first,
// one address (an IPv6 /64) gets only its share, a full queue refuses at
// once or gives a newcomer that ranks better the place of the worst waiting
// attempt (a tie drawn at random), every refusal for lack of room is heard
// of, and the lane's threads may hash while serving threads may not.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "confighttp/auth_pool.h"

namespace auth_pool_test {

  using namespace std::chrono_literals;

  // A lane of one worker held busy by a first task until release().
  class held_lane_t {
  public:
    // `draw` stands for the random draw among tied attempts.
    explicit held_lane_t(confighttp::auth_pool_settings_t settings, std::map<std::string, int> failures = {},
                         std::function<std::size_t(std::size_t)> draw = {}):
        failures_ {std::move(failures)},
        pool_ {settings,
               [this](const std::string &address) {
                 std::lock_guard lock {mutex_};
                 const auto it = failures_.find(address);
                 return it == failures_.end() ? 0 : it->second;
               },
               [this](const std::string &address) {
                 std::lock_guard lock {mutex_};
                 heard_.push_back(address);
               },
               std::move(draw)} {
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

    // The addresses the lane reported refused, in order.
    std::vector<std::string> heard() {
      std::lock_guard lock {mutex_};
      return heard_;
    }

    void set_failures(const std::string &address, int failures) {
      std::lock_guard lock {mutex_};
      failures_[address] = failures;
    }

  private:
    std::map<std::string, int> failures_;  // guarded by mutex_
    std::vector<std::string> heard_;  // guarded by mutex_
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
    held_lane_t lane {{.workers = 1, .max_waiting = 2, .max_per_address = 2}, {{"10.0.0.2", 5}, {"10.0.0.3", 5}, {"10.0.0.6", 6}}};
    const struct {
      const char *address;
      const char *name;
      int refused;
    } steps[] {
      {"10.0.0.2", "a", 0},
      {"10.0.0.2", "b", 0},
      {"10.0.0.2", "c: its address has its share", 429},
      {"10.0.0.6", "d: full, and more failures", 503},
      {"10.0.0.3", "d2: as many failures, but b's address holds another place: b's place", 0},
      {"10.0.0.4", "e: full, fewer failures take d2's place", 0},
      {"10.0.0.1", "f: the running attempt's address holds one of two", 0},
    };
    for (const auto &step : steps) {
      EXPECT_EQ(lane.submit(step.address, step.name), step.refused) << step.name;
    }
    EXPECT_EQ(lane.refusals(), (std::vector<std::string> {"c: its address has its share:429", "d: full, and more failures:503", "b:503",
                                                          "d2: as many failures, but b's address holds another place: b's place:503", "a:503"}));
    EXPECT_EQ(lane.heard(), (std::vector<std::string> {"10.0.0.2", "10.0.0.6", "10.0.0.2", "10.0.0.3", "10.0.0.2"}))
      << "every attempt refused for lack of room counts against its address, pushed out or turned away";
    EXPECT_EQ(lane.release_and_wait(2), (std::vector<std::string> {"e: full, fewer failures take d2's place", "f: the running attempt's address holds one of two"}));
  }

  // A newcomer that ties with the worst waiting attempts: one of them all
  // is drawn to give way, the newcomer too.
  TEST(auth_pool, a_tie_is_drawn) {
    const struct {
      const char *name;
      std::size_t drawn;
      int refused;
      std::vector<std::string> ran;
    } rows[] {
      {"the newcomer drawn", 2, 503, {"a", "b"}},
      {"the first tied drawn", 0, 0, {"b", "new"}},
      {"the second tied drawn", 1, 0, {"a", "new"}},
    };
    for (const auto &row : rows) {
      std::vector<std::size_t> asked;
      held_lane_t lane {{.workers = 1, .max_waiting = 2, .max_per_address = 2}, {}, [&](std::size_t n) {
                          asked.push_back(n);
                          return row.drawn;
                        }};
      EXPECT_EQ(lane.submit("10.0.0.2", "a"), 0);
      EXPECT_EQ(lane.submit("10.0.0.3", "b"), 0);
      EXPECT_EQ(lane.submit("10.0.0.4", "new"), row.refused) << row.name;
      EXPECT_EQ(asked, std::vector<std::size_t> {3}) << row.name << ": two tied and the newcomer";
      EXPECT_EQ(lane.release_and_wait(2), row.ran) << row.name;
    }
  }

  // Without a draw of its own the lane's draw is random: over many ties
  // the newcomer gets a place about two times in three, and is refused
  // otherwise (a fixed choice would give one of them every time).
  TEST(auth_pool, a_tie_is_random) {
    held_lane_t lane {{.workers = 1, .max_waiting = 2, .max_per_address = 1}};
    EXPECT_EQ(lane.submit("10.0.1.1", "first"), 0);
    EXPECT_EQ(lane.submit("10.0.1.2", "second"), 0);
    int placed = 0;
    constexpr int tries = 300;
    for (int i = 0; i < tries; ++i) {
      placed += lane.submit("10.0." + std::to_string(2 + i / 250) + "." + std::to_string(i % 250), "tie") == 0;
    }
    EXPECT_GT(placed, tries / 2);
    EXPECT_LT(placed, tries * 5 / 6);
    lane.release_and_wait(2);
  }

  // A waiting attempt ranks as its address stands when the lane chooses,
  // not as it stood when the attempt came: a flood's first attempts, queued
  // before their addresses failed, neither keep their place against a
  // newcomer nor run before it.
  TEST(auth_pool, a_waiting_attempt_ranks_as_its_address_does_now) {
    held_lane_t lane {{.workers = 1, .max_waiting = 2, .max_per_address = 2}, {{"10.0.0.4", 1}}};
    EXPECT_EQ(lane.submit("10.0.0.2", "early"), 0);
    EXPECT_EQ(lane.submit("10.0.0.3", "also early"), 0);
    lane.set_failures("10.0.0.2", 5);
    lane.set_failures("10.0.0.3", 3);
    EXPECT_EQ(lane.submit("10.0.0.4", "one failure"), 0) << "takes the place of the address that failed five times since";
    EXPECT_EQ(lane.release_and_wait(2), (std::vector<std::string> {"one failure", "also early"}));
  }

  // Addresses of one IPv6 /64 share one share of the lane; other /64s and
  // IPv4 addresses have their own.
  TEST(auth_pool, an_ipv6_64_holds_one_share) {
    held_lane_t lane {{.workers = 1, .max_waiting = 8, .max_per_address = 2}};
    const struct {
      const char *address;
      int refused;
    } steps[] {
      {"fd00:1:2:3::1", 0},
      {"fd00:1:2:3:ffff:1:2:3", 0},
      {"fd00:1:2:3::99", 429},
      {"fd00:1:2:4::1", 0},
      {"10.0.0.2", 0},
    };
    for (const auto &step : steps) {
      EXPECT_EQ(lane.submit(step.address, step.address), step.refused) << step.address;
    }
    EXPECT_EQ(lane.heard(), std::vector<std::string> {"fd00:1:2:3::99"});
    lane.release_and_wait(4);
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
