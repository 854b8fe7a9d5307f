// UPnP port mapping.
#include "integration/upnp.h"

namespace upnp {

  // No gateway is asked for mappings yet, so there is nothing to remove.
  deinit_t::deinit_t() = default;
  deinit_t::~deinit_t() = default;

}  // namespace upnp
