// The PipeWire capture stream shared by the portal, KWin and gamescope
// displays: thread loop, context and core, the stream with its format offers,
// the negotiated format and the hand-off of each new buffer to the capture
// thread. Everything but ensure_stream runs in PipeWire's callbacks on the
// loop thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include "platform/linux/capture/mem_type.h"

struct spa_pod_builder;

namespace pipewire {

  inline constexpr std::size_t max_dmabuf_formats = 200;
  inline constexpr std::size_t format_buffer_size = 32768;
  inline constexpr std::uint64_t no_object_serial = 0xffffffffu;

  // SPA formats this program reads, with the fourcc of their DRM layout; the
  // order is the order of the offers.
  struct format_row_t {
    std::uint32_t spa_format;
    std::uint32_t drm_fourcc;
  };

  constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
  }

  inline constexpr std::uint32_t spa_format_xbgr_210le = 81;
  inline constexpr std::uint32_t spa_format_bgra = 12;
  inline constexpr std::uint32_t spa_format_bgrx = 8;

  inline constexpr std::array<format_row_t, 7> drm_spa_format_table {{
    {81, fourcc('X', 'B', '3', '0')},
    {84, fourcc('B', 'A', '3', '0')},
    {85, fourcc('R', 'A', '3', '0')},
    {86, fourcc('A', 'B', '3', '0')},
    {87, fourcc('A', 'R', '3', '0')},
    {12, fourcc('A', 'R', '2', '4')},
    {8, fourcc('X', 'R', '2', '4')},
  }};

  // 0 for a format without a row.
  std::uint32_t drm_fourcc_for(std::uint32_t spa_format);

  struct dmabuf_format_info_t {
    std::uint32_t format = 0;  // SPA video format
    std::vector<std::uint64_t> modifiers;
  };

  // What the loop thread publishes for the capture thread, which reads it
  // without the loop lock.
  struct shared_state_t {
    std::atomic<std::int32_t> width {0};
    std::atomic<std::int32_t> height {0};
    std::atomic<std::int32_t> color_primaries {0};
    std::atomic<std::int32_t> transfer_function {0};
    std::atomic<std::uint32_t> format {0};
    std::atomic<std::int32_t> color_range {0};
    std::atomic<std::int32_t> color_matrix {0};
    // Lost, paused after streaming, or failed; consumed by the capture loop.
    std::atomic<bool> stream_changed {false};
    // Set while init waits for the first negotiation: a pause then is not an end.
    std::atomic<bool> ignore_pause {false};
    // Guarded by the stream's frame_mutex.
    std::int32_t old_state = 0;
    std::int32_t new_state = 0;
    std::string error_message;
  };

  // Policies of the offers, set by the derived displays.
  struct negotiation_switches_t {
    bool max_framerate = true;  // add a maxFramerate range
    bool requested_size = false;  // tell the producer the wanted size (key 0x70000)
    bool sdr_only = false;  // only SPA 8 and 12
    bool hdr_only = false;  // only SPA 81 as full-range RGB BT.2020/PQ
  };

  inline constexpr std::uint32_t requested_size_key = 0x70000;

  struct stream_request_t {
    platf::mem_type_e mem_type = platf::mem_type_e::system;
    std::int32_t width = 0;
    std::int32_t height = 0;
    const dmabuf_format_info_t *formats = nullptr;
    std::size_t format_count = 0;
    bool nvidia_egl = false;
  };

  // The EnumFormat offers, in order; `missing` is set when one did not fit.
  std::vector<const spa_pod *> build_format_params(spa_pod_builder &builder, const stream_request_t &request, const negotiation_switches_t &switches, bool &missing);

  class pipewire_t {
  public:
    pipewire_t();
    ~pipewire_t();
    pipewire_t(const pipewire_t &) = delete;
    pipewire_t &operator=(const pipewire_t &) = delete;

    // Creates context and core on the loop, on `remote_fd` when it is not
    // -1 (then owned by the core); 0 or -1 after the logged failure.
    int connect_core();

    // 0 when a connected stream exists afterwards.
    int ensure_stream(const stream_request_t &request);

    // The buffer hand-off of the process event; exposed so that the buffer
    // checks can be driven with hand-made buffers.
    void take_buffers(const std::function<pw_buffer *()> &dequeue, const std::function<void(pw_buffer *)> &requeue);

    // Handlers of the core and stream events.
    static void on_core_info(void *data, const pw_core_info *info);
    static void on_core_error(void *data, std::uint32_t id, int seq, int res, const char *message);
    static void on_stream_state_changed(void *data, pw_stream_state old_state, pw_stream_state new_state, const char *error);
    static void on_stream_param_changed(void *data, std::uint32_t id, const spa_pod *param);
    static void on_stream_process(void *data);

    void wake_all() { frame_cv.notify_all(); }

    pw_thread_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    spa_hook core_listener {};
    pw_stream *stream = nullptr;
    spa_hook stream_listener {};

    int fd = -1;  // remote descriptor, owned here until a core took it
    std::uint32_t node_id = PW_ID_ANY;
    std::uint64_t object_serial = no_object_serial;
    negotiation_switches_t switches;

    // Negotiated on the loop thread.
    spa_video_info_raw format {};
    std::uint32_t drm_fourcc = 0;
    bool dmabuf = false;

    std::shared_ptr<shared_state_t> shared = std::make_shared<shared_state_t>();

    // Moves the newest memory frame not yet taken into `pixels` by a swap
    // (their old memory goes back for a later frame); the frame's stride,
    // or 0 when none waits. The caller holds frame_mutex.
    std::int64_t take_memory_frame(std::vector<std::uint8_t> &pixels);

    // frame_mutex guards frame_ready, held_buffer and the front memory
    // frame; taken after the loop lock where both are held. The held buffer
    // stays with this program until a newer one replaces it. A memory frame
    // is copied once, by the loop thread into back_buffer (its own), and
    // published by swapping it with front_buffer; front_fresh says the
    // front holds a frame the capture has not taken yet.
    std::mutex frame_mutex;
    std::condition_variable frame_cv;
    pw_buffer *held_buffer = nullptr;
    bool frame_ready = false;
    std::vector<std::uint8_t> front_buffer;
    std::int64_t front_stride = 0;
    bool front_fresh = false;
    std::vector<std::uint8_t> back_buffer;  // the loop thread's

  private:
    void teardown();
  };

  // Locks a thread loop for a scope (a null loop is not locked).
  class loop_lock_t {
  public:
    explicit loop_lock_t(pw_thread_loop *loop): loop_ {loop} {
      if (loop_) {
        pw_thread_loop_lock(loop_);
      }
    }

    ~loop_lock_t() {
      if (loop_) {
        pw_thread_loop_unlock(loop_);
      }
    }

    loop_lock_t(const loop_lock_t &) = delete;
    loop_lock_t &operator=(const loop_lock_t &) = delete;

  private:
    pw_thread_loop *loop_;
  };

}  // namespace pipewire
