// quillmere-stream-check: streams from a running host by hand and says what
// arrived. Pairs with a PIN when asked (the PIN is then entered on the host),
// launches an application, negotiates over RTSP, connects the control stream,
// receives and decodes video and audio for a while, asks for a key frame,
// optionally changes the bitrate, and ends with /cancel. Exit status 0 when
// every check passed, 1 when one failed, 2 on a usage error.
//
//   quillmere-stream-check --port 47989 --cert client.pem --key client.key --pair 4711
//   quillmere-stream-check --port 47989 --cert client.pem --key client.key --seconds 10 --bitrate 5000
#include <openssl/pem.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "support/pairing_client.h"
#include "support/stream_client.h"

namespace {

  using namespace std::chrono_literals;

  volatile std::sig_atomic_t interrupted = 0;

  void usage() {
    std::cerr << "usage: quillmere-stream-check --port BASE --cert FILE --key FILE [--address 127.0.0.1] [--pair PIN]\n"
                 "         [--uniqueid ID] [--app Desktop] [--seconds 10 (0: until interrupted)] [--mode 1280x720x60]\n"
                 "         [--bitrate KBPS] [--packet-size 1024] [--plain] [--no-cancel] [--tone 1000]\n";
  }

  std::optional<test_support::tls_identity_t> load_identity(const std::string &cert_path, const std::string &key_path) {
    test_support::tls_identity_t identity;
    if (FILE *f = std::fopen(cert_path.c_str(), "r")) {
      identity.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
      std::fclose(f);
    }
    if (FILE *f = std::fopen(key_path.c_str(), "r")) {
      identity.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
      std::fclose(f);
    }
    if (!identity.cert || !identity.key) {
      return std::nullopt;
    }
    return identity;
  }

  void report(const test_support::stream_stats_t &s) {
    std::cout << test_support::describe(s) << std::endl;
  }

}  // namespace

int main(int argc, char **argv) {
  test_support::stream_options_t options;
  std::uint16_t base = 0;
  std::string cert_path;
  std::string key_path;
  std::string pin;
  int seconds = 10;
  int bitrate = 0;
  bool cancel = true;
  double tone = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (arg == "--port") {
        base = static_cast<std::uint16_t>(std::stoul(value()));
      } else if (arg == "--address") {
        options.address = value();
      } else if (arg == "--cert") {
        cert_path = value();
      } else if (arg == "--key") {
        key_path = value();
      } else if (arg == "--pair") {
        pin = value();
      } else if (arg == "--uniqueid") {
        options.uniqueid = value();
      } else if (arg == "--app") {
        options.app_title = value();
      } else if (arg == "--seconds") {
        seconds = std::stoi(value());
      } else if (arg == "--mode") {
        const auto mode = value();
        if (std::sscanf(mode.c_str(), "%dx%dx%d", &options.width, &options.height, &options.fps) != 3) {
          usage();
          return 2;
        }
      } else if (arg == "--bitrate") {
        bitrate = std::stoi(value());
      } else if (arg == "--packet-size") {
        options.packet_size = std::stoi(value());
      } else if (arg == "--plain") {
        options.encrypted_rtsp = options.encrypt_video = options.encrypt_audio = options.encrypt_control = false;
      } else if (arg == "--no-cancel") {
        cancel = false;
      } else if (arg == "--tone") {
        tone = std::stod(value());
      } else {
        usage();
        return 2;
      }
    } catch (const std::exception &) {
      usage();
      return 2;
    }
  }
  if (base == 0 || cert_path.empty() || key_path.empty() || seconds < 0) {
    usage();
    return 2;
  }
  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });

  auto identity = load_identity(cert_path, key_path);
  if (!identity) {
    if (pin.empty() || std::filesystem::exists(cert_path)) {
      std::cerr << "quillmere-stream-check: cannot read " << cert_path << " and " << key_path << std::endl;
      return 1;
    }
    identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    test_support::write_identity_files(*identity, cert_path, key_path);
  }
  if (!pin.empty()) {
    std::cout << "pairing: enter the PIN " << pin << " on the host" << std::endl;
    test_support::pairing_client_t pairing {base, *identity, options.uniqueid, "quillmere-stream-check", pin};
    const auto first = pairing.getservercert();
    if (first.status_code != 200 || !pairing.finish()) {
      std::cerr << "quillmere-stream-check: pairing failed: " << first.http.raw << std::endl;
      return 1;
    }
    std::cout << "paired" << std::endl;
  }

  options.https_port = static_cast<std::uint16_t>(base - 5);
  options.identity = &*identity;
  test_support::stream_client_t client {options};
  if (!client.launch() || !client.negotiate() || !client.start()) {
    std::cerr << "quillmere-stream-check: " << client.error() << std::endl;
    return 1;
  }
  std::cout << "streaming from " << client.session_url() << std::endl;
  int failures = 0;
  auto check = [&](bool ok, const std::string &what) {
    std::cout << (ok ? "ok: " : "FAILED: ") << what << std::endl;
    failures += ok ? 0 : 1;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds {seconds};
  while (!interrupted && (seconds == 0 || std::chrono::steady_clock::now() < until) && !client.stats().host_terminated) {
    std::this_thread::sleep_for(1s);
    report(client.stats());
  }
  const auto stats = client.stats();
  check(stats.frames_decoded > 0, "video frames decoded");
  check(stats.frames_lost == 0, "no frame lost");
  check(stats.audio_decoded > 0, "audio packets decoded");
  const auto sound = client.take_audio();
  const auto share = test_support::tone_share(sound, client.audio_channels(), 48000, tone);
  std::cout << "share of the sound at " << tone << " Hz: " << share << std::endl;
  if (!interrupted && !stats.host_terminated) {
    const auto keys = stats.key_frames;
    check(client.request_idr() && client.wait_for([&](const auto &s) { return s.key_frames > keys; }, 5s), "key frame after an IDR request");
    if (bitrate > 0) {
      check(client.set_bitrate(bitrate) == 200, "bitrate set to " + std::to_string(bitrate) + " kbps");
      const auto decoded = client.stats().frames_decoded;
      check(client.wait_for([&](const auto &s) { return s.frames_decoded > decoded + 10; }, 5s), "frames after the bitrate change");
    }
  }
  if (cancel) {
    check(client.cancel(), "/cancel");
    check(client.wait_for([](const auto &s) { return s.host_terminated; }, 10s), "the host ended the stream");
  }
  client.stop();
  report(client.stats());
  return failures == 0 ? 0 : 1;
}
