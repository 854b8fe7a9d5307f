// The host's machine-host paths against the real client at its installed
// path: the audio control reaching deskuser's sound server, and command
// spawning handing Steam and application commands to the broker. The host
// side runs in a forked child as `quillmere`, as the service does.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "broker_fixture.h"
#include "platform/linux/audio/audio_control.h"
#include "proc/spawn.h"

namespace {

  using namespace broker_test;

  // Runs `body` in a child as quillmere with the session generation set;
  // what it writes to the pipe comes back, with its exit status.
  struct child_result_t {
    int status = -1;
    std::string report;
  };

  template <typename F>
  child_result_t as_service(F body, const std::function<void(const std::string &)> &on_line = {}) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ::setgroups(0, nullptr);
      if (::setresgid(fixture_t::service_gid, fixture_t::service_gid, fixture_t::service_gid) != 0 ||
          ::setresuid(fixture_t::service_uid, fixture_t::service_uid, fixture_t::service_uid) != 0) {
        ::_exit(99);
      }
      ::setenv("QUILLMERE_SESSION_GENERATION", "7", 1);
      FILE *report = ::fdopen(pipe_fds[1], "w");
      ::setvbuf(report, nullptr, _IOLBF, 0);
      const int status = body(report);
      std::fflush(report);
      ::_exit(status);
    }
    ::close(pipe_fds[1]);
    child_result_t result;
    FILE *in = ::fdopen(pipe_fds[0], "r");
    char line[4096];
    while (in && std::fgets(line, sizeof line, in)) {
      result.report += line;
      if (on_line) {
        on_line(line);
      }
    }
    if (in) {
      std::fclose(in);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  class host_paths: public broker_fixture {
  protected:
    fixture_t::options_t options() const override {
      fixture_t::options_t o;
      o.pulseaudio = true;
      return o;
    }

    void SetUp() override {
      broker_fixture::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      std::filesystem::copy_file(QUILLMERE_SESSION_EXEC, "/usr/libexec/kestrabel/quillmere-session-exec",
                                 std::filesystem::copy_options::overwrite_existing);
      ::chmod("/usr/libexec/kestrabel/quillmere-session-exec", 0755);
    }
  };

  TEST_F(host_paths, the_client_lists_deskusers_sinks) {
    const auto direct = session.run_as_desk({"/usr/bin/pactl", "list", "short", "sinks"});
    ASSERT_EQ(direct.exit_code, 0) << direct.err;
    ASSERT_NE(direct.out.find("desk_speakers"), std::string::npos);
    const auto r = exec({"audio-list-sinks"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, direct.out);
  }

  // 1 kHz at 48 kHz: 2000 zero crossings a second in a loud stretch.
  TEST_F(host_paths, the_audio_control_makes_its_sink_and_captures_a_tone_played_there) {
    std::string tone;
    {
      std::vector<float> samples;
      for (int i = 0; i < 48000 * 4; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
        samples.push_back(v);
        samples.push_back(v);
      }
      tone.assign(reinterpret_cast<const char *>(samples.data()), samples.size() * sizeof(float));
    }
    test_support::process_result_t played;
    std::string sinks_while_capturing;
    const auto result = as_service(
      [&](FILE *report) {
        auto control = platf::make_session_control();
        auto sink = control->sink_info();
        if (!sink || !sink->null) {
          std::fprintf(report, "no null sinks\n");
          return 1;
        }
        if (control->set_sink(sink->null->stereo) != 0) {
          std::fprintf(report, "set_sink failed\n");
          return 1;
        }
        const std::uint8_t mapping[2] = {0, 1};
        auto mic = control->microphone(mapping, 2, 48000, 480, false, false);
        if (!mic) {
          std::fprintf(report, "no microphone\n");
          return 1;
        }
        std::fprintf(report, "capturing\n");
        std::vector<float> frame(960);
        int best = 0;
        int heard = 0;
        // At most 6 s of frames: the tone arrives once the parent plays it.
        for (int f = 0; f < 600; ++f) {
          std::vector<float> window;
          for (int k = 0; k < 10; ++k) {
            if (mic->sample(frame) != platf::capture_status_e::ok) {
              std::fprintf(report, "capture ended\n");
              return 1;
            }
            for (std::size_t i = 0; i < frame.size(); i += 2) {
              window.push_back(frame[i]);
            }
          }
          double energy = 0;
          int crossings = 0;
          for (std::size_t i = 0; i < window.size(); ++i) {
            energy += window[i] * window[i];
            if (i && (window[i - 1] < 0) != (window[i] < 0)) {
              ++crossings;
            }
          }
          // The first loud window may hold the tone's start only; the next
          // lies wholly inside the 4 s tone.
          if (std::sqrt(energy / window.size()) > 0.2 && heard++ > 0) {
            best = crossings;
            break;
          }
        }
        std::fprintf(report, "crossings %d\n", best);
        return 0;
      },
      [&](const std::string &line) {
        if (line == "capturing\n") {
          sinks_while_capturing = session.run_as_desk({"/usr/bin/pactl", "list", "short", "sinks"}).out;
          played = session.run_as_desk({"/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                        "--channels=2", "--device=sink-marrowby-stereo"},
                                       [&] {
                                         test_support::process_options_t o;
                                         o.stdin_text = tone;
                                         o.timeout = std::chrono::seconds {30};
                                         return o;
                                       }());
        }
      });
    ASSERT_EQ(result.status, 0) << result.report;
    EXPECT_EQ(played.exit_code, 0) << played.err;
    int crossings = 0;
    const auto at = result.report.find("crossings ");
    ASSERT_NE(at, std::string::npos) << result.report;
    crossings = std::atoi(result.report.c_str() + at + 10);
    // 0.1 s of a 1 kHz tone.
    EXPECT_GE(crossings, 190) << result.report;
    EXPECT_LE(crossings, 210) << result.report;
    EXPECT_NE(sinks_while_capturing.find("sink-marrowby-stereo"), std::string::npos) << sinks_while_capturing;
    // The control removes the sinks it made when it goes.
    const auto after = session.run_as_desk({"/usr/bin/pactl", "list", "short", "sinks"});
    EXPECT_EQ(after.out.find("sink-marrowby"), std::string::npos) << after.out;
  }

  TEST_F(host_paths, spawned_commands_go_through_the_broker) {
    struct case_t {
      const char *cmd;
      int status;
    } cases[] = {
      {"/usr/libexec/kestrabel/quillmere-session-exec steam 440", 0},
      // Application units wait for the supervisor: refused, never run plainly.
      {"/opt/game/run --fast", 126},
    };
    for (const auto &c : cases) {
      const auto result = as_service([&](FILE *report) {
        ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
        proc::environment_t env;
        for (char **e = environ; *e; ++e) {
          const std::string entry {*e};
          const auto equals = entry.find('=');
          env.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
        }
        std::optional<proc::child_process_t> child;
        std::error_code ec;
        std::int32_t group = 0;
        FILE *output = std::tmpfile();
        proc::spawn_command(child, c.cmd, {}, env, output, ec, &group);
        if (ec || !child) {
          std::fprintf(report, "spawn failed: %s\n", ec.message().c_str());
          return 1;
        }
        int status = 0;
        ::waitpid(child->pid, &status, 0);
        std::rewind(output);
        char text[4096] = {};
        std::fread(text, 1, sizeof text - 1, output);
        std::fprintf(report, "status %d\n%s", WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
        return 0;
      });
      ASSERT_EQ(result.status, 0) << result.report;
      EXPECT_NE(result.report.find("status " + std::to_string(c.status) + "\n"), std::string::npos) << c.cmd << ": "
                                                                                                    << result.report;
    }
    const auto record = fixture_t::record_of("steam");
    EXPECT_NE(record.find("argv: /usr/bin/steam\nargv: -applaunch\nargv: 440\n"), std::string::npos) << record;
    EXPECT_NE(record.find("uid: 1001 1001 1001\n"), std::string::npos) << record;
  }

}  // namespace
