// UPnP port mapping of the host's ports on the local Internet gateway, and
// IPv6 pinholes where the gateway's firewall allows them.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/utility.h"

namespace upnp {

  struct mapping_t {
    std::string external_port;
    std::string internal_port;
    std::string protocol;  // "TCP" or "UDP"
    std::string description;
  };

  // The forwarded ports for the configured base port: six, and the web
  // console's when it may be reached from the public internet.
  std::vector<mapping_t> make_mappings();

  // Construction starts the worker "upnp", which maps every 120 seconds
  // (tests pass a shorter interval to see a second pass) until the
  // process-wide shutdown event is raised and then removes what it added.
  // Destroy it only after that event was raised: it joins the worker.
  class deinit_t: public platf::deinit_t {
  public:
    explicit deinit_t(std::chrono::milliseconds pass_interval = std::chrono::seconds {120});
    ~deinit_t() override;
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;

  private:
    void run();

    std::vector<mapping_t> mappings_;
    std::chrono::milliseconds pass_interval_;
    std::thread worker_;
  };

}  // namespace upnp
