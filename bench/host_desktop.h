// What the whole-host benchmarks stream: a private Xvfb with the moving
// picture and a PulseAudio daemon (one per benchmark program), and the
// pairing of a client with the PIN typed on the host's input.
#pragma once

#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pulse_daemon.h"
#include "stream_host.h"
#include "support/pairing_client.h"
#include "support/stream_client.h"

// Last: it brings Xlib, whose macros would break the headers above.
#include "moving_screen.h"

namespace bench {

  // The desktop the host streams: the screen, its sound server.
  struct host_desktop_t {
    host_desktop_t() {
      if (!screen.ok()) {
        error = "Xvfb is not available";
        return;
      }
      error = pulse.start();
      screen.activate();
    }

    std::map<std::string, std::string> env() const {
      std::map<std::string, std::string> e {{"DISPLAY", std::getenv("DISPLAY")}};
      for (const char *name : {"XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG"}) {
        if (const char *value = std::getenv(name)) {
          e[name] = value;
        }
      }
      return e;
    }

    moving_screen_t screen {1280, 720};
    audio_test::pulse_daemon_t pulse;
    std::string error;
  };

  inline host_desktop_t &host_desktop() {
    static host_desktop_t d;
    return d;
  }

  // The host's options: `settings`, the desktop's environment, and the
  // program of another build when HOST_BENCH_PROGRAM names one (in its own
  // build folder), for a before/after.
  inline e2e::stream_host_options_t host_options(const host_desktop_t &desktop, std::vector<std::string> settings = {}) {
    e2e::stream_host_options_t options;
    options.settings = std::move(settings);
    options.env = desktop.env();
    if (const char *program = std::getenv("HOST_BENCH_PROGRAM")) {
      options.program = program;
    }
    return options;
  }

  // Pairs `identity` as `uniqueid`, the PIN typed on the host's input.
  inline bool pair(e2e::stream_host_t &host, const test_support::tls_identity_t &identity, const std::string &uniqueid) {
    using namespace std::chrono_literals;
    const auto prompts = host.count("Please insert pin: ");
    test_support::pairing_client_t client {host.base(), identity, uniqueid, "Client " + uniqueid, "4711"};
    auto first = std::async(std::launch::async, [&] {
      return client.getservercert();
    });
    if (!host.wait_output("Please insert pin: ", 20s, prompts + 1) || !host.write_line("4711")) {
      return false;
    }
    return first.get().status_code == 200 && client.finish() && client.pairchallenge(host.https_port(), true).paired() == 1;
  }

  // The stream the whole-host benchmarks ask for: 1280x720 at 60 fps,
  // 10 Mbps, 1392-byte packets, frames reassembled but not decoded.
  inline test_support::stream_options_t desktop_stream(const e2e::stream_host_t &host, const test_support::tls_identity_t &identity, const std::string &uniqueid) {
    test_support::stream_options_t options;
    options.https_port = host.https_port();
    options.identity = &identity;
    options.uniqueid = uniqueid;
    options.width = 1280;
    options.height = 720;
    options.fps = 60;
    options.bitrate_kbps = 10000;
    options.packet_size = 1392;
    options.min_fec_packets = 2;
    options.decode_video = false;
    options.decode_audio = false;
    return options;
  }

}  // namespace bench
