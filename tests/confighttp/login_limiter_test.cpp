// Failed-login back-off: blocks by (address, user name) and by device, so
// failures from one address never lock a user name out everywhere else, a
// neighbour's under other names never lock it out of the shared address,
// and nobody else's lock out a device that logged in before.
#include "confighttp/login_limiter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

  using limiter_t = confighttp::login_limiter_t;
  using namespace std::chrono_literals;

  class login_limiter: public testing::Test {
  protected:
    limiter_t limiter {[this] {
      return now;
    }};
    limiter_t::clock_t::time_point now {limiter_t::clock_t::time_point {} + 1h};

    void fail(const std::string &address, const std::string &user, int times) {
      for (int i = 0; i < times; ++i) {
        limiter.record_failure(address, user);
      }
    }

    void refuse(const std::string &address, int times) {
      for (int i = 0; i < times; ++i) {
        limiter.record_refusal(address);
      }
    }
  };

  // An attacker guessing the administrator's password from one address
  // blocks only itself: the same name from another address (the real
  // administrator) still logs in at once, as does another name from a
  // shared address until that address as a whole has failed often.
  TEST_F(login_limiter, blocks_follow_the_address) {
    fail("10.0.0.66", "admin", limiter_t::free_failures);
    struct case_t {
      const char *name;
      const char *address;
      const char *user;
      bool blocked;
    };
    const case_t cases[] {
      {"the guessing address and name", "10.0.0.66", "admin", true},
      {"the name in other case", "10.0.0.66", "ADMIN", true},
      {"the name from an address without failures", "10.0.0.7", "admin", false},
      {"another name from the guessing address", "10.0.0.66", "alice", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(limiter.retry_after(c.address, c.user) > 0, c.blocked) << c.name;
    }

    // Many names tried from one address (a neighbour behind the same NAT
    // or /64) block those names only: the owner's still logs in there.
    for (int i = 0; i < 30; ++i) {
      limiter.record_failure("10.0.0.66", "user" + std::to_string(i % 3));
    }
    EXPECT_EQ(limiter.retry_after("10.0.0.66", "zed"), 0);
    EXPECT_EQ(limiter.retry_after("10.0.0.66", "alice"), 0);
    EXPECT_GT(limiter.retry_after("10.0.0.66", "user0"), 0);
  }

  // An attempt with a device (a valid device cookie for its user name) is
  // judged by that device's failures only: guesses at the name from its
  // own address, without the device, do not keep it out, and its own
  // failures block it as an address's would.
  TEST_F(login_limiter, a_device_is_judged_by_its_own_failures) {
    fail("fd00:1:2:3::66", "admin", 3 * limiter_t::free_failures);
    ASSERT_GT(limiter.retry_after("fd00:1:2:3::7", "admin"), 0) << "without a device the /64's guesses block the name";
    EXPECT_EQ(limiter.retry_after("fd00:1:2:3::7", "admin", "dev-a"), 0);

    for (int i = 0; i < limiter_t::free_failures; ++i) {
      limiter.record_failure("fd00:1:2:3::7", "admin", "dev-a");
    }
    EXPECT_EQ(limiter.retry_after("fd00:1:2:3::7", "admin", "dev-a"), 1);
    EXPECT_EQ(limiter.retry_after("10.9.9.9", "admin", "dev-a"), 1) << "the block follows the device, not the address";
    EXPECT_EQ(limiter.retry_after("fd00:1:2:3::7", "admin", "dev-b"), 0);

    // Its success forgets its failures; the address's stay.
    now += 1s;
    limiter.record_success("fd00:1:2:3::7", "admin", "dev-a");
    for (int i = 0; i < limiter_t::free_failures - 1; ++i) {
      limiter.record_failure("fd00:1:2:3::7", "admin", "dev-a");
    }
    EXPECT_EQ(limiter.retry_after("fd00:1:2:3::7", "admin", "dev-a"), 0);
    EXPECT_GT(limiter.retry_after("fd00:1:2:3::7", "admin"), 0);
  }

  TEST_F(login_limiter, block_doubles_expires_and_success_forgets) {
    fail("10.0.0.5", "admin", limiter_t::free_failures);
    EXPECT_EQ(limiter.retry_after("10.0.0.5", "admin"), 1);
    fail("10.0.0.5", "admin", 3);
    EXPECT_EQ(limiter.retry_after("10.0.0.5", "admin"), 8);
    now += 8s;
    EXPECT_EQ(limiter.retry_after("10.0.0.5", "admin"), 0);
    // The longest block is bounded.
    fail("10.0.0.5", "admin", 20);
    EXPECT_EQ(limiter.retry_after("10.0.0.5", "admin"), limiter_t::max_block.count());

    // A success elsewhere does not lift this address's block; one from
    // this address (after the block) forgets its failures.
    limiter.record_success("10.0.0.7", "admin");
    EXPECT_GT(limiter.retry_after("10.0.0.5", "admin"), 0);
    now += limiter_t::max_block;
    limiter.record_success("10.0.0.5", "admin");
    fail("10.0.0.5", "admin", limiter_t::free_failures - 1);
    EXPECT_EQ(limiter.retry_after("10.0.0.5", "admin"), 0);

    // Failures older than the memory start over.
    now += limiter_t::memory + 1s;
    fail("10.0.0.5", "admin", 1);
    EXPECT_EQ(limiter.retry_after("10.0.0.5", "admin"), 0);
  }

  // The password lane's rank: failures count against an address, a login
  // within a day for it, until the day is over.
  TEST_F(login_limiter, attempt_rank_follows_failures_and_a_recent_login) {
    const struct {
      const char *step;
      std::function<void()> act;
      std::string address;
      int rank;
    } steps[] {
      {"new address", [] {}, "10.0.0.9", 0},
      {"two failures", [this] { fail("10.0.0.9", "x", 2); }, "10.0.0.9", 2},
      {"a login forgets them and counts", [this] { limiter.record_success("10.0.0.9", "admin"); }, "10.0.0.9", -1},
      {"a failure after it", [this] { fail("10.0.0.9", "x", 1); }, "10.0.0.9", 0},
      {"other addresses keep their own", [] {}, "10.0.0.8", 0},
      {"a day later", [this] { now += limiter_t::success_memory + limiter_t::memory + 1s; }, "10.0.0.9", 0},
      {"refusals count as failures do", [this] { refuse("10.0.0.9", 3); }, "10.0.0.9", 3},
      {"with failures", [this] { fail("10.0.0.9", "x", 1); }, "10.0.0.9", 4},
      {"a login forgets refusals too", [this] { limiter.record_success("10.0.0.9", "admin"); }, "10.0.0.9", -1},
      {"refusals older than the memory", [this] { refuse("10.0.0.8", 2); now += limiter_t::memory + 1s; }, "10.0.0.8", 0},
      {"an IPv6 address ranks as its /64", [this] { fail("fd00:1:2:3::1", "x", 1); refuse("fd00:1:2:3:aaaa::7", 1); }, "fd00:1:2:3::99", 2},
      {"another /64 keeps its own", [] {}, "fd00:1:2:4::1", 0},
      {"an IPv4-mapped address ranks as its IPv4 one", [this] { fail("10.0.0.20", "x", 2); }, "::ffff:10.0.0.20", 2},
      {"a device ranks apart from its /64, one ahead", [this] { limiter.record_failure("fd00:1:2:3::5", "admin", "dev-a"); },
       confighttp::lane_source("fd00:1:2:3::5", "dev-a"), 0},
      {"and its /64 apart from it", [] {}, "fd00:1:2:3::5", 2},
      {"a device's refusals count for it", [this] { refuse(confighttp::lane_source("fd00:1:2:3::5", "dev-a"), 2); },
       confighttp::lane_source("fd00:1:2:3::5", "dev-a"), 2},
    };
    for (const auto &step : steps) {
      step.act();
      EXPECT_EQ(limiter.attempt_rank(step.address), step.rank) << step.step;
    }
  }

  // A device (its cookie valid: only a login issues one) ranks ahead from
  // its first attempt on, with nothing remembered of it: so also right
  // after a restart, when the limiter knows nothing, and a year of
  // attempts later. Its own failures and refusals still put it behind. A
  // flood's fresh addresses rank 0, those told once 1. Seen failing
  // before: the device ranked 0 until it had logged in with its cookie in
  // the same run, one among a flood's fresh addresses.
  TEST_F(login_limiter, a_device_ranks_ahead_from_its_first_attempt_after_a_restart) {
    const auto device = confighttp::lane_source("10.0.0.40", "dev-owner");
    for (int i = 0; i < 50; ++i) {
      limiter.record_failure("10.7.0." + std::to_string(i), "admin");
    }
    const struct {
      const char *step;
      std::function<void()> act;
      int rank;
    } steps[] {
      {"its first attempt", [] {}, -1},
      {"a day and more later", [this] { now += limiter_t::success_memory * 400; }, -1},
      {"after its own failure", [this] { limiter.record_failure("10.0.0.40", "admin", "dev-owner"); }, 0},
      {"after a refusal as well", [this, &device] { refuse(device, 1); }, 1},
      {"after its login", [this] { limiter.record_success("10.0.0.40", "admin", "dev-owner"); }, -1},
    };
    const auto fresh = limiter.attempt_rank("10.7.1.1");
    const auto told = limiter.attempt_rank("10.7.0.3");
    for (const auto &step : steps) {
      step.act();
      EXPECT_EQ(limiter.attempt_rank(device), step.rank) << step.step;
    }
    EXPECT_EQ(fresh, 0) << "a flood's fresh address";
    EXPECT_EQ(told, 1) << "a flood's address told once";
  }

  // Refusals rank an address but never block it: they say nothing of the
  // password, and a flood must not lock out whoever shares its address.
  TEST_F(login_limiter, refusals_start_no_block) {
    refuse("10.0.0.30", 100);
    EXPECT_EQ(limiter.retry_after("10.0.0.30", "admin"), 0);
    EXPECT_EQ(limiter.attempt_rank("10.0.0.30"), 100);
  }

  // Blocks follow a whole IPv6 /64: its addresses cost nothing to change.
  TEST_F(login_limiter, an_ipv6_64_is_blocked_as_one_address) {
    for (int i = 0; i < limiter_t::free_failures; ++i) {
      limiter.record_failure("fd00:1:2:3::" + std::to_string(i + 1), "admin");
    }
    EXPECT_GT(limiter.retry_after("fd00:1:2:3::77", "admin"), 0);
    EXPECT_EQ(limiter.retry_after("fd00:1:2:4::1", "admin"), 0);
  }

  TEST(address_group, ipv4_alone_ipv6_by_64) {
    const struct {
      const char *address;
      const char *group;
    } rows[] {
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
      {"fd00:1:2:3::", "fd00:1:2:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
    };
    for (const auto &row : rows) {
      EXPECT_EQ(confighttp::address_group(row.address), row.group) << row.address;
    }
  }

}  // namespace
