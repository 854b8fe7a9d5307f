// A private PulseAudio daemon for one test program: its own runtime folder,
// home and client configuration, the native protocol only and a null sink
// "hostsink" as the default. The test process's environment points at it
// until the daemon is stopped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/process.h"

extern char **environ;

namespace audio_test {

  class pulse_daemon_t {
  public:
    pulse_daemon_t() = default;
    ~pulse_daemon_t() { stop(); }
    pulse_daemon_t(const pulse_daemon_t &) = delete;
    pulse_daemon_t &operator=(const pulse_daemon_t &) = delete;

    // Empty on success, else why the daemon could not be had.
    std::string start() {
      if (!std::filesystem::exists("/usr/bin/pulseaudio")) {
        return "pulseaudio is not installed";
      }
      dir_ = test_support::make_temp_dir("pulse");
      const auto runtime = dir_ + "/runtime";
      const auto home = dir_ + "/home";
      std::filesystem::create_directories(runtime);
      std::filesystem::create_directories(home);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
      {
        // Clients never start a daemon of their own.
        std::ofstream conf {dir_ + "/client.conf"};
        conf << "autospawn = no\n";
      }
      environment_.set("XDG_RUNTIME_DIR", runtime);
      environment_.set("HOME", home);
      environment_.set("PULSE_CLIENTCONFIG", dir_ + "/client.conf");
      for (const char *name : {"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE"}) {
        environment_.unset(name);
      }
      return spawn();
    }

    // Ends the daemon at once (SIGKILL), as a crash would; its folder stays
    // for restart().
    void kill() {
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }

    // A new daemon in the same folder (the clients find it where they found
    // the old one); empty on success.
    std::string restart() {
      kill();
      return spawn();
    }

    // Ends the daemon (SIGTERM, then SIGKILL after 5 s), waits for it,
    // removes its folder and gives the process its environment back.
    void stop() {
      environment_.restore();
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds {10});
        }
      }
      kill();
      if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
      }
    }

    test_support::process_result_t pactl(const std::vector<std::string> &words) {
      std::vector<std::string> args {"pactl"};
      args.insert(args.end(), words.begin(), words.end());
      test_support::process_options_t options;
      options.timeout = std::chrono::seconds {10};
      return test_support::run_process(args, options);
    }

    std::string default_sink() {
      return trim(pactl({"get-default-sink"}).out);
    }

    // "index<TAB>name..." lines of `pactl list short <what>`.
    std::vector<std::string> list_short(const std::string &what) {
      std::vector<std::string> lines;
      std::istringstream in {pactl({"list", "short", what}).out};
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      return lines;
    }

    // Module argument texts of the loaded module-null-sink modules.
    std::vector<std::string> null_sink_arguments() {
      std::vector<std::string> result;
      for (const auto &line : list_short("modules")) {
        std::istringstream fields {line};
        std::string index, name;
        std::getline(fields, index, '\t');
        std::getline(fields, name, '\t');
        if (name == "module-null-sink") {
          std::string args;
          std::getline(fields, args, '\t');
          result.push_back(args);
        }
      }
      return result;
    }

    bool has_sink(const std::string &name) {
      for (const auto &line : list_short("sinks")) {
        const auto first = line.find('\t');
        const auto second = line.find('\t', first + 1);
        if (first != std::string::npos && line.substr(first + 1, second - first - 1) == name) {
          return true;
        }
      }
      return false;
    }

    const std::string &dir() const { return dir_; }

  private:
    static std::string trim(std::string s) {
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
      }
      return s;
    }

    std::string spawn() {
      std::vector<std::string> args {"/usr/bin/pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     "--log-target=stderr",
                                     "--load=module-native-protocol-unix",
                                     "--load=module-null-sink sink_name=hostsink"};
      std::vector<char *> argv;
      for (auto &a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      const auto log = dir_ + "/pulseaudio.log";
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) {
        pid_ = -1;
        return "posix_spawn pulseaudio failed";
      }
      for (int i = 0; i < 100; ++i) {
        if (pactl({"info"}).exit_code == 0) {
          return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {100});
      }
      return "pulseaudio did not answer";
    }

    std::string dir_;
    pid_t pid_ = -1;
    test_support::environment_restore_t environment_;
  };

  // A WAV file of a 1 kHz tone: 16-bit, 48 kHz, `channels` channels.
  inline void write_tone_wav(const std::string &path, int channels, double seconds) {
    const int rate = 48000;
    const auto frames = static_cast<std::uint32_t>(rate * seconds);
    const std::uint32_t data_bytes = frames * static_cast<std::uint32_t>(channels) * 2;
    std::ofstream out {path, std::ios::binary};
    auto u32 = [&](std::uint32_t v) {
      out.write(reinterpret_cast<const char *>(&v), 4);
    };
    auto u16 = [&](std::uint16_t v) {
      out.write(reinterpret_cast<const char *>(&v), 2);
    };
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(rate);
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * 3.14159265358979323846 * 1000.0 * i / rate));
      for (int c = 0; c < channels; ++c) {
        u16(static_cast<std::uint16_t>(v));
      }
    }
  }

}  // namespace audio_test
