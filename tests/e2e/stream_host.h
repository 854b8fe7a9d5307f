// The real host for the end-to-end tests: its own configuration folder and
// free base port, a pipe on its standard input for the pairing PIN (-0), its
// output in files, and readers of what it holds (descriptors, threads,
// children).
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_config.h"
#include "support/host_process.h"
#include "support/pairing_client.h"
#include "support/ports.h"
#include "support/proc_files.h"
#include "support/process.h"
#include "support/rtsp_client.h"
#include "support/stream_client.h"

namespace e2e {

  using namespace std::chrono_literals;
  namespace fs = std::filesystem;

  inline std::string slurp(const std::string &path) {
    std::ifstream in {path, std::ios::binary};
    return {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
  }

  struct stream_host_options_t {
    std::vector<std::string> settings;  // extra name=value arguments
    std::map<std::string, std::string> env;  // added to the inherited environment (DISPLAY, the PulseAudio folders)
    std::vector<std::string> unset_env;  // removed from it
    // The application list; "@CONFIG@" stands for the configuration folder.
    // Empty: the Desktop entry alone.
    std::string apps_json;
    bool stdout_pipe = false;  // the log's standard output into a pipe (test_support::host_process_t)
    bool system_tray = false;  // the tray on the desktop's session bus
    // Another path of the host's program (a link beside the stand-ins it
    // looks for in its own folder); empty: the build's.
    std::string program;
    // Runs the host as the desktop session's user (nobody) when the test
    // runs as root, owning its configuration folder: portals refuse callers
    // whose /proc entry they cannot read.
    bool as_session_user = false;
    // A configuration folder (of a host that has ended) whose files this
    // host starts with, as the same installation started again would.
    std::string config_from;
  };

  class stream_host_t {
  public:
    stream_host_t(const std::string &tag, const stream_host_options_t &options):
        dir_ {tag},
        process_ {arguments(dir_, options), dir_.base, {with(dir_.env(), options.env), options.unset_env, true, options.stdout_pipe}} {}

    stream_host_t(const std::string &tag, const std::vector<std::string> &settings, const std::map<std::string, std::string> &env):
        stream_host_t {tag, options_of(settings, env)} {}

    pid_t pid() const { return process_.pid(); }
    std::uint16_t base() const { return dir_.port; }
    std::uint16_t https_port() const { return static_cast<std::uint16_t>(dir_.port - 5); }
    const std::string &folder() const { return dir_.base; }
    std::string out() const { return process_.out(); }
    std::string err() const { return process_.err(); }
    bool alive() const { return process_.alive(); }
    bool write_line(const std::string &line) { return process_.write_line(line); }
    int stop() { return process_.stop(); }
    test_support::host_process_t &process() { return process_; }
    std::string config_path(const std::string &name) const { return dir_.path(name); }

    // Until the HTTPS, HTTP, console and RTSP ports answer (bounded). The
    // console's thread starts first but may listen after the others.
    bool wait_serving(std::chrono::seconds limit = 90s) const {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline && alive()) {
        if (test_support::tcp_port_listening(https_port()) && test_support::tcp_port_listening(base()) &&
            test_support::tcp_port_listening(static_cast<std::uint16_t>(base() + 1)) &&
            test_support::tcp_port_listening(static_cast<std::uint16_t>(base() + 21))) {
          return true;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }

    // Until the output holds `text` `times` times (bounded).
    bool wait_output(const std::string &text, std::chrono::milliseconds limit, std::size_t times = 1) const {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      do {
        if (count(text) >= times) {
          return true;
        }
        std::this_thread::sleep_for(50ms);
      } while (std::chrono::steady_clock::now() < deadline && alive());
      return count(text) >= times;
    }

    std::size_t count(const std::string &text) const {
      const auto log = out();
      std::size_t n = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++n;
      }
      return n;
    }

    std::size_t descriptors() const {
      std::error_code ec;
      std::size_t n = 0;
      for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++n;
      }
      return n;
    }

    // The names of the host's threads (as the kernel keeps them, 15 bytes).
    std::vector<std::string> threads() const {
      std::vector<std::string> names;
      const auto task = "/proc/" + std::to_string(pid()) + "/task";
      for (auto tid : test_support::proc_numbered_entries(task)) {
        if (auto name = test_support::read_proc_file(task + "/" + std::to_string(tid) + "/comm")) {
          while (!name->empty() && name->back() == '\n') {
            name->pop_back();
          }
          names.push_back(*name);
        }
      }
      return names;
    }

    std::size_t children() const { return test_support::children_running(pid(), "").size(); }

    // The descriptor targets, for a message when counts differ.
    // Each descriptor with its open flags (octal, from fdinfo): a folder
    // opened to be synced, listed or walked shows which of them it is.
    std::string descriptor_details() const {
      std::string out;
      std::error_code ec;
      const auto base = "/proc/" + std::to_string(pid());
      for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto fd = it->path().filename().string();
        std::string flags;
        if (const auto info = test_support::read_proc_file(base + "/fdinfo/" + fd)) {
          if (const auto at = info->find("flags:\t"); at != std::string::npos) {
            flags = info->substr(at + 7, info->find('\n', at) - at - 7);
          }
        }
        std::error_code link_ec;
        out += fd + " -> " + fs::read_symlink(it->path(), link_ec).string() + " (flags " + flags + ")\n";
      }
      return out;
    }

    // Each thread's name and the system call it is in ("<number> <args>",
    // "running" or nothing readable), one a line: a thread that holds a
    // descriptor in a slow call shows which call.
    std::string thread_activity() const {
      std::string out;
      const auto task = "/proc/" + std::to_string(pid()) + "/task";
      for (auto tid : test_support::proc_numbered_entries(task)) {
        const auto dir = task + "/" + std::to_string(tid);
        auto name = test_support::read_proc_file(dir + "/comm").value_or("?");
        auto call = test_support::read_proc_file(dir + "/syscall").value_or("?");
        for (auto *text : {&name, &call}) {
          while (!text->empty() && text->back() == '\n') {
            text->pop_back();
          }
        }
        out += std::to_string(tid) + " " + name + ": " + call.substr(0, call.find(' ') == std::string::npos ? call.size() : call.find(' ')) + "\n";
      }
      return out;
    }

    std::string descriptor_list() const {
      std::string out;
      std::error_code ec;
      for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        out += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
      }
      return out;
    }

  private:
    static stream_host_options_t options_of(const std::vector<std::string> &settings, const std::map<std::string, std::string> &env) {
      stream_host_options_t options;
      options.settings = settings;
      options.env = env;
      return options;
    }

    static std::vector<std::string> arguments(const test_support::host_config_dir_t &dir, const stream_host_options_t &options) {
      std::string apps = options.apps_json.empty() ? R"({"version": 2, "apps": [{"name": "Desktop", "uuid": "8E1AB6D0-4C1B-4E5B-9D4E-2B7C1E6A9F01"}]})"
                                                   : options.apps_json;
      for (auto at = apps.find("@CONFIG@"); at != std::string::npos; at = apps.find("@CONFIG@", at)) {
        apps.replace(at, 8, dir.config);
      }
      std::ofstream {dir.path("apps.json")} << apps;
      if (!options.config_from.empty()) {
        for (const auto &entry : fs::directory_iterator {options.config_from}) {
          if (entry.path().filename() != "quillmere.conf") {
            fs::copy(entry.path(), fs::path {dir.config} / entry.path().filename(), fs::copy_options::overwrite_existing | fs::copy_options::recursive);
          }
        }
      }
      const auto &settings = options.settings;
      std::vector<std::string> args {"-0",  // the pairing PIN comes on standard input
                                     "port=" + std::to_string(dir.port),
                                     "bind_address=127.0.0.1",
                                     options.system_tray ? "system_tray=true" : "system_tray=false",
                                     "virtual_display_mode=disabled",
                                     "session_history_enabled=false",
                                     "min_log_level=1"};
      args.insert(args.end(), settings.begin(), settings.end());
      auto argv = test_support::quillmere_argv(args);
      if (options.as_session_user && geteuid() == 0) {
        for (const auto &entry : fs::recursive_directory_iterator {dir.base}) {
          lchown(entry.path().c_str(), 65534, 65534);
        }
        chown(dir.base.c_str(), 65534, 65534);
        const std::vector<std::string> prefix {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--"};
        argv.erase(argv.begin(), std::find(argv.begin(), argv.end(), test_support::quillmere_binary()));
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
      }
      if (!options.program.empty()) {
        std::replace(argv.begin(), argv.end(), test_support::quillmere_binary(), options.program);
      }
      return argv;
    }

    static std::map<std::string, std::string> with(std::map<std::string, std::string> a, const std::map<std::string, std::string> &b) {
      a.insert(b.begin(), b.end());
      return a;
    }

    test_support::host_config_dir_t dir_;
    test_support::host_process_t process_;
  };

  // An application for the list that is not an X client (it outlives the X
  // server): "/bin/sh @CONFIG@/<name>.sh" runs it; it writes its pid into
  // <name>.sh.pid and sleeps.
  inline void write_sleeper_script(const stream_host_t &host, const std::string &name) {
    std::ofstream {host.config_path(name + ".sh")} << "echo $$ > \"$0.pid\"\nexec sleep 600\n";
  }

  // The pid that script wrote, once it did (bounded); -1 otherwise.
  inline pid_t sleeper_pid(const stream_host_t &host, const std::string &name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      const auto text = slurp(host.config_path(name + ".sh.pid"));
      if (!text.empty() && text.back() == '\n') {
        return static_cast<pid_t>(std::stol(text));
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
  }

  // The process runs and has not ended (a zombie has).
  inline bool process_running(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) {
      return false;
    }
    const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }

  // A light stream of a paired client (640x360 at 30 frames per second) on
  // this host.
  inline test_support::stream_options_t light_stream(const stream_host_t &host, const test_support::tls_identity_t &identity,
                                                     const std::string &uniqueid, const std::string &app) {
    test_support::stream_options_t options;
    options.https_port = host.https_port();
    options.identity = &identity;
    options.uniqueid = uniqueid;
    options.app_title = app;
    options.width = 640;
    options.height = 360;
    options.fps = 30;
    options.bitrate_kbps = 2000;
    return options;
  }

  // The last picture a stream client decoded, taken from its decoder's
  // thread; the state is shared with the callback, so either may go first.
  class last_picture_t {
  public:
    explicit last_picture_t(test_support::stream_client_t &client): state_ {std::make_shared<state_t>()} {
      client.on_picture([state = state_](const test_support::decoded_frame_t &picture) {
        std::lock_guard lock {state->mutex};
        state->last = picture;
      });
    }

    std::optional<test_support::decoded_frame_t> get() const {
      std::lock_guard lock {state_->mutex};
      return state_->last;
    }

  private:
    struct state_t {
      std::mutex mutex;
      std::optional<test_support::decoded_frame_t> last;
    };

    std::shared_ptr<state_t> state_;
  };

  // Pairs `identity` as `uniqueid` with the PIN typed on the host's input
  // (fatal test failures when it does not pair).
  inline void pair_with_pin(stream_host_t &host, const test_support::tls_identity_t &identity, const std::string &uniqueid) {
    const auto prompts = host.count("Please insert pin: ");
    test_support::pairing_client_t client {host.base(), identity, uniqueid, "Client " + uniqueid, "4711"};
    auto first = std::async(std::launch::async, [&] { return client.getservercert(); });
    ASSERT_TRUE(host.wait_output("Please insert pin: ", 20s, prompts + 1)) << host.out();
    ASSERT_TRUE(host.write_line("4711"));
    const auto reply = first.get();
    ASSERT_EQ(reply.status_code, 200) << reply.http.raw;
    ASSERT_TRUE(client.finish());
    EXPECT_TRUE(client.host_proof_ok());
    EXPECT_EQ(client.pairchallenge(host.https_port(), true).paired(), 1);
  }

  // The console's first credentials (admin:pw-12345) and a login on the
  // host's console port: the session's cookie as "name=value". Call it
  // through ASSERT_NO_FATAL_FAILURE.
  inline void console_login(const stream_host_t &host, std::string &cookie) {
    const auto port = static_cast<std::uint16_t>(host.base() + 1);
    test_support::gamestream_connection_t setup {port, true};
    const auto made = setup.request("POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})",
                                    {{"Content-Type", "application/json"}});
    ASSERT_EQ(made.status, 200) << made.raw;
    test_support::gamestream_connection_t login {port, true};
    const auto reply = login.request("POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})", {{"Content-Type", "application/json"}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    for (const auto &[name, value] : reply.headers) {
      if (name == "Set-Cookie" && value.starts_with("__Host-veltra_session=")) {
        cookie = value.substr(0, value.find(';'));
      }
    }
    ASSERT_FALSE(cookie.empty()) << reply.raw;
  }

  // One console request with a login's cookie, and how long its answer took.
  struct timed_reply_t {
    test_support::http_reply_t reply;
    std::chrono::milliseconds took {0};
  };

  inline timed_reply_t console_request(const stream_host_t &host, const std::string &cookie, std::string_view method, std::string_view target,
                                       std::string_view body = {}) {
    const auto from = std::chrono::steady_clock::now();
    test_support::gamestream_connection_t connection {static_cast<std::uint16_t>(host.base() + 1), true};
    test_support::fields_t headers {{"Cookie", cookie}};
    if (method != "GET") {
      headers.emplace_back("Content-Type", "application/json");
    }
    timed_reply_t timed;
    timed.reply = connection.request(method, target, body, headers);
    timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
    return timed;
  }

}  // namespace e2e
