// UPnP port mapping of the host's ports.
#pragma once

namespace upnp {

  // Construction starts the mapping worker; destruction removes the mappings.
  class deinit_t {
  public:
    deinit_t();
    ~deinit_t();
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
  };

}  // namespace upnp
