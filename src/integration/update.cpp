// Update check: the release-list request, the choice of the newest releases
// and the tray notice of a newer one.
#include "integration/update.h"

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "integration/tray.h"
#include "platform/linux/services.h"

namespace update {

  namespace {
    // A release list is a few hundred kilobytes; anything far larger is not one.
    constexpr std::size_t body_limit = 8u << 20;

    struct update_state_t {
      std::string last_notified_version;
      std::string page_url;  // opened by the notification's click
      release_t latest_stable;
      release_t latest_pre;
      std::chrono::steady_clock::time_point last_check {};  // the clock's origin before the first check
      // The last notice this process showed.
      bool notified = false;
      std::string notified_tag;
      bool notified_prerelease = false;
    };

    std::mutex state_mutex;
    update_state_t state;  // guarded by state_mutex

    std::mutex idle_mutex;
    std::condition_variable idle_cv;
    std::atomic<bool> in_progress {false};  // claimed with a compare-exchange
    // Set by stop(): no check starts, a transfer in flight is aborted and a
    // delayed trigger gives up, so no check thread touches libcurl or
    // OpenSSL while the process exit tears them down.
    std::atomic<bool> stopping {false};

    std::atomic<long long> connect_timeout_ms {10000};
    std::atomic<long long> total_timeout_ms {30000};

    struct settings_t {
      std::string api_url;
      std::string owner;
      std::string repository;
      std::string ca_file;
      std::string page_host;
      int interval = 0;
      bool notify_pre_releases = false;
    };

    settings_t read_settings() {
      std::shared_lock lk {config::config_lock};
      const auto &m = config::marrowby;
      return {m.update_api_url, m.update_repository_owner, m.update_repository_name, m.update_ca_file,
              m.update_release_page_host, m.update_check_interval, m.notify_pre_releases};
    }

    const char *bool_text(bool b) {
      return b ? "true" : "false";
    }

    std::size_t append_body(char *data, std::size_t size, std::size_t count, void *user) {
      auto *body = static_cast<std::string *>(user);
      const std::size_t n = size * count;
      if (body->size() + n > body_limit) {
        return 0;  // ends the transfer with a write error
      }
      body->append(data, n);
      return n;
    }

    int abort_when_stopping(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      return stopping.load() ? 1 : 0;
    }

    void init_curl_once() {
      static std::once_flag once;
      std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
      });
    }

    // GET of the release list; the body when the server answered 2xx.
    bool fetch_release_list(const settings_t &s, std::string &body) {
      init_curl_once();
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl {curl_easy_init(), curl_easy_cleanup};
      if (!curl) {
        QM_LOG(error) << "CURL init failed for GitHub API";
        return false;
      }
      curl_slist *list = nullptr;
      list = curl_slist_append(list, "Accept: application/vnd.github+json");
      list = curl_slist_append(list, "X-GitHub-Api-Version: 2022-11-28");
      list = curl_slist_append(list, "User-Agent: Marrowby-Updater/1.0");
      std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers {list, curl_slist_free_all};

      const std::string url = s.api_url + "/repos/" + s.owner + "/" + s.repository + "/releases";
      char error_text[CURL_ERROR_SIZE] = {};
      CURL *c = curl.get();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
      // Plain HTTP, also through a redirect, would let anyone on the path
      // choose what the host announces.
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      // A stalled server must not keep the check (and so every later one)
      // running for ever.
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms.load()));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_ms.load()));
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
      if (!s.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
      }

      const CURLcode code = curl_easy_perform(c);
      if (code != CURLE_OK) {
        QM_LOG(error) << "GitHub API request failed: " << curl_easy_strerror(code);
        if (error_text[0] != '\0') {
          QM_LOG(error) << "GitHub API error detail: " << error_text;
        }
        long verify = 0;
        if (curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != 0) {
          QM_LOG(error) << "TLS verification result code: " << verify;
        }
        return false;
      }
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) {
        QM_LOG(error) << "GitHub API returned HTTP " << status;
        return false;
      }
      return true;
    }

    void finish_check() {
      {
        std::lock_guard lk {idle_mutex};
        in_progress.store(false);
      }
      idle_cv.notify_all();
    }

    // The forced check a few seconds after a stream start: one owned
    // thread that waits out the latest start's delay, joined by stop() (and
    // at exit), so no waiting thread outlives what it waits on.
    class delayed_check_t {
    public:
      delayed_check_t() = default;
      delayed_check_t(const delayed_check_t &) = delete;
      delayed_check_t &operator=(const delayed_check_t &) = delete;
      ~delayed_check_t() { stop(); }

      void schedule(std::chrono::steady_clock::time_point due) {
        std::lock_guard lk {mutex_};
        if (stop_requested_ || stopping.load()) {
          return;
        }
        due_ = due;
        if (!thread_.joinable()) {
          thread_ = std::thread {[this] { run(); }};
          pthread_setname_np(thread_.native_handle(), "update_delay");
        }
        cv_.notify_all();
      }

      void stop() {
        std::thread thread;
        {
          std::lock_guard lk {mutex_};
          stop_requested_ = true;
          due_.reset();
          std::swap(thread, thread_);
          cv_.notify_all();
        }
        if (thread.joinable()) {
          thread.join();
        }
        std::lock_guard lk {mutex_};
        stop_requested_ = false;
      }

    private:
      void run() {
        std::unique_lock lk {mutex_};
        while (!stop_requested_) {
          if (!due_) {
            cv_.wait(lk);
          } else if (std::chrono::steady_clock::now() < *due_) {
            cv_.wait_until(lk, *due_);
          } else {
            due_.reset();
            lk.unlock();
            trigger_check(true);
            lk.lock();
          }
        }
      }

      std::mutex mutex_;
      std::condition_variable cv_;
      std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mutex_
      bool stop_requested_ = false;  // guarded by mutex_
      std::thread thread_;  // guarded by mutex_
    };

    delayed_check_t delayed_check;

    bool stop_checks(std::chrono::milliseconds bound) {
      stopping.store(true);
      delayed_check.stop();
      return detail::wait_idle(bound);
    }

    // Every way out of the process, not only the host's orderly shutdown
    // (an early exit, a test program), stops the checks before OpenSSL and
    // libcurl are torn down. libcurl is started here, on the caller, so
    // that OpenSSL's exit handler is registered before this one, which
    // therefore runs first; libcurl is cleaned up only once no check runs.
    void stop_at_exit() {
      static std::once_flag once;
      std::call_once(once, [] {
        init_curl_once();
        std::atexit([] {
          if (stop_checks(std::chrono::seconds {5})) {
            curl_global_cleanup();
          }
        });
      });
    }

    void run_check() {
      struct end_t {
        ~end_t() { finish_check(); }
      } end;

      const auto s = read_settings();
      const std::string installed {running_version};
      const bool prereleases = s.notify_pre_releases || is_prerelease(installed);
      QM_LOG(info) << "Update check: querying GitHub releases from repo " << s.owner << "/" << s.repository << " at " << s.api_url;

      std::string body;
      const bool answered = fetch_release_list(s, body);
      if (answered) {
        release_t stable, pre;
        std::string error;
        if (!detail::walk_release_list(body, prereleases, stable, pre, error)) {
          QM_LOG(warning) << "Update check failed: " << error;
          return;
        }
        if (!stable.tag.empty()) {
          QM_LOG(info) << "Update check: latest stable tag=" << stable.tag;
        }
        if (!pre.tag.empty()) {
          QM_LOG(info) << "Update check: latest prerelease tag=" << pre.tag;
        }
        std::lock_guard lk {state_mutex};
        state.latest_stable = std::move(stable);
        state.latest_pre = std::move(pre);
      }

      std::string stable_tag, pre_tag;
      {
        std::lock_guard lk {state_mutex};
        state.last_check = std::chrono::steady_clock::now();
        stable_tag = state.latest_stable.tag;
        pre_tag = state.latest_pre.tag;
      }
      const bool stable_newer = !stable_tag.empty() && compare_versions(installed, stable_tag) == -1;
      const bool pre_newer = prereleases && !pre_tag.empty() && compare_versions(installed, pre_tag) == -1;
      if (pre_newer && (stable_tag.empty() || compare_versions(stable_tag, pre_tag) == -1)) {
        QM_LOG(info) << "Update check: prerelease available tag=" << pre_tag << ", installed=" << installed;
        notify_new_release(pre_tag, true);
      } else if (stable_newer) {
        QM_LOG(info) << "Update check: stable available tag=" << stable_tag << ", installed=" << installed;
        notify_new_release(stable_tag, false);
      } else if (!answered) {
        // Without an answer the tags are those of an earlier check, if any:
        // enough to announce a release they know, not to say none is newer.
        QM_LOG(warning) << "Update check: the release list could not be asked, so whether a newer release exists is unknown. installed="
                        << installed;
      } else {
        QM_LOG(info) << "Update check (tag-based): up-to-date. installed=" << installed << ", stable=" << stable_tag
                     << ", prerelease=" << pre_tag;
      }
    }

  }  // namespace

  namespace detail {
    bool release_page_allowed(const std::string &url, const std::string &host) {
      constexpr std::string_view scheme = "https://";
      if (host.empty() || url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) {
        return false;
      }
      const auto rest = std::string_view {url}.substr(scheme.size());
      const auto authority = rest.substr(0, rest.find_first_of("/?#"));
      if (authority.size() != host.size()) {
        return false;
      }
      for (std::size_t i = 0; i < host.size(); ++i) {
        const auto lower = [](char c) {
          return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(authority[i]) != lower(host[i])) {
          return false;
        }
      }
      // Nothing in the address may be taken by the opener as a further argument.
      return url.find_first_of(" \t\r\n\"'`") == std::string::npos;
    }
  }  // namespace detail

  void trigger_check(bool force) {
    if (stopping.load()) {
      return;
    }
    const auto s = read_settings();
    if (in_progress.load()) {
      QM_LOG(info) << "Update check trigger skipped: another check is in progress (force=" << bool_text(force) << ")";
      return;
    }
    if (!force && s.interval == 0) {
      QM_LOG(info) << "Update check trigger skipped: checks are disabled by config (interval=0)";
      return;
    }
    if (!force) {
      std::chrono::steady_clock::time_point last;
      {
        std::lock_guard lk {state_mutex};
        last = state.last_check;
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last).count();
      if (elapsed < s.interval) {
        QM_LOG(info) << "Update check trigger throttled: last ran " << elapsed << "s ago (interval=" << s.interval << "s)";
        return;
      }
    }
    bool expected = false;
    if (!in_progress.compare_exchange_strong(expected, true)) {
      QM_LOG(info) << "Update check trigger skipped: another check is in progress (force=" << bool_text(force) << ")";
      return;
    }
    // stop() may have looked for a running check between the test above
    // and the claim: it must not find one start after it returned.
    if (stopping.load()) {
      finish_check();
      return;
    }
    QM_LOG(info) << "Update check trigger accepted (force=" << bool_text(force) << ")";
    stop_at_exit();
    try {
      std::thread {run_check}.detach();
    } catch (const std::system_error &e) {
      QM_LOG(error) << "Update check: thread could not start: " << e.what();
      finish_check();
    }
  }

  void on_stream_started() {
    stop_at_exit();
    try {
      delayed_check.schedule(std::chrono::steady_clock::now() + std::chrono::seconds {3});
    } catch (const std::system_error &e) {
      QM_LOG(error) << "Update check: thread could not start: " << e.what();
    }
  }

  void notify_new_release(const std::string &tag, bool prerelease) {
    if (tag.empty()) {
      return;
    }
    {
      std::lock_guard lk {state_mutex};
      if (state.notified && state.notified_tag == tag && state.notified_prerelease == prerelease) {
        QM_LOG(debug) << "Update notification suppressed: already notified for " << tag;
        return;
      }
      state.last_notified_version = tag;
      state.page_url = prerelease ? state.latest_pre.page_url : state.latest_stable.page_url;
    }
    if (system_tray::is_running()) {
      auto cleared = system_tray::current_state();
      cleared.icon = "veltra-tray";
      cleared.notification_icon.clear();
      cleared.notification_text.clear();
      cleared.notification_title.clear();
      cleared.notification_callback = {};
      system_tray::post_update(cleared);

      auto notice = system_tray::current_state();
      notice.icon = "veltra-tray";
      notice.tooltip = "Quillmere";
      notice.notification_icon = "veltra-tray";
      notice.notification_title = prerelease ? "New update available (Pre-release)" : "New update available (Stable)";
      notice.notification_text = "Version " + tag;
      notice.notification_callback = open_release_page;
      system_tray::post_update(notice);
    }
    std::lock_guard lk {state_mutex};
    state.notified = true;
    state.notified_tag = tag;
    state.notified_prerelease = prerelease;
  }

  void open_release_page() {
    std::string url;
    {
      std::lock_guard lk {state_mutex};
      url = state.page_url;
    }
    if (url.empty()) {
      return;
    }
    const auto host = read_settings().page_host;
    if (!detail::release_page_allowed(url, host)) {
      QM_LOG(warning) << "Update check: release page not opened, it is not an https page on " << host;
      return;
    }
    try {
      platf::open_url(url);
    } catch (...) {
    }
  }

  std::string last_notified_version() {
    std::lock_guard lk {state_mutex};
    return state.last_notified_version;
  }

  void set_last_notified_version(std::string version) {
    std::lock_guard lk {state_mutex};
    state.last_notified_version = std::move(version);
  }

  void set_request_timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    connect_timeout_ms.store(connect.count());
    total_timeout_ms.store(total.count());
  }

  bool check_in_progress() {
    return in_progress.load();
  }

  bool stop(std::chrono::milliseconds bound) {
    if (!stop_checks(bound)) {
      QM_LOG(warning) << "Update check: the running check did not end in time";
      return false;
    }
    return true;
  }

  namespace detail {

    bool walk_release_list(std::string_view body, bool prereleases, release_t &stable, release_t &pre, std::string &error) {
      stable = {};
      pre = {};
      try {
        const auto list = nlohmann::json::parse(body);
        if (!list.is_array()) {
          error = "the release list is not an array";
          return false;
        }
        bool have_stable = false, have_pre = false;
        for (const auto &element : list) {
          if (!element.is_object()) {
            error = "a release is not an object";
            stable = pre = {};
            return false;
          }
          const auto flag = [&](const char *name) {
            const auto it = element.find(name);
            return it == element.end() ? false : it->get<bool>();
          };
          const auto text = [&](const char *name) {
            const auto it = element.find(name);
            return it == element.end() ? std::string {} : it->get<std::string>();
          };
          const bool is_pre = flag("prerelease");
          if (flag("draft")) {
            continue;
          }
          auto tag = text("tag_name");
          if (!is_pre || prereleases) {
            auto &candidate = is_pre ? pre : stable;
            auto &have = is_pre ? have_pre : have_stable;
            if (!have || compare_versions(candidate.tag, tag) == -1) {
              candidate = {std::move(tag), text("html_url")};
              have = true;
            }
          }
        }
        return true;
      } catch (const nlohmann::json::exception &e) {
        error = e.what();
        stable = pre = {};
        return false;
      }
    }

    void set_last_check(std::chrono::steady_clock::time_point when) {
      std::lock_guard lk {state_mutex};
      state.last_check = when;
    }

    void reset_state() {
      stopping.store(false);
      std::lock_guard lk {state_mutex};
      state = {};
    }

    bool wait_idle(std::chrono::milliseconds timeout) {
      std::unique_lock lk {idle_mutex};
      return idle_cv.wait_for(lk, timeout, [] {
        return !in_progress.load();
      });
    }

  }  // namespace detail

}  // namespace update
