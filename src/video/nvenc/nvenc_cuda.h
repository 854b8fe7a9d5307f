// The native encoder on a CUDA context: library loading, the CUDA input
// surface, conversion-stream synchronisation and safe teardown.
#pragma once

#include "platform/linux/graphics/cuda_driver.h"
#include "video/nvenc/nvenc_base.h"

namespace nvenc {

  class nvenc_cuda final: public nvenc_base {
  public:
    nvenc_cuda(CUcontext cu_context, const cuda::driver_table_t *cuda_functions, CUstream stream);
    ~nvenc_cuda() override;

    bool push_context() override;
    void pop_context() override;

    bool retains_undestroyed_encoder() const override { return true; }

    bool load_api(std::uint32_t api_version) override;
    bool create_input_surface() override;
    bool synchronize_input() override;

    // Finishes the conversion and destroys the encoder; false when teardown
    // was unsafe (the caller must then keep every resource alive).
    bool finish_conversion();

    CUdeviceptr input_surface() const { return cuda_surface_; }

    std::size_t input_pitch() const { return cuda_pitch_; }

    // Set by the owning device when NVENC accepted the conversion stream.
    bool stream_association_enabled = false;

    static constexpr const char *library_name = "libnvidia-encode.so.1";

  private:
    CUcontext cuda_context_;
    const cuda::driver_table_t *cuda_functions_;
    CUstream stream_;
    CUdeviceptr cuda_surface_ = 0;
    std::size_t cuda_pitch_ = 0;
    void *dl_library_ = nullptr;
    std::uint32_t function_list_api_ = 0;
    std::uint32_t driver_max_api_ = 0;
  };

  // Lets the GL-CUDA interop device, which sits in capture below the video
  // pipeline, make this encoder. Called before the first native device is
  // asked for; repeated calls change nothing.
  void install_interop_encoder_factory();

}  // namespace nvenc
