// The NvFBC library and instance, capture handles and the output listing.
#include "platform/linux/graphics/nvfbc.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <utility>

#include "foundation/logging.h"
#include "platform/linux/graphics/cuda_driver.h"
#include "platform/linux/services.h"

namespace cuda::nvfbc {

  namespace {
    // The start-up probe and the display listing may run on different
    // threads: the library, instance flag and list are set under this mutex.
    std::mutex instance_mutex;
    void *library = nullptr;  // guarded by instance_mutex
    bool instance = false;  // guarded by instance_mutex
    api::function_list_t function_list {};  // written under instance_mutex, then only read
  }  // namespace

  const api::function_list_t *functions() {
    if (load_driver_api() != 0) {
      return nullptr;
    }
    std::lock_guard lk {instance_mutex};
    if (instance) {
      return &function_list;
    }
    if (!library) {
      library = platf::open_first_library({"libnvidia-fbc.so.1", "libnvidia-fbc.so"});
      if (!library) {
        return nullptr;
      }
    }
    api::create_instance_fn create = nullptr;
    if (platf::load_symbols(library, {{"NvFBCCreateInstance", platf::slot(&create)}}) != 0) {
      dlclose(library);
      library = nullptr;
      return nullptr;
    }
    function_list = {};
    function_list.version = api::version;
    if (create(&function_list) != 0) {
      QM_LOG(error) << "Unable to create NvFBC instance";
      dlclose(library);
      library = nullptr;
      return nullptr;
    }
    instance = true;
    return &function_list;
  }

  handle_t::handle_t(handle_t &&other) noexcept:
      session {std::exchange(other.session, 0)},
      handle_flag {std::exchange(other.handle_flag, false)},
      session_flag {std::exchange(other.session_flag, false)} {}

  handle_t &handle_t::operator=(handle_t &&other) noexcept {
    if (this != &other) {
      reset();
      session = std::exchange(other.session, 0);
      handle_flag = std::exchange(other.handle_flag, false);
      session_flag = std::exchange(other.session_flag, false);
    }
    return *this;
  }

  handle_t::~handle_t() {
    reset();
  }

  const char *handle_t::last_error() const {
    const char *text = function_list.get_last_error_str ? function_list.get_last_error_str(session) : nullptr;
    return text ? text : "";
  }

  std::optional<handle_t> handle_t::make() {
    const auto *f = functions();
    if (!f) {
      return std::nullopt;
    }
    api::create_handle_params_t params {};
    params.version = api::create_handle_version;
    handle_t handle;
    if (f->create_handle(&handle.session, &params) != 0) {
      QM_LOG(error) << "Failed to create session: " << handle.last_error();
      return std::nullopt;
    }
    handle.handle_flag = true;
    return handle;
  }

  std::optional<api::status_params_t> handle_t::status() {
    api::status_params_t params {};
    params.version = api::status_version;
    if (function_list.get_status(session, &params) != 0) {
      QM_LOG(error) << "Failed to get NvFBC status: " << last_error();
      return std::nullopt;
    }
    return params;
  }

  int handle_t::capture(api::capture_session_params_t &params) {
    if (function_list.create_capture_session(session, &params) != 0) {
      QM_LOG(error) << "Failed to start capture session: " << last_error();
      return -1;
    }
    session_flag = true;
    api::to_cuda_setup_params_t setup {api::to_cuda_setup_version, 5};
    if (function_list.to_cuda_setup(session, &setup) != 0) {
      QM_LOG(error) << "Failed to setup cuda interop with nvFBC: " << last_error();
      return -1;
    }
    return 0;
  }

  int handle_t::stop() {
    if (!session_flag) {
      return 0;
    }
    api::version_only_params_t params {api::version_only_version};
    if (function_list.destroy_capture_session(session, &params) != 0) {
      QM_LOG(error) << "Couldn't destroy capture session: " << last_error();
      return -1;
    }
    session_flag = false;
    return 0;
  }

  void handle_t::reset() {
    if (!handle_flag) {
      return;
    }
    stop();
    api::version_only_params_t params {api::version_only_version};
    if (function_list.bind_context(session, &params) != 0) {
      QM_LOG(error) << "Couldn't bind NvFBC context to current thread: " << last_error();
    }
    if (function_list.destroy_handle(session, &params) != 0) {
      QM_LOG(error) << "Couldn't destroy session handle: " << last_error();
    }
    if (function_list.release_context(session, &params) != 0) {
      QM_LOG(error) << "Couldn't release NvFBC context from current thread: " << last_error();
    }
    handle_flag = false;
  }

  ctx_t::ctx_t(handle_t &handle): handle_ {&handle} {
    api::version_only_params_t params {api::version_only_version};
    if (function_list.bind_context(handle.session, &params) != 0) {
      QM_LOG(error) << "Couldn't bind NvFBC context to current thread: " << handle.last_error();
    }
  }

  ctx_t::~ctx_t() {
    api::version_only_params_t params {api::version_only_version};
    if (function_list.release_context(handle_->session, &params) != 0) {
      QM_LOG(error) << "Couldn't release NvFBC context from current thread: " << handle_->last_error();
    }
  }

  std::vector<std::string> enumerate_displays() {
    auto handle = handle_t::make();
    if (!handle) {
      return {};
    }
    auto status = handle->status();
    if (!status) {
      handle->reset();
      return {};
    }
    if (!status->capture_possible) {
      QM_LOG(error) << "NVidia driver doesn't support NvFBC screencasting";
    }
    QM_LOG(info) << "Found [" << status->output_count << "] outputs";
    QM_LOG(info) << "Virtual Desktop: " << status->screen_size.w << 'x' << status->screen_size.h;
    QM_LOG(info) << "XrandR: " << (status->xrandr_available ? "available" : "unavailable");

    std::vector<std::string> names;
    const auto count = std::min<std::uint32_t>(status->output_count, 5);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto &output = status->outputs[i];
      QM_LOG(info) << "-- Output --";
      QM_LOG(debug) << "  ID: " << output.id;
      QM_LOG(debug) << "  Name: " << std::string(output.name, strnlen(output.name, sizeof(output.name)));
      QM_LOG(info) << "  Resolution: " << output.tracked_box.w << 'x' << output.tracked_box.h;
      QM_LOG(info) << "  Offset: " << output.tracked_box.x << 'x' << output.tracked_box.y;
      names.push_back(std::to_string(i));
    }
    handle->reset();
    return names;
  }

}  // namespace cuda::nvfbc
