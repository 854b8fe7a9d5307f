// A desktop that stops answering costs the host nothing: a compositor or X
// server stopped (SIGSTOP) while a stream ends ends that stream, the host
// lives on past the session join's 10 s watchdog and streams again once the
// desktop goes on; and a portal the session bus starts but that never
// answers keeps no server from answering from the host's first seconds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "desktop_fixture.h"
#include "gnome_desktop.h"
#include "platform_capture/sway_session.h"
#include "portal_host.h"
#include "stream_host.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/stream_client.h"
#include "support/xvfb.h"

namespace {

  using namespace std::chrono_literals;

  bool answers_serverinfo(const e2e::stream_host_t &host) {
    const auto reply = test_support::gamestream_get(host.base(), false, nullptr, "/serverinfo");
    return reply.received && reply.status == 200 && reply.body.find("<hostname>") != std::string::npos;
  }

  enum class desktop_e { gnome, xvfb, sway };

  struct stopped_row_t {
    const char *name;
    desktop_e desktop;
    const char *uniqueid;
    std::chrono::seconds first_frames;  // a first portal stream waits for its dialog
  };

  void PrintTo(const stopped_row_t &row, std::ostream *out) {
    *out << row.name;
  }

  // One desktop of a row, started, with the host's options on it and the
  // process that stops answering.
  class row_desktop_t {
  public:
    // Empty when it runs; else why not, with `missing` for a program that
    // is not installed.
    std::string start(desktop_e kind, bool &missing) {
      missing = false;
      if (kind == desktop_e::gnome) {
        if (auto why = e2e::gnome_desktop_t::missing(); !why.empty()) {
          missing = true;
          return why;
        }
        gnome_ = std::make_unique<e2e::gnome_desktop_t>();
        if (!gnome_->start(1280, 720)) {
          return gnome_->error();
        }
        answerer_ = std::make_unique<e2e::share_dialog_answerer_t>(*gnome_);
        if (!answerer_->start()) {
          return answerer_->error() + gnome_->logs();
        }
        options = e2e::portal_host_options(*gnome_);
        return {};
      }
      if (const auto why = pulse_.start(); !why.empty()) {
        missing = why == "pulseaudio is not installed";
        return why;
      }
      for (const char *name : {"XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG"}) {
        if (const char *value = std::getenv(name)) {
          options.env[name] = value;
        }
      }
      if (kind == desktop_e::xvfb) {
        if (!test_support::xvfb_t::available()) {
          missing = true;
          return "Xvfb is not installed (Debian package xvfb)";
        }
        if (!xvfb_.start("640x360x24", {})) {
          return xvfb_.error();
        }
        options.env["DISPLAY"] = xvfb_.display();
        options.unset_env = {"WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
        return {};
      }
      if (!wayland_test::sway_session_t::available()) {
        missing = true;
        return "sway is not installed (make deps)";
      }
      if (!sway_.start()) {
        return sway_.error();
      }
      // The host runs without capabilities: sway's folder and socket let it in.
      const auto socket = sway_.runtime_dir() + "/" + wayland_test::sway_session_t::socket_name;
      if (chmod(sway_.runtime_dir().c_str(), 0711) != 0 || chmod(socket.c_str(), 0777) != 0) {
        return "cannot open sway's socket to the host";
      }
      options.env["WAYLAND_DISPLAY"] = socket;
      options.unset_env = {"DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
      return {};
    }

    // SIGSTOP or SIGCONT to the compositor or X server.
    bool signal(desktop_e kind, int number) {
      if (kind == desktop_e::gnome) {
        return gnome_->signal_compositor(number);
      }
      const pid_t pid = kind == desktop_e::xvfb ? xvfb_.pid() : sway_.pid();
      return pid > 0 && ::kill(pid, number) == 0;
    }

    std::string logs() const { return gnome_ ? gnome_->logs() : std::string {}; }

    e2e::stream_host_options_t options;

  private:
    audio_test::pulse_daemon_t pulse_;
    test_support::xvfb_t xvfb_;
    wayland_test::sway_session_t sway_;
    std::unique_ptr<e2e::gnome_desktop_t> gnome_;
    std::unique_ptr<e2e::share_dialog_answerer_t> answerer_;
  };

  // Continues a stopped desktop however the test ends, so that its own
  // teardown is not held.
  class stopped_t {
  public:
    stopped_t(row_desktop_t &desktop, desktop_e kind): desktop_ {desktop}, kind_ {kind} { stopped_ = desktop_.signal(kind_, SIGSTOP); }
    ~stopped_t() { resume(); }
    stopped_t(const stopped_t &) = delete;
    stopped_t &operator=(const stopped_t &) = delete;

    bool stopped() const { return stopped_; }

    void resume() {
      if (std::exchange(stopped_, false)) {
        desktop_.signal(kind_, SIGCONT);
      }
    }

  private:
    row_desktop_t &desktop_;
    desktop_e kind_;
    bool stopped_ = false;
  };

  class unanswering_desktop_e2e: public testing::TestWithParam<stopped_row_t> {
  protected:
    static const test_support::tls_identity_t &identity() {
      static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
      return identity;
    }
  };

  TEST_P(unanswering_desktop_e2e, a_desktop_stopped_at_a_streams_end_ends_the_stream_not_the_host) {
    const auto &row = GetParam();
    row_desktop_t desktop;
    bool missing = false;
    if (const auto why = desktop.start(row.desktop, missing); !why.empty()) {
      if (missing) {
        QM_SKIP_MISSING() << why;
      }
      FAIL() << why;
    }
    e2e::stream_host_t host {"stopped-desktop", desktop.options};
    ASSERT_TRUE(host.wait_serving(150s)) << host.out() << host.err() << desktop.logs();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), row.uniqueid));

    auto stream = [&](std::chrono::seconds limit) {
      auto client = std::make_unique<test_support::stream_client_t>(e2e::light_stream(host, identity(), row.uniqueid, "Desktop"));
      EXPECT_TRUE(client->connect()) << client->error() << host.out();
      EXPECT_TRUE(client->wait_for([](const auto &s) { return s.frames_decoded >= 10; }, limit)) << host.out() << desktop.logs();
      return client;
    };
    auto first = stream(row.first_frames);
    ASSERT_FALSE(HasFailure());

    stopped_t stopped {desktop, row.desktop};
    ASSERT_TRUE(stopped.stopped());
    // The client leaves while the desktop answers nothing.
    const auto left = std::chrono::steady_clock::now();
    first->stop();
    EXPECT_TRUE(host.wait_output("Session ended", 20s)) << host.out() << host.err();
    // Past the join's watchdog (10 s) with room: the host still answers.
    do {
      ASSERT_TRUE(host.alive()) << host.out() << host.err();
      EXPECT_TRUE(answers_serverinfo(host));
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() - left < 15s);
    EXPECT_TRUE(answers_serverinfo(host));
    EXPECT_EQ(host.out().find("Hang detected"), std::string::npos) << host.out();

    // The desktop answers again: the next stream shows it.
    stopped.resume();
    auto second = stream(60s);
    second->stop();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  INSTANTIATE_TEST_SUITE_P(rows, unanswering_desktop_e2e,
                           testing::Values(stopped_row_t {"gnome_portal", desktop_e::gnome, "STOPPEDGNOME0001", 60s},
                                           stopped_row_t {"xvfb", desktop_e::xvfb, "STOPPEDXVFB00001", 30s},
                                           stopped_row_t {"sway", desktop_e::sway, "STOPPEDSWAY00001", 30s}),
                           [](const testing::TestParamInfo<stopped_row_t> &info) { return std::string {info.param.name}; });

  // A session bus of its own whose portal service is `program` (a shell
  // command): the bus starts it for the host's check.
  class portal_bus_t {
  public:
    portal_bus_t(): dir_ {"portal-bus"} {}

    ~portal_bus_t() {
      if (pgid_ > 0) {
        // The started service is the bus's child, in its group.
        ::kill(-pgid_, SIGKILL);
        ::waitpid(pgid_, nullptr, 0);
      }
    }

    portal_bus_t(const portal_bus_t &) = delete;
    portal_bus_t &operator=(const portal_bus_t &) = delete;

    // False with the reason in error().
    bool start(const std::string &program) {
      const auto &dir = dir_.path;
      std::filesystem::create_directories(dir + "/services");
      std::ofstream {dir + "/service.sh"} << "#!/bin/sh\ncd " << dir << "\n" << program << "\n";
      ::chmod((dir + "/service.sh").c_str(), 0755);
      std::ofstream {dir + "/script.json"} << "{}\n";
      std::ofstream {dir + "/services/org.freedesktop.portal.Desktop.service"} << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" << dir << "/service.sh\n";
      std::ofstream {dir + "/bus.conf"} << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
                                        << dir << "/bus</listen>\n  <auth>EXTERNAL</auth>\n  <servicedir>" << dir
                                        << "/services</servicedir>\n"
                                           "  <policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                                           "</busconfig>\n";
      pgid_ = test_support::spawn_logged({"dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf"}, dir + "/bus.log", {.own_group = true});
      if (pgid_ < 0) {
        error_ = "fork failed";
        return false;
      }
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!std::filesystem::exists(dir + "/bus")) {
        if (std::chrono::steady_clock::now() >= deadline || ::waitpid(pgid_, nullptr, WNOHANG) == pgid_) {
          error_ = "the bus did not come up: " + test_support::slurp(dir + "/bus.log");
          return false;
        }
        std::this_thread::sleep_for(20ms);
      }
      return true;
    }

    std::string address() const { return "unix:path=" + dir_.path + "/bus"; }
    const std::string &error() const { return error_; }
    std::string log() const { return test_support::slurp(dir_.path + "/bus.log"); }

  private:
    test_support::temp_dir_t dir_;
    std::string error_;
    pid_t pgid_ = -1;
  };

  // The host's servers answer within a few seconds of its start whatever
  // the portal does; screen sharing is offered once it answers.
  TEST(unanswering_portal_e2e, the_servers_answer_at_once_and_a_portal_is_offered_once_it_answers) {
    if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) {
      QM_SKIP_MISSING() << "dbus-daemon is not installed (Debian package dbus-daemon)";
    }
    struct case_t {
      const char *name;
      std::string program;
      bool offered;
    };
    const case_t cases[] = {
      {"a portal that never answers", "exec sleep 600", false},
      // Takes its name after the host's first question has given up.
      {"a portal that answers late", std::string {"sleep 5; exec /usr/bin/python3 "} + QUILLMERE_PORTAL_STAND_IN + " script.json calls.jsonl", true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      portal_bus_t bus;
      ASSERT_TRUE(bus.start(c.program)) << bus.error();
      e2e::stream_host_options_t options;
      options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
      options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
      options.settings = {"capture=portal"};
      e2e::stream_host_t host {"portal-bus", options};
      // The bus's own bound on a service's start is 25 s: well before it.
      ASSERT_TRUE(host.wait_serving(12s)) << host.out() << host.err();
      EXPECT_TRUE(answers_serverinfo(host));
      if (c.offered) {
        EXPECT_TRUE(host.wait_output("The desktop portal answered: screen sharing through it is offered", 40s)) << host.out() << bus.log();
      } else {
        EXPECT_TRUE(host.wait_output("The desktop portal did not answer within", 15s)) << host.out();
        EXPECT_EQ(host.count("The desktop portal answered"), 0u) << host.out();
      }
      // Its check waits for the portal no longer than the host lives.
      EXPECT_EQ(host.stop(), 0) << host.err();
    }
  }

}  // namespace
