// What a cover request costs against a 1000-entry application list: the
// lookup of the application's cover through the list (cached by the list
// file's identity) plus reading the image, against reading the same image
// from a path known in advance. Both alternate in every iteration; `ratio`
// is the lookup path's time over the known path's (goal <= 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "confighttp/cover_endpoints.h"

namespace {

  namespace fs = std::filesystem;

  std::string uuid_for(int n) {
    char text[37];
    std::snprintf(text, sizeof(text), "%08X-0000-4000-8000-%012X", n, n);
    return text;
  }

  struct cover_list_t {
    fs::path dir;
    fs::path image;
    std::string last_uuid;

    cover_list_t() {
      dir = fs::temp_directory_path() / ("cover-bench-" + std::to_string(::getpid()));
      fs::create_directories(dir);
      image = dir / "cover.png";
      // A typical box-art size.
      std::string bytes {"\x89PNG\r\n\x1a\n", 8};
      bytes.resize(200 * 1024, 'x');
      std::ofstream {image, std::ios::binary} << bytes;
      nlohmann::json doc {{"version", 2}, {"apps", nlohmann::json::array()}};
      for (int i = 0; i < 1000; ++i) {
        doc["apps"].push_back({{"name", "Game " + std::to_string(i)}, {"uuid", uuid_for(i)}, {"cmd", "game --run " + std::to_string(i)},
                               {"image-path", image.string()}, {"prep-cmd", {{{"do", "echo"}, {"undo", "echo"}, {"elevated", false}}}}});
      }
      last_uuid = uuid_for(999);
      std::ofstream {dir / "apps.json"} << doc.dump(4);
      std::unique_lock lock {config::config_lock};
      config::stream.file_apps = (dir / "apps.json").string();
    }

    ~cover_list_t() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };

  void cover_lookup_against_known_path(benchmark::State &state) {
    static cover_list_t list;
    double lookup_seconds = 0;
    double known_seconds = 0;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      const auto path = confighttp::resolve_cover_path_for_uuid(list.last_uuid);
      auto bytes = confighttp::load_image_file(*path);
      benchmark::DoNotOptimize(bytes);
      auto middle = std::chrono::steady_clock::now();
      auto known = confighttp::load_image_file(list.image);
      benchmark::DoNotOptimize(known);
      auto end = std::chrono::steady_clock::now();
      lookup_seconds += std::chrono::duration<double>(middle - start).count();
      known_seconds += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["lookup_us"] = benchmark::Counter(lookup_seconds * 1e6 / static_cast<double>(state.iterations()));
    state.counters["known_us"] = benchmark::Counter(known_seconds * 1e6 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = benchmark::Counter(known_seconds > 0 ? lookup_seconds / known_seconds : 0);
  }

  BENCHMARK(cover_lookup_against_known_path)->Unit(benchmark::kMicrosecond);

}  // namespace
