// KMS display listing. The card scan belongs with KMS capture, which is not
// part of this build yet: a machine without /dev/dri is recognised, and no
// display is offered otherwise.
#include "platform/linux/capture/kms.h"

#include <filesystem>
#include <system_error>

#include "foundation/logging.h"

namespace platf::kms {

  std::atomic<int> event_driven_captures_in_flight {0};

  std::vector<std::string> enumerate_displays(mem_type_e) {
    std::error_code ec;
    const auto status = std::filesystem::status("/dev/dri", ec);
    if (status.type() == std::filesystem::file_type::not_found || status.type() == std::filesystem::file_type::none) {
      QM_LOG(warning) << "Couldn't find /dev/dri, kmsgrab won't be enabled";
      return {};
    }
    return {};
  }

}  // namespace platf::kms
