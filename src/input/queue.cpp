// The session input queue: acceptance, bounded queueing, merging, and the
// processing job that hands one packet at a time to the handlers.
#include "input/input.h"

#include "foundation/logging.h"
#include "input/detail/handlers.h"

#include <bit>

namespace input {

  namespace {
    // Room for one more packet in a full queue: a superseded position update
    // goes first; when there is none the new packet itself is refused.
    // Returns false when the new packet must be dropped. Caller holds the lock.
    bool make_room(input_t &in) {
      for (auto it = in.packets.begin(); it != in.packets.end(); ++it) {
        if (droppable(*it)) {
          in.packets.erase(it);
          return true;
        }
      }
      return false;
    }
  }  // namespace

  void submit_packet(const std::shared_ptr<input_t> &input, packet_t &&packet, const std::uint32_t *permissions) {
    if (!input) {
      return;
    }
    auto check = check_packet(packet.data(), packet.size(), permissions ? *permissions : 0);
    if (check.verdict == check_e::rejected) {
      QM_LOG(warning) << check.warning;
      return;
    }
    if (check.verdict != check_e::accepted) {
      return;
    }

    bool was_queued = true;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lg {input->packets_lock};
      if (input->shut_down) {
        return;
      }
      auto &queue = input->packets;
      bool queued = false;
      if (queue.size() >= max_queued_packets) {
        // A full queue first folds the packet into the newest one, as the
        // processing job would have done.
        if (merge_step(queue.back(), packet) == merge_e::merge) {
          queued = true;
        } else if (!make_room(*input)) {
          dropped = ++input->dropped_packets;
          queued = true;  // nothing more to do with this packet
        } else {
          dropped = ++input->dropped_packets;
        }
      }
      if (!queued) {
        queue.push_back(std::move(packet));
        was_queued = input->processing_queued.exchange(true);
      }
    }
    // One line per doubling keeps a flood from flooding the log as well.
    if (dropped && std::has_single_bit(dropped)) {
      QM_LOG(warning) << "Input queue of a session is full; input packets dropped so far: " << dropped;
    }
    if (!was_queued) {
      process_task_pool.push(process_next_packet, input);
    }
  }

  void process_next_packet(std::shared_ptr<input_t> input) {
    packet_t current;
    {
      std::lock_guard lg {input->packets_lock};
      auto &queue = input->packets;
      if (queue.empty()) {
        input->processing_queued.store(false);
        return;
      }
      current = std::move(queue.front());
      queue.pop_front();
      for (auto it = queue.begin(); it != queue.end();) {
        auto step = merge_step(current, *it);
        if (step == merge_e::merge) {
          it = queue.erase(it);
        } else if (step == merge_e::skip) {
          ++it;
        } else {
          break;
        }
      }
    }

    if (logging::enabled(logging::verbose.level)) {
      QM_LOG(verbose) << describe_packet(current);
    }
    try {
      passthrough(input, current);
    } catch (const std::exception &e) {
      QM_LOG(error) << "input::passthrough: " << e.what();
    }

    {
      std::lock_guard lg {input->packets_lock};
      if (input->packets.empty()) {
        input->processing_queued.store(false);
        return;
      }
    }
    // Each job handles one packet, so the sessions' jobs take turns.
    process_task_pool.push(process_next_packet, std::move(input));
  }

  namespace {
    void controller_passthrough(const std::shared_ptr<input_t> &input, const packet_t &p) {
      if (!detail::options().controller) {
        return;
      }
      switch (packet_magic(p)) {
        case magic::multi_controller:
          detail::controller_packet(input, p);
          break;
        case magic::controller_arrival:
          detail::controller_arrival_packet(*input, p);
          break;
        case magic::controller_touch:
          detail::controller_touch_packet(*input, p);
          break;
        case magic::controller_motion:
          detail::controller_motion_packet(*input, p);
          break;
        default:
          detail::controller_battery_packet(*input, p);
          break;
      }
    }
  }  // namespace

  void passthrough(const std::shared_ptr<input_t> &input, const packet_t &p) {
    switch (packet_magic(p)) {
      case magic::key_down:
        detail::key_packet(input, p, false);
        break;
      case magic::key_up:
        detail::key_packet(input, p, true);
        break;
      case magic::utf8_text:
        detail::unicode_packet(p);
        break;
      case magic::mouse_move_rel:
        detail::mouse_move_rel_packet(*input, p);
        break;
      case magic::mouse_move_abs:
        detail::mouse_move_abs_packet(*input, p);
        break;
      case magic::mouse_button_down:
        detail::mouse_button_packet(input, p, false);
        break;
      case magic::mouse_button_up:
        detail::mouse_button_packet(input, p, true);
        break;
      case magic::scroll:
        detail::scroll_packet(*input, p, false);
        break;
      case magic::hscroll:
        detail::scroll_packet(*input, p, true);
        break;
      case magic::touch:
        detail::touch_packet(*input, p);
        break;
      case magic::pen:
        detail::pen_packet(*input, p);
        break;
      case magic::multi_controller:
      case magic::controller_arrival:
      case magic::controller_touch:
      case magic::controller_motion:
      case magic::controller_battery:
        controller_passthrough(input, p);
        break;
      default:
        break;
    }
  }

}  // namespace input
