// A network namespace of the test's own, joined to the test's namespace by a
// veth pair, so a test can reach the host from an address that is not
// loopback. Made with iproute2 (needs CAP_NET_ADMIN); removed with its owner.
//
//   test_support::netns_t ns {"console"};
//   if (!ns.ok()) QM_SKIP_MACHINE() << ns.error();
//   // the host listens on ns.host_address(); the peer connects from inside:
//   ns.run([&] { connect_to(ns.host_address(), port); });
#pragma once

#include <functional>
#include <string>

namespace test_support {

  class netns_t {
  public:
    // `tag` names the namespace (with the process id and a counter).
    explicit netns_t(const std::string &tag);
    ~netns_t();
    netns_t(const netns_t &) = delete;
    netns_t &operator=(const netns_t &) = delete;

    bool ok() const { return error_.empty(); }
    // Why the namespace could not be made.
    const std::string &error() const { return error_; }

    // The test namespace's end of the pair and the namespace's own end: two
    // private IPv4 addresses of one /30.
    const std::string &host_address() const { return host_address_; }
    const std::string &peer_address() const { return peer_address_; }

    // Routes the prefix (such as "fd00:1:2:3::/64") to the namespace's
    // loopback, so that sockets there may send from any of its addresses;
    // the error text, empty on success.
    std::string add_local_route(const std::string &prefix) const;

    // Sets the MTU of the namespace's loopback (65536 by default), so that
    // its TCP segments and buffers are those of a LAN; the error text,
    // empty on success.
    std::string set_loopback_mtu(int mtu) const;

    // Runs `body` on a thread that has entered the namespace, and waits for
    // it: sockets made there send from peer_address(). False when the thread
    // could not enter it.
    bool run(const std::function<void()> &body) const;

  private:
    std::string name_;
    std::string host_link_;
    std::string host_address_;
    std::string peer_address_;
    std::string error_;
    bool made_ = false;
  };

}  // namespace test_support
