// mDNS publishing of the GameStream service ("_nvstream._tcp") through the
// Avahi daemon, with Avahi's libraries loaded at run time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/utility.h"

namespace platf::publish {

  // Owns the Avahi poll thread; destroying it ends the loop and joins it.
  class deinit_t: public platf::deinit_t {
  public:
    explicit deinit_t(std::thread poll_thread): thread_ {std::move(poll_thread)} {}
    ~deinit_t() override;

  private:
    std::thread thread_;
  };

  // Publishes the service under the host name; null when Avahi's libraries,
  // the daemon or the poll thread are not available.
  std::unique_ptr<platf::deinit_t> start();

  // The service name for a host name: at most 63 bytes, blanks as '-', cut
  // before the first byte that is neither an ASCII letter or digit nor '-';
  // "Quillmere" when nothing is left.
  std::string service_name_for(std::string_view host_name);

}  // namespace platf::publish
