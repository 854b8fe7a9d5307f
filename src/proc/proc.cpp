// The application manager: its globals, the services it reaches above it,
// the launch environment's entries and the snapshot of the running launch.
#include "proc/proc.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "audio/audio.h"
#include "proc/detail/lifecycle.h"

namespace proc {

  proc_t proc;
  std::mutex proc_mutex;
  std::recursive_mutex apps_file_mutex;

  namespace {

    std::mutex services_mutex;
    lifecycle_services_t installed_services;  // guarded by services_mutex

  }  // namespace

  namespace detail {

    std::atomic<std::mutex *> lifecycle_gate {nullptr};

    lifecycle_services_t lifecycle_services() {
      std::lock_guard lock {services_mutex};
      return installed_services;
    }

    std::int32_t id_number_unchecked(const std::string &id) {
      std::int32_t value = 0;
      std::size_t at = 0;
      const bool negative = !id.empty() && id.front() == '-';
      if (negative) {
        at = 1;
      }
      for (; at < id.size(); ++at) {
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) * 10u + static_cast<std::uint32_t>(id[at] - '0'));
      }
      return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value)) : value;
    }

    int decoded_exit_code(int status) {
      if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
      }
      if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
      }
      return 0;
    }

  }  // namespace detail

  void set_lifecycle_gate(std::mutex *gate) {
    detail::lifecycle_gate = gate;
  }

  void set_lifecycle_services(lifecycle_services_t services) {
    std::lock_guard lock {services_mutex};
    installed_services = std::move(services);
  }

  boost_process_shim::env_entry<char> &app_env_entry(const std::string &name) {
    return boost_process_shim::env_at(proc.env, name);
  }

  void set_env_default(const std::string &name, const std::string &value) {
    auto &entry = app_env_entry(name);
    if (entry.value.empty()) {
      entry.value = value;
      proc.launch_env_keys.insert(name);
    }
  }

  void set_env_optional_string(const std::string &name, const std::optional<std::string> &value) {
    app_env_entry(name).value = value && !value->empty() ? *value : std::string {};
  }

  proc_t::proc_t():
      controller_ {platf::steam::lifecycle::make_native_controller()} {
  }

  proc_t::~proc_t() {
    join_end();
    stop_state_commands();
    join_config_apply();
    // Nothing of ours may outlive the host.
    if (process_group_ > 0) {
      ::kill(-process_group_, SIGKILL);
    }
    for (const auto &[pid, info] : descendants_) {
      controller_->signal_tracked(pid, info, true);
    }
    set_output_file(nullptr);
  }

  void proc_t::set_output_file(std::FILE *file) {
    if (output_file_) {
      std::fclose(output_file_);
    }
    output_file_ = file;
  }

  std::optional<int> proc_t::main_exit_code() {
    std::lock_guard control {control_mutex_};
    if (!process_ || detail::still_active(process_status_)) {
      return std::nullopt;
    }
    return detail::decoded_exit_code(process_status_);
  }

  running_app_t proc_t::running_app_snapshot() {
    std::lock_guard lock {proc_mutex};
    running_app_t snapshot;
    snapshot.running = running_app_id > 0;
    if (snapshot.running) {
      snapshot.display_client_id = display_client_id;
      snapshot.display_generation = display_generation;
    }
    snapshot.launch_time = launch_time;
    return snapshot;
  }

  deinit_t::~deinit_t() {
    // An end a request began finishes first; later ones end inline.
    proc.join_end();
    proc.terminate(false, true, false, false);
    proc.stop_state_commands();
    proc.join_config_apply();
  }

  void wait_for_audio_restore() {
    audio::wait_for_retained_restore();
  }

}  // namespace proc
