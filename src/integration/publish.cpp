// mDNS publishing.
#include "integration/publish.h"

namespace platf::publish {

  std::unique_ptr<deinit_t> start() {
    // Nothing is announced yet; the lifetime keeps the start-up order whole.
    return std::make_unique<deinit_t>();
  }

}  // namespace platf::publish
