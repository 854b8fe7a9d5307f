// Shared helpers of the GameStream server tests: paired records, free base
// ports, the configuration a server start reads, and nvhttp::start running
// on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/records/config.h"
#include "config/shutdown.h"
#include "foundation/crypto.h"
#include "foundation/mail.h"
#include "nvhttp/cert_gate.h"
#include "nvhttp/client_store.h"
#include "nvhttp/nvhttp.h"
#include "nvhttp/pairing_state.h"
#include "support/gamestream_client.h"
#include "support/ports.h"
#include "support/proc_files.h"
#include "support/process.h"
#include "video/video.h"

namespace nvhttp_test {

  using namespace std::chrono_literals;

  inline constexpr auto wait_limit = 20s;

  // Upper-case uuid text made from a number, so tests can tell clients apart.
  inline std::string uuid_for(int n) {
    char text[37];
    std::snprintf(text, sizeof(text), "%08X-0000-4000-8000-%012X", n, n);
    return text;
  }

  inline crypto::p_named_cert_t make_record(const std::string &uuid, const std::string &name, const std::string &cert_pem,
                                            std::uint32_t perm = 0x071F1F00) {
    auto record = std::make_shared<crypto::named_cert_t>();
    record->uuid = uuid;
    record->name = name;
    record->cert = cert_pem;
    record->perm = perm;
    return record;
  }

  // Replaces the store and the chain with these records.
  // Client certificates as GameStream clients make them (all with the
  // same common name); a test file makes its set once and keeps it.
  inline std::vector<test_support::tls_identity_t> make_client_identities(int count) {
    std::vector<test_support::tls_identity_t> made;
    for (int i = 0; i < count; ++i) {
      made.push_back(test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"}));
    }
    return made;
  }

  inline void install_clients(const std::vector<crypto::p_named_cert_t> &records) {
    std::lock_guard lock {nvhttp::client_store_mutex};
    nvhttp::client_store = {};
    nvhttp::client_cert_chain.clear();
    for (const auto &record : records) {
      nvhttp::client_store.named_devices.push_back(record);
      nvhttp::add_to_cert_chain(record);
    }
  }

  inline void clear_clients() {
    install_clients({});
    nvhttp::peer_identity_cache.clear();
  }

  // The process mail and its shutdown event, created once for the program.
  inline std::shared_ptr<safe::post_t<safe::event_t<bool>>> shutdown_event() {
    static std::once_flag once;
    std::call_once(once, [] {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
    });
    static auto event = mail::process_mail->event<bool>(mail::shutdown);
    return event;
  }

  // Everything a server start reads from the configuration, in a private
  // folder; the host identity made at test time.
  class server_config_t {
  public:
    explicit server_config_t(const std::string &tag):
        dir_ {test_support::make_temp_dir(tag)} {
      static const auto host = test_support::make_tls_identity({.common_name = "Marrowby Gamestream Host"});
      cert_path = dir_ + "/cacert.pem";
      key_path = dir_ + "/cakey.pem";
      test_support::write_identity_files(host, cert_path, key_path);
      base_port = test_support::free_base_port();
      config::marrowby.port = base_port;
      config::marrowby.address_family = "ipv4";
      config::marrowby.bind_address = "127.0.0.1";
      config::nvhttp.cert = cert_path;
      config::nvhttp.pkey = key_path;
      config::nvhttp.file_state = dir_ + "/marrowby_state.json";
      config::nvhttp.kestrabel_file_state = dir_ + "/kestrabel_state.json";
      config::marrowby.credentials_file = config::nvhttp.file_state;
      set_fresh(true);
    }

    ~server_config_t() {
      set_fresh(false);
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }

    static void set_fresh(bool on) {
      config::command_line_flags[config::flag::ephemeral_state] = on;
      config::marrowby.flags[config::flag::ephemeral_state] = on;
    }

    const std::string &dir() const { return dir_; }
    std::uint16_t http_port() const { return base_port; }
    std::uint16_t https_port() const { return static_cast<std::uint16_t>(base_port - 5); }

    std::string cert_path;
    std::string key_path;
    std::uint16_t base_port = 0;

  private:
    std::string dir_;
  };

  // nvhttp::start on its own thread; stopped through the shutdown event.
  class running_gamestream_t {
  public:
    explicit running_gamestream_t(const server_config_t &config, bool wait_ready = true):
        event_ {shutdown_event()} {
      event_->reset();
      shutdown_exit_code = 0;
      thread_ = std::thread {[this] {
        nvhttp::start();
        ended_ = true;
      }};
      if (wait_ready) {
        ready_ = wait_listening(config.http_port()) && wait_listening(config.https_port());
      }
    }

    ~running_gamestream_t() { stop(); }

    void stop() {
      if (thread_.joinable()) {
        event_->raise(true);
        thread_.join();
      }
      // A probe the server's answers started goes on beside it: it ends
      // here, not in the tests after this one.
      video::wait_for_background_probe();
    }

    bool ready() const { return ready_; }
    bool ended() const { return ended_; }
    bool shutdown_raised() const { return event_->peek(); }

    // Waits until start() returned on its own.
    bool wait_ended(std::chrono::milliseconds limit = wait_limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (!ended_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      return ended_;
    }

  private:
    bool wait_listening(std::uint16_t port) {
      auto deadline = std::chrono::steady_clock::now() + wait_limit;
      while (std::chrono::steady_clock::now() < deadline && !ended_ && !event_->peek()) {
        if (test_support::tcp_port_listening(port)) {
          return true;
        }
        std::this_thread::sleep_for(20ms);
      }
      return false;
    }

    std::shared_ptr<safe::post_t<safe::event_t<bool>>> event_;
    std::atomic<bool> ended_ {false};
    bool ready_ = false;
    std::thread thread_;
  };

  // Names of this process's threads.
  inline std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // A thread that ends during the walk is left out.
    for (const auto tid : test_support::proc_numbered_entries("/proc/self/task")) {
      if (auto comm = test_support::read_proc_file("/proc/self/task/" + std::to_string(tid) + "/comm")) {
        names.push_back(comm->substr(0, comm->find('\n')));
      }
    }
    return names;
  }

}  // namespace nvhttp_test
