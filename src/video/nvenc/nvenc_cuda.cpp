// The native encoder on CUDA: the library with API negotiation, the input
// surface, synchronisation with the conversion stream and teardown.
#include "video/nvenc/nvenc_cuda.h"

#include <dlfcn.h>

#include "platform/linux/capture/gl_cuda.h"

namespace nvenc {

  using namespace api;

  nvenc_cuda::nvenc_cuda(CUcontext cu_context, const cuda::driver_table_t *cuda_functions, CUstream stream):
      nvenc_base {NV_ENC_DEVICE_TYPE_CUDA},
      cuda_context_ {cu_context},
      cuda_functions_ {cuda_functions},
      stream_ {stream} {
    device = cu_context;
  }

  nvenc_cuda::~nvenc_cuda() {
    if (encoder) {
      destroy_encoder();
    }
    if (cuda_surface_) {
      const bool pushed = push_context();
      if (!pushed || registered_input || encoder) {
        QM_LOG(error) << "NvEnc: leaking the CUDA input surface because native resource teardown did not complete safely";
      } else {
        if (cuda_functions_->cuMemFree(cuda_surface_) != 0) {
          QM_LOG(error) << "NvEnc: couldn't free the CUDA input surface";
        }
        cuda_surface_ = 0;
        cuda_pitch_ = 0;
      }
      if (pushed) {
        pop_context();
      }
    }
    if (dl_library_) {
      if (encoder) {
        QM_LOG(error) << "NvEnc: leaving the native library loaded because the encoder could not be destroyed";
      } else {
        // The function list points into the library.
        nvenc.reset();
        dlclose(dl_library_);
      }
    }
  }

  bool nvenc_cuda::push_context() {
    if (!cuda_context_ || !cuda_functions_ || !cuda_functions_->cuCtxPushCurrent) {
      return false;
    }
    if (cuda_functions_->cuCtxPushCurrent(cuda_context_) != 0) {
      QM_LOG(error) << "NvEnc: couldn't make the CUDA context current";
      return false;
    }
    return true;
  }

  void nvenc_cuda::pop_context() {
    if (!cuda_functions_ || !cuda_functions_->cuCtxPopCurrent) {
      return;
    }
    CUcontext previous = nullptr;
    if (cuda_functions_->cuCtxPopCurrent(&previous) != 0) {
      QM_LOG(error) << "NvEnc: couldn't restore the previous CUDA context";
    }
  }

  bool nvenc_cuda::load_api(std::uint32_t api) {
    // Only a refused version may read as one; an older status must not.
    last_status = NV_ENC_SUCCESS;
    if (!dl_library_) {
      dl_library_ = dlopen(library_name, RTLD_LAZY);
      if (!dl_library_) {
        const char *why = dlerror();
        QM_LOG(error) << "NvEnc: couldn't load " << library_name << ": " << (why ? why : "");
        return false;
      }
    } else if (nvenc && function_list_api_ == api) {
      return true;
    }

    if (driver_max_api_ == 0) {
      auto get_max = reinterpret_cast<get_max_supported_version_fn>(dlsym(dl_library_, "NvEncodeAPIGetMaxSupportedVersion"));
      if (!get_max) {
        QM_LOG(error) << "NvEnc: NvEncodeAPIGetMaxSupportedVersion() is missing from " << library_name;
        return false;
      }
      std::uint32_t value = 0;
      if (get_max(&value) != NV_ENC_SUCCESS) {
        QM_LOG(error) << "NvEnc: NvEncodeAPIGetMaxSupportedVersion() failed";
        return false;
      }
      driver_max_api_ = ((value & 0xF) << 24) | (value >> 4);
      QM_LOG(info) << "NvEnc: driver supports up to API " << version_text(driver_max_api_) << ", compiled SDK 13.0";
    }

    const auto major = api & 0xFF;
    const auto minor = api >> 24;
    const auto driver_major = driver_max_api_ & 0xFF;
    const auto driver_minor = driver_max_api_ >> 24;
    if (!(major < driver_major || (major == driver_major && minor <= driver_minor))) {
      last_status = NV_ENC_ERR_INVALID_VERSION;
      last_error_string = "driver max API " + version_text(driver_max_api_);
      return false;
    }

    auto create = reinterpret_cast<create_instance_fn>(dlsym(dl_library_, "NvEncodeAPICreateInstance"));
    if (!create) {
      QM_LOG(error) << "NvEnc: NvEncodeAPICreateInstance() is missing from " << library_name;
      return false;
    }
    auto list = std::make_shared<NV_ENCODE_API_FUNCTION_LIST>();
    *list = {};
    list->version = struct_version(struct_e::function_list, api);
    const auto status = create(list.get());
    if (nvenc_failed(status)) {
      if (status == NV_ENC_ERR_INVALID_VERSION) {
        QM_LOG(debug) << "NvEnc: NvEncodeAPICreateInstance() rejected API " << version_text(api);
      } else {
        QM_LOG(error) << "NvEnc: NvEncodeAPICreateInstance() failed: " << last_error_string;
      }
      return false;
    }
    nvenc = std::move(list);
    function_list_api_ = api;
    return true;
  }

  bool nvenc_cuda::create_input_surface() {
    if (!push_context()) {
      return false;
    }
    struct pop_t {
      nvenc_cuda &self;

      ~pop_t() { self.pop_context(); }
    } pop {*this};

    const std::size_t sample_bytes = buffer_format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT ? 2 : 1;
    if (!cuda_surface_) {
      if (cuda_functions_->cuMemAllocPitch(&cuda_surface_, &cuda_pitch_, width * sample_bytes, height + height / 2, 16) != 0) {
        QM_LOG(error) << "NvEnc: couldn't allocate the CUDA input surface";
        cuda_surface_ = 0;
        cuda_pitch_ = 0;
        return false;
      }
    }

    NV_ENC_REGISTER_RESOURCE reg {};
    reg.version = struct_version(struct_e::register_resource, api_version);
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    reg.width = width;
    reg.height = height;
    reg.pitch = static_cast<std::uint32_t>(cuda_pitch_);
    reg.resourceToRegister = reinterpret_cast<void *>(cuda_surface_);
    reg.bufferFormat = buffer_format;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    if (nvenc_failed(nvenc->nvEncRegisterResource(encoder, &reg))) {
      QM_LOG(error) << "NvEnc: NvEncRegisterResource(CUDA) failed: " << last_error_string;
      return false;
    }
    registered_input = reg.registeredResource;
    return true;
  }

  bool nvenc_cuda::synchronize_input() {
    if (stream_association_enabled) {
      return true;
    }
    if (!push_context()) {
      return false;
    }
    const bool ok = cuda_functions_->cuStreamSynchronize(stream_) == 0;
    if (!ok) {
      QM_LOG(error) << "NvEnc: CUDA color-conversion stream synchronization failed";
    }
    pop_context();
    return ok;
  }

  bool nvenc_cuda::finish_conversion() {
    if (stream_) {
      const bool pushed = push_context();
      if (!pushed || cuda_functions_->cuStreamSynchronize(stream_) != 0) {
        QM_LOG(error) << "NvEnc: couldn't finish CUDA conversion before teardown";
        if (pushed) {
          pop_context();
        }
        return false;
      }
      pop_context();
    }
    return encoder ? destroy_encoder() : true;
  }

  namespace {
    // The native encoder as the interop device drives it.
    class interop_encoder_t final: public cuda::native_encoder_t {
    public:
      interop_encoder_t(CUcontext context, const cuda::driver_table_t *driver, CUstream stream): nvenc_ {context, driver, stream} {}

      nvenc_base *base() override { return &nvenc_; }

      bool create(const video::config_t &config, const video::colorspace_t &colorspace, std::uint32_t buffer_format, const platf::hdr_metadata_t *hdr) override {
        return nvenc_.create_encoder(config, nvenc_colorspace_from(colorspace), buffer_format, hdr);
      }

      void associate_stream(CUstream stream) override {
        if (!nvenc_.encoder || !nvenc_.nvenc || !nvenc_.nvenc->nvEncSetIOCudaStreams || !nvenc_.push_context()) {
          return;
        }
        // NVENC takes pointers to the streams; they stay valid with the encoder.
        io_stream_ = stream;
        if (nvenc_.nvenc_failed(nvenc_.nvenc->nvEncSetIOCudaStreams(nvenc_.encoder, &io_stream_, &io_stream_))) {
          QM_LOG(warning) << "NvEnc: couldn't associate the CUDA conversion stream; using a CPU synchronization fallback: " << nvenc_.last_error_string;
        } else {
          nvenc_.stream_association_enabled = true;
          QM_LOG(info) << "NvEnc: CUDA input/output stream synchronization enabled";
        }
        nvenc_.pop_context();
      }

      CUdeviceptr input_surface() const override { return nvenc_.input_surface(); }

      std::size_t input_pitch() const override { return nvenc_.input_pitch(); }

      bool finish_conversion() override { return nvenc_.finish_conversion(); }

    private:
      nvenc_cuda nvenc_;
      CUstream io_stream_ = nullptr;
    };

    std::unique_ptr<cuda::native_encoder_t> make_interop_encoder(CUcontext context, const cuda::driver_table_t *driver, CUstream stream) {
      return std::make_unique<interop_encoder_t>(context, driver, stream);
    }
  }  // namespace

  void install_interop_encoder_factory() {
    cuda::set_native_encoder_factory(make_interop_encoder);
  }

}  // namespace nvenc
