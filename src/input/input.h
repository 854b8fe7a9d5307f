// Remote input: client input packets, the per-session input queue and their
// way onto the virtual keyboard, mouse, touch screen and pen tablet.
//
//   auto in = input::alloc(session_mail);                  // session start
//   input::submit_packet(in, std::move(bytes), &perm);     // control thread
//   input::reset(in);                                      // session end
//
// Every handler runs as a job of the process task pool, whose single worker
// serialises them; the process-wide bookkeeping below is therefore unlocked.
#pragma once

#include "foundation/mail.h"
#include "foundation/task_pool.h"
#include "input/packets.h"
#include "input/touch_port.h"
#include "platform/linux/input/input_raw.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace mouse_input {

  // The replaceable way to the pointer.
  class backend_t {
  public:
    virtual ~backend_t() = default;
    virtual int query() { return 0; }
    virtual void move_relative(std::int32_t dx, std::int32_t dy) = 0;
    // x, y in desktop coordinates inside `area`.
    virtual void move_absolute(const input::screen_area_t &area, float x, float y) = 0;
  };

}  // namespace mouse_input

namespace input {

  // Modifier bits of a key packet.
  inline constexpr std::uint8_t modifier_shift = 0x01;
  inline constexpr std::uint8_t modifier_ctrl = 0x02;
  inline constexpr std::uint8_t modifier_alt = 0x04;

  // Modifier bits a session holds (modifier_flags).
  inline constexpr std::uint32_t held_ctrl = 1;
  inline constexpr std::uint32_t held_alt = 2;
  inline constexpr std::uint32_t held_shift = 4;

  // A session's queue holds at most this many packets; see submit_packet.
  inline constexpr std::size_t max_queued_packets = 1024;

  struct pressed_key_t {
    std::uint16_t mapped_key = 0;  // after key bindings
    std::uint8_t flags = 0;
    std::uint8_t added_modifiers = 0;  // modifier bits to add around the press
  };

  // One of a session's 16 pad slots, indexed by the client's controller
  // number (worker thread only).
  struct gamepad_t {
    platf::pad_input_state_t last_state;  // the last frame sent to the pad
    std::optional<task_pool_util::task_id_t> back_timer;  // the pending guide emulation step
    std::int32_t global_index = -1;  // -1: no pad
    std::uint32_t back_state = 0;  // 0 normal, 2 Back suppressed until released
    bool guide_held = false;  // the emulated guide press is on
    std::optional<task_pool_util::task_id_t> guide_release;  // its pending end
  };

  inline constexpr int max_session_gamepads = 16;

  // The input context of one stream session.
  struct input_t {
    input_t() = default;
    ~input_t();
    input_t(const input_t &) = delete;
    input_t &operator=(const input_t &) = delete;

    // Touched by the task pool's worker only.
    std::uint32_t modifier_flags = 0;
    std::unordered_map<std::uint16_t, pressed_key_t> pressed_keys;
    std::optional<task_pool_util::task_id_t> repeat_task;
    std::uint16_t repeat_key = 0;
    std::unique_ptr<platf::client_input_raw_t> client_devices;
    std::optional<task_pool_util::task_id_t> left_release_task;
    bool pointer_absolute = true;
    touch_port_t touch_port;
    std::uint64_t touch_port_seen = 0;  // raise count of the last touch port taken
    std::int32_t scroll_remainder = 0;
    std::int32_t hscroll_remainder = 0;
    std::array<gamepad_t, max_session_gamepads> gamepads;

    safe::mail_raw_t::event_t<touch_port_t> touch_port_event;  // set at creation
    platf::feedback_queue_t feedback_queue;  // "gamepad_feedback", set at creation

    std::mutex packets_lock;
    std::deque<packet_t> packets;  // guarded by packets_lock
    bool shut_down = false;  // guarded by packets_lock
    std::uint64_t dropped_packets = 0;  // guarded by packets_lock
    std::atomic<bool> processing_queued {false};  // changed under packets_lock
  };

  // Process-wide state, owned through init()'s deinit_t.
  extern std::unique_ptr<platf::input_raw_t> platf_input;
  extern std::unique_ptr<mouse_input::backend_t> mouse_backend;

  // The backend over platf_input (always reaches the current state).
  class platform_mouse_backend_t: public mouse_input::backend_t {
  public:
    explicit platform_mouse_backend_t(std::unique_ptr<platf::input_raw_t> *input): input_ {input} {}

    void move_relative(std::int32_t dx, std::int32_t dy) override;
    void move_absolute(const screen_area_t &area, float x, float y) override;

  private:
    std::unique_ptr<platf::input_raw_t> *input_;
  };

  // Keys and buttons all sessions hold (worker thread only).
  struct key_press_t {
    std::uint32_t count = 0;
    std::uint16_t key = 0;  // the mapped key as first pressed
    std::uint8_t flags = 0;
  };

  extern std::unordered_map<std::uint16_t, key_press_t> key_press_counts;  // by normalised key
  extern std::array<bool, 6> mouse_press;  // buttons 1..5
  extern std::array<const input_t *, 6> mouse_press_owner;  // not owning

  // Bit g set: global pad index g belongs to some session (bits 0..15;
  // worker thread only).
  extern std::uint64_t allocated_pad_mask;

  // Ends the pad of global index g: an all-zero frame, the slot emptied, the
  // index freed.
  void release_pad_slot(int global_index);

  // The cursor-visibility flag the capture loop hands to the display;
  // Ctrl+Alt+Shift+N flips it.
  extern std::atomic<bool> cursor_visible;

  // Lifetime of the input subsystem: destroying it drops the mouse backend
  // and the virtual devices (after the task pool has stopped).
  class deinit_t {
  public:
    deinit_t() = default;
    ~deinit_t();
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
  };

  // Creates the virtual mouse and keyboard and the mouse backend.
  std::unique_ptr<deinit_t> init();

  // True when no gamepad kind can be emulated.
  bool gamepads_unavailable();

  // A session's context: its touch port event, touch screen and pen tablet;
  // 100 ms later the pointer is nudged by one pixel and back.
  std::shared_ptr<input_t> alloc(const safe::mail_t &mail);

  // Ends the session's intake and queues the release of everything it holds.
  // An empty pointer or a second call does nothing.
  void reset(std::shared_ptr<input_t> &input);

  // The control stream's entry for every client input message (the whole
  // packet from its length field on) with the client's permission mask.
  // Accepted packets are queued for the task pool; a full queue first merges,
  // then drops the oldest superseded position updates, then the new packet.
  void submit_packet(const std::shared_ptr<input_t> &input, packet_t &&packet, const std::uint32_t *permissions);

  // The processing job: one (possibly merged) packet per job.
  void process_next_packet(std::shared_ptr<input_t> input);

  // Applies one accepted packet to the session's devices (the dispatch of the
  // processing job).
  void passthrough(const std::shared_ptr<input_t> &input, const packet_t &packet);

  // Mapping of a position in a client area of w x h onto the desktop through
  // the session's latest touch port; empty before the first touch port.
  std::optional<std::pair<float, float>> map_to_touch_port(input_t &input, std::pair<float, float> position, std::pair<float, float> size);

  // The display's area in logical units; `position` becomes fractions of it.
  std::optional<screen_area_t> to_logical_area(const touch_port_t &port, std::pair<float, float> &position);

  // Touch orientation in degrees -90..90 from the packet's rotation.
  int touch_orientation(std::uint16_t rotation);

  // Reference-counted release of a mapped key.
  void release_key(std::uint16_t mapped_key);

}  // namespace input
