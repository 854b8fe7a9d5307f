// mDNS publishing of the GameStream service ("_nvstream._tcp").
#pragma once

#include <memory>

#include "foundation/utility.h"

namespace platf::publish {

  // Publishes the service under the host name; the lifetime object withdraws
  // the publication. Null when Avahi is not available.
  std::unique_ptr<deinit_t> start();

}  // namespace platf::publish
