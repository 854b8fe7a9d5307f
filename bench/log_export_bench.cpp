// The log export's cost: sanitising and zipping 64 MiB of log text against
// bare zlib raw deflate of the same bytes in the same run (goal: at most
// 10 times), and the sanitiser alone, prefiltered and with every expression
// run on every line (the plain form it keeps).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <random>
#include <string>

#include "confighttp/log_export.h"

namespace {

  constexpr std::size_t export_bytes = 64ull * 1024 * 1024;

  // Host log lines: mostly plain messages, a few with what the sanitiser
  // replaces (addresses, home folders, user names, e-mail, MAC addresses).
  std::string make_log(std::size_t bytes) {
    static const std::array<const char *, 12> plain {
      "Info: Configuration UI available at [https://localhost:47990]",
      "Debug: HTTP GET /api/session/status",
      "Info: New streaming session started [active sessions: 1]",
      "Debug: Encoder [h264_vaapi] frame 18231 took 3 ms",
      "Warning: Audio sink reported an underrun; resyncing",
      "Info: CLIENT CONNECTED",
      "Debug: Frame limiter: 59.94 fps target, late method",
      "Info: Executing [Desktop] with 3 prepare commands",
      "Verbose: control: ping 12 ms, loss 0.00%",
      "Debug: Steam auto-sync: no change since the last pass",
      "Info: Registered API route /api/apps",
      "Error: Couldn't read the display layout; using the default",
    };
    std::mt19937 random {1218};
    std::string out;
    out.reserve(bytes + 256);
    std::uint64_t n = 0;
    while (out.size() < bytes) {
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "[2026-12-18 %02u:%02u:%02u.%03u]: ", static_cast<unsigned>(n / 3600000 % 24),
                    static_cast<unsigned>(n / 60000 % 60), static_cast<unsigned>(n / 1000 % 60), static_cast<unsigned>(n % 1000));
      out += stamp;
      const auto kind = random() % 100;
      const auto id = std::to_string(random() % 200);
      if (kind < 4) {
        out += "Info: Client connected from 192.168.1." + id + ":47998";
      } else if (kind < 6) {
        out += "Debug: Loading /home/user" + id + "/.config/quillmere/apps.json";
      } else if (kind < 7) {
        out += "Info: Logged in as user=player" + id;
      } else if (kind < 8) {
        out += "Debug: peer fe80::1c2d:" + id + ":beef%eth0 joined";
      } else if (kind < 9) {
        out += "Debug: adapter 00:1A:2B:3C:4D:" + std::string(id.size() < 2 ? 2 - id.size() : 0, '0') + id.substr(0, 2) + " up";
      } else if (kind < 10) {
        out += "Info: Update notice sent to player" + id + "@example.org";
      } else {
        out += plain[random() % plain.size()];
      }
      out += '\n';
      ++n;
    }
    out.resize(bytes);
    return out;
  }

  const std::string &log_text() {
    static const std::string text = make_log(export_bytes);
    return text;
  }

  std::size_t bare_deflate(const std::string &data) {
    z_stream stream {};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    const auto size = stream.total_out;
    deflateEnd(&stream);
    return size;
  }

  std::size_t sanitised_zip(const std::string &data) {
    log_export::export_log_sanitizer_t sanitizer;
    std::vector<log_export::ZipDataEntry> entries;
    entries.push_back({"quillmere.log", sanitizer.sanitize(data), std::nullopt});
    return log_export::build_zip_from_entries(entries).size();
  }

  double seconds_of(auto &&work) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(work());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Each iteration times both over the same 64 MiB, in alternating order;
  // `ratio` is the export's total time over bare deflate's.
  void export_against_bare_deflate(benchmark::State &state) {
    const auto &text = log_text();
    double bare = 0;
    double exported = 0;
    bool bare_first = true;
    for (auto _ : state) {
      if (bare_first) {
        bare += seconds_of([&] { return bare_deflate(text); });
        exported += seconds_of([&] { return sanitised_zip(text); });
      } else {
        exported += seconds_of([&] { return sanitised_zip(text); });
        bare += seconds_of([&] { return bare_deflate(text); });
      }
      bare_first = !bare_first;
    }
    state.counters["bare_s"] = bare / static_cast<double>(state.iterations());
    state.counters["export_s"] = exported / static_cast<double>(state.iterations());
    state.counters["ratio"] = exported / bare;
  }
  BENCHMARK(export_against_bare_deflate)->Unit(benchmark::kSecond)->Iterations(2);

  // The sanitiser alone over 4 MiB of the same text, both forms.
  void sanitize_4mib(benchmark::State &state) {
    const std::string text = log_text().substr(0, 4 * 1024 * 1024);
    const auto scan = state.range(0) == 0 ? log_export::export_log_sanitizer_t::scan_e::prefiltered
                                          : log_export::export_log_sanitizer_t::scan_e::every_rule;
    for (auto _ : state) {
      log_export::export_log_sanitizer_t sanitizer {scan};
      benchmark::DoNotOptimize(sanitizer.sanitize(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) == 0 ? "prefiltered" : "every_rule");
  }
  BENCHMARK(sanitize_4mib)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
