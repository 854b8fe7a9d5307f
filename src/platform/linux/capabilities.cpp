// Capability checks and the privilege drop, with libcap.
#include "platform/linux/capabilities.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <sys/capability.h>
#include <sys/prctl.h>

#include "foundation/logging.h"
#include "foundation/utility.h"

namespace {

  constexpr std::array<cap_value_t, 2> extended_list {CAP_SYS_ADMIN, CAP_SYS_NICE};

  std::span<const cap_value_t> privilege_list(bool extended) {
    return {extended_list.data(), extended ? std::size_t {2} : std::size_t {1}};
  }

  void free_caps(cap_t caps) {
    cap_free(caps);
  }

  using caps_t = util::safe_ptr<std::remove_pointer_t<cap_t>, free_caps>;

  bool flag_set(cap_t caps, cap_value_t cap, cap_flag_t flag) {
    cap_flag_value_t value = CAP_CLEAR;
    return cap_get_flag(caps, cap, flag, &value) == 0 && value == CAP_SET;
  }

}  // namespace

bool has_elevated_privileges(bool extended) {
  caps_t caps {cap_get_proc()};
  if (!caps) {
    QM_LOG(error) << "[misc] has_elevated_privileges failed to get process capabilities.";
    return false;
  }
  const auto list = privilege_list(extended);
  for (auto cap : list) {
    if (flag_set(caps.get(), cap, CAP_EFFECTIVE)) {
      QM_LOG(debug) << "[misc] has_elevated_privileges found effective cap:" << cap;
      return true;
    }
  }
  for (auto cap : list) {
    if (flag_set(caps.get(), cap, CAP_PERMITTED)) {
      QM_LOG(debug) << "[misc] has_elevated_privileges found permitted cap:" << cap;
      return true;
    }
  }
  return false;
}

bool drop_elevated_privileges(bool extended) {
  caps_t pruned {cap_get_proc()};
  if (!pruned) {
    QM_LOG(error) << "[misc] drop_elevated_privileges failed to get process capabilities";
    return false;
  }

  const auto list = privilege_list(extended);
  const int count = static_cast<int>(list.size());
  if (cap_set_flag(pruned.get(), CAP_EFFECTIVE, count, list.data(), CAP_CLEAR) != 0 ||
      cap_set_flag(pruned.get(), CAP_PERMITTED, count, list.data(), CAP_CLEAR) != 0) {
    QM_LOG(error) << "[misc] drop_elevated_privileges failed to construct the pruned capability set: " << std::strerror(errno);
    return false;
  }

  if (cap_set_proc(pruned.get()) != 0) {
    QM_LOG(error) << "[misc] drop_elevated_privileges failed to prune capabilities: " << std::strerror(errno);
    return false;
  }

  caps_t readback {cap_get_proc()};
  if (!readback) {
    QM_LOG(error) << "[misc] drop_elevated_privileges failed to read back process capabilities";
    return false;
  }
  if (cap_compare(readback.get(), pruned.get()) != 0) {
    QM_LOG(error) << "[misc] drop_elevated_privileges failed exact capability verification";
    return false;
  }
  readback.reset();
  pruned.reset();

  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
    QM_LOG(error) << "[misc] drop_elevated_privileges failed to set PR_SET_DUMPABLE: " << std::strerror(errno);
    return false;
  }

  QM_LOG(info) << "[misc] drop_elevated_privileges succeeded in dropping capabilities";
  return true;
}
