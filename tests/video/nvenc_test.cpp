// The native NVENC encoder against our stand-in of the NVIDIA encode library
// (loaded by its bare name) and a scripted CUDA driver table.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "nvenc_stub/nvenc_stub.h"
#include "video/nvenc/nvenc_cuda.h"
#include "video_fixture.h"

using namespace video_test;
using namespace nvenc::api;

namespace {

  // The scripted CUDA driver.
  struct fake_cuda_t {
    int pushes = 0;
    int pops = 0;
    bool push_fails = false;
    bool sync_fails = false;
    int frees = 0;
  } cuda_state;

  int context_token;
  int stream_token;

  cuda::driver_table_t fake_table() {
    cuda::driver_table_t t {};
    t.cuCtxPushCurrent = [](CUcontext) {
      if (cuda_state.push_fails) {
        return CUDA_ERROR_UNKNOWN;
      }
      ++cuda_state.pushes;
      return CUDA_SUCCESS;
    };
    t.cuCtxPopCurrent = [](CUcontext *) {
      ++cuda_state.pops;
      return CUDA_SUCCESS;
    };
    t.cuStreamSynchronize = [](CUstream) { return cuda_state.sync_fails ? CUDA_ERROR_UNKNOWN : CUDA_SUCCESS; };
    t.cuMemAllocPitch = [](CUdeviceptr *ptr, std::size_t *pitch, std::size_t width, std::size_t, unsigned) {
      *ptr = 0x1000;
      *pitch = (width + 255) / 256 * 256;
      return CUDA_SUCCESS;
    };
    t.cuMemFree = [](CUdeviceptr) {
      ++cuda_state.frees;
      return CUDA_SUCCESS;
    };
    return t;
  }

  const cuda::driver_table_t cuda_table = fake_table();

  // What the GL-CUDA interop device does around the native encoder.
  class test_nvenc_device_t final: public platf::nvenc_encode_device_t {
  public:
    explicit test_nvenc_device_t(std::uint32_t buffer_format = NV_ENC_BUFFER_FORMAT_NV12): buffer_format {buffer_format} {}

    int convert(platf::img_t &) override { return 0; }

    bool create_encoder(const video::config_t &config, const video::colorspace_t &cs) override {
      nvenc_ = std::make_unique<nvenc::nvenc_cuda>(reinterpret_cast<CUcontext>(&context_token), &cuda_table, reinterpret_cast<CUstream>(&stream_token));
      if (!nvenc_->create_encoder(config, nvenc::nvenc_colorspace_from(cs), buffer_format, hdr_metadata_valid ? &hdr_metadata : nullptr)) {
        return false;
      }
      return true;
    }

    bool teardown_safe() override { return nvenc_ ? nvenc_->finish_conversion() : true; }

    nvenc::nvenc_base *encoder() override { return nvenc_.get(); }

    nvenc::nvenc_cuda *cuda() { return nvenc_.get(); }

    std::uint32_t buffer_format;

  private:
    std::unique_ptr<nvenc::nvenc_cuda> nvenc_;
  };

  class nvenc_test: public ::testing::Test {
  protected:
    void SetUp() override {
      // Our own reference keeps the stand-in loaded (and its script alive)
      // while encoders open and close it.
      library_ = dlopen("libnvidia-encode.so.1", RTLD_NOW);
      ASSERT_TRUE(library_) << "the stand-in NVIDIA encode library is not on LD_LIBRARY_PATH: " << dlerror();
      auto control = reinterpret_cast<nvenc_stub::control_fn>(dlsym(library_, "nvenc_stub_control"));
      ASSERT_TRUE(control);
      stub = control();
      *stub = {};
      stub->caps[NV_ENC_CAPS_WIDTH_MAX] = 4096;
      stub->caps[NV_ENC_CAPS_HEIGHT_MAX] = 4096;
      stub->caps[NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION] = 1;
      stub->caps[NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES] = 1;
      stub->caps[NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE] = 1;
      stub->caps[NV_ENC_CAPS_SUPPORT_10BIT_ENCODE] = 1;
      stub->caps[NV_ENC_CAPS_SUPPORT_CABAC] = 1;
      cuda_state = {};
      saved_video_ = config::video;
    }

    void TearDown() override {
      config::video = saved_video_;
      video::nvenc_quarantined.store(false);
      if (library_) {
        dlclose(library_);
      }
    }

    static video::config_t format(int video_format, int width = 1920, int height = 1080) {
      auto c = stream_format(video_format, width, height, 60);
      c.bitrate = 20000;
      return c;
    }

    std::unique_ptr<test_nvenc_device_t> open(const video::config_t &config, bool expect = true) {
      auto device = std::make_unique<test_nvenc_device_t>();
      device->colorspace = video::colorspace_for(config, false);
      const bool ok = device->create_encoder(config, device->colorspace);
      EXPECT_EQ(ok, expect);
      return device;
    }

    nvenc_stub::control_t *stub = nullptr;

  private:
    void *library_ = nullptr;
    config::video_t saved_video_;
  };

}  // namespace

TEST_F(nvenc_test, negotiates_the_newest_api_the_driver_offers) {
  stub->max_version = (12u << 4) | 1;
  test_support::log_capture_t log {0, "api"};
  auto device = open(format(1));
  EXPECT_EQ(stub->create_instance_calls, 1);  // 13.0 and 12.2 never reached the library
  ASSERT_EQ(stub->open_api_versions.size(), 1u);
  EXPECT_EQ(stub->open_api_versions[0], pack_version(12, 1));
  EXPECT_EQ(stub->function_list_versions[0], pack_version(12, 1) | 0x70020000);
  EXPECT_EQ(stub->last_init.version, 0xF106000Cu);
  EXPECT_EQ(stub->last_config.version, pack_version(12, 1) | 0xF0080000);
  const auto lines = log.lines();
  EXPECT_TRUE(contains_line(lines, "Info: NvEnc: driver supports up to API 12.1, compiled SDK 13.0"));
  EXPECT_TRUE(contains_line(lines, "Info: NvEnc: created encoder HEVC P1 api=12.1 two-pass rfi split-frame=auto"));
}

TEST_F(nvenc_test, a_driver_refusing_every_api_leaves_no_session) {
  stub->accept_api_max = pack_version(10, 0);
  test_support::log_capture_t log {0, "noapi"};
  auto device = open(format(1), false);
  EXPECT_EQ(stub->open_sessions, 0);
  EXPECT_FALSE(device->cuda()->encoder);
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: no compatible driver API found for HEVC"));
  EXPECT_TRUE(contains_line(log.lines(), "Debug: NvEnc: NvEncOpenEncodeSessionEx() rejected API 13.0"));
}

TEST_F(nvenc_test, av1_never_tries_apis_below_12_1) {
  stub->accept_api_max = pack_version(12, 0);
  auto device = open(format(2), false);
  EXPECT_EQ(stub->open_api_versions, (std::vector<std::uint32_t> {pack_version(13, 0), pack_version(12, 2), pack_version(12, 1)}));
}

TEST_F(nvenc_test, refuses_a_size_above_the_gpu_maximum_and_unknown_formats) {
  { auto ok = open(format(0, 3840, 2160)); }
  {
    test_support::log_capture_t log {0, "size"};
    auto device = open(format(0, 8192, 4320), false);
    EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: gpu max encode resolution 4096x4096, requested 8192x4320"));
    EXPECT_EQ(stub->open_sessions, 0);
  }
  {
    test_support::log_capture_t log {0, "fmt"};
    auto device = open(format(3), false);
    EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: unknown video format 3"));
  }
  // The rate control divides by the frame rate.
  for (const int rate : {0, -30}) {
    test_support::log_capture_t log {0, "fps"};
    auto config = format(1);
    config.framerate = rate;
    auto device = open(config, false);
    EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: invalid frame rate " + std::to_string(rate)));
    EXPECT_EQ(stub->open_sessions, 0);
  }
  {
    stub->caps[NV_ENC_CAPS_SUPPORT_10BIT_ENCODE] = 0;
    test_support::log_capture_t log {0, "10bit"};
    auto config = format(1);
    auto device = std::make_unique<test_nvenc_device_t>(NV_ENC_BUFFER_FORMAT_YUV420_10BIT);
    EXPECT_FALSE(device->create_encoder(config, video::colorspace_for(config, false)));
    EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: gpu doesn't support 10-bit encode"));
  }
}

TEST_F(nvenc_test, rejected_explicit_configuration_retries_with_driver_defaults_where_allowed) {
  struct case_t {
    const char *name;
    int format;
    bool hdr;
    bool retried;
    const char *line;
  };
  const case_t cases[] {
    {"h264", 0, false, true, "Info: NvEnc: initialized with driver defaults (preset config was unavailable)"},
    {"hevc", 1, false, true, "Info: NvEnc: initialized with driver defaults (preset config was unavailable)"},
    {"av1", 2, false, false, "Error: NvEnc: NvEncInitializeEncoder() failed: NV_ENC_ERR_INVALID_PARAM (AV1 preset fallback unavailable; skipping driver-default retry)"},
    {"hevc hdr10", 1, true, false, "Error: NvEnc: NvEncInitializeEncoder() failed: NV_ENC_ERR_INVALID_PARAM (driver-default retry disabled because it would drop HDR10 metadata)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    *stub = {};
    stub->caps[NV_ENC_CAPS_WIDTH_MAX] = stub->caps[NV_ENC_CAPS_HEIGHT_MAX] = 4096;
    stub->preset_ex_status = NV_ENC_ERR_UNSUPPORTED_PARAM;
    stub->preset_status = NV_ENC_ERR_INVALID_VERSION;
    stub->init_status_explicit = NV_ENC_ERR_INVALID_PARAM;
    test_support::log_capture_t log {0, "retry"};
    auto config = format(c.format);
    auto device = std::make_unique<test_nvenc_device_t>();
    auto cs = video::colorspace_for(config, false);
    if (c.hdr) {
      cs.colorspace = video::colorspace_e::bt2020_pq;
      device->hdr_metadata_valid = true;
      device->hdr_metadata.max_display_luminance = 1000;
    }
    EXPECT_EQ(device->create_encoder(config, cs), c.retried);
    EXPECT_EQ(stub->init_calls, c.retried ? 2 : 1);
    EXPECT_EQ(stub->last_init_had_config, !c.retried);
    EXPECT_TRUE(contains_line(log.lines(), c.line)) << c.line;
    EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: driver error detail: stub detail"));
    if (!c.retried) {
      EXPECT_EQ(stub->open_sessions, 0);
    }
  }
}

TEST_F(nvenc_test, encode_configuration_values) {
  config::video.nvenc_vbv_increase = 25;
  {
    auto config = format(0);
    config.slices_per_frame = 3;
    config.framerate_x100 = 5994;
    auto device = open(config);
    const auto &h = stub->last_config.encodeCodecConfig.h264Config;
    EXPECT_EQ(h.maxNumRefFrames, 5u);
    EXPECT_EQ(h.sliceMode, 3u);
    EXPECT_EQ(h.sliceModeData, 3u);
    EXPECT_EQ(h.entropyCodingMode, NV_ENC_H264_ENTROPY_CODING_MODE_CABAC);
    EXPECT_EQ(h.h264VUIParameters.colourPrimaries, 1u);
    EXPECT_EQ(h.inputBitDepth, 8u);
    EXPECT_EQ(stub->last_config.rcParams.vbvBufferSize, 333333u + 83333u);
    EXPECT_EQ(stub->last_config.rcParams.multiPass, NV_ENC_TWO_PASS_QUARTER_RESOLUTION);
    EXPECT_EQ(stub->last_config.gopLength, NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(stub->last_config.rcParams.vbvInitialDelay, 1234u);  // started from the preset configuration
    EXPECT_EQ(stub->last_init.frameRateNum, 60000u);
    EXPECT_EQ(stub->last_init.frameRateDen, 1001u);
    EXPECT_EQ(stub->last_init.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    EXPECT_EQ(stub->last_init.presetGUID, NV_ENC_PRESET_P1_GUID);
    EXPECT_EQ(device->cuda()->max_ref_frames, 5u);
  }
  for (const auto &[slices, columns, rows] : {std::tuple {3u, 1u, 2u}, std::tuple {4u, 2u, 2u}, std::tuple {1u, 0u, 0u}}) {
    auto config = format(2);
    config.slices_per_frame = int(slices);
    auto device = open(config);
    EXPECT_EQ(stub->last_config.encodeCodecConfig.av1Config.numTileColumns, columns) << slices;
    EXPECT_EQ(stub->last_config.encodeCodecConfig.av1Config.numTileRows, rows) << slices;
    EXPECT_EQ(stub->last_config.encodeCodecConfig.av1Config.maxNumRefFramesInDPB, 8u);
  }
  {
    stub->max_version = (12u << 4) | 0;
    test_support::log_capture_t log {0, "split"};
    auto device = open(format(1));
    EXPECT_TRUE(contains_line(log.lines(), "split-frame=disabled(api<12.1)"));
  }
  {
    *stub = {};
    stub->caps[NV_ENC_CAPS_WIDTH_MAX] = stub->caps[NV_ENC_CAPS_HEIGHT_MAX] = 4096;
    // No multiple references: one reference and no invalidation.
    auto device = open(format(1));
    EXPECT_EQ(stub->last_config.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB, 1u);
    EXPECT_FALSE(device->cuda()->rfi_supported);
  }
}

TEST_F(nvenc_test, forced_idr_frame_index_and_posting) {
  auto device = open(format(0));
  ASSERT_TRUE(device->cuda()->encoder);
  video::nvenc_encode_session_t session {std::move(device)};
  queue_t q;
  test_support::log_capture_t log {0, "frames"};
  session.request_idr_frame();
  ASSERT_EQ(video::encode_native(7, session, q.packets, nullptr, std::nullopt), 0);
  EXPECT_EQ(stub->last_pic.encodePicFlags, NV_ENC_PIC_FLAG_FORCEIDR);
  EXPECT_FALSE(session.force_idr);
  stub->output_index_offset = 1;
  ASSERT_EQ(video::encode_native(8, session, q.packets, nullptr, std::nullopt), 0);
  EXPECT_EQ(stub->last_pic.encodePicFlags, 0u);
  const auto packets = q.drain();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(packets[0]->is_idr());
  EXPECT_EQ(packets[0]->frame_index(), 7);
  EXPECT_FALSE(packets[1]->is_idr());
  EXPECT_EQ(packets[1]->frame_index(), 9);  // posted under the encoder's index
  const auto lines = log.lines();
  EXPECT_TRUE(contains_line(lines, "Debug: NvEnc: idr frame 7"));
  EXPECT_TRUE(contains_line(lines, "Error: NvENC frame index mismatch 8 9"));
  EXPECT_EQ(stub->mapped, 0);  // every mapped input was unmapped
  EXPECT_EQ(cuda_state.pushes, cuda_state.pops);
}

TEST_F(nvenc_test, failed_encode_is_an_empty_packet_error) {
  auto device = open(format(0));
  video::nvenc_encode_session_t session {std::move(device)};
  queue_t q;
  stub->encode_status = NV_ENC_ERR_GENERIC;
  test_support::log_capture_t log {0, "encfail"};
  EXPECT_EQ(video::encode_native(1, session, q.packets, nullptr, std::nullopt), -1);
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: NvEncEncodePicture() failed: NV_ENC_ERR_GENERIC"));
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvENC returned empty packet"));
  EXPECT_EQ(stub->mapped, 0);
}

TEST_F(nvenc_test, set_bitrate_bounds_and_vbv_scaling) {
  auto config = format(0);
  config.bitrate = 10000;
  auto device = open(config);
  auto &enc = *device->cuda();
  test_support::log_capture_t log {0, "bitrate"};
  EXPECT_FALSE(enc.set_bitrate(0));
  EXPECT_FALSE(enc.set_bitrate(800001));
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: out-of-range bitrate 800001 kbps"));
  EXPECT_EQ(stub->reconfigure_calls, 0);

  enc.encoder_config.rcParams.vbvBufferSize = 166666;
  ASSERT_TRUE(enc.set_bitrate(20000));
  EXPECT_EQ(stub->last_reconfigure_config.rcParams.vbvBufferSize, 333332u);
  EXPECT_EQ(stub->last_reconfigure.forceIDR, 1u);
  EXPECT_EQ(stub->last_reconfigure.resetEncoder, 1u);
  EXPECT_EQ(enc.encoder_config.rcParams.averageBitRate, 20000000u);

  enc.encoder_config.rcParams.vbvBufferSize = 333333;
  ASSERT_TRUE(enc.set_bitrate(1000));
  EXPECT_EQ(stub->last_reconfigure_config.rcParams.vbvBufferSize, 100000u);
  EXPECT_EQ(stub->last_reconfigure.forceIDR, 0u);
  EXPECT_TRUE(contains_line(log.lines(), "Info: NvEnc: H.264/AV1 bitrate reconfigured to 1000 kbps"));

  ASSERT_TRUE(enc.set_bitrate(800000));
  EXPECT_EQ(enc.encoder_config.rcParams.averageBitRate, 800000000u);
  stub->reconfigure_status = NV_ENC_ERR_INVALID_PARAM;
  EXPECT_FALSE(enc.set_bitrate(5000));
  EXPECT_EQ(enc.encoder_config.rcParams.averageBitRate, 800000000u);  // unchanged
}

TEST_F(nvenc_test, per_frame_hdr_metadata) {
  platf::hdr_metadata_t m {{{{35400, 14600}, {8500, 39850}, {6550, 2300}}}, {15635, 16450}, 1000, 50, 800, 400, 0};
  for (const int format_index : {1, 2}) {
    auto config = format(format_index);
    auto device = open(config);
    auto &enc = *device->cuda();
    enc.set_hdr_metadata(m);
    ASSERT_FALSE(enc.encode_frame(1, false).data.empty());
    ASSERT_TRUE(stub->last_pic_had_mastering);
    ASSERT_TRUE(stub->last_pic_had_cll);
    EXPECT_EQ(stub->last_cll.maxContentLightLevel, 800);
    if (format_index == 1) {
      EXPECT_EQ(stub->last_mastering.g.y, 39850);  // green first
      EXPECT_EQ(stub->last_mastering.r.x, 35400);
      EXPECT_EQ(stub->last_mastering.maxLuma, 10000000u);
      EXPECT_EQ(stub->last_mastering.minLuma, 50u);
    } else {
      EXPECT_EQ(stub->last_mastering.whitePoint.x, 20493);
      EXPECT_EQ(stub->last_mastering.maxLuma, 256000u);
      EXPECT_EQ(stub->last_mastering.minLuma, 82u);  // 50 * 1.6384 = 81.92
    }
  }
  auto device = open(format(2));
  auto &enc = *device->cuda();
  auto unit = m;
  unit.white_point.x = 50000;
  unit.max_display_luminance = 0;
  enc.set_hdr_metadata(unit);
  enc.encode_frame(1, false);
  EXPECT_FALSE(stub->last_pic_had_mastering);  // no peak luminance: no mastering block
  EXPECT_TRUE(stub->last_pic_had_cll);
  unit.max_display_luminance = 1;
  enc.set_hdr_metadata(unit);
  enc.encode_frame(2, false);
  EXPECT_EQ(stub->last_mastering.whitePoint.x, 65535);  // 65536 clamped
}

TEST_F(nvenc_test, reference_frame_invalidation_table) {
  struct case_t {
    const char *name;
    std::uint64_t last_encoded;
    std::pair<std::uint64_t, std::uint64_t> last_range;
    std::int64_t first, last;
    bool force_idr;
    std::vector<std::uint64_t> invalidated;
    const char *line;
  };
  const case_t cases[] {
    {"inside the last range", 20, {8, 15}, 10, 12, false, {}, "Debug: NvEnc: rfi request 10-12 already done"},
    {"last below first", 20, {0, 0}, 12, 10, true, {}, "Error: NvEnc: invaid rfi request 12-10, generating IDR"},
    {"expanded to the last encoded frame", 20, {0, 0}, 18, 19, false, {18, 19, 20}, "Debug: NvEnc: rfi request 18-19 expanding to last encoded frame 20"},
    {"as many frames as references", 20, {0, 0}, 16, 17, true, {}, "Debug: NvEnc: rfi request too large, generating IDR"},
    {"one past the last encoded frame", 20, {0, 0}, 21, 21, false, {}, nullptr},
    {"far below first", 5, {0, 0}, 21, 22, true, {}, "Debug: NvEnc: rfi request too large, generating IDR"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto device = open(format(1));
    device->cuda()->last_encoded_frame_index = c.last_encoded;
    device->cuda()->last_rfi_range = c.last_range;
    stub->invalidated.clear();
    video::nvenc_encode_session_t session {std::move(device)};
    test_support::log_capture_t log {0, "rfi"};
    session.invalidate_ref_frames(c.first, c.last);
    EXPECT_EQ(session.force_idr, c.force_idr);
    EXPECT_EQ(stub->invalidated, c.invalidated);
    if (c.line) {
      EXPECT_TRUE(contains_line(log.lines(), c.line)) << c.line;
    }
  }
  // A refused invalidation degrades to a key frame.
  auto device = open(format(1));
  device->cuda()->last_encoded_frame_index = 20;
  video::nvenc_encode_session_t session {std::move(device)};
  stub->invalidate_status = NV_ENC_ERR_INVALID_PARAM;
  test_support::log_capture_t log {0, "rfifail"};
  session.invalidate_ref_frames(19, 19);
  EXPECT_TRUE(session.force_idr);
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: NvEncInvalidateRefFrames() 19 failed: NV_ENC_ERR_INVALID_PARAM"));
}

TEST_F(nvenc_test, safe_teardown_releases_everything) {
  {
    auto device = open(format(0));
    video::nvenc_encode_session_t session {std::move(device)};
  }
  EXPECT_EQ(stub->open_sessions, 0);
  EXPECT_EQ(stub->registered, 0);
  EXPECT_EQ(stub->bitstream_buffers, 0);
  EXPECT_EQ(cuda_state.frees, 1);
  EXPECT_FALSE(video::nvenc_quarantined.load());
}

TEST_F(nvenc_test, unsafe_teardown_quarantines_native_nvenc) {
  auto device = open(format(0));
  auto *raw = device.get();
  stub->destroy_status = NV_ENC_ERR_GENERIC;
  {
    test_support::log_capture_t log {0, "quarantine"};
    { video::nvenc_encode_session_t session {std::move(device)}; }
    EXPECT_TRUE(video::nvenc_quarantined.load());
    EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: encoder teardown failed; quarantining native NVENC and the complete device until process exit"));
    EXPECT_EQ(cuda_state.frees, 0);  // the input surface stays allocated
  }
  {
    test_support::log_capture_t log {0, "refused"};
    platf::test_pattern_display_t display {640, 360, 30};
    EXPECT_FALSE(video::make_encode_device_for_display(display, video::nvenc, format(0), nullptr));
    EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: native runtime is quarantined after an unsafe teardown; refusing to create another native session until host restart"));
  }
  // The process would keep the device forever; the test frees it once the
  // driver lets go.
  stub->destroy_status = 0;
  delete raw;
}

TEST_F(nvenc_test, failed_creation_whose_teardown_fails_is_quarantined_by_the_opener) {
  stub->init_status_explicit = NV_ENC_ERR_GENERIC;
  stub->destroy_status = NV_ENC_ERR_GENERIC;
  auto config = format(0);
  auto device = std::make_unique<test_nvenc_device_t>();
  device->colorspace = video::colorspace_for(config, false);
  auto *raw = device.get();
  test_support::log_capture_t log {0, "openq"};
  auto session = video::make_encode_session(nullptr, video::nvenc, config, 1920, 1080, std::move(device));
  EXPECT_FALSE(session);
  EXPECT_TRUE(video::nvenc_quarantined.load());
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: failed initialization could not be torn down; quarantining native NVENC and the complete device until process exit"));
  stub->destroy_status = 0;
  delete raw;
}

TEST_F(nvenc_test, cuda_context_failures) {
  auto device = open(format(0));
  auto &enc = *device->cuda();
  cuda_state.push_fails = true;
  test_support::log_capture_t log {0, "cuda"};
  EXPECT_TRUE(enc.encode_frame(1, false).data.empty());
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: couldn't enter the platform device context while encoding"));
  cuda_state.push_fails = false;
  cuda_state.sync_fails = true;
  EXPECT_TRUE(enc.encode_frame(2, false).data.empty());
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: CUDA color-conversion stream synchronization failed"));
  enc.stream_association_enabled = true;  // NVENC waits for the stream itself
  EXPECT_FALSE(enc.encode_frame(3, false).data.empty());
  enc.stream_association_enabled = false;
  EXPECT_FALSE(enc.finish_conversion());
  EXPECT_TRUE(contains_line(log.lines(), "Error: NvEnc: couldn't finish CUDA conversion before teardown"));
  EXPECT_TRUE(enc.encoder);  // left open
  cuda_state.sync_fails = false;
}
