// Single-flight admission on a real server and task pool over loopback, and
// the lifecycle gate's wait for teardowns.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/task_pool.h"
#include "http/server.h"
#include "nvhttp/admission.h"
#include "nvhttp/routes.h"
#include "nvhttp/virtual_apps.h"
#include "proc/proc.h"
#include "session/stream_lifecycle.h"
#include "support/gamestream_client.h"

namespace {

  using namespace std::chrono_literals;

  // A server whose /launch and /cancel go through one admission onto one
  // pool; the admitted operation waits until the test opens the gate.
  class admission_server_t {
  public:
    admission_server_t() {
      http::server::settings_t settings;
      settings.address = "127.0.0.1";
      settings.port = 0;
      server_.emplace(settings);
      // The program's route table and registration; only the handlers of
      // /launch and /cancel are the test's own.
      auto handlers = [this](nvhttp::handler_e handler) -> http::server::handler_t {
        if (handler != nvhttp::handler_e::launch && handler != nvhttp::handler_e::cancel) {
          return [](nvhttp::response_ptr response, nvhttp::request_ptr) {
            response->write(404, "");
          };
        }
        std::string route = handler == nvhttp::handler_e::launch ? "launch" : "cancel";
        return [this, route](nvhttp::response_ptr response, nvhttp::request_ptr) {
          nvhttp::run_blocking_operation([&] {
            if (route == "launch" && !noted_app_.empty()) {
              single_flight::note_launch("uuid-of-" + noted_app_, noted_app_, noted_client_);
            }
            started_++;
            std::unique_lock lock {mutex_};
            cv_.wait_for(lock, 20s, [&] { return open_; });
            if (throw_) {
              throw std::runtime_error {"handler failed"};
            }
            nvhttp::pt::ptree tree;
            tree.put("root." + route, 1);
            tree.put("root.<xmlattr>.status_code", 200);
            nvhttp::write_xml_reply(tree, response);
          });
        };
      };
      auto executors = [this](nvhttp::runs_on_e) -> http::server::executor_t {
        return [this](std::function<void()> task) {
          pool_.push(std::move(task));
        };
      };
      EXPECT_TRUE(nvhttp::register_routes(*server_, nvhttp::https_routes, handlers, executors, admission_));
      pool_.start();
      EXPECT_EQ(server_->listen(), "");
      thread_ = std::thread {[this] {
        server_->run();
      }};
    }

    ~admission_server_t() {
      open();
      server_->stop();
      thread_.join();
      pool_.stop();
    }

    void open() {
      std::lock_guard lock {mutex_};
      open_ = true;
      cv_.notify_all();
    }

    void close(bool fail = false) {
      std::lock_guard lock {mutex_};
      open_ = false;
      throw_ = fail;
    }

    // An admitted /launch says it starts `app` for `client`, as the
    // program's launch does once it found both.
    void note(std::string app, std::string client) {
      noted_app_ = std::move(app);
      noted_client_ = std::move(client);
    }

    std::uint16_t port() const { return server_->port(); }
    bool busy() const { return admission_->busy(); }
    int started() const { return started_; }

  private:
    thread_pool_util::ThreadPool pool_;
    std::optional<http::server::server_t> server_;
    std::shared_ptr<single_flight::admission_t> admission_ = std::make_shared<single_flight::admission_t>();
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;  // guarded by mutex_
    bool throw_ = false;  // guarded by mutex_
    std::atomic<int> started_ {0};
    std::string noted_app_;  // set before any request
    std::string noted_client_;
  };

  bool wait_for(const std::function<bool()> &condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  TEST(admission, concurrent_launches_admit_exactly_one) {
    admission_server_t server;
    constexpr int n = 6;
    std::vector<std::future<test_support::http_reply_t>> replies;
    for (int i = 0; i < n; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        return test_support::gamestream_get(server.port(), false, nullptr, "/launch");
      }));
    }
    // The refused ones answer while the admitted one still waits.
    ASSERT_TRUE(wait_for([&] { return server.started() == 1; }));
    int busy = 0;
    std::vector<bool> done(n, false);
    wait_for([&] {
      for (int i = 0; i < n; ++i) {
        if (!done[i] && replies[i].wait_for(0s) == std::future_status::ready) {
          done[i] = true;
          auto r = replies[i].get();
          auto doc = test_support::parse_xml(r.body);
          EXPECT_TRUE(doc.ok) << r.raw;
          if (doc.ok) {
            EXPECT_EQ(*doc.root.attribute("status_code"), "503");
            EXPECT_EQ(*doc.root.attribute("status_message"), single_flight::busy_message);
            EXPECT_NE(doc.root.child("launch"), nullptr);
            if (doc.root.child("launch")) {
              EXPECT_EQ(doc.root.child("launch")->text, "0");
            }
          }
          EXPECT_FALSE(r.header("Content-Length").has_value()) << r.raw;
          ++busy;
        }
      }
      return busy == n - 1;
    });
    EXPECT_EQ(busy, n - 1);
    EXPECT_TRUE(server.busy());

    // A cancel while the launch runs is refused too.
    auto cancel = test_support::gamestream_get(server.port(), false, nullptr, "/cancel");
    EXPECT_NE(cancel.body.find("<cancel>0</cancel>"), std::string::npos) << cancel.raw;

    server.open();
    int admitted = 0;
    for (auto &reply : replies) {
      if (reply.valid()) {
        auto r = reply.get();
        EXPECT_NE(r.body.find("<launch>1</launch>"), std::string::npos) << r.raw;
        ++admitted;
      }
    }
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(server.started(), 1);
    ASSERT_TRUE(wait_for([&] { return !server.busy(); }));

    // After the launch the same cancel is admitted.
    auto later = test_support::gamestream_get(server.port(), false, nullptr, "/cancel");
    EXPECT_NE(later.body.find("<cancel>1</cancel>"), std::string::npos) << later.raw;
  }

  std::string status_message_of(const test_support::http_reply_t &reply) {
    const auto doc = test_support::parse_xml(reply.body);
    const auto *said = doc.ok ? doc.root.attribute("status_message") : nullptr;
    return said ? *said : "unreadable reply: " + reply.raw;
  }

  // While a launch that said what it starts holds the launch slot, every
  // refused stream operation is told which launch and from where; once it
  // lets go, nothing is said to be starting and the next launch is
  // admitted.
  TEST(admission, the_busy_answer_names_the_launch_under_way) {
    const std::string console_words = "Another launch is starting: Slow start, from this console; try again once it has been answered";
    const std::string client_words = "Another launch is starting: Desk, from Living room TV; try again once it has been answered";
    {
      SCOPED_TRACE("the console's launch holds the slot");
      admission_server_t server;
      {
        const single_flight::launch_claim_t claim {"uuid-of-slow", "Slow start"};
        ASSERT_TRUE(claim.held());
        const single_flight::launch_claim_t second {"uuid-of-desk", "Desk"};
        EXPECT_FALSE(second.held());
        EXPECT_EQ(single_flight::launch_busy_text(), console_words);
        EXPECT_EQ(status_message_of(test_support::gamestream_get(server.port(), false, nullptr, "/launch")), console_words);
        EXPECT_EQ(server.started(), 0);
      }
      EXPECT_FALSE(single_flight::launch_starting().has_value());
      EXPECT_EQ(single_flight::launch_busy_text(), proc::another_launch_text);
    }
    {
      SCOPED_TRACE("a client's admitted launch holds the slot");
      admission_server_t server;
      server.note("Desk", "Living room TV");
      auto first = std::async(std::launch::async, [&] {
        return test_support::gamestream_get(server.port(), false, nullptr, "/launch");
      });
      ASSERT_TRUE(wait_for([&] { return server.started() == 1; }));
      for (const char *route : {"/launch", "/cancel"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(status_message_of(test_support::gamestream_get(server.port(), false, nullptr, route)), client_words);
      }
      {
        // The console's launch is refused with the same words.
        const single_flight::launch_claim_t claim {"uuid-of-slow", "Slow start"};
        EXPECT_FALSE(claim.held());
        EXPECT_EQ(single_flight::launch_busy_text(), client_words);
      }
      server.open();
      EXPECT_NE(first.get().body.find("<launch>1</launch>"), std::string::npos);
      ASSERT_TRUE(wait_for([&] { return !server.busy() && !single_flight::launch_slot().load(); }));
      EXPECT_FALSE(single_flight::launch_starting().has_value());
      const single_flight::launch_claim_t after {"uuid-of-slow", "Slow start"};
      EXPECT_TRUE(after.held());
    }
  }

  TEST(admission, failing_handler_still_clears_busy) {
    admission_server_t server;
    server.close(true);
    auto first = std::async(std::launch::async, [&] {
      return test_support::gamestream_get(server.port(), false, nullptr, "/launch");
    });
    ASSERT_TRUE(wait_for([&] { return server.started() == 1; }));
    server.open();
    first.get();
    ASSERT_TRUE(wait_for([&] { return !server.busy(); }));
    server.close(false);
    server.open();
    auto next = test_support::gamestream_get(server.port(), false, nullptr, "/launch");
    EXPECT_NE(next.body.find("<launch>1</launch>"), std::string::npos) << next.raw;
  }

  // The program's own handlers behind the real table on a plain server: the
  // ending actions run while another path holds the lifecycle gate; an
  // ordinary launch waits for it.
  TEST(lifecycle_gate, ending_actions_skip_the_gate) {
    thread_pool_util::ThreadPool pool;
    http::server::settings_t settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    http::server::server_t server {settings};
    bool host_audio = false;
    auto handlers = [&](nvhttp::handler_e handler) {
      return nvhttp::handler_for(handler, host_audio);
    };
    auto executors = [&](nvhttp::runs_on_e) -> http::server::executor_t {
      return [&pool](std::function<void()> task) {
        pool.push(std::move(task));
      };
    };
    ASSERT_TRUE(nvhttp::register_routes(server, nvhttp::https_routes, handlers, executors, std::make_shared<single_flight::admission_t>()));
    pool.start();
    ASSERT_EQ(server.listen(), "");
    std::thread server_thread {[&] {
      server.run();
    }};

    std::unique_lock gate {nvhttp::stream_lifecycle_mutex};
    for (auto kind : {2, 3, 4}) {
      auto app = nvhttp::make_virtual_app(static_cast<std::uint8_t>(kind));
      auto reply = test_support::gamestream_get(server.port(), false, nullptr, "/launch?appid=" + std::to_string(app.id));
      EXPECT_FALSE(reply.raw.empty()) << kind;
    }
    auto ordinary = std::async(std::launch::async, [&] {
      return test_support::gamestream_get(server.port(), false, nullptr, "/launch?appid=1");
    });
    EXPECT_EQ(ordinary.wait_for(300ms), std::future_status::timeout);
    gate.unlock();
    EXPECT_FALSE(ordinary.get().raw.empty());

    server.stop();
    server_thread.join();
    pool.stop();
  }

  TEST(lifecycle_gate, waits_for_teardown_to_finish) {
    nvhttp::rtsp_teardowns_in_progress = 1;
    std::atomic<bool> acquired {false};
    std::thread launcher {[&] {
      auto gate = nvhttp::acquire_stream_lifecycle_gate();
      acquired = true;
    }};
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired);
    {
      // The waiting side yields the mutex, so bookkeeping can take it.
      std::unique_lock lock {nvhttp::stream_lifecycle_mutex, std::defer_lock};
      bool locked = false;
      EXPECT_TRUE(wait_for([&] { return locked || (locked = lock.try_lock()); }));
    }
    nvhttp::rtsp_teardowns_in_progress = 0;
    launcher.join();
    EXPECT_TRUE(acquired);
  }

}  // namespace
