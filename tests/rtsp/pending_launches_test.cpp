// The pending-launch registry: capacity, id collisions, the plaintext
// per-address rule, expiry, and the client and owner filters of the stops.
#include "rtsp/rtsp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "platform/linux/display/topology_coordinator.h"
#include "rtsp/detail/pending_launches.h"
#include "session/launch_session.h"
#include "session/remote_ownership.h"
#include "session/stream_lifecycle.h"
#include "support/process.h"

namespace {

  using rtsp_stream::launch_session_t;

  std::shared_ptr<launch_session_t> launch(std::uint32_t id, const std::string &address, bool encrypted = false,
                                           const std::string &client = {}, std::uint8_t kind = 3, std::uint64_t owner = 0) {
    auto l = std::make_shared<launch_session_t>();
    l->id = id;
    l->client_address = address;
    // Each launch its own client unless the case names one.
    l->unique_id = client.empty() ? "client-" + std::to_string(id) : client;
    l->kind = kind;
    l->owner_id = owner;
    if (encrypted) {
      l->rtsp_cipher.emplace(crypto::aes_t(16, 7), false);
    }
    return l;
  }

  class pending_launches: public testing::Test {
  protected:
    void SetUp() override {
      set_ping_timeout(60000);
      rtsp_stream::stop_sessions(true, false);
    }

    void TearDown() override {
      rtsp_stream::stop_sessions(true, false);
      set_ping_timeout(10000);
    }

    static void set_ping_timeout(std::int64_t ms) {
      std::unique_lock lk {config::config_lock};
      config::stream.ping_timeout = ms;
    }

    static std::string warning() {
      std::lock_guard lk {rtsp_stream::launch_mutex};
      return rtsp_stream::plaintext_rtsp_warning;
    }
  };

  TEST_F(pending_launches, admission_table) {
    struct step_t {
      const char *name;
      std::shared_ptr<launch_session_t> launch;
      bool admitted;
    };
    const step_t steps[] {
      {"empty record", nullptr, false},
      {"id 0", launch(0, "10.0.0.1"), false},
      {"first plaintext", launch(1, "10.0.0.1"), true},
      {"same id, other client and address", launch(1, "10.0.0.2", true, "other"), false},
      {"second plaintext, same address", launch(2, "10.0.0.1"), false},
      {"encrypted, same address", launch(3, "10.0.0.1", true), true},
      {"plaintext, other address", launch(4, "10.0.0.2"), true},
    };
    for (const auto &s : steps) {
      EXPECT_EQ(rtsp_stream::queue_launch_session(s.launch), s.admitted) << s.name;
    }
    EXPECT_EQ(warning(), "Plaintext RTSP has more than one pending launch for one source address; rejecting the new launch.");
    EXPECT_TRUE(rtsp_stream::has_pending_launches());
  }

  TEST_F(pending_launches, full_registry_refuses_before_other_checks) {
    for (std::uint32_t id = 1; id <= rtsp_stream::max_pending_launches; ++id) {
      ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(id, "10.1.0." + std::to_string(id), true)));
    }
    EXPECT_FALSE(rtsp_stream::queue_launch_session(launch(100, "10.2.0.1", true)));
    // Would also collide: still refused, and as full (the warning stays unset
    // by this attempt).
    {
      std::lock_guard lk {rtsp_stream::launch_mutex};
      rtsp_stream::plaintext_rtsp_warning.clear();
    }
    EXPECT_FALSE(rtsp_stream::queue_launch_session(launch(101, "10.1.0.1")));
    EXPECT_TRUE(warning().empty());
    rtsp_stream::stop_sessions(true, false);
    EXPECT_FALSE(rtsp_stream::has_pending_launches());
    EXPECT_TRUE(rtsp_stream::queue_launch_session(launch(1, "10.1.0.1")));
  }

  TEST_F(pending_launches, expired_launches_make_room_and_give_back_remote_input) {
    set_ping_timeout(0);  // expires the moment it is registered
    nvhttp::remote_ownership_record("owner-a", 1, 5);
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(1, "10.0.0.1", false, "owner-a", 1, 5)));
    set_ping_timeout(60000);
    // Same id and same address: the stale entry expires first.
    EXPECT_TRUE(rtsp_stream::queue_launch_session(launch(1, "10.0.0.1")));
    EXPECT_FALSE(nvhttp::remote_ownership_find("owner-a", 1));
  }

  TEST_F(pending_launches, client_and_owner_filters) {
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(1, "a", true, "alice", 3)));
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(2, "b", true, "alice", 1, 7)));
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(3, "c", true, "bob", 2, 9)));
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(4, "d", true, "bob", 3)));

    EXPECT_FALSE(rtsp_stream::stop_client_sessions("").stopped_any);
    // Wrong owner survives; right owner goes.
    EXPECT_FALSE(rtsp_stream::terminate_owned_sessions("bob", 2, 8, true, false));
    EXPECT_TRUE(rtsp_stream::terminate_owned_sessions("bob", 2, 9, true, false));
    EXPECT_FALSE(rtsp_stream::terminate_owned_sessions("bob", 2, 9, true, false));
    // Kind 3 of every client, Remote Input left alone.
    EXPECT_TRUE(rtsp_stream::terminate_app_sessions(false));
    EXPECT_FALSE(rtsp_stream::terminate_app_sessions(false));

    const auto stopped = rtsp_stream::stop_client_sessions("alice");
    EXPECT_TRUE(stopped.stopped_any);
    EXPECT_EQ(stopped.pending_kinds, std::vector<std::uint8_t> {1});
    EXPECT_EQ(stopped.pending_owners, std::vector<std::uint64_t> {7});
    EXPECT_FALSE(rtsp_stream::has_pending_launches());
    EXPECT_TRUE(rtsp_stream::connected_client_ids().empty());
  }

  // One paired client (a view-only one included) cannot fill the registry:
  // its newer launch of a kind replaces its older one, which leaves as if
  // it expired (its Remote Input ownership given back), so another client's
  // launch is still admitted.
  TEST_F(pending_launches, one_client_holds_one_launch_of_each_kind) {
    for (std::uint32_t id = 1; id <= 3 * rtsp_stream::max_pending_launches; ++id) {
      ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(id, "10.0.0.1", true, "greedy"))) << id;
    }
    EXPECT_TRUE(rtsp_stream::queue_launch_session(launch(100, "10.0.0.2", true, "other")));

    auto latest = launch(101, "10.0.0.1", true, "greedy");
    ASSERT_TRUE(rtsp_stream::queue_launch_session(latest));
    {
      namespace detail = rtsp_stream::detail;
      EXPECT_TRUE(detail::find_live_launch(*latest));
      EXPECT_FALSE(detail::find_live_launch(*launch(24, "10.0.0.1", true, "greedy"))) << "the older launch was replaced";
    }

    // Kinds are held apart: a Remote Input launch does not end the client's
    // application launch, and a later one gives the earlier's ownership back.
    nvhttp::remote_ownership_record("greedy", 1, 200);
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(200, "10.0.0.1", true, "greedy", 1, 200)));
    EXPECT_TRUE(rtsp_stream::detail::find_live_launch(*latest));
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(201, "10.0.0.1", true, "greedy", 1, 201)));
    EXPECT_FALSE(nvhttp::remote_ownership_find("greedy", 1));

    // A replacement that is itself refused leaves the older launch in place.
    auto plain = launch(300, "10.0.0.3", false, "careful");
    ASSERT_TRUE(rtsp_stream::queue_launch_session(plain));
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(301, "10.0.0.4")));
    EXPECT_FALSE(rtsp_stream::queue_launch_session(launch(301, "10.0.0.3", false, "careful"))) << "id collision";
    EXPECT_TRUE(rtsp_stream::detail::find_live_launch(*plain));
    // Its own address is no conflict with itself.
    EXPECT_TRUE(rtsp_stream::queue_launch_session(launch(302, "10.0.0.3", false, "careful")));
    EXPECT_FALSE(rtsp_stream::detail::find_live_launch(*plain));
  }

  TEST_F(pending_launches, terminate_with_the_gate_held_does_not_take_it_again) {
    ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(1, "a", true, "alice", 3)));
    std::lock_guard gate {nvhttp::stream_lifecycle_mutex};
    EXPECT_TRUE(rtsp_stream::terminate_owned_sessions({}, 3, 0, false, true));
  }

}  // namespace

// Routing and reservation: how a connection finds its pending launch.
#include "rtsp/detail/pending_launches.h"

namespace {

  namespace detail = rtsp_stream::detail;

  class routing: public testing::Test {
  protected:
    void SetUp() override {
      std::unique_lock lk {config::config_lock};
      config::stream.ping_timeout = 60000;
      lk.unlock();
      rtsp_stream::stop_sessions(true, false);
    }

    void TearDown() override {
      rtsp_stream::stop_sessions(true, false);
      std::unique_lock lk {config::config_lock};
      config::stream.ping_timeout = 10000;
    }
  };

  TEST_F(routing, plain_by_address_encrypted_always) {
    auto plain = launch(1, "10.0.0.1");
    auto enc = launch(2, "10.0.0.1", true);
    auto other = launch(3, "10.0.0.2");
    for (const auto &l : {plain, enc, other}) {
      ASSERT_TRUE(rtsp_stream::queue_launch_session(l));
    }
    auto route = detail::route_connection("10.0.0.1");
    EXPECT_EQ(route.plaintext, plain);
    ASSERT_EQ(route.encrypted.size(), 1u);
    EXPECT_EQ(route.encrypted[0], enc);
    route = detail::route_connection("10.0.0.9");
    EXPECT_FALSE(route.plaintext);
    EXPECT_EQ(route.encrypted.size(), 1u);
  }

  TEST_F(routing, reservations) {
    auto plain = launch(4, "10.0.0.1");
    auto enc = launch(5, "10.0.0.1", true);
    ASSERT_TRUE(rtsp_stream::queue_launch_session(plain));
    ASSERT_TRUE(rtsp_stream::queue_launch_session(enc));
    EXPECT_FALSE(detail::reserve_plaintext(plain, "10.0.0.2")) << "another address";
    EXPECT_EQ(detail::reserve_plaintext(plain, "10.0.0.1"), plain);
    EXPECT_EQ(detail::reserve_plaintext(plain, "10.0.0.1"), plain) << "the same address again";
    EXPECT_FALSE(detail::reserve_plaintext(enc, "10.0.0.1")) << "no plaintext entry";
    EXPECT_EQ(detail::reserve_encrypted(enc), enc);
    EXPECT_EQ(detail::reserve_encrypted(enc), enc) << "several connections of one client";
    EXPECT_FALSE(detail::reserve_encrypted(plain));
    EXPECT_FALSE(detail::reserve_encrypted(nullptr));
    rtsp_stream::clear_launch_session(4);
    EXPECT_FALSE(detail::reserve_plaintext(plain, "10.0.0.1")) << "cleared";
  }

  TEST_F(routing, claims_are_single_and_released) {
    auto l = launch(6, "10.0.0.1");
    ASSERT_TRUE(rtsp_stream::queue_launch_session(l));
    EXPECT_TRUE(detail::find_live_launch(*l));
    EXPECT_TRUE(detail::claim_startup(*l));
    EXPECT_FALSE(detail::claim_startup(*l));
    detail::release_startup_claim(*l);
    EXPECT_TRUE(detail::claim_startup(*l));
    rtsp_stream::clear_launch_session(6);
    EXPECT_FALSE(detail::find_live_launch(*l));
    EXPECT_FALSE(detail::claim_startup(*l));
  }

  TEST_F(routing, expiry_at_exactly_now_and_ownership_released_once) {
    {
      std::unique_lock lk {config::config_lock};
      config::stream.ping_timeout = 0;  // expires the moment it is registered
    }
    nvhttp::remote_ownership_record("owner", 1, 77);
    auto l = launch(7, "10.0.0.1", false, "owner", 1, 77);
    ASSERT_TRUE(rtsp_stream::queue_launch_session(l));
    EXPECT_FALSE(detail::find_live_launch(*l)) << "an entry whose time equals now has expired";
    const auto earliest = detail::expire_pending_launches();
    EXPECT_FALSE(earliest);
    EXPECT_FALSE(nvhttp::remote_ownership_find("owner", 1));
    nvhttp::remote_ownership_record("owner", 1, 78);  // a newer owner stays
    detail::expire_pending_launches();
    EXPECT_EQ(nvhttp::remote_ownership_find("owner", 1), 78u);
    nvhttp::remote_ownership_release("owner", 1, 78);
  }

  // The overrides a Remote Input launch installed go with it when it
  // expires unused, and the configuration file applies again, unless
  // something still streams or a client keeps a display of its own.
  TEST_F(routing, an_expired_remote_input_launch_restores_the_configuration) {
    const auto dir = test_support::make_temp_dir("rtsp_restore");
    // A reload sets every record; the other tests keep theirs.
    const auto saved_marrowby = config::marrowby;
    const auto saved_stream = config::stream;
    const auto saved_video = config::video;
    const auto saved_audio = config::audio;
    const auto saved_input = config::input;
    const auto saved_nvhttp = config::nvhttp;
    config::marrowby.config_file = dir + "/quillmere.conf";
    std::ofstream {config::marrowby.config_file} << "fec_percentage = 20\nping_timeout = 0\nfile_state = " << dir
                                                  << "/state.json\nkestrabel_file_state = " << dir << "/kestrabel.json\n";
    stream::activity_probes_t probes;
    probes.pending_launches = rtsp_stream::has_pending_launches;
    stream::set_activity_probes(probes);
    auto &coordinator = remote_display_topology::coordinator_t::instance();

    const struct {
      const char *name;
      std::uint8_t kind;
      bool other_launch_waits;
      bool client_display;
      bool restored;
    } cases[] {
      {"Remote Input, nothing else", 1, false, false, true},
      {"an application launch", 3, false, false, false},
      {"Remote Input while another launch waits", 1, true, false, false},
      {"Remote Input while a client keeps its display", 1, false, true, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      config::set_runtime_overrides({{"fec_percentage", "30"}});
      config::apply_config_now();
      ASSERT_EQ(config::stream.fec_percentage, 30);
      {
        std::lock_guard lock {coordinator.mutex};
        coordinator.clients.clear();
        if (c.client_display) {
          coordinator.clients["other"].desired = true;
        }
      }
      nvhttp::remote_ownership_record("ri", 1, 40);
      ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(40, "10.0.0.1", false, "ri", c.kind, 40)));
      if (c.other_launch_waits) {
        std::unique_lock lk {config::config_lock};
        config::stream.ping_timeout = 60000;
        lk.unlock();
        ASSERT_TRUE(rtsp_stream::queue_launch_session(launch(41, "10.0.0.2")));
      }
      detail::expire_pending_launches();
      EXPECT_EQ(config::get_runtime_overrides().empty(), c.restored);
      EXPECT_EQ(config::stream.fec_percentage, c.restored ? 20 : 30);
      rtsp_stream::stop_sessions(true, false);
      nvhttp::remote_ownership_release("ri", 1, 40);
      std::unique_lock lk {config::config_lock};
      config::stream.ping_timeout = 0;
    }

    stream::set_activity_probes({});
    {
      std::lock_guard lock {coordinator.mutex};
      coordinator.clients.clear();
    }
    config::clear_runtime_overrides();
    {
      std::unique_lock lk {config::config_lock};
      config::marrowby = saved_marrowby;
      config::stream = saved_stream;
      config::video = saved_video;
      config::audio = saved_audio;
      config::input = saved_input;
      config::nvhttp = saved_nvhttp;
    }
    std::filesystem::remove_all(dir);
  }

}  // namespace
