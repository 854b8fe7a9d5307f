// Host statistics provider: one sample() against bare reads of the same
// procfs and sysfs files, to keep the parsing cost small next to the reads
// (target: at most 1.25 times the bare reads).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "integration/host_stats.h"

namespace {

  // The files one sample opens: what the provider cannot do with less.
  std::vector<std::string> sampled_files() {
    std::vector<std::string> files {"/proc/stat", "/proc/meminfo", "/proc/net/dev"};
    std::error_code ec;
    for (std::filesystem::directory_iterator it {"/sys/class/thermal", ec}, end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.rfind("thermal_zone", 0) == 0) {
        files.push_back((it->path() / "type").string());
      }
    }
    return files;
  }

  void bare_reads(benchmark::State &state) {
    const auto files = sampled_files();
    char buffer[4096];
    for (auto _ : state) {
      std::size_t total = 0;
      for (const auto &file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          continue;
        }
        for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
          total += static_cast<std::size_t>(n);
        }
        ::close(fd);
      }
      benchmark::DoNotOptimize(total);
    }
  }
  BENCHMARK(bare_reads);

  void provider_sample(benchmark::State &state) {
    logging::min_level.store(6);
    auto provider = platf::make_host_stats_provider();
    for (auto _ : state) {
      benchmark::DoNotOptimize(provider->sample());
    }
  }
  BENCHMARK(provider_sample);

}  // namespace
