// The PipeWire stream record without a daemon: the buffer checks of the
// process event on hand-made buffers, the format event on hand-built
// formats, the state changes, and the format offers under each switch.
#include <gtest/gtest.h>

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <deque>
#include <vector>

#include "foundation/log_capture.h"
#include "platform/linux/capture/pipewire_stream.h"

namespace {

  // One hand-made buffer with a single data plane.
  struct fake_buffer_t {
    explicit fake_buffer_t(spa_data_type type, std::uint32_t size, std::int32_t stride, std::uint32_t flags = 0, std::uint32_t maxsize = 0):
        bytes(maxsize ? maxsize : size, 0x5a) {
      chunk.offset = 0;
      chunk.size = size;
      chunk.stride = stride;
      chunk.flags = static_cast<std::int32_t>(flags);
      data.type = type;
      data.fd = -1;
      data.maxsize = static_cast<std::uint32_t>(bytes.size());
      data.data = type == SPA_DATA_DmaBuf ? nullptr : bytes.data();
      data.chunk = &chunk;
      buffer.n_datas = 1;
      buffer.datas = &data;
      pw.buffer = &buffer;
    }

    std::vector<std::uint8_t> bytes;
    spa_chunk chunk {};
    spa_data data {};
    spa_buffer buffer {};
    pw_buffer pw {};
  };

  // Feeds queued buffers to the process hand-off and records what went back.
  struct process_run_t {
    std::deque<pw_buffer *> queued;
    std::vector<pw_buffer *> returned;

    void run(pipewire::pipewire_t &stream) {
      stream.take_buffers(
        [&]() -> pw_buffer * {
          if (queued.empty()) {
            return nullptr;
          }
          auto *b = queued.front();
          queued.pop_front();
          return b;
        },
        [&](pw_buffer *b) { returned.push_back(b); });
    }
  };

  void negotiate_size(pipewire::pipewire_t &stream, std::int32_t w, std::int32_t h) {
    stream.shared->width = w;
    stream.shared->height = h;
  }

  TEST(pipewire_process, three_buffers_keep_only_the_newest) {
    pipewire::pipewire_t stream;
    negotiate_size(stream, 64, 32);
    fake_buffer_t a {SPA_DATA_DmaBuf, 8192, 256}, b {SPA_DATA_DmaBuf, 8192, 256}, c {SPA_DATA_DmaBuf, 8192, 256};
    process_run_t run;
    run.queued = {&a.pw, &b.pw, &c.pw};
    run.run(stream);
    EXPECT_EQ(run.returned, (std::vector<pw_buffer *> {&a.pw, &b.pw}));
    EXPECT_EQ(stream.held_buffer, &c.pw);
    EXPECT_TRUE(stream.frame_ready);

    // The next frame returns the one held before.
    fake_buffer_t d {SPA_DATA_DmaBuf, 8192, 256};
    run.returned.clear();
    run.queued = {&d.pw};
    run.run(stream);
    EXPECT_EQ(run.returned, (std::vector<pw_buffer *> {&c.pw}));
    EXPECT_EQ(stream.held_buffer, &d.pw);
  }

  TEST(pipewire_process, unusable_buffers_go_back_untouched) {
    struct case_t {
      const char *what;
      spa_data_type type;
      std::uint32_t size;
      std::int32_t stride;
      std::uint32_t flags;
      std::uint32_t maxsize;
    };
    // Negotiated 64x32: a full row is 256 bytes, a frame 8192.
    const case_t cases[] {
      {"corrupted DMA-BUF", SPA_DATA_DmaBuf, 8192, 256, SPA_CHUNK_FLAG_CORRUPTED, 0},
      {"corrupted memory", SPA_DATA_MemFd, 8192, 256, SPA_CHUNK_FLAG_CORRUPTED, 0},
      {"size 0", SPA_DATA_MemFd, 0, 256, 0, 8192},
      {"size below stride x height", SPA_DATA_MemFd, 8191, 256, 0, 8192},
      {"stride below a row of pixels", SPA_DATA_MemFd, 8192, 252, 0, 8192},
      {"no stride", SPA_DATA_MemPtr, 8192, 0, 0, 8192},
      {"chunk past the plane", SPA_DATA_MemFd, 8192, 256, 0, 4096},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      pipewire::pipewire_t stream;
      negotiate_size(stream, 64, 32);
      fake_buffer_t buffer {c.type, c.size, c.stride, c.flags, c.maxsize};
      process_run_t run;
      run.queued = {&buffer.pw};
      run.run(stream);
      EXPECT_EQ(run.returned, (std::vector<pw_buffer *> {&buffer.pw}));
      EXPECT_EQ(stream.held_buffer, nullptr);
      EXPECT_FALSE(stream.frame_ready);
      std::vector<std::uint8_t> image;
      EXPECT_EQ(stream.take_memory_frame(image), 0);
      EXPECT_TRUE(image.empty()) << "nothing is copied";
    }
  }

  // A memory frame is copied once, as it arrives, and the capture takes it
  // by a swap of vectors: the buffer's later contents do not reach it, each
  // frame is taken once, and the vectors only grow.
  TEST(pipewire_process, memory_frame_is_copied_on_arrival_and_taken_by_a_swap) {
    pipewire::pipewire_t stream;
    negotiate_size(stream, 64, 32);
    fake_buffer_t buffer {SPA_DATA_MemFd, 8192 + 512, 272};  // padded rows
    for (std::size_t i = 0; i < buffer.bytes.size(); ++i) {
      buffer.bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    const auto sent = buffer.bytes;
    process_run_t run;
    run.queued = {&buffer.pw};
    run.run(stream);
    EXPECT_TRUE(run.returned.empty());
    EXPECT_EQ(stream.held_buffer, &buffer.pw);
    EXPECT_TRUE(stream.frame_ready);
    // The producer writes the buffer again before the capture comes.
    std::fill(buffer.bytes.begin(), buffer.bytes.end(), 0x11);

    std::vector<std::uint8_t> image(100, 0xee);
    {
      std::lock_guard lock {stream.frame_mutex};
      EXPECT_EQ(stream.take_memory_frame(image), 272);
      ASSERT_EQ(image.size(), sent.size());
      EXPECT_EQ(std::memcmp(image.data(), sent.data(), sent.size()), 0);
      EXPECT_EQ(stream.take_memory_frame(image), 0) << "a frame is taken once";
    }

    // The next frame is copied into memory given back, grown to fit.
    fake_buffer_t next {SPA_DATA_MemFd, 8192, 256};
    run.queued = {&next.pw};
    run.run(stream);
    EXPECT_EQ(run.returned, std::vector<pw_buffer *> {&buffer.pw});
    std::vector<std::uint8_t> second;
    {
      std::lock_guard lock {stream.frame_mutex};
      EXPECT_EQ(stream.take_memory_frame(second), 256);
    }
    EXPECT_GE(second.size(), 8192u);
    EXPECT_EQ(std::memcmp(second.data(), next.bytes.data(), 8192), 0);

    // A DMA-BUF frame leaves nothing to take.
    fake_buffer_t dmabuf {SPA_DATA_DmaBuf, 8192, 256};
    run.queued = {&dmabuf.pw};
    run.run(stream);
    EXPECT_EQ(stream.held_buffer, &dmabuf.pw);
    std::lock_guard lock {stream.frame_mutex};
    EXPECT_EQ(stream.take_memory_frame(second), 0);
  }

  // A Format parameter as a producer would fix it (built by hand: this
  // SPA's own builder passes maxFramerate by value).
  const spa_pod *format_pod(spa_pod_builder &b, std::uint32_t format, bool modifier, spa_fraction max_framerate = {0, 1}, std::uint32_t primaries = 0, std::uint32_t transfer = 0) {
    const spa_rectangle size {1920, 1080};
    const spa_fraction variable {0, 1};
    spa_pod_frame f {};
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
                        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&max_framerate),
                        SPA_FORMAT_VIDEO_colorPrimaries, SPA_POD_Id(primaries), SPA_FORMAT_VIDEO_transferFunction, SPA_POD_Id(transfer), 0);
    if (modifier) {
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_Long(0), 0);
    }
    return static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &f));
  }

  TEST(pipewire_format, buffer_kind_follows_modifier_and_known_fourcc) {
    struct case_t {
      std::uint32_t format;
      bool modifier;
      bool dmabuf;
      std::uint32_t fourcc;
    };
    const case_t cases[] {
      {8, true, true, pipewire::fourcc('X', 'R', '2', '4')},
      {12, false, false, pipewire::fourcc('A', 'R', '2', '4')},
      {13, true, false, 0},  // a modifier without a known fourcc: memory
      {81, true, true, pipewire::fourcc('X', 'B', '3', '0')},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.format);
      test_support::log_capture_t log {0, "pwformat"};
      pipewire::pipewire_t stream;
      std::uint8_t storage[1024];
      spa_pod_builder b {};
      spa_pod_builder_init(&b, storage, sizeof(storage));
      pipewire::pipewire_t::on_stream_param_changed(&stream, SPA_PARAM_Format, format_pod(b, c.format, c.modifier));
      EXPECT_EQ(stream.dmabuf, c.dmabuf);
      EXPECT_EQ(stream.drm_fourcc, c.fourcc);
      EXPECT_EQ(stream.shared->width.load(), 1920);
      EXPECT_EQ(stream.shared->format.load(), c.format);
      EXPECT_TRUE(test_support::wait_logged(log, c.dmabuf ? "[pipewire] using DMA-BUF buffers" : "[pipewire] using memory buffers"));
    }
  }

  TEST(pipewire_format, framerate_lines_and_hdr_colours) {
    {
      test_support::log_capture_t log {0, "pwrate"};
      pipewire::pipewire_t stream;
      std::uint8_t storage[1024];
      spa_pod_builder b {};
      spa_pod_builder_init(&b, storage, sizeof(storage));
      pipewire::pipewire_t::on_stream_param_changed(&stream, SPA_PARAM_Format, format_pod(b, 81, false, {0, 1}, 7, 14));
      EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Framerate (from compositor): 0/1 (variable rate capture)"));
      EXPECT_FALSE(test_support::logged(log, "(from compositor, max)"));
      EXPECT_EQ(stream.shared->color_primaries.load(), 7);
      EXPECT_EQ(stream.shared->transfer_function.load(), 14);
    }
    {
      test_support::log_capture_t log {0, "pwrate"};
      pipewire::pipewire_t stream;
      std::uint8_t storage[1024];
      spa_pod_builder b {};
      spa_pod_builder_init(&b, storage, sizeof(storage));
      pipewire::pipewire_t::on_stream_param_changed(&stream, SPA_PARAM_Format, format_pod(b, 8, false, {60, 1}));
      EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Framerate (from compositor): 0/1"));
      EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Framerate (from compositor, max): 60/1"));
    }
  }

  TEST(pipewire_state, changes_that_reach_the_capture) {
    struct case_t {
      const char *what;
      pw_stream_state from;
      pw_stream_state to;
      bool ignore_pause;
      const char *error;
      bool changed;
      const char *message;
    };
    const case_t cases[] {
      {"streaming to paused", PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_PAUSED, false, nullptr, true, ""},
      {"paused while init waits", PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_PAUSED, true, nullptr, false, ""},
      {"connecting to paused", PW_STREAM_STATE_CONNECTING, PW_STREAM_STATE_PAUSED, false, nullptr, false, ""},
      {"unconnected", PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_UNCONNECTED, false, nullptr, true, ""},
      {"error without text", PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_ERROR, false, nullptr, true, "PipeWire stream error"},
      {"error with text", PW_STREAM_STATE_STREAMING, PW_STREAM_STATE_ERROR, false, "node gone", true, "node gone"},
      {"streaming", PW_STREAM_STATE_PAUSED, PW_STREAM_STATE_STREAMING, false, nullptr, false, ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      pipewire::pipewire_t stream;
      stream.shared->ignore_pause = c.ignore_pause;
      fake_buffer_t held {SPA_DATA_DmaBuf, 16, 16};
      stream.held_buffer = &held.pw;
      stream.frame_ready = true;
      pipewire::pipewire_t::on_stream_state_changed(&stream, c.from, c.to, c.error);
      EXPECT_EQ(stream.shared->stream_changed.load(), c.changed);
      EXPECT_EQ(stream.shared->error_message, c.message);
      if (c.to == PW_STREAM_STATE_PAUSED && c.changed) {
        EXPECT_EQ(stream.held_buffer, nullptr);
        EXPECT_FALSE(stream.frame_ready);
        EXPECT_EQ(stream.shared->old_state, 3);
        EXPECT_EQ(stream.shared->new_state, 2);
      }
      if (c.to == PW_STREAM_STATE_ERROR) {
        EXPECT_EQ(stream.shared->new_state, -1);
      }
    }
  }

  // The SPA formats of the offers and whether each carries a property.
  struct offers_t {
    std::vector<std::uint32_t> formats;
    std::vector<bool> max_framerate;
    std::vector<bool> requested_size;
    std::vector<bool> modifier;
    bool missing = false;
  };

  offers_t offers(const pipewire::stream_request_t &request, const pipewire::negotiation_switches_t &switches) {
    std::vector<std::uint8_t> storage(pipewire::format_buffer_size);
    spa_pod_builder b {};
    spa_pod_builder_init(&b, storage.data(), static_cast<std::uint32_t>(storage.size()));
    offers_t result;
    for (const auto *pod : pipewire::build_format_params(b, request, switches, result.missing)) {
      std::uint32_t format = 0;
      spa_pod_parse_object(pod, SPA_TYPE_OBJECT_Format, nullptr, SPA_FORMAT_VIDEO_format, SPA_POD_Id(&format));
      result.formats.push_back(format);
      result.max_framerate.push_back(spa_pod_find_prop(pod, nullptr, SPA_FORMAT_VIDEO_maxFramerate) != nullptr);
      result.requested_size.push_back(spa_pod_find_prop(pod, nullptr, pipewire::requested_size_key) != nullptr);
      result.modifier.push_back(spa_pod_find_prop(pod, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr);
    }
    return result;
  }

  TEST(pipewire_offers, memory_types_and_switches) {
    const std::vector<pipewire::dmabuf_format_info_t> entries {{8, {0, 0x0100000000000001ull}}, {81, {0}}};
    const std::vector<std::uint32_t> all {81, 84, 85, 86, 87, 12, 8};
    using platf::mem_type_e;
    struct case_t {
      const char *what;
      mem_type_e type;
      bool nvidia;
      pipewire::negotiation_switches_t switches;
      std::vector<std::uint32_t> formats;
    };
    const case_t cases[] {
      {"cuda without NVIDIA EGL: memory only", mem_type_e::cuda, false, {}, all},
      {"cuda with NVIDIA EGL", mem_type_e::cuda, true, {}, {8, 81, 81, 84, 85, 86, 87, 12, 8}},
      {"vaapi", mem_type_e::vaapi, false, {}, {8, 81, 81, 84, 85, 86, 87, 12, 8}},
      {"system", mem_type_e::system, true, {}, all},
      {"8-bit only", mem_type_e::vaapi, false, {true, false, true, false}, {8, 12, 8}},
      {"HDR only", mem_type_e::vaapi, false, {true, false, false, true}, {81, 81}},
      {"both exclusive switches", mem_type_e::vaapi, false, {true, false, true, true}, {}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const auto o = offers({c.type, 1280, 720, entries.data(), entries.size(), c.nvidia}, c.switches);
      EXPECT_EQ(o.formats, c.formats);
      EXPECT_FALSE(o.missing);
    }

    const auto with = offers({mem_type_e::vaapi, 1280, 720, entries.data(), 1, false}, {true, true, false, false});
    EXPECT_EQ(with.modifier, (std::vector<bool> {true, false, false, false, false, false, false, false}));
    EXPECT_EQ(with.max_framerate, std::vector<bool>(8, true));
    EXPECT_EQ(with.requested_size, std::vector<bool>(8, true));
    const auto without = offers({mem_type_e::system, 1280, 720, nullptr, 0, false}, {false, false, false, false});
    EXPECT_EQ(without.max_framerate, std::vector<bool>(7, false));
    EXPECT_EQ(without.requested_size, std::vector<bool>(7, false));
  }

  TEST(pipewire_offers, modifier_choice_leads_with_the_first_modifier) {
    const std::vector<pipewire::dmabuf_format_info_t> entries {{8, {7, 9, 11}}};
    std::vector<std::uint8_t> storage(pipewire::format_buffer_size);
    spa_pod_builder b {};
    spa_pod_builder_init(&b, storage.data(), static_cast<std::uint32_t>(storage.size()));
    bool missing = false;
    const auto params = pipewire::build_format_params(b, {platf::mem_type_e::vulkan, 64, 64, entries.data(), 1, false}, {}, missing);
    ASSERT_FALSE(params.empty());
    const auto *prop = spa_pod_find_prop(params[0], nullptr, SPA_FORMAT_VIDEO_modifier);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->flags, SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
    std::uint32_t count = 0, choice = 0;
    const auto *values_pod = spa_pod_get_values(&prop->value, &count, &choice);
    const auto *values = static_cast<const std::int64_t *>(SPA_POD_BODY(values_pod));
    EXPECT_EQ(choice, static_cast<std::uint32_t>(SPA_CHOICE_Enum));
    ASSERT_EQ(count, 4u);
    EXPECT_EQ((std::vector<std::int64_t>(values, values + count)), (std::vector<std::int64_t> {7, 7, 9, 11}));
  }

  TEST(pipewire_offers, a_full_buffer_marks_offers_missing) {
    // 30 entries of 200 modifiers need about 50 KiB.
    std::vector<pipewire::dmabuf_format_info_t> entries(30, {8, std::vector<std::uint64_t>(200, 1)});
    std::vector<std::uint8_t> storage(pipewire::format_buffer_size);
    spa_pod_builder b {};
    spa_pod_builder_init(&b, storage.data(), static_cast<std::uint32_t>(storage.size()));
    bool missing = false;
    pipewire::build_format_params(b, {platf::mem_type_e::vaapi, 64, 64, entries.data(), entries.size(), false}, {}, missing);
    EXPECT_TRUE(missing);
  }

}  // namespace
