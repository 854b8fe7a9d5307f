// KScreen access through kscreen-doctor, run as a GLib subprocess.
#include "platform/linux/display/kscreen.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "foundation/logging.h"
#include "platform/linux/display/shutdown_gate.h"

namespace platf::linux_private_display {

  namespace {
    std::atomic<std::int64_t> kscreen_limit_ms {10000};

    std::mutex session_exec_mutex;
    std::string session_exec = "/usr/libexec/kestrabel/quillmere-session-exec";  // guarded by session_exec_mutex

    const nlohmann::json null_json;

    // Owns one GLib object reference.
    template <class T>
    struct g_ref_t {
      T *p = nullptr;
      ~g_ref_t() {
        if (p) {
          g_object_unref(p);
        }
      }
    };

    std::string take_error(GError *error) {
      std::string text = error && error->message ? error->message : "";
      if (error) {
        g_error_free(error);
      }
      return text;
    }

    std::string take_text(gchar *text) {
      std::string s = text ? text : "";
      g_free(text);
      return s;
    }

    // Runs `context` (this thread's own) until `done` holds or `deadline`
    // passes; false on the deadline.
    template <class Done>
    bool iterate_until(GMainContext *context, Done done, std::chrono::steady_clock::time_point deadline) {
      while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return false;
        }
        // Wakes the blocking iteration at the deadline.
        GSource *timer = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(left.count(), G_MAXUINT)));
        g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
      }
      return true;
    }

    // What the asynchronous calls hand back. Freed only once their
    // callbacks ran: a call that never completes keeps it (and the private
    // context it waits in) for good rather than writing into freed memory.
    struct collection_t {
      bool finished = false;
      gboolean collected = FALSE;
      gchar *out = nullptr;
      gchar *err = nullptr;
      GError *error = nullptr;
      bool exited = false;
      bool waiting = false;
    };

    // Collects the child's output; kills it when it outlives the limit so no
    // caller (and no mutex it holds) waits forever. What a stopped run had
    // printed is kept: it tells where kscreen-doctor was stuck. Only if its
    // pipes stay open after the kill (a descendant holding them) is the
    // collection cancelled, a moment later. Everything runs in a main
    // context of this thread's own, so the cancel and the timeouts come
    // from the thread that runs it.
    bool communicate_bounded(GSubprocess *process, std::string &out, std::string &err, std::string &failure) {
      using clock = std::chrono::steady_clock;
      const auto limit = std::chrono::milliseconds {kscreen_limit_ms.load()};
      // Each step after the limit (the kill taking effect, the cancel, the
      // reaping) gets this much.
      constexpr auto settle = std::chrono::milliseconds {500};
      GMainContext *context = g_main_context_new();
      g_main_context_push_thread_default(context);
      g_ref_t<GCancellable> cancel {g_cancellable_new()};
      auto *run = new collection_t;
      g_subprocess_communicate_utf8_async(
        process, nullptr, cancel.p,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *r = static_cast<collection_t *>(data);
          r->collected = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &r->out, &r->err, &r->error);
          r->finished = true;
        },
        run);
      const auto finished = [run] { return run->finished; };
      const bool timed_out = !iterate_until(context, finished, clock::now() + limit);
      bool abandoned = false;
      if (timed_out) {
        g_subprocess_force_exit(process);
        if (!iterate_until(context, finished, clock::now() + settle)) {
          g_cancellable_cancel(cancel.p);
          abandoned = !iterate_until(context, finished, clock::now() + settle);
        }
        if (!abandoned) {
          // Bounded: a killed child is normally reaped at once.
          run->waiting = true;
          g_subprocess_wait_async(
            process, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
              auto *r = static_cast<collection_t *>(data);
              g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
              r->exited = true;
            },
            run);
          abandoned = !iterate_until(context, [run] { return run->exited; }, clock::now() + settle);
        }
      }
      g_main_context_pop_thread_default(context);
      if (run->finished) {
        out = take_text(std::exchange(run->out, nullptr));
        err = take_text(std::exchange(run->err, nullptr));
      }
      if (abandoned) {
        // A callback may still come: the record and the context stay.
        QM_LOG(warning) << "Linux private display: a stopped kscreen-doctor run did not let go of its output or did not end; abandoning it";
        failure = "kscreen-doctor did not finish within " + std::to_string(limit.count()) + " ms and was stopped";
        return false;
      }
      const bool collected = run->collected;
      const auto error_text = take_error(run->error);
      delete run;
      g_main_context_unref(context);
      if (timed_out) {
        failure = "kscreen-doctor did not finish within " + std::to_string(limit.count()) + " ms and was stopped";
        return false;
      }
      if (!collected) {
        failure = error_text;
        return false;
      }
      return true;
    }

    bool contains(const std::string &text, const char *needle) {
      return text.find(needle) != std::string::npos;
    }
  }  // namespace

  std::optional<std::string> find_kscreen_doctor() {
    gchar *path = g_find_program_in_path("kscreen-doctor");
    if (path == nullptr) {
      return std::nullopt;
    }
    return take_text(path);
  }

  kscreen_result_t run_kscreen(const std::vector<std::string> &args, bool guarded) {
    kscreen_result_t result;
    std::vector<std::string> argv;
    if (std::getenv("QUILLMERE_MACHINE_HOST") != nullptr) {
      // The broker runs the desktop's own kscreen-doctor: the service need
      // not have one.
      const bool query = args.size() == 1 && args.front() == "-j";
      argv = {detail::session_exec_path(), query ? "display-query" : "display-apply"};
      if (!query) {
        argv.insert(argv.end(), args.begin(), args.end());
      }
    } else {
      const auto doctor = find_kscreen_doctor();
      if (!doctor) {
        result.stderr_text = "kscreen-doctor was not found in PATH";
        return result;
      }
      argv = {*doctor};
      argv.insert(argv.end(), args.begin(), args.end());
    }
    std::vector<const gchar *> c_argv;
    for (const auto &a : argv) {
      c_argv.push_back(a.c_str());
    }
    c_argv.push_back(nullptr);

    std::shared_lock<std::shared_mutex> gate;
    if (guarded) {
      gate = enter_guarded_step();
      if (!gate.owns_lock()) {
        result.ok = true;
        return result;
      }
    }
    GError *error = nullptr;
    g_ref_t<GSubprocess> process {g_subprocess_newv(c_argv.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &error)};
    // Shutdown waits for spawns in progress, not for the run itself.
    if (gate.owns_lock()) {
      gate.unlock();
    }
    if (process.p == nullptr) {
      result.stderr_text = take_error(error);
      return result;
    }
    std::string failure;
    if (!communicate_bounded(process.p, result.stdout_text, result.stderr_text, failure)) {
      if (!failure.empty()) {
        result.stderr_text += (result.stderr_text.empty() ? "" : ": ") + failure;
      }
      return result;
    }
    result.ok = g_subprocess_get_successful(process.p);
    return result;
  }

  std::optional<nlohmann::json> query_kscreen() {
    const auto run = run_kscreen({"-j"}, false);
    if (!run.ok) {
      QM_LOG(warning) << "Linux private display: unable to query KScreen: " << run.stderr_text;
      return std::nullopt;
    }
    auto document = nlohmann::json::parse(run.stdout_text, nullptr, false);
    if (document.is_discarded()) {
      QM_LOG(warning) << "Linux private display: invalid KScreen JSON: the response is not valid JSON";
      return std::nullopt;
    }
    const auto &outputs = kjson::member(document, "outputs");
    if (!outputs.is_array()) {
      QM_LOG(warning) << "Linux private display: invalid KScreen JSON: KScreen response has no outputs array";
      return std::nullopt;
    }
    for (const auto &output : outputs) {
      if (!output.is_object()) {
        QM_LOG(warning) << "Linux private display: invalid KScreen JSON: KScreen response lists an output that is not an object";
        return std::nullopt;
      }
    }
    return document;
  }

  bool apply_kscreen(const std::vector<std::string> &args, const std::string &label) {
    if (args.empty()) {
      return true;
    }
    const auto run = run_kscreen(args, true);
    const auto &out = run.stdout_text;
    const auto &err = run.stderr_text;
    const bool refused = !run.ok || contains(out, "applying config failed") || contains(err, "applying config failed") ||
                         contains(out, "Unable to parse arguments:") || contains(out, "Invalid config.") ||
                         contains(err, "Unable to parse arguments:") || contains(err, "Invalid config.");
    if (refused) {
      QM_LOG(error) << "Linux private display: KScreen " << label << " failed: " << out << err;
      return false;
    }
    return true;
  }

  const nlohmann::json *find_kscreen_output(const nlohmann::json &document, const std::string &name) {
    for (const auto *output : kjson::elements(kjson::member(document, "outputs"))) {
      if (kjson::text(*output, "name") == name) {
        return output;
      }
    }
    return nullptr;
  }

  namespace kjson {
    const nlohmann::json &member(const nlohmann::json &object, const char *key) {
      if (!object.is_object()) {
        return null_json;
      }
      const auto it = object.find(key);
      return it == object.end() ? null_json : *it;
    }

    bool has(const nlohmann::json &object, const char *key) {
      return object.is_object() && object.contains(key);
    }

    bool flag(const nlohmann::json &object, const char *key, bool fallback) {
      const auto &v = member(object, key);
      return v.is_boolean() ? v.get<bool>() : fallback;
    }

    std::string text(const nlohmann::json &object, const char *key) {
      const auto &v = member(object, key);
      return v.is_string() ? v.get<std::string>() : std::string {};
    }

    double number(const nlohmann::json &object, const char *key, double fallback) {
      const auto &v = member(object, key);
      if (!v.is_number()) {
        return fallback;
      }
      const double d = v.get<double>();
      return std::isfinite(d) ? d : fallback;
    }

    std::int64_t integer(const nlohmann::json &object, const char *key, std::int64_t fallback) {
      const auto &v = member(object, key);
      constexpr auto lo = std::numeric_limits<std::int32_t>::min();
      constexpr auto hi = std::numeric_limits<std::int32_t>::max();
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(hi) ? static_cast<std::int64_t>(u) : fallback;
      }
      if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i >= lo && i <= hi ? i : fallback;
      }
      return fallback;
    }

    double scale(const nlohmann::json &object, double fallback) {
      const double s = number(object, "scale", fallback);
      return s > 0.0 ? s : fallback;
    }

    std::vector<const nlohmann::json *> elements(const nlohmann::json &container) {
      std::vector<const nlohmann::json *> result;
      if (container.is_array() || container.is_object()) {
        for (const auto &element : container) {
          if (element.is_object()) {
            result.push_back(&element);
          }
        }
      }
      return result;
    }

    std::pair<std::int64_t, std::int64_t> size(const nlohmann::json &object, const char *key) {
      const auto &s = member(object, key);
      return {integer(s, "width", 0), integer(s, "height", 0)};
    }

    bool exposes_hdr(const nlohmann::json &output) {
      return has(output, "hdr");
    }
  }  // namespace kjson

  namespace detail {
    void set_kscreen_time_limit(std::chrono::milliseconds limit) {
      kscreen_limit_ms.store(limit.count());
    }

    std::string session_exec_path() {
      std::lock_guard lk {session_exec_mutex};
      return session_exec;
    }

    void set_session_exec_path(std::string path) {
      std::lock_guard lk {session_exec_mutex};
      session_exec = std::move(path);
    }
  }  // namespace detail

}  // namespace platf::linux_private_display
