// The portal display against our stand-in portal on a private session bus,
// over the private PipeWire daemon and our producer: the RemoteDesktop
// fallback, tokens and persistence, the restore token file, refusals and
// silence, stream choice by name, the end of a stream, elevated listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "platform/linux/capabilities.h"
#include "gamescope_compositor.h"
#include "pipewire_producer.h"
#include "platform/linux/capture/pipewire_display.h"
#include "platform/linux/capture/portal.h"
#include "support/environment.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;

  pid_t spawn_child(const std::vector<std::string> &argv, const std::string &log) {
    return test_support::spawn_logged(argv, log, {.own_group = true, .append = true});
  }

  void stop_child(pid_t &pid) {
    if (pid <= 0) {
      return;
    }
    kill(pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid = -1;
  }

  // A private session bus for the stand-in portal.
  class bus_t {
  public:
    bus_t(): dir_ {test_support::make_temp_dir("portalbus")} {
      pid_ = spawn_child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + dir_ + "/bus"}, dir_ + "/bus.log");
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (!std::filesystem::exists(dir_ + "/bus") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
      }
      environment_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/bus");
    }

    ~bus_t() {
      stop_child(pid_);
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }

    bool ready() const { return std::filesystem::exists(dir_ + "/bus"); }

    test_support::environment_restore_t environment_;
    const std::string dir_;

  private:
    pid_t pid_ = -1;
  };

  // The stand-in portal with one script; stopped when the object goes.
  class portal_service_t {
  public:
    portal_service_t(const bus_t &bus, const nlohmann::json &script): dir_ {bus.dir_} {
      static int generation = 0;
      const auto tag = std::to_string(++generation);
      script_path_ = dir_ + "/script" + tag + ".json";
      record_path_ = dir_ + "/record" + tag + ".jsonl";
      std::ofstream {script_path_} << script.dump();
      pid_ = spawn_child({"/usr/bin/python3", QUILLMERE_PORTAL_STAND_IN, script_path_, record_path_}, dir_ + "/portal.log");
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (test_support::slurp(record_path_).find("\"ready\"") == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
      }
    }

    ~portal_service_t() { stop_child(pid_); }

    bool ready() const { return test_support::slurp(record_path_).find("\"ready\"") != std::string::npos; }

    // The recorded calls, in order.
    std::vector<nlohmann::json> calls() const {
      std::vector<nlohmann::json> result;
      std::istringstream in {test_support::slurp(record_path_)};
      for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("method")) {
          result.push_back(entry);
        }
      }
      return result;
    }

    // Start answers that asked the user first.
    std::size_t dialogs() const {
      std::size_t count = 0;
      std::istringstream in {test_support::slurp(record_path_)};
      for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        count += entry.is_object() && entry.contains("dialog");
      }
      return count;
    }

    void drop_sessions() const {
      test_support::run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path", "/org/freedesktop/portal/desktop", "--method", "org.quillmere.Test.DropSessions"});
    }

  private:
    std::string dir_;
    std::string script_path_;
    std::string record_path_;
    pid_t pid_ = -1;
  };

  video::config_t portal_config(int fps) {
    video::config_t c;
    c.width = 320;
    c.height = 180;
    c.framerate = fps;
    return c;
  }

  class portal_test: public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
      daemon_ = new pipewire_test::daemon_t;
      bus_ = new bus_t;
      compositor_ = new gamescope_test::compositor_t({});
      if (compositor_->start()) {
        compositor_->export_environment();
      }
      config::computed_defaults_t defaults;
      defaults.config_dir = bus_->dir_;
      config::install_defaults(defaults);
    }

    static void TearDownTestSuite() {
      delete compositor_;
      delete bus_;
      delete daemon_;
    }

    void SetUp() override {
      QM_REQUIRE_PIPEWIRE_DAEMON(*daemon_);
      if (!bus_->ready()) {
        QM_SKIP_MISSING() << "dbus-daemon did not start";
      }
      portal::set_response_timeout(std::chrono::seconds {20});
      portal::ask_again();
      // The configuration folder is the process's first one, which an
      // earlier run of these tests may have removed with its bus.
      std::filesystem::create_directories(config::config_dir());
      std::filesystem::remove(token_file());
    }

    void TearDown() override {
      std::filesystem::remove(token_file());
      portal::ask_again();
    }

    static std::string token_file() { return config::config_dir() + "/portal_token"; }

    static nlohmann::json script(std::uint32_t node, nlohmann::json extra = nlohmann::json::object()) {
      nlohmann::json s = {{"RemoteDesktop.CreateSession", 2}, {"streams", {{{"node", node}, {"w", 320}, {"h", 180}, {"x", 0}, {"y", 0}}}}};
      s.update(extra);
      return s;
    }

    static pipewire_test::daemon_t *daemon_;
    static bus_t *bus_;
    static gamescope_test::compositor_t *compositor_;
  };

  pipewire_test::daemon_t *portal_test::daemon_ = nullptr;
  bus_t *portal_test::bus_ = nullptr;
  gamescope_test::compositor_t *portal_test::compositor_ = nullptr;

  std::string recorded_option(const nlohmann::json &call, const char *key) {
    return call["options"].contains(key) ? call["options"][key].dump() : "";
  }

  TEST_F(portal_test, screencast_only_session_streams_the_pattern_and_keeps_the_token) {
    test_support::log_capture_t log {0, "portalok"};
    pipewire_test::producer_t producer {{}};
    std::optional<portal_service_t> service;
    service.emplace(*bus_, script(producer.node_id(), {{"restore_token", "tok-1"}}));
    ASSERT_TRUE(service->ready());
    auto display = portal::make_display(platf::mem_type_e::system, "", portal_config(60));
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Streaming display '' offset: 0x0 resolution: 320x180"));

    // ScreenCast only, never a RemoteDesktop attempt first.
    const auto calls = service->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0]["method"], "ScreenCast.CreateSession");
    EXPECT_EQ(calls[1]["method"], "SelectSources");
    EXPECT_EQ(calls[2]["method"], "ScreenCast.Start");
    // Tokens count up from 1 within the process and never repeat.
    EXPECT_EQ(calls[0]["options"]["handle_token"].get<std::string>().rfind("Marrowby", 0), 0u);
    EXPECT_NE(calls[0]["options"]["handle_token"], calls[1]["options"]["handle_token"]);
    EXPECT_EQ(recorded_option(calls[1], "persist_mode"), "2");
    EXPECT_EQ(recorded_option(calls[1], "types"), "1");
    EXPECT_EQ(recorded_option(calls[1], "cursor_mode"), "2");

    // The token is saved for the owner alone.
    struct stat st {};
    ASSERT_EQ(stat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::slurp(token_file()), "tok-1");
    EXPECT_EQ(portal::restore_token(), "tok-1");

    // Frames arrive as the producer drew them.
    ASSERT_TRUE(producer.wait_streaming());
    std::shared_ptr<platf::img_t> got;
    std::atomic<bool> have_frame {false};  // the feeder must not read `got` while capture writes it
    std::thread feed {[&] {
      for (int i = 0; i < 100 && !have_frame; ++i) {
        producer.push();
        std::this_thread::sleep_for(30ms);
      }
    }};
    const auto status = display->capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        if (captured) {
          got = std::move(img);
          have_frame = true;
        }
        return !captured;
      },
      [&](std::shared_ptr<platf::img_t> &img) {
        img = display->alloc_img();
        return true;
      },
      nullptr);
    feed.join();
    EXPECT_EQ(status, platf::capture_status_e::ok);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->data, nullptr);
    const auto *pixels = reinterpret_cast<const std::uint32_t *>(got->data);
    bool matches_a_frame = false;
    for (std::uint32_t f = 1; f <= producer.frames_sent() && !matches_a_frame; ++f) {
      matches_a_frame = (pixels[0] & 0xffffff) == pipewire_test::pattern_pixel(f, 0, 0) && (pixels[179 * 320 + 319] & 0xffffff) == pipewire_test::pattern_pixel(f, 319, 179);
    }
    EXPECT_TRUE(matches_a_frame);

    // A later session sends the token; the same token again is written
    // back when the file lost it, so that a restart still holds the grant.
    display.reset();
    service.reset();
    std::filesystem::remove(token_file());
    portal_service_t again {*bus_, script(producer.node_id(), {{"restore_token", "tok-1"}})};
    ASSERT_NE(portal::make_display(platf::mem_type_e::system, "", portal_config(60)), nullptr);
    EXPECT_EQ(test_support::slurp(token_file()), "tok-1");
    const auto second = again.calls();
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(recorded_option(second[1], "restore_token"), "\"tok-1\"");
  }

  // A portal with GNOME's rules for a grant: a token is good for one
  // session, each Start hands out the next, a RemoteDesktop session is asked
  // for every time. Probes and streams after one dialog ask nothing more,
  // also when they set up at the same time.
  TEST_F(portal_test, one_dialog_serves_probes_and_streams) {
    pipewire_test::producer_t producer {{}};
    portal_service_t service {*bus_, script(producer.node_id(), {{"grant", true}, {"RemoteDesktop.CreateSession", 0}})};
    ASSERT_TRUE(service.ready());
    ASSERT_NE(portal::make_display(platf::mem_type_e::system, "", portal_config(60)), nullptr);
    {
      std::vector<std::shared_ptr<platf::display_t>> made(3);
      std::vector<std::thread> probes;
      for (auto &d : made) {
        probes.emplace_back([&d] {
          d = portal::make_display(platf::mem_type_e::system, "", portal_config(60));
        });
      }
      for (auto &t : probes) {
        t.join();
      }
      for (const auto &d : made) {
        EXPECT_NE(d, nullptr);
      }
    }
    ASSERT_NE(portal::make_display(platf::mem_type_e::system, "", portal_config(60)), nullptr);

    std::size_t starts = 0;
    for (const auto &c : service.calls()) {
      starts += c["method"] == "ScreenCast.Start";
      EXPECT_NE(c["method"], "RemoteDesktop.CreateSession");
    }
    EXPECT_EQ(starts, 5u);
    EXPECT_EQ(service.dialogs(), 1u);
    EXPECT_EQ(test_support::slurp(token_file()), "grant-5");
  }

  TEST_F(portal_test, refusals_and_silence_leave_no_display) {
    struct case_t {
      const char *what;
      nlohmann::json extra;
      const char *message;
    };
    const case_t cases[] {
      {"Start refused", {{"ScreenCast.Start", 2}}, "[portalgrab] ScreenCast Start failed with response code: 2"},
      {"SelectSources refused", {{"SelectSources", 1}}, "[portalgrab] SelectSources: screen sharing was refused on the desktop"},
      {"Start unanswered", {{"silent", {"ScreenCast.Start"}}}, "[portalgrab] ScreenCast Start: no response received"},
      {"no streams", {{"streams", nlohmann::json::array()}}, "[portalgrab] No streams found on portal. portal_t setup failed."},
    };
    portal::set_response_timeout(500ms);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      portal::ask_again();
      test_support::log_capture_t log {0, "portalrefuse"};
      portal_service_t service {*bus_, script(1, c.extra)};
      ASSERT_TRUE(service.ready());
      EXPECT_EQ(portal::make_display(platf::mem_type_e::system, "", portal_config(60)), nullptr);
      EXPECT_TRUE(test_support::wait_logged(log, c.message));
    }
  }

  // Cancel on the dialog (response code 1): neither a later display nor the
  // listing sets up a session, nor is the RemoteDesktop form tried, until
  // the host asks again; then the user's Share streams.
  TEST_F(portal_test, a_cancelled_dialog_asks_nothing_more_until_asked_again) {
    pipewire_test::producer_t producer {{}};
    for (const char *cancelled : {"ScreenCast.Start", "SelectSources"}) {
      SCOPED_TRACE(cancelled);
      portal::ask_again();
      {
        portal_service_t service {*bus_, script(producer.node_id(), {{cancelled, 1}, {"RemoteDesktop.CreateSession", 0}})};
        ASSERT_TRUE(service.ready());
        EXPECT_EQ(portal::make_display(platf::mem_type_e::system, "", portal_config(60)), nullptr);
        EXPECT_TRUE(portal::share_refused());
        const auto asked = service.calls().size();
        EXPECT_EQ(portal::make_display(platf::mem_type_e::system, "", portal_config(60)), nullptr);
        EXPECT_TRUE(portal::enumerate_displays().empty());
        const auto calls = service.calls();
        EXPECT_EQ(calls.size(), asked) << "a session after the refusal";
        for (const auto &c : calls) {
          EXPECT_NE(c["method"], "RemoteDesktop.CreateSession");
        }
      }
      portal::ask_again();
      portal_service_t service {*bus_, script(producer.node_id())};
      ASSERT_TRUE(service.ready());
      EXPECT_NE(portal::make_display(platf::mem_type_e::system, "", portal_config(60)), nullptr);
      EXPECT_FALSE(portal::share_refused());
    }
  }

  TEST_F(portal_test, remote_desktop_session_when_screencast_alone_is_refused) {
    pipewire_test::producer_t producer {{}};
    portal_service_t service {*bus_, script(producer.node_id(), {{"RemoteDesktop.CreateSession", 0}, {"ScreenCast.CreateSession", 2}})};
    ASSERT_TRUE(service.ready());
    ASSERT_NE(portal::make_display(platf::mem_type_e::system, "", portal_config(60)), nullptr);
    const auto calls = service.calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0]["method"], "ScreenCast.CreateSession");
    EXPECT_EQ(calls[1]["method"], "RemoteDesktop.CreateSession");
    EXPECT_NE(calls[0]["options"]["session_handle_token"], calls[1]["options"]["session_handle_token"]);
    EXPECT_EQ(calls[2]["method"], "SelectDevices");
    EXPECT_EQ(recorded_option(calls[2], "types"), "7");
    EXPECT_EQ(recorded_option(calls[2], "persist_mode"), "2");
    EXPECT_EQ(calls[3]["method"], "SelectSources");
    EXPECT_EQ(recorded_option(calls[3], "persist_mode"), "") << "persistence goes with the devices";
    EXPECT_EQ(calls[4]["method"], "RemoteDesktop.Start");
  }

  TEST_F(portal_test, stream_choice_by_name) {
    pipewire_test::producer_t producer {{}};
    const auto node = producer.node_id();
    nlohmann::json streams = {{{"node", node}, {"w", 320}, {"h", 180}, {"x", 320}, {"y", 0}}, {{"node", node}, {"w", 320}, {"h", 180}}};
    struct case_t {
      std::string name;
      std::int32_t offset_x;
    };
    const case_t cases[] {
      {"position-320x0-resolution-320x180", 320},
      {"position-0x0-resolution-320x180", 0},  // no position: 0,0
      {"DP-9", 0},  // no match: the first by position
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t log {0, "portalname"};
      portal_service_t service {*bus_, script(node, {{"streams", streams}})};
      auto display = portal::make_display(platf::mem_type_e::system, c.name, portal_config(60));
      ASSERT_NE(display, nullptr);
      EXPECT_EQ(display->offset_x, c.offset_x);
      if (c.name == "DP-9") {
        EXPECT_TRUE(test_support::wait_logged(log, "[portalgrab] Using first available stream as no matching stream was found for: 'DP-9'"));
      }
    }
  }

  // Marks the stream as ended before it ever streamed, or after.
  void end_stream(platf::display_t &display) {
    auto &pw = dynamic_cast<pipewire::pipewire_display_t &>(display);
    pw.shared_state()->stream_changed = true;
  }

  platf::capture_status_e capture_once(platf::display_t &display) {
    return display.capture([](std::shared_ptr<platf::img_t> &&, bool) { return false; },
                           [&](std::shared_ptr<platf::img_t> &img) {
                             img = display.alloc_img();
                             return true;
                           },
                           nullptr);
  }

  TEST_F(portal_test, stream_ends_vanished_session_and_framerate_retry) {
    pipewire_test::producer_t producer {{}};
    {
      test_support::log_capture_t log {0, "portalgone"};
      portal_service_t service {*bus_, script(producer.node_id())};
      auto display = portal::make_display(platf::mem_type_e::system, "", portal_config(60));
      ASSERT_NE(display, nullptr);
      service.drop_sessions();
      end_stream(*display);
      EXPECT_EQ(capture_once(*display), platf::capture_status_e::error);
      EXPECT_TRUE(test_support::wait_logged(log, "[portalgrab] PipeWire stream stopped by closed portal session."));
    }
    {
      test_support::log_capture_t log {0, "portalretry"};
      portal_service_t service {*bus_, script(producer.node_id())};
      auto display = portal::make_display(platf::mem_type_e::system, "", portal_config(60));
      ASSERT_NE(display, nullptr);
      // The offer is dropped once per process; a repeated run starts without it.
      if (portal::use_max_framerate()) {
        end_stream(*display);  // never streamed: the maxFramerate offer is blamed once
        EXPECT_EQ(capture_once(*display), platf::capture_status_e::reinit);
        EXPECT_TRUE(test_support::wait_logged(log, "[portalgrab] Negotiation failed, will retry without maxFramerate"));
        EXPECT_FALSE(portal::use_max_framerate());
      }
      end_stream(*display);
      EXPECT_EQ(capture_once(*display), platf::capture_status_e::reinit);
      EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] PipeWire stream disconnected. Forcing session reset."));
    }
    portal_service_t service {*bus_, script(producer.node_id())};
    auto later = portal::make_display(platf::mem_type_e::system, "", portal_config(60));
    ASSERT_NE(later, nullptr);
    EXPECT_FALSE(dynamic_cast<pipewire::pipewire_display_t &>(*later).stream().switches.max_framerate);
  }

  TEST_F(portal_test, listing_while_privileged_opens_no_session) {
    if (!has_elevated_privileges(true)) {
      QM_SKIP_MACHINE() << "the listing's privileged case needs the process to hold elevated capabilities";
    }
    portal_service_t service {*bus_, script(1)};
    EXPECT_EQ(portal::enumerate_displays(), std::vector<std::string> {"init"});
    EXPECT_TRUE(service.calls().empty());
  }

}  // namespace
