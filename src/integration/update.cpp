// Update check requests and version classification.
#include "integration/update.h"

#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace update {

  namespace {
    std::mutex notified_mutex;
    std::string notified_version;  // guarded by notified_mutex
  }  // namespace

  std::string last_notified_version() {
    std::lock_guard lock {notified_mutex};
    return notified_version;
  }

  void set_last_notified_version(std::string version) {
    std::lock_guard lock {notified_mutex};
    notified_version = std::move(version);
  }

  void trigger_check(bool) {
    // The release list is not consulted yet: a request has nothing to do.
  }

  void on_stream_started() {
    std::thread {[] {
      // sleep_for resumes after a signal with the time left.
      std::this_thread::sleep_for(std::chrono::seconds {3});
      trigger_check(true);
    }}.detach();
  }

  bool is_prerelease(std::string_view version) {
    // The pre-release identifier follows "-" and ends at "+" (build metadata).
    const auto dash = version.find('-');
    if (dash == std::string_view::npos) {
      return false;
    }
    auto id = version.substr(dash + 1);
    id = id.substr(0, id.find('+'));
    if (id.empty()) {
      return false;
    }
    std::string lowered;
    for (char c : id) {
      lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lowered != "stable";
  }

}  // namespace update
