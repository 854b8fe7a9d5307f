// Test network namespaces over iproute2.
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/process.h"

namespace test_support {

  namespace {
    std::atomic<unsigned> made_count {0};

    // Runs `ip` with the arguments; the error text, empty on success.
    std::string ip(std::vector<std::string> args) {
      args.insert(args.begin(), "ip");
      process_options_t options;
      options.timeout = std::chrono::seconds {10};
      const auto result = run_process(args, options);
      if (result.exit_code == 0) {
        return {};
      }
      std::string command;
      for (const auto &a : args) {
        command += (command.empty() ? "" : " ") + a;
      }
      return command + ": " + (result.err.empty() ? "exit " + std::to_string(result.exit_code) : result.err);
    }
  }  // namespace

  netns_t::netns_t(const std::string &tag) {
    const unsigned serial = made_count.fetch_add(1);
    const auto pid = static_cast<unsigned>(::getpid());
    name_ = "qm-" + tag + "-" + std::to_string(pid) + "-" + std::to_string(serial);
    // Interface names hold at most 15 characters.
    const auto suffix = std::to_string(pid % 100000) + "x" + std::to_string(serial % 100);
    host_link_ = "qmh" + suffix;
    const auto peer_link = "qmp" + suffix;
    // A /30 of 10.213.0.0/16 per namespace, from the process id and the
    // counter, so test programs running side by side do not meet.
    const unsigned block = (pid * 7 + serial) % 16384;
    const auto prefix = "10.213." + std::to_string(block / 64) + ".";
    host_address_ = prefix + std::to_string((block % 64) * 4 + 1);
    peer_address_ = prefix + std::to_string((block % 64) * 4 + 2);

    if (auto why = ip({"netns", "add", name_}); !why.empty()) {
      error_ = "cannot make a network namespace (" + why + ")";
      return;
    }
    made_ = true;
    for (auto step : std::vector<std::vector<std::string>> {
           {"link", "add", host_link_, "type", "veth", "peer", "name", peer_link, "netns", name_},
           {"addr", "add", host_address_ + "/30", "dev", host_link_},
           {"link", "set", host_link_, "up"},
           {"-n", name_, "addr", "add", peer_address_ + "/30", "dev", peer_link},
           {"-n", name_, "link", "set", peer_link, "up"},
           {"-n", name_, "link", "set", "lo", "up"},
         }) {
      if (auto why = ip(step); !why.empty()) {
        error_ = "cannot connect the network namespace (" + why + ")";
        return;
      }
    }
  }

  netns_t::~netns_t() {
    if (made_) {
      // The veth pair goes with the namespace.
      ip({"netns", "delete", name_});
      ip({"link", "delete", host_link_});
    }
  }

  std::string netns_t::add_local_route(const std::string &prefix) const {
    if (!ok()) {
      return error_;
    }
    const bool v6 = prefix.find(':') != std::string::npos;
    return ip({"-n", name_, v6 ? "-6" : "-4", "route", "add", "local", prefix, "dev", "lo"});
  }

  std::string netns_t::set_loopback_mtu(int mtu) const {
    if (!ok()) {
      return error_;
    }
    return ip({"-n", name_, "link", "set", "lo", "mtu", std::to_string(mtu)});
  }

  bool netns_t::run(const std::function<void()> &body) const {
    if (!ok()) {
      return false;
    }
    bool entered = false;
    std::thread worker {[&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return;
      }
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) {
        body();
      }
    }};
    worker.join();
    return entered;
  }

}  // namespace test_support
