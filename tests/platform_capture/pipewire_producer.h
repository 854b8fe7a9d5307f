// A private PipeWire daemon with WirePlumber, and a video producer of ours
// on it: a driver stream serving a BGRx pattern from memfds, with scripted
// corrupted, empty and short-stride chunks, renegotiation and pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>

#include "support/skip.h"

namespace pipewire_test {

  // The shell line that runs pipewire and then wireplumber once pipewire's
  // socket is in $XDG_RUNTIME_DIR: started any earlier, wireplumber gives up
  // at once ("Failed to connect to PipeWire") and nothing links streams.
  std::string daemon_script();

  // pipewire and wireplumber under their own session bus in a private
  // runtime folder; the process environment points PipeWire clients at it.
  class daemon_t {
  public:
    daemon_t();
    ~daemon_t();
    daemon_t(const daemon_t &) = delete;
    daemon_t &operator=(const daemon_t &) = delete;

    // Why the daemon is not usable (program missing, never ready); empty when it is.
    const std::string &problem() const { return problem_; }
    // Which of its programs is not installed; empty when all are. Any other
    // problem is a daemon that is installed and did not come up.
    const std::string &missing() const { return missing_; }

    const std::string &runtime_dir() const { return dir_; }

  private:
    std::string dir_;
    std::string problem_;
    std::string missing_;
    int pgid_ = -1;
    // The process's PipeWire variables before the daemon pointed them at
    // itself, given back when it ends.
    std::optional<std::string> runtime_before_;
    std::optional<std::string> remote_before_;
    bool env_set_ = false;
  };

// In a test's set-up: a missing program is a skip (a failure in CI), a
// daemon that is installed and did not come up a failure with its log.
#define QM_REQUIRE_PIPEWIRE_DAEMON(daemon) \
  if (!(daemon).missing().empty()) { \
    QM_SKIP_MISSING() << (daemon).missing(); \
  } \
  ASSERT_EQ((daemon).problem(), "") << "the PipeWire daemon is installed and did not come up"

  // Connects a plain consumer of ours to `node` and waits (bounded) until
  // the session manager linked it and a format was negotiated: the time that
  // took, or none. Proves the daemon, its session manager and the producer
  // ready before a test times a negotiation of its own.
  std::optional<std::chrono::milliseconds> consumer_negotiates(std::uint32_t node, std::chrono::seconds bound);

  enum class chunk_e {
    pattern,
    corrupted,  // the chunk carries the corrupted flag
    empty,  // size 0
    short_stride,  // stride of width * 4 - 4 with a size that covers it
  };

  struct producer_spec_t {
    std::int32_t width = 320;
    std::int32_t height = 180;
    std::uint32_t max_framerate_num = 0;  // 0: no maxFramerate offered
    // Offers BGRx with the linear modifier and hands out DMA-BUF buffers:
    // memfds in their place, since this machine has no device to export
    // real ones (no /dev/dri, no udmabuf).
    bool dmabuf = false;
  };

  // The BGRx pixel (as a little-endian word) of frame n at (x, y).
  std::uint32_t pattern_pixel(std::uint32_t frame, std::int32_t x, std::int32_t y);

  class producer_t {
  public:
    explicit producer_t(producer_spec_t spec);
    ~producer_t();
    producer_t(const producer_t &) = delete;
    producer_t &operator=(const producer_t &) = delete;

    // The node id once the stream is registered; 0xffffffff when it never was.
    std::uint32_t node_id();

    // Waits (bounded) until a consumer is linked and the stream runs.
    bool wait_streaming();

    // Sends one frame of the given kind; frames are counted from 1.
    bool push(chunk_e kind = chunk_e::pattern);

    // Offers a new size; the consumer sees a new format.
    void renegotiate(std::int32_t width, std::int32_t height);

    // Stops the stream's processing (the consumer goes to paused).
    void pause();

    std::uint32_t frames_sent() const;

    struct impl_t;

  private:
    std::unique_ptr<impl_t> impl_;
  };

}  // namespace pipewire_test
