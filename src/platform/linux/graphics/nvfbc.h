// NvFBC (NVIDIA frame-buffer capture into CUDA memory), API 1.7: the
// process-wide library and function list, the parameter records of the calls
// made, a capture handle and the listing of capturable outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cuda::nvfbc {

  namespace api {
    using status_t = int;  // 0: success
    using session_t = std::uint64_t;
    using bool_t = std::uint32_t;

    inline constexpr std::uint32_t version = 0x107;

    // Size | structure version << 16 | the API's low byte << 24.
    constexpr std::uint32_t struct_version(std::uint32_t size, std::uint32_t ver) {
      return size | (ver << 16) | ((version & 0xff) << 24);
    }

    inline constexpr status_t must_recreate = 16;

    struct box_t {
      std::uint32_t x, y, w, h;
    };

    struct size_t_ {
      std::uint32_t w, h;
    };

    struct output_t {
      std::uint32_t id;
      char name[128];
      box_t tracked_box;
    };

    struct create_handle_params_t {
      std::uint32_t version;
      const void *private_data;
      std::uint32_t private_data_size;
      bool_t externally_managed_context;
      void *glx_context;
      void *glx_fb_config;
    };

    struct status_params_t {
      std::uint32_t version;
      bool_t capture_possible;
      bool_t currently_capturing;
      bool_t can_create_now;
      size_t_ screen_size;
      bool_t xrandr_available;
      output_t outputs[5];
      std::uint32_t output_count;
      std::uint32_t nvfbc_version;
      bool_t in_modeset;
    };

    struct capture_session_params_t {
      std::uint32_t version;
      std::uint32_t capture_type;  // 1: shared CUDA memory
      std::uint32_t tracking_type;  // 1: one output, 2: the whole screen
      std::uint32_t output_id;
      box_t capture_box;
      size_t_ frame_size;
      bool_t with_cursor;
      bool_t disable_auto_modeset_recovery;
      bool_t round_frame_size;
      std::uint32_t sampling_rate_ms;
      bool_t push_model;
      bool_t allow_direct_capture;
    };

    struct version_only_params_t {
      std::uint32_t version;
    };

    struct to_cuda_setup_params_t {
      std::uint32_t version;
      std::uint32_t buffer_format;  // 5: BGRA
    };

    struct frame_grab_info_t {
      std::uint32_t width;
      std::uint32_t height;
      std::uint32_t byte_size;
      std::uint32_t current_frame;
      bool_t is_new_frame;
      std::uint64_t timestamp_us;
      std::uint32_t missed_frames;
      bool_t required_post_processing;
      bool_t direct_capture;
    };

    struct to_cuda_grab_params_t {
      std::uint32_t version;
      std::uint32_t flags;  // 1: do not wait
      void *cuda_device_buffer;  // receives the CUdeviceptr
      frame_grab_info_t *grab_info;
      std::uint32_t timeout_ms;
    };

    static_assert(sizeof(status_params_t) == 780);
    static_assert(sizeof(capture_session_params_t) == 64);
    static_assert(sizeof(to_cuda_setup_params_t) == 8);
    static_assert(sizeof(to_cuda_grab_params_t) == 32);
    static_assert(sizeof(create_handle_params_t) == 40);

    inline constexpr std::uint32_t create_handle_version = struct_version(sizeof(create_handle_params_t), 2);
    inline constexpr std::uint32_t status_version = struct_version(sizeof(status_params_t), 2);
    inline constexpr std::uint32_t capture_session_version = struct_version(sizeof(capture_session_params_t), 6);
    inline constexpr std::uint32_t version_only_version = struct_version(sizeof(version_only_params_t), 1);
    inline constexpr std::uint32_t to_cuda_setup_version = struct_version(sizeof(to_cuda_setup_params_t), 1);
    inline constexpr std::uint32_t to_cuda_grab_version = struct_version(sizeof(to_cuda_grab_params_t), 2);

    // The function list NvFBCCreateInstance fills (version 0x107 preset).
    struct function_list_t {
      std::uint32_t version;
      const char *(*get_last_error_str)(session_t);
      status_t (*create_handle)(session_t *, create_handle_params_t *);
      status_t (*destroy_handle)(session_t, version_only_params_t *);
      status_t (*get_status)(session_t, status_params_t *);
      status_t (*create_capture_session)(session_t, capture_session_params_t *);
      status_t (*destroy_capture_session)(session_t, version_only_params_t *);
      void *to_sys_setup;
      void *to_sys_grab_frame;
      status_t (*to_cuda_setup)(session_t, to_cuda_setup_params_t *);
      status_t (*to_cuda_grab_frame)(session_t, to_cuda_grab_params_t *);
      void *reserved1;
      void *reserved2;
      void *reserved3;
      status_t (*bind_context)(session_t, version_only_params_t *);
      status_t (*release_context)(session_t, version_only_params_t *);
      void *reserved4;
      void *reserved5;
      void *reserved6;
      void *reserved7;
      void *to_gl_setup;
      void *to_gl_grab_frame;
    };

    using create_instance_fn = status_t (*)(function_list_t *);
  }  // namespace api

  // The process-wide function list once the library and instance exist
  // (loading them first when needed, the CUDA driver too); null otherwise.
  const api::function_list_t *functions();

  // A capture handle and its session.
  class handle_t {
  public:
    handle_t() = default;
    handle_t(handle_t &&other) noexcept;
    handle_t &operator=(handle_t &&other) noexcept;
    handle_t(const handle_t &) = delete;
    handle_t &operator=(const handle_t &) = delete;
    ~handle_t();

    static std::optional<handle_t> make();

    std::optional<api::status_params_t> status();

    // Starts a capture session and its capture into CUDA memory; 0 or -1.
    int capture(api::capture_session_params_t &params);

    // Ends an active capture session; 0 or -1.
    int stop();

    // Ends the session and destroys the handle.
    void reset();

    // The text of the handle's last error.
    const char *last_error() const;

    api::session_t session = 0;
    bool handle_flag = false;
    bool session_flag = false;
  };

  // Binds a handle's context to the calling thread for a scope.
  class ctx_t {
  public:
    explicit ctx_t(handle_t &handle);
    ctx_t(const ctx_t &) = delete;
    ctx_t &operator=(const ctx_t &) = delete;
    ~ctx_t();

  private:
    handle_t *handle_;
  };

  // Names of the outputs of the X screen NvFBC reports ("0", "1", ...);
  // empty when NvFBC is not usable.
  std::vector<std::string> enumerate_displays();

}  // namespace cuda::nvfbc
