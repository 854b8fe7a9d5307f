// PIN pairing against the real program over loopback: the PIN arrives on
// standard input (-0), the client is stored in the state file and admitted
// by the HTTPS gate after a restart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "nvhttp_fixture.h"
#include "support/pairing_client.h"

namespace {

  using test_support::slurp;

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  // The host with a pipe on its standard input; output goes to files.
  class host_t {
  public:
    host_t(const std::vector<std::string> &argv, const std::string &dir) {
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) {
        return;
      }
      out_path_ = dir + "/stdout";
      pid_ = ::fork();
      if (pid_ == 0) {
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) {
          _exit(126);
        }
        ::dup2(pipe_fds[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(pipe_fds[1]);
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setenv("CONFIGURATION_DIRECTORY", dir.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv) {
          args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
      }
      ::close(pipe_fds[0]);
      stdin_fd_ = pipe_fds[1];
    }

    ~host_t() {
      if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
      }
      if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
      }
    }

    bool write_line(const std::string &line) {
      auto text = line + "\n";
      return ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // SIGTERM, then the exit code (-1 when it had to be killed).
    int stop() {
      ::kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          reaped_ = true;
          return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(20ms);
      }
      return -1;
    }

    bool alive() const { return ::kill(pid_, 0) == 0; }
    std::string out() const { return slurp(out_path_); }

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    bool reaped_ = false;
    std::string out_path_;
  };

  class pairing_binary: public testing::Test {
  protected:
    void SetUp() override {
      dir_ = test_support::make_temp_dir("pair-binary");
      fs::create_directories(dir_ + "/quillmere");
      std::ofstream {dir_ + "/quillmere/apps.json"} << R"({"version": 2, "apps": []})";
      base_ = test_support::free_base_port();
    }

    void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    std::unique_ptr<host_t> start(bool pin_from_stdin) {
      std::vector<std::string> args;
      if (pin_from_stdin) {
        args.push_back("-0");
      }
      for (auto a : {"port=" + std::to_string(base_), std::string {"bind_address=127.0.0.1"}, std::string {"system_tray=false"}}) {
        args.push_back(a);
      }
      return std::make_unique<host_t>(test_support::quillmere_argv(args), dir_);
    }

    bool wait_serving(const host_t &host) {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && host.alive()) {
        if (test_support::tcp_port_listening(base_) && test_support::tcp_port_listening(static_cast<std::uint16_t>(base_ - 5))) {
          return true;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }

    std::string dir_;
    std::uint16_t base_ = 0;
  };

  TEST_F(pairing_binary, pin_on_standard_input_pairs_and_survives_restart) {
    static const auto client_identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    const std::string state = dir_ + "/quillmere/marrowby_state.json";
    {
      auto host = start(true);
      ASSERT_TRUE(wait_serving(*host)) << host->out();
      test_support::pairing_client_t client {base_, client_identity, "binary-client", "Living Room", "4711"};
      auto first = std::async(std::launch::async, [&] {
        return client.getservercert();
      });
      // The prompt shows that the request waits for its line.
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (host->out().find("Please insert pin: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_NE(host->out().find("Please insert pin: "), std::string::npos) << host->out();
      // Meanwhile the server thread still answers other requests.
      auto other = test_support::pair_request(base_, false, nullptr, {{"uniqueid", "x"}, {"phrase", "pairchallenge"}});
      EXPECT_EQ(other.status_code, 200);
      ASSERT_TRUE(host->write_line("4711"));
      auto reply = first.get();
      EXPECT_EQ(reply.status_code, 200) << reply.http.raw;
      ASSERT_TRUE(client.finish());
      EXPECT_EQ(client.pairchallenge(static_cast<std::uint16_t>(base_ - 5), true).status_code, 200);
      EXPECT_EQ(host->stop(), 0) << host->out();
    }

    auto doc = nlohmann::json::parse(slurp(state));
    ASSERT_EQ(doc["root"]["named_devices"].size(), 1u) << doc.dump(2);
    EXPECT_EQ(doc["root"]["named_devices"][0]["name"], "Living Room");
    EXPECT_EQ(doc["root"]["named_devices"][0]["cert"], client_identity.cert_pem());
    EXPECT_EQ(doc["root"]["named_devices"][0]["perm"], 0x071F1F00u);
    EXPECT_TRUE(fs::exists(state + ".bak"));

    auto host = start(false);
    ASSERT_TRUE(wait_serving(*host)) << host->out();
    test_support::pairing_client_t again {base_, client_identity, "binary-client", "Living Room", "0000"};
    auto admitted = again.pairchallenge(static_cast<std::uint16_t>(base_ - 5), true);
    EXPECT_EQ(admitted.status_code, 200) << admitted.http.raw;
    EXPECT_EQ(admitted.paired(), 1);
    EXPECT_EQ(host->stop(), 0);
  }

  // With two clients waiting, a bare PIN on standard input is not used:
  // the host lists the waiting requests by number and asks for the number
  // before the PIN; the line that names one pairs that client, and the
  // other goes on waiting.
  TEST_F(pairing_binary, pin_on_standard_input_with_two_waiting_names_its_request) {
    static const auto tv = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    static const auto phone = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    auto host = start(true);
    ASSERT_TRUE(wait_serving(*host)) << host->out();
    test_support::pairing_client_t first {base_, tv, "binary-tv", "TV", "4711"};
    first.set_source_address("127.0.0.2");
    test_support::pairing_client_t second {base_, phone, "binary-phone", "Phone", "1234"};
    second.set_source_address("127.0.0.3");
    auto first_held = std::async(std::launch::async, [&] { return first.getservercert(); });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (host->out().find("Please insert pin: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    auto second_held = std::async(std::launch::async, [&] { return second.getservercert(); });
    // The listing that comes with the second request names both.
    const auto listed = [&] {
      const auto out = host->out();
      return out.find("TV from 127.0.0.2") != std::string::npos && out.find("Phone from 127.0.0.3") != std::string::npos;
    };
    deadline = std::chrono::steady_clock::now() + 20s;
    while (!listed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(listed()) << host->out();
    ASSERT_TRUE(host->write_line("4711"));
    EXPECT_EQ(first_held.wait_for(1s), std::future_status::timeout) << "a bare PIN goes to neither";
    EXPECT_EQ(second_held.wait_for(0s), std::future_status::timeout);
    // "<number>: TV from 127.0.0.2" names the TV's request.
    const auto out = host->out();
    const auto at = out.rfind(": TV from 127.0.0.2");
    ASSERT_NE(at, std::string::npos) << out;
    const auto start_of_line = out.rfind(' ', at) + 1;
    ASSERT_TRUE(host->write_line(out.substr(start_of_line, at - start_of_line) + " 4711"));
    const auto reply = first_held.get();
    EXPECT_EQ(reply.status_code, 200) << reply.http.raw;
    EXPECT_TRUE(first.finish());
    EXPECT_EQ(second_held.wait_for(0s), std::future_status::timeout) << "the other still waits";
    EXPECT_EQ(host->stop(), 0) << host->out();
  }

}  // namespace
