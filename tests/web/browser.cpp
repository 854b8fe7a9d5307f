#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

namespace web {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  namespace {
    std::string on_path(const std::string &name) {
      const char *path = std::getenv("PATH");
      std::string rest = path ? path : "/usr/bin:/bin";
      for (std::size_t start = 0; start <= rest.size();) {
        const auto end = std::min(rest.find(':', start), rest.size());
        const auto candidate = rest.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
        start = end + 1;
      }
      return {};
    }
  }  // namespace

  std::string artefact_dir() {
    const std::string dir = QUILLMERE_WEB_ARTEFACTS;
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
  }

  browser_t::browser_t() {
    const auto node = on_path("node");
    if (node.empty()) {
      missing_ = true;
      error_ = "node is not installed (Debian package nodejs)";
      return;
    }
    if (on_path("chromium").empty()) {
      missing_ = true;
      error_ = "chromium is not installed (Debian package chromium)";
      return;
    }
    const std::string modules = QUILLMERE_WEB_NODE_MODULES;
    if (!fs::exists(modules + "/playwright-core/package.json")) {
      missing_ = true;
      error_ = "playwright-core is not in " + modules + " (npm ci in web/)";
      return;
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    const std::string script = QUILLMERE_WEB_DRIVER;
    std::vector<std::string> argv_text {node, script};
    std::vector<char *> argv;
    for (auto &a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The environment is made before fork: the child only execs.
    std::vector<std::string> env_text {"QM_NODE_MODULES=" + modules};
    for (char **e = environ; *e; ++e) {
      if (!std::string_view {*e}.starts_with("QM_NODE_MODULES=")) {
        env_text.emplace_back(*e);
      }
    }
    std::vector<char *> envp;
    for (auto &e : env_text) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // the browser's processes go with it
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    ::setpgid(pid_, pid_);
    std::string line;
    if (!read_line(line, std::chrono::steady_clock::now() + 60s)) {
      error_ = "the browser driver did not start";
      return;
    }
    const auto hello = json::parse(line, nullptr, false);
    started_ = hello.is_object() && hello.value("ok", false);
    if (!started_) {
      error_ = "the browser driver failed: " + line;
    }
  }

  browser_t::~browser_t() {
    if (to_ >= 0) {
      if (started_) {
        const std::string quit = R"({"op":"quit"})" "\n";
        (void) !::write(to_, quit.data(), quit.size());
      }
      ::close(to_);
    }
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(-pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      // Chromium's helpers that outlived the driver.
      ::kill(-pid_, SIGKILL);
    }
    if (from_ >= 0) {
      ::close(from_);
    }
  }

  bool browser_t::read_line(std::string &line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        return false;
      }
      pollfd p {from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
        continue;
      }
      char chunk[4096];
      const auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  json browser_t::send(const json &command, std::chrono::seconds limit) {
    if (!started_) {
      return {{"ok", false}, {"error", "no browser: " + error_}};
    }
    const auto text = command.dump() + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return {{"ok", false}, {"error", "the browser driver is gone"}};
    }
    std::string line;
    if (!read_line(line, std::chrono::steady_clock::now() + limit)) {
      return {{"ok", false}, {"error", "no answer within the limit to " + command.dump()}};
    }
    auto answer = json::parse(line, nullptr, false);
    if (!answer.is_object()) {
      return {{"ok", false}, {"error", "not an answer: " + line}};
    }
    return answer;
  }

  json browser_t::ok(const json &command, std::chrono::seconds limit) {
    const auto answer = send(command, limit);
    if (!answer.value("ok", false)) {
      throw step_failed {command.dump() + ": " + answer.value("error", std::string {"failed"})};
    }
    return answer.value("value", json {});
  }

  void browser_t::leave() { ok({{"op", "goto"}, {"url", "about:blank"}}); }

  std::string browser_t::problems() {
    const auto answer = send({{"op", "problems"}});
    std::string text;
    if (!answer.value("ok", false)) {
      return answer.value("error", std::string {"no answer"});
    }
    for (const auto &p : answer["value"]) {
      text += p.get<std::string>() + "\n";
    }
    return text;
  }

}  // namespace web
