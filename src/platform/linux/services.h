// Small Linux services under platf: pacing timer, host name, address texts,
// run-time library loading, render-node choice, URL opening, thread
// priorities, the replaceable environment and host-name providers and the
// environment block handed to child processes.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sockaddr;

namespace boost_process_shim {

  // One entry of a child's environment; a child's environment is an ordered
  // vector of these, duplicates allowed.
  template<class Char>
  struct env_entry {
    std::basic_string<Char> name;
    std::basic_string<Char> value;
  };

  // The current process environment, one entry per environment string in
  // order, split at the first "=" that is not the string's first character.
  std::vector<env_entry<char>> environment_snapshot();

}  // namespace boost_process_shim

namespace platf {

  // Sleep timer for pacing.
  class high_precision_timer: private boost::noncopyable {
  public:
    virtual ~high_precision_timer() = default;
    virtual void sleep_for(const std::chrono::nanoseconds &duration) = 0;
    virtual bool is_valid() = 0;
  };

  // nanosleep-based; a signal does not shorten the sleep.
  class linux_high_precision_timer final: public high_precision_timer {
  public:
    void sleep_for(const std::chrono::nanoseconds &duration) override;
    bool is_valid() override { return true; }
  };

  // The host name, or "Quillmere" when it cannot be had or is empty.
  std::string get_host_name();

  // Numeric address text of an IPv4 or IPv6 socket address; empty otherwise.
  std::string sockaddr_to_string(const sockaddr *addr);

  // The port exactly as stored (network byte order) and the address text;
  // {0, ""} for other families.
  std::pair<std::uint16_t, std::string> sockaddr_to_port_and_string(const sockaddr *addr);

  // Generic function-pointer slot filled by load_symbols.
  using apiproc = void (*)();

  // dlopen handle of the first library of the list that loads (never closed),
  // or null after one error line naming them all.
  void *open_first_library(const std::vector<const char *> &libs);

  // Resolves every (name, slot) entry in order, storing null for a miss;
  // 0 when all resolved, -1 otherwise (one error line per missing symbol).
  int load_symbols(void *handle, const std::vector<std::pair<const char *, apiproc *>> &symbols);

  // Typed convenience for a slot: {"name", slot(&fn)}.
  template<class F>
  apiproc *slot(F *fn) {
    return reinterpret_cast<apiproc *>(fn);
  }

  // The DRM render node to encode on: the configured adapter_name, else the
  // render node of the first card with a connected output, else
  // "/dev/dri/renderD128".
  std::string render_device_path();

  // Render node of the first card (lexical order) under sysfs_dir that has a
  // connected connector, as a path under dev_dir; empty when there is none.
  std::string connected_render_node(const std::filesystem::path &sysfs_dir, const std::filesystem::path &dev_dir);

  // Opens an http(s) address with the desktop's opener (xdg-open), started
  // with the address as its only argument; other addresses are refused.
  void open_url(const std::string &url);

  // From now on a write to a pipe or socket whose reader is gone (a client
  // that hung up, a log reader that exited, a vanished X server) fails with
  // EPIPE instead of ending the process; programs started later still begin
  // with SIGPIPE's default action. False when the handler cannot be set.
  bool survive_broken_pipes();

  // Asks for the nice value of a level (0: 10, 1: 0, 2: -10, 3: -15) for the
  // calling thread, through RealtimeKit or setpriority; the outcome is only logged.
  void set_thread_priority(unsigned level);

  namespace services {

    // Access to the process environment.
    class environment_provider_t {
    public:
      virtual ~environment_provider_t() = default;
      virtual int set(const std::string &name, const std::string &value) = 0;
      virtual int unset(const std::string &name) = 0;
      virtual std::optional<std::string> get(const std::string &name) = 0;
    };

    // The process-wide provider pointer (created on first use); storing
    // another provider there redirects every later caller.
    environment_provider_t *&process_environment();

    // Source of the host name.
    class host_name_provider_t {
    public:
      virtual ~host_name_provider_t() = default;
      virtual std::optional<std::string> get() = 0;
    };

    class function_host_name_provider_t final: public host_name_provider_t {
    public:
      explicit function_host_name_provider_t(std::function<std::optional<std::string>()> function):
          function_ {std::move(function)} {}

      std::optional<std::string> get() override { return function_ ? function_() : std::nullopt; }

    private:
      std::function<std::optional<std::string>()> function_;
    };

  }  // namespace services

  // A child's whole environment: the "name=value" strings in list order and
  // the null-terminated pointer array over them. Owns both; movable only.
  class environment_block_t {
  public:
    explicit environment_block_t(std::vector<std::string> strings);
    environment_block_t(environment_block_t &&) noexcept = default;
    environment_block_t &operator=(environment_block_t &&) noexcept = default;
    environment_block_t(const environment_block_t &) = delete;
    environment_block_t &operator=(const environment_block_t &) = delete;

    const std::vector<std::string> &strings() const { return strings_; }
    char **envp() { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
  };

  // Nothing is added, removed, merged or sorted.
  environment_block_t build_environment_block(const std::vector<boost_process_shim::env_entry<char>> &env);

}  // namespace platf
