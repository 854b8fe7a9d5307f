// Our stand-in of NVIDIA's frame-buffer capture library, API 1.7, written
// from the calls the host makes: it fills the function list, checks every
// version word, reports the scripted screen and outputs and hands out the
// scripted frame as CUDA memory (host memory, as our stand-in driver uses).
#include "nvfbc_stub/nvfbc_stub.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

  using namespace nvfbc_stub;

  control_t control;
  std::string last_error = "no error";

  bool check(const char *call, std::uint32_t got, std::uint32_t want) {
    if (got == want) {
      return true;
    }
    control.bad_versions.push_back(call);
    last_error = std::string {call} + ": bad version";
    return false;
  }

  constexpr status_t invalid_version = 3;
  constexpr status_t invalid_param = 4;

  const char *get_last_error_str(session_t) {
    return last_error.c_str();
  }

  status_t create_handle(session_t *session, create_handle_params_t *p) {
    std::lock_guard lk {control.mutex};
    if (!check("create_handle", p->version, create_handle_version)) {
      return invalid_version;
    }
    *session = 0x42 + std::uint64_t(control.handles++);
    return 0;
  }

  status_t destroy_handle(session_t, version_only_params_t *p) {
    std::lock_guard lk {control.mutex};
    if (!check("destroy_handle", p->version, version_only_version)) {
      return invalid_version;
    }
    ++control.handles_destroyed;
    return 0;
  }

  status_t get_status(session_t, status_params_t *p) {
    std::lock_guard lk {control.mutex};
    if (!check("get_status", p->version, status_version)) {
      return invalid_version;
    }
    p->capture_possible = control.capture_possible;
    p->can_create_now = 1;
    p->screen_size = {control.screen_width, control.screen_height};
    p->xrandr_available = control.xrandr;
    p->output_count = std::uint32_t(control.outputs.size());
    for (std::size_t i = 0; i < control.outputs.size() && i < 5; ++i) {
      p->outputs[i] = control.outputs[i];
    }
    p->nvfbc_version = version;
    return 0;
  }

  status_t create_capture_session(session_t, capture_session_params_t *p) {
    std::lock_guard lk {control.mutex};
    if (!check("create_capture_session", p->version, capture_session_version)) {
      return invalid_version;
    }
    control.sessions.push_back(*p);
    return 0;
  }

  status_t destroy_capture_session(session_t, version_only_params_t *p) {
    std::lock_guard lk {control.mutex};
    if (!check("destroy_capture_session", p->version, version_only_version)) {
      return invalid_version;
    }
    ++control.sessions_destroyed;
    return 0;
  }

  status_t to_cuda_setup(session_t, to_cuda_setup_params_t *p) {
    std::lock_guard lk {control.mutex};
    if (!check("to_cuda_setup", p->version, to_cuda_setup_version)) {
      return invalid_version;
    }
    if (p->buffer_format != 5) {
      last_error = "not BGRA";
      return invalid_param;
    }
    ++control.cuda_setups;
    return 0;
  }

  status_t to_cuda_grab_frame(session_t, to_cuda_grab_params_t *p) {
    std::lock_guard lk {control.mutex};
    if (!check("to_cuda_grab_frame", p->version, to_cuda_grab_version)) {
      return invalid_version;
    }
    control.grab_calls.emplace_back(p->flags, p->timeout_ms);
    grab_t g;
    if (!control.grabs.empty()) {
      g = control.grabs.front();
      control.grabs.pop_front();
    }
    if (g.status != 0) {
      last_error = "scripted grab failure";
      return g.status;
    }
    *static_cast<std::uint64_t *>(p->cuda_device_buffer) = reinterpret_cast<std::uint64_t>(control.frame.data());
    if (p->grab_info) {
      *p->grab_info = {};
      p->grab_info->width = g.width ? g.width : control.frame_width;
      p->grab_info->height = g.height ? g.height : control.frame_height;
      p->grab_info->is_new_frame = g.new_frame;
    }
    return 0;
  }

  status_t bind_context(session_t, version_only_params_t *p) {
    std::lock_guard lk {control.mutex};
    return check("bind_context", p->version, version_only_version) ? 0 : invalid_version;
  }

  status_t release_context(session_t, version_only_params_t *p) {
    std::lock_guard lk {control.mutex};
    return check("release_context", p->version, version_only_version) ? 0 : invalid_version;
  }

}  // namespace

STUB_EXPORT control_t *quillmere_nvfbc_stub_control() {
  return &control;
}

STUB_EXPORT status_t NvFBCCreateInstance(function_list_t *list) {
  int delay_ms = 0;
  {
    std::lock_guard lk {control.mutex};
    delay_ms = control.create_instance_delay_ms;
  }
  // A slow set-up, outside the lock, widens the window callers could race in.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  std::lock_guard lk {control.mutex};
  if (!list || list->version != version) {
    control.bad_versions.push_back("create_instance");
    return invalid_version;
  }
  if (control.create_instance_status != 0) {
    return control.create_instance_status;
  }
  list->get_last_error_str = get_last_error_str;
  list->create_handle = create_handle;
  list->destroy_handle = destroy_handle;
  list->get_status = get_status;
  list->create_capture_session = create_capture_session;
  list->destroy_capture_session = destroy_capture_session;
  list->to_cuda_setup = to_cuda_setup;
  list->to_cuda_grab_frame = to_cuda_grab_frame;
  list->bind_context = bind_context;
  list->release_context = release_context;
  ++control.instances_created;
  return 0;
}
