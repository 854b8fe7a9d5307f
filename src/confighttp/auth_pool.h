// The lane of the console's password checks (the login, Basic credentials,
// the credentials change): a few workers of their own, so that the slow
// hash never runs on the server thread or the work and status pools. Its
// queue is bounded and ordered: attempts from an address without recent
// failed logins or refusals go first, and one address (an IPv6 /64 counts as
// one) may have only a few attempts waiting or running at once. What does
// not fit is refused at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace confighttp {

  struct auth_pool_settings_t {
    std::size_t workers = 2;
    std::size_t max_waiting = 16;  // queued, not yet running
    std::size_t max_per_address = 2;  // queued and running
  };

  class auth_pool_t {
  public:
    // Answers 429 (the address has its share waiting) or 503 (the queue is
    // full); runs on the thread that submitted, or that of a later submit
    // that took the attempt's place.
    using refuse_t = std::function<void(int status)>;

    // `failures` ranks the address's attempts (its recent failed and refused
    // ones; asked again at every choice, so a waiting attempt ranks as its
    // address does now); `refused` hears of each attempt refused for lack
    // of room (429 or 503). `draw` (tests) gives a number below its argument,
    // else a random one.
    explicit auth_pool_t(auth_pool_settings_t settings, std::function<int(const std::string &address)> failures = {},
                         std::function<void(const std::string &address)> refused = {}, std::function<std::size_t(std::size_t)> draw = {});
    ~auth_pool_t();
    auth_pool_t(const auth_pool_t &) = delete;
    auth_pool_t &operator=(const auth_pool_t &) = delete;

    void start();
    // Joins the workers; attempts still queued are dropped unrun.
    void stop();

    // Queues the task for the address, or calls refused. A full queue
    // takes a newcomer in place of the worst waiting attempt when the
    // newcomer ranks better; that one is refused with 503. Worst: the most
    // failures, then the most other places its address holds, then the
    // newest. When the newcomer ties with the worst, one of them and the
    // others tied with it is drawn at random to give way (random early
    // drop), so neither a flood's fresh addresses nor the ones already
    // waiting keep the place for good.
    void submit(const std::string &address, std::function<void()> task, refuse_t refused);

  private:
    struct item_t {
      std::uint64_t order;
      std::string address;
      std::string group;  // address_group(address)
      std::function<void()> task;
      refuse_t refused;
    };

    void work();
    void release(const std::string &group);  // caller holds mutex_
    // Places the group holds, queued and running; caller holds mutex_.
    std::size_t held(const std::string &group) const;

    auth_pool_settings_t settings_;
    std::function<int(const std::string &)> failures_;
    std::function<void(const std::string &)> on_refused_;
    std::function<std::size_t(std::size_t)> draw_;
    std::mutex mutex_;  // taken before the ranking's own locks
    std::condition_variable wake_;
    std::vector<item_t> waiting_;  // guarded by mutex_
    std::unordered_map<std::string, std::size_t> per_address_;  // by group, queued and running; guarded by mutex_
    std::uint64_t next_order_ = 0;  // guarded by mutex_
    std::minstd_rand random_;  // guarded by mutex_
    bool running_ = false;  // guarded by mutex_
    std::vector<std::thread> workers_;
  };

  // True unless the calling thread serves the console's requests (the
  // server thread, the work and status pools): there no password is hashed.
  bool password_checks_allowed_here() noexcept;

  // Marks the calling thread as serving requests for the scope's life.
  class serving_thread_scope_t {
  public:
    serving_thread_scope_t() noexcept;
    ~serving_thread_scope_t();
    serving_thread_scope_t(const serving_thread_scope_t &) = delete;
    serving_thread_scope_t &operator=(const serving_thread_scope_t &) = delete;

  private:
    bool before_;
  };

  // Marks the calling thread as serving requests for good.
  void mark_serving_thread() noexcept;

}  // namespace confighttp
