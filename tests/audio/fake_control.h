// A recording audio control for the context and capture tests: every call
// lands in a shared list, answers are set per test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "platform/linux/audio/audio_control.h"

namespace audio_test {

  class recorder_t {
  public:
    void add(std::string call) {
      std::lock_guard lock {mutex_};
      calls_.push_back(std::move(call));
      cv_.notify_all();
    }

    std::vector<std::string> calls() {
      std::lock_guard lock {mutex_};
      return calls_;
    }

    void clear() {
      std::lock_guard lock {mutex_};
      calls_.clear();
    }

    std::size_t count(const std::string &call) {
      std::lock_guard lock {mutex_};
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }

    // Waits (at most 10 s) until `call` was recorded `times` times.
    bool wait_for(const std::string &call, std::size_t times = 1) {
      std::unique_lock lock {mutex_};
      return cv_.wait_for(lock, std::chrono::seconds {10}, [&] {
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= times;
      });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
  };

  // Answers of the controls a test's factory makes.
  struct control_setup_t {
    std::optional<platf::sink_t> sink;
    int set_sink_result = 0;
    bool mic_opens = true;
    int mic_frames_before_error = -1;  // -1: never fails
    std::function<void()> on_set_sink;  // runs inside set_sink (to hold it)
    // What connected() answers; the test clears it as a sound server that
    // goes away would. Null: always connected.
    std::shared_ptr<std::atomic<bool>> server_up;
  };

  inline platf::sink_t sinks_with_nulls(std::string host) {
    platf::sink_t s;
    s.host = std::move(host);
    s.null = platf::sink_t::null_t {"sink-marrowby-stereo", "sink-marrowby-surround51", "sink-marrowby-surround71"};
    return s;
  }

  // Controls that find "hostsink" and the three null sinks.
  inline control_setup_t default_setup() {
    control_setup_t s;
    s.sink = sinks_with_nulls("hostsink");
    return s;
  }

  class fake_mic_t: public platf::mic_t {
  public:
    fake_mic_t(int channels, int frames_before_error): channels_ {channels}, tone_ {1000, channels}, left_ {frames_before_error} {}

    platf::capture_status_e sample(std::vector<float> &frame) override {
      std::this_thread::sleep_for(std::chrono::milliseconds {5});
      if (left_ == 0) {
        return platf::capture_status_e::error;
      }
      if (left_ > 0) {
        --left_;
      }
      frame = tone_.frame(static_cast<int>(frame.size()) / channels_);
      return platf::capture_status_e::ok;
    }

  private:
    int channels_;
    tone_t tone_;
    int left_;
  };

  class fake_control_t: public platf::audio_control_t {
  public:
    fake_control_t(recorder_t &recorder, control_setup_t setup, int serial):
        recorder_ {recorder},
        setup_ {std::move(setup)},
        tag_ {"#" + std::to_string(serial) + " "} {
      recorder_.add(tag_ + "made");
    }

    ~fake_control_t() override { recorder_.add(tag_ + "destroyed"); }

    int set_sink(const std::string &sink) override {
      recorder_.add(tag_ + "set_sink " + sink);
      if (setup_.on_set_sink) {
        setup_.on_set_sink();
      }
      return setup_.set_sink_result;
    }

    std::unique_ptr<platf::mic_t> microphone(const std::uint8_t *, int channels, std::uint32_t, std::uint32_t, bool,
                                             bool) override {
      recorder_.add(tag_ + "microphone " + std::to_string(channels));
      if (!setup_.mic_opens) {
        return nullptr;
      }
      return std::make_unique<fake_mic_t>(channels, setup_.mic_frames_before_error);
    }

    bool is_sink_available(const std::string &) override { return true; }

    std::optional<platf::sink_t> sink_info() override {
      recorder_.add(tag_ + "sink_info");
      return setup_.sink;
    }

    void on_sink_restored(const std::string &sink) override { recorder_.add(tag_ + "restored [" + sink + "]"); }

    bool connected() override { return !setup_.server_up || setup_.server_up->load(); }

  private:
    recorder_t &recorder_;
    control_setup_t setup_;
    std::string tag_;
  };

}  // namespace audio_test
