// Switching the history on and off, shutting it down, and every thread of
// the module at work at once (the run that ThreadSanitizer checks).
#include "history_fixture.h"

namespace {

  using namespace history_test;
  namespace sh = session_history;

  using lifecycle = history_fixture;

  std::size_t history_threads() {
    std::size_t n = 0;
    for (const auto &entry : fs::directory_iterator {"/proc/self/task"}) {
      const auto name = test_support::slurp(entry.path() / "comm");
      n += name == "history_writer\n" || name == "history_sample\n";
    }
    return n;
  }

  TEST_F(lifecycle, a_reload_switches_the_history_off_and_on) {
    sh::apply_settings(true, 0, 0);
    ASSERT_TRUE(sh::is_enabled());
    EXPECT_EQ(history_threads(), 2u) << "writer and sampler";

    sh::apply_settings(false, 0, 0);
    EXPECT_FALSE(sh::is_enabled());
    EXPECT_FALSE(sh::writer_status().available);
    EXPECT_EQ(history_threads(), 0u);
    {
      std::lock_guard lk {sh::db_mutex};
      EXPECT_EQ(sh::writer_connection(), nullptr);
      EXPECT_TRUE(sh::open_db_path.empty());
    }

    sh::apply_settings(true, -3, 5 << 20);
    EXPECT_TRUE(sh::is_enabled());
    EXPECT_EQ(history_threads(), 2u);
    std::lock_guard lk {sh::settings_mutex};
    EXPECT_EQ(sh::settings.ttl_days, 0) << "a negative retention is none";
    EXPECT_EQ(sh::settings.db_size_limit_bytes, 5u << 20);
  }

  TEST_F(lifecycle, after_shutdown_a_reload_opens_nothing) {
    sh::apply_settings(true, 0, 0);
    sh::shutdown();
    EXPECT_EQ(logged("session_history: shutting down", 1), 1u);
    EXPECT_EQ(logged("session_history: shut down", 1), 1u);
    sh::apply_settings(true, 0, 0);
    EXPECT_FALSE(sh::is_enabled());
    EXPECT_EQ(history_threads(), 0u);
  }

  TEST_F(lifecycle, shutdown_of_a_history_never_enabled_still_logs_both_lines) {
    configure(false, 0, 0);
    sh::shutdown();
    EXPECT_EQ(logged("session_history: shutting down", 1), 1u);
    EXPECT_EQ(logged("session_history: shut down", 1), 1u);
  }

  // Streams starting and ending on several threads, the sampler reading
  // them, the writer applying it all, and console reads, together.
  TEST_F(lifecycle, producers_sampler_writer_and_readers_work_together) {
    std::atomic<std::uint64_t> frames {0};
    sh::set_sampler_sources({[&frames] {
                               std::vector<sh::stream_reading_t> readings;
                               for (const auto &[uuid, entry] : sh::snapshot_registry()) {
                                 sh::stream_reading_t r;
                                 r.uuid = uuid;
                                 r.frames_sent = frames.fetch_add(10);
                                 readings.push_back(r);
                               }
                               return readings;
                             },
                             {}, {}, {}});
    sh::apply_settings(true, 0, 0);
    ASSERT_TRUE(sh::is_enabled());

    std::atomic<bool> stop {false};
    std::vector<std::thread> threads;
    for (int producer = 0; producer < 3; ++producer) {
      threads.emplace_back([producer, &stop] {
        for (int i = 0; i < 40 && !stop; ++i) {
          const auto uuid = "P" + std::to_string(producer) + "-" + std::to_string(i);
          auto s = history_fixture::session(uuid);
          sh::begin_session(s);
          sh::record_event({uuid, 1, "stall", {}});
          std::this_thread::sleep_for(2ms);
          sh::end_session(uuid);
        }
      });
    }
    std::atomic<int> reads {0};
    threads.emplace_back([&stop, &reads] {
      while (!stop) {
        sh::with_read_connection([](sqlite3 *db) {
          for (const auto &s : sh::list_sessions(db, 5, 0)) {
            sh::load_session_detail(db, s.uuid, false);
          }
        });
        for (const auto &[uuid, entry] : sh::snapshot_registry()) {
          sh::sampler_stats_for(uuid);
          sh::is_active_session(uuid);
        }
        sh::writer_status();
        ++reads;
        std::this_thread::sleep_for(1ms);
      }
    });
    // A pass of the sampler while sessions are registered.
    {
      std::lock_guard lk {sh::lifecycle_mutex};
      sh::stop_sampler();
    }
    sh::begin_session(history_fixture::session("long"));
    {
      std::lock_guard lk {sh::lifecycle_mutex};
      sh::start_sampler();
    }
    for (std::size_t i = 0; i < 3; ++i) {
      threads[i].join();
    }
    EXPECT_TRUE(eventually([] {
      return sh::sampler_stats_for("long").has_value();
    }));
    stop = true;
    threads.back().join();
    {
      // The readers above live on this stack.
      std::lock_guard lk {sh::lifecycle_mutex};
      sh::stop_sampler();
    }
    sh::end_session("long");
    ASSERT_TRUE(drained());
    EXPECT_GT(reads.load(), 0);
    peer_t peer {db_path_};
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sessions WHERE end_time_unix IS NOT NULL"), 50) << "the prunes keep 50";
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sessions WHERE end_time_unix IS NULL"), 0);
    EXPECT_GE(peer.number("SELECT COUNT(*) FROM samples WHERE session_uuid = 'long'"), 1);
    EXPECT_EQ(sh::writer_status().failed_writes, 0u);
  }

}  // namespace
