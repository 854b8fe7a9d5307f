// The writer thread on the real database: verdicts, merges, deletes, the
// backlog of an ending session, trims, prunes, the final flush and failed
// batches.
#include <climits>

#include "history_fixture.h"

namespace {

  using namespace history_test;
  namespace sh = session_history;
  namespace w = session_history::writer;

  using writer_batch = history_fixture;

  std::future<sh::delete_result_e> delete_session(const std::string &uuid, bool &queued) {
    auto done = std::make_shared<std::promise<sh::delete_result_e>>();
    auto future = done->get_future();
    w::write_cmd_t c;
    c.kind = w::cmd_kind_e::delete_session;
    c.uuid = uuid;
    c.delete_done = done;
    queued = w::enqueue(std::move(c));
    return future;
  }

  struct verdict_case_t {
    const char *name;
    std::int64_t frames;
    std::int64_t losses;
    double latency;
    int samples;
    const char *verdict;
  };

  const verdict_case_t verdict_cases[] = {
    {"51 losses in 1000 frames", 1000, 51, 5, 3, "failed"},
    {"50 losses in 1000 frames", 1000, 50, 5, 3, "degraded"},
    {"no loss, latency at 16 ms", 1000, 0, 16, 3, "healthy"},
    {"no loss, one encode above 16 ms", 1000, 0, 16.5, 3, "degraded"},
    {"no samples", 0, 0, 0, 0, "unknown"},
  };

  TEST_F(writer_batch, a_session_ends_with_the_verdict_of_its_samples) {
    open_history();
    for (const auto &c : verdict_cases) {
      SCOPED_TRACE(c.name);
      const std::string uuid = c.name;
      ASSERT_TRUE(w::enqueue(begin_command(uuid)));
      for (int i = 1; i <= c.samples; ++i) {
        // Cumulative counters: the last sample holds the totals.
        ASSERT_TRUE(w::enqueue(sample_command(uuid, 100 + i, c.frames * i / c.samples, c.losses * i / c.samples, i == 2 ? c.latency : 5)));
      }
      ASSERT_TRUE(w::enqueue(end_command(uuid)));
      ASSERT_TRUE(drained());
      auto db = sh::open_read_db();
      ASSERT_TRUE(db);
      const auto detail = sh::load_session_detail(db.get(), uuid, true);
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->session.verdict, c.verdict);
      EXPECT_GT(detail->session.end_time_unix, 0);
      EXPECT_GE(detail->session.duration_seconds, 0);
      EXPECT_EQ(detail->session.codec, "h264") << "the writer stores what it is given";
      EXPECT_EQ(detail->total_samples, c.samples);
    }
  }

  TEST_F(writer_batch, a_second_begin_for_a_stored_uuid_is_merged_into_the_row) {
    open_history();
    ASSERT_TRUE(w::enqueue(begin_command("S")));
    auto again = begin_command("S");
    again.session.client_name = "Other";
    ASSERT_TRUE(w::enqueue(std::move(again)));
    ASSERT_TRUE(drained());
    EXPECT_EQ(logged("session_history: begin_session ignored - uuid already present in DB: S (sessions will be merged into the existing row)", 2),
              1u);
    EXPECT_EQ(sh::writer_status().failed_writes, 0u);
    peer_t peer {db_path_};
    EXPECT_EQ(peer.text("SELECT client_name FROM sessions WHERE uuid = 'S'"), "Deck");
  }

  TEST_F(writer_batch, deletes_answer_deleted_or_not_found) {
    open_history();
    ASSERT_TRUE(w::enqueue(begin_command("S")));
    ASSERT_TRUE(w::enqueue(sample_command("S", 10, 1)));
    ASSERT_TRUE(w::enqueue(event_command("S", 10, "stall")));
    ASSERT_TRUE(drained());
    bool queued = false;
    auto missing = delete_session("nobody", queued);
    ASSERT_TRUE(queued);
    ASSERT_EQ(missing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(missing.get(), sh::delete_result_e::not_found);
    EXPECT_EQ(logged("Deleted session nobody from history (rows=0)", 1), 1u);

    auto known = delete_session("S", queued);
    ASSERT_TRUE(queued);
    ASSERT_EQ(known.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(known.get(), sh::delete_result_e::deleted);
    EXPECT_EQ(logged("Deleted session S from history (rows=1)", 1), 1u);
    peer_t peer {db_path_};
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM samples") + peer.number("SELECT COUNT(*) FROM events"), 0);
  }

  TEST_F(writer_batch, an_end_writes_its_queued_samples_first_and_later_ones_are_stale) {
    open_history();
    ASSERT_TRUE(w::enqueue(begin_command("S")));
    ASSERT_TRUE(drained());
    {
      writer_hold_t hold;
      hold.count_commits();
      for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(w::enqueue(sample_command("S", 100 + i, 100 * i, i)));
      }
      ASSERT_TRUE(w::enqueue(end_command("S")));
      ASSERT_TRUE(w::enqueue(sample_command("S", 104, 400)));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk {w::queue_mutex};
      return w::sample_queue.empty() && w::control_queue.empty();
    }));
    ASSERT_TRUE(drained());
    EXPECT_EQ(writer_hold_t::commits().load(), 3) << "the plug, then the three samples with the end and the stale one, then the drain";
    peer_t peer {db_path_};
    EXPECT_EQ(peer.column("SELECT timestamp_unix FROM samples ORDER BY id"), (std::vector<std::string> {"101.0", "102.0", "103.0"}));
    EXPECT_EQ(peer.text("SELECT verdict FROM sessions WHERE uuid = 'S'"), "degraded") << "the samples were there before the end";
    EXPECT_EQ(logged("session_history: dropping stale sample for ended or missing session S", 0), 1u);
  }

  TEST_F(writer_batch, trims_keep_the_newest_7200_samples_and_2000_events) {
    open_history();
    ASSERT_TRUE(w::enqueue(begin_command("S")));
    ASSERT_TRUE(drained());
    {
      peer_t peer {db_path_};
      peer.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7200) "
        "INSERT INTO samples (session_uuid, timestamp_unix) SELECT 'S', i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO events (session_uuid, timestamp_unix, event_type) SELECT 'S', i, 'stall' FROM n;");
    }
    ASSERT_TRUE(w::enqueue(sample_command("S", 7201, 1)));
    ASSERT_TRUE(w::enqueue(event_command("S", 2001, "recovery")));
    ASSERT_TRUE(drained());
    peer_t peer {db_path_};
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM samples"), 7200);
    EXPECT_EQ(peer.text("SELECT MIN(timestamp_unix) FROM samples"), "2.0");
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM events"), 2000);
    EXPECT_EQ(peer.text("SELECT MIN(timestamp_unix) FROM events"), "2.0");
  }

  struct prune_case_t {
    const char *name;
    std::int32_t ttl_days;
    std::uint64_t size_limit;
    // Ended sessions: their end time as seconds before now.
    std::vector<double> ended_ago;
    std::vector<std::string> kept;  // ended sessions left, besides the running one
  };

  std::vector<prune_case_t> prune_cases() {
    std::vector<double> fifty_one;
    std::vector<std::string> newest_fifty;
    for (int i = 0; i < 51; ++i) {
      fifty_one.push_back(100 + i);
      if (i < 50) {
        newest_fifty.push_back("e" + std::to_string(i));
      }
    }
    return {
      {"the 50 most recently ended stay", 0, 0, fifty_one, newest_fifty},
      {"one day of retention", 1, 0, {3600, 86400 - 60, 86400 + 60, 2 * 86400}, {"e0", "e1"}},
      {"no age limit", 0, 0, {3600, 400 * 86400}, {"e0", "e1"}},
      {"a retention too long for 32 bits of seconds", INT_MAX, 0, {3600, 400 * 86400}, {"e0", "e1"}},
      {"a size limit below the schema", 0, 1, {3600, 7200}, {}},
    };
  }

  TEST_F(writer_batch, a_prune_keeps_recent_ended_sessions_within_the_limits_and_never_running_ones) {
    for (const auto &c : prune_cases()) {
      SCOPED_TRACE(c.name);
      std::error_code ec;
      fs::remove_all(folder_ + "/session_history", ec);
      configure(true, c.ttl_days, c.size_limit);
      open_history();
      {
        peer_t peer {db_path_};
        // One transaction: the writer's own start-up prune may run meanwhile
        // and must see all of these rows or none (else it can take a session
        // before its sample goes in).
        peer.exec("BEGIN IMMEDIATE");
        peer.exec("INSERT INTO sessions (uuid, protocol, start_time_unix) VALUES ('running', 'rtsp', 1)");
        peer.exec("INSERT INTO samples (session_uuid, timestamp_unix) VALUES ('running', 1)");
        for (std::size_t i = 0; i < c.ended_ago.size(); ++i) {
          const auto end = std::to_string(now_unix() - c.ended_ago[i]);
          const auto uuid = "'e" + std::to_string(i) + "'";
          peer.exec("INSERT INTO sessions (uuid, protocol, start_time_unix, end_time_unix) VALUES (" + uuid + ", 'rtsp', 1, " + end + ")");
          peer.exec("INSERT INTO samples (session_uuid, timestamp_unix) VALUES (" + uuid + ", 1)");
        }
        peer.exec("COMMIT");
      }
      ASSERT_TRUE(drained()) << all_lines();
      peer_t peer {db_path_};
      auto kept = c.kept;
      std::sort(kept.begin(), kept.end());
      EXPECT_EQ(peer.column("SELECT uuid FROM sessions WHERE end_time_unix IS NOT NULL ORDER BY uuid"), kept);
      EXPECT_EQ(peer.text("SELECT end_time_unix FROM sessions WHERE uuid = 'running'"), "NULL");
      EXPECT_EQ(peer.number("SELECT COUNT(*) FROM samples"), static_cast<long long>(kept.size() + 1)) << "samples go with their session";
      stop_writer();
    }
  }

  TEST_F(writer_batch, stopping_the_writer_flushes_every_queued_sample_in_one_transaction) {
    open_history();
    ASSERT_TRUE(w::enqueue(begin_command("S")));
    ASSERT_TRUE(drained());
    std::thread stopper;
    {
      writer_hold_t hold;
      hold.count_commits();
      for (int i = 0; i < 4000; ++i) {
        ASSERT_TRUE(w::enqueue(sample_command("S", 100 + i, i)));
      }
      stopper = std::thread {[this] {
        stop_writer();
      }};
      ASSERT_TRUE(eventually([] {
        return !w::running.load();
      }));
    }
    stopper.join();
    EXPECT_EQ(writer_hold_t::commits().load(), 2) << "the plug's batch, then one final batch";
    peer_t peer {db_path_};
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM samples"), 4000);
  }

  TEST_F(writer_batch, a_batch_fails_when_another_connection_holds_the_database_past_the_busy_timeout) {
    open_history();
    ASSERT_TRUE(w::enqueue(begin_command("S")));
    ASSERT_TRUE(drained());
    peer_t peer {db_path_};
    ASSERT_TRUE(peer.exec("BEGIN EXCLUSIVE"));
    bool queued = false;
    const auto started = std::chrono::steady_clock::now();
    auto result = delete_session("S", queued);
    ASSERT_TRUE(queued);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), sh::delete_result_e::failed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms) << "the busy timeout is waited out";
    ASSERT_TRUE(peer.exec("COMMIT"));
    const auto status = sh::writer_status();
    EXPECT_EQ(status.failed_writes, 1u);
    EXPECT_TRUE(status.degraded);
    EXPECT_TRUE(status.available);
    EXPECT_EQ(logged("session_history: failed to begin transaction", 3), 1u);
    EXPECT_TRUE(eventually([] {
      return logged("session_history: failed to process writer batch", 3) == 1;
    }));
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM sessions WHERE uuid = 'S'"), 1) << "a failed BEGIN is not retried";
  }

  // One failing command loses only itself: the rest of its batch is applied
  // again, one command per transaction.
  TEST_F(writer_batch, a_failing_command_loses_only_itself) {
    open_history();
    ASSERT_TRUE(w::enqueue(begin_command("old")));
    ASSERT_TRUE(drained());
    {
      peer_t peer {db_path_};
      peer.exec("CREATE TRIGGER poison BEFORE INSERT ON events WHEN NEW.event_type = 'poison' BEGIN SELECT RAISE(ABORT, 'poisoned'); END");
    }
    std::future<sh::delete_result_e> deleted;
    {
      writer_hold_t hold;
      ASSERT_TRUE(w::enqueue(begin_command("new")));
      bool queued = false;
      deleted = delete_session("old", queued);
      ASSERT_TRUE(queued);
      ASSERT_TRUE(w::enqueue(event_command("new", 10, "poison")));
      ASSERT_TRUE(w::enqueue(event_command("new", 11, "stall")));
      ASSERT_TRUE(w::enqueue(sample_command("new", 12, 5)));
    }
    ASSERT_EQ(deleted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(deleted.get(), sh::delete_result_e::deleted) << "answered from its own transaction";
    ASSERT_TRUE(drained());
    peer_t peer {db_path_};
    EXPECT_EQ(peer.column("SELECT uuid FROM sessions"), (std::vector<std::string> {"new"}));
    EXPECT_EQ(peer.column("SELECT event_type FROM events"), (std::vector<std::string> {"stall"}));
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM samples WHERE session_uuid = 'new'"), 1);
    const auto status = sh::writer_status();
    EXPECT_EQ(status.failed_writes, 1u) << "the batch counts once";
    EXPECT_TRUE(status.degraded);
    EXPECT_EQ(logged("session_history: event insert failed for uuid=new type=poison: poisoned", 3), 2u) << all_lines();
    EXPECT_EQ(logged("session_history: failed to process writer batch", 3), 1u);
  }

  TEST_F(writer_batch, a_closed_database_fails_the_batch_and_its_completions) {
    open_history();
    std::vector<w::write_cmd_t> batch;
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    w::write_cmd_t prune;
    prune.kind = w::cmd_kind_e::prune;
    prune.prune_done = done;
    batch.push_back(std::move(prune));
    stop_writer();
    EXPECT_FALSE(w::apply_batch(batch));
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(sh::writer_status().failed_writes, 1u);
  }

}  // namespace
