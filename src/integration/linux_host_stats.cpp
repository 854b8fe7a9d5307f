// Linux host statistics provider: CPU, memory, temperature and network
// figures from procfs and sysfs, GPU figures from NVML loaded at run time.
#include "integration/host_stats.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "foundation/logging.h"

namespace platf {

  namespace {
    using clock = std::chrono::steady_clock;

    // Reads a whole (small) file into `out`; false when it cannot be read.
    bool read_file(const std::filesystem::path &path, std::string &out) {
      out.clear();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return false;
      }
      char buffer[4096];
      bool ok = true;
      while (true) {
        const auto n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
          ok = false;
          break;
        }
        if (n == 0) {
          break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      return ok;
    }

    bool is_blank(char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    // Cuts the next whitespace-separated word off `text`.
    std::string_view next_word(std::string_view &text) {
      std::size_t i = 0;
      while (i < text.size() && is_blank(text[i])) {
        ++i;
      }
      std::size_t j = i;
      while (j < text.size() && !is_blank(text[j])) {
        ++j;
      }
      const auto word = text.substr(i, j - i);
      text.remove_prefix(j);
      return word;
    }

    // The next unsigned number after blanks (as scanf's %lu reads it, sans sign).
    bool next_unsigned(std::string_view &text, std::uint64_t &out) {
      std::size_t i = 0;
      while (i < text.size() && is_blank(text[i])) {
        ++i;
      }
      const char *first = text.data() + i;
      const char *last = text.data() + text.size();
      const auto [ptr, ec] = std::from_chars(first, last, out);
      if (ec != std::errc {} || ptr == first) {
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
      return true;
    }

    // Cuts the next line (without its '\n') off `text`.
    std::string_view next_line(std::string_view &text) {
      const auto end = text.find('\n');
      const auto line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      return line;
    }

    bool read_signed(const std::filesystem::path &path, std::string &buffer, long long &out) {
      if (!read_file(path, buffer)) {
        return false;
      }
      std::string_view text {buffer};
      std::size_t i = 0;
      while (i < text.size() && is_blank(text[i])) {
        ++i;
      }
      const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), out);
      return ec == std::errc {} && ptr != text.data() + i;
    }

    // NVML as this provider calls it: return codes (0 = success), a device
    // handle and two records.
    using nvml_device_t = void *;
    struct nvml_utilization_t {
      unsigned int gpu;
      unsigned int memory;
    };
    struct nvml_memory_t {
      unsigned long long total;
      unsigned long long free;
      unsigned long long used;
    };

    struct nvml_t {
      int (*init)() = nullptr;
      int (*shutdown)() = nullptr;
      int (*get_count)(unsigned int *) = nullptr;
      int (*get_handle)(unsigned int, nvml_device_t *) = nullptr;
      int (*get_utilization)(nvml_device_t, nvml_utilization_t *) = nullptr;
      int (*get_encoder_utilization)(nvml_device_t, unsigned int *, unsigned int *) = nullptr;
      int (*get_temperature)(nvml_device_t, int, unsigned int *) = nullptr;
      int (*get_memory)(nvml_device_t, nvml_memory_t *) = nullptr;
      int (*get_name)(nvml_device_t, char *, unsigned int) = nullptr;
    };

    template<class F>
    void resolve(void *handle, const char *name, F &slot) {
      slot = reinterpret_cast<F>(::dlsym(handle, name));
    }

    class linux_host_stats_t: public host_stats_provider_t {
    public:
      explicit linux_host_stats_t(host_stats_paths_t paths): paths_ {std::move(paths)} {
        load_nvml();
      }

      ~linux_host_stats_t() override {
        if (nvml_initialised_ && nvml_.shutdown) {
          nvml_.shutdown();
        }
        if (nvml_handle_) {
          ::dlclose(nvml_handle_);
        }
      }

      host_stats_sample_t sample() override {
        host_stats_sample_t s;
        sample_cpu(s);
        std::uint64_t total = 0, available = 0;
        if (read_file(paths_.proc_root / "meminfo", buffer_) && detail::parse_meminfo(buffer_, total, available)) {
          s.ram_total_bytes = total;
          if (total >= available) {
            s.ram_used_bytes = total - available;
          }
        }
        const auto now = paths_.now ? paths_.now() : clock::now();
        s.cpu_temp_c = cpu_temperature(now);
        refresh_interface(now);
        sample_network(s, now);
        sample_gpu(s);
        return s;
      }

      host_stats_info_t info() override {
        host_stats_info_t info;
        if (read_file(paths_.proc_root / "cpuinfo", buffer_)) {
          info.cpu_model = detail::parse_cpu_model(buffer_);
        }
        const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
        info.cpu_logical_cores = cores < 0 ? 0 : static_cast<std::int32_t>(cores);
        std::uint64_t total = 0, available = 0;
        if (read_file(paths_.proc_root / "meminfo", buffer_) && detail::parse_meminfo(buffer_, total, available)) {
          info.ram_total_bytes = total;
        }
        refresh_interface(paths_.now ? paths_.now() : clock::now());
        info.net_interface = interface_;
        link_speed_mbps_ = link_speed(interface_);
        info.net_link_speed_mbps = link_speed_mbps_;
        if (nvml_available_ && nvml_.get_name) {
          char name[96] = {};
          if (nvml_.get_name(device_, name, sizeof(name)) == 0) {
            name[sizeof(name) - 1] = '\0';
            info.gpu_model = name;
          }
          nvml_memory_t memory {};
          if (nvml_.get_memory && nvml_.get_memory(device_, &memory) == 0) {
            info.vram_total_bytes = memory.total;
          }
        }
        return info;
      }

      void reset() override {
        has_cpu_baseline_ = false;
        has_net_baseline_ = false;
      }

    private:
      void load_nvml() {
        for (const auto &path : paths_.nvml_paths) {
          // The throwing form: a path that cannot even be checked is a fault
          // of the machine the service reports, not a missing library.
          if (!std::filesystem::exists(path)) {
            continue;
          }
          nvml_handle_ = ::dlopen(path.c_str(), RTLD_LAZY);
          if (nvml_handle_) {
            break;
          }
        }
        if (nvml_handle_) {
          resolve(nvml_handle_, "nvmlInit_v2", nvml_.init);
          resolve(nvml_handle_, "nvmlShutdown", nvml_.shutdown);
          resolve(nvml_handle_, "nvmlDeviceGetCount_v2", nvml_.get_count);
          resolve(nvml_handle_, "nvmlDeviceGetHandleByIndex_v2", nvml_.get_handle);
          resolve(nvml_handle_, "nvmlDeviceGetUtilizationRates", nvml_.get_utilization);
          resolve(nvml_handle_, "nvmlDeviceGetEncoderUtilization", nvml_.get_encoder_utilization);
          resolve(nvml_handle_, "nvmlDeviceGetTemperature", nvml_.get_temperature);
          resolve(nvml_handle_, "nvmlDeviceGetMemoryInfo", nvml_.get_memory);
          resolve(nvml_handle_, "nvmlDeviceGetName", nvml_.get_name);
          if (nvml_.init && nvml_.shutdown && nvml_.get_handle && nvml_.init() == 0) {
            nvml_initialised_ = true;
            if (nvml_.get_handle(0, &device_) == 0 && device_ != nullptr) {
              nvml_available_ = true;
              return;
            }
          }
        }
        if (nvml_initialised_) {
          nvml_.shutdown();
        }
        if (nvml_handle_) {
          ::dlclose(nvml_handle_);
        }
        nvml_handle_ = nullptr;
        nvml_ = {};
        device_ = nullptr;
        nvml_initialised_ = false;
        nvml_available_ = false;
        QM_LOG(info) << "host_stats(linux): NVML not available; GPU stats will be N/A.";
      }

      void sample_cpu(host_stats_sample_t &s) {
        detail::cpu_times_t now;
        if (!read_file(paths_.proc_root / "stat", buffer_) || !detail::parse_proc_stat(buffer_, now)) {
          return;
        }
        if (has_cpu_baseline_) {
          std::uint64_t total = 0, total_before = 0;
          for (int i = 0; i < 8; ++i) {
            total += now.values[i];
            total_before += cpu_.values[i];
          }
          const std::uint64_t busy = total - now.values[3] - now.values[4];
          const std::uint64_t busy_before = total_before - cpu_.values[3] - cpu_.values[4];
          const std::uint64_t total_delta = total - total_before;
          const std::uint64_t busy_delta = busy - busy_before;
          if (total_delta != 0) {
            s.cpu_percent = std::min(100.0f, static_cast<float>(static_cast<double>(busy_delta) * 100.0 / static_cast<double>(total_delta)));
          }
        }
        cpu_ = now;
        has_cpu_baseline_ = true;
      }

      // The CPU zones are listed at most every 30 seconds, like the default
      // route: a listing of the thermal folder costs more than the reads.
      void refresh_cpu_zones(clock::time_point now) {
        if (zones_known_ && now - zones_lookup_ <= std::chrono::seconds {30}) {
          return;
        }
        zones_known_ = true;
        zones_lookup_ = now;
        cpu_zones_.clear();
        const auto dir = paths_.sys_root / "class" / "thermal";
        std::error_code ec;
        for (std::filesystem::directory_iterator it {dir, ec}, end; !ec && it != end; it.increment(ec)) {
          const auto name = it->path().filename().string();
          if (name.size() < 12 || name.compare(0, 12, "thermal_zone") != 0) {
            continue;
          }
          if (!read_file(it->path() / "type", buffer_)) {
            continue;
          }
          std::string_view rest {buffer_};
          const auto type = next_line(rest);
          if (type.find("cpu") != std::string_view::npos || type.find("x86_pkg_temp") != std::string_view::npos ||
              type.find("coretemp") != std::string_view::npos || type.find("k10temp") != std::string_view::npos) {
            cpu_zones_.push_back(it->path() / "temp");
          }
        }
      }

      float cpu_temperature(clock::time_point now) {
        refresh_cpu_zones(now);
        float best = -1;
        bool found = false;
        for (const auto &temp : cpu_zones_) {
          long long milli = 0;
          if (!read_signed(temp, buffer_, milli)) {
            continue;
          }
          const float celsius = static_cast<float>(milli) / 1000.0f;
          if (!found || celsius > best) {
            best = celsius;
            found = true;
          }
        }
        return found ? best : -1;
      }

      std::uint64_t link_speed(const std::string &name) {
        long long speed = 0;
        if (name.empty() || !read_signed(paths_.sys_root / "class" / "net" / name / "speed", buffer_, speed) || speed < 0) {
          return 0;
        }
        return static_cast<std::uint64_t>(speed);
      }

      void refresh_interface(clock::time_point now) {
        if (!interface_.empty() && now - interface_lookup_ <= std::chrono::seconds {30}) {
          return;
        }
        if (read_file(paths_.proc_root / "net" / "route", buffer_)) {
          auto name = detail::parse_default_route(buffer_);
          if (!name.empty()) {
            interface_ = std::move(name);
            link_speed_mbps_ = link_speed(interface_);
          }
        }
        interface_lookup_ = now;
      }

      void sample_network(host_stats_sample_t &s, clock::time_point now) {
        std::uint64_t rx = 0, tx = 0;
        if (interface_.empty() || !read_file(paths_.proc_root / "net" / "dev", buffer_) ||
            !detail::parse_net_dev(buffer_, interface_, rx, tx)) {
          return;
        }
        const double seconds = std::chrono::duration<double>(now - net_time_).count();
        if (!has_net_baseline_ || net_interface_ != interface_ || rx < net_rx_ || tx < net_tx_ || !(seconds > 0.05)) {
          s.net_rx_bps = 0;
          s.net_tx_bps = 0;
        } else {
          s.net_rx_bps = static_cast<double>(rx - net_rx_) * 8 / seconds;
          s.net_tx_bps = static_cast<double>(tx - net_tx_) * 8 / seconds;
          if (link_speed_mbps_ != 0) {
            const double cap = static_cast<double>(link_speed_mbps_) * 1000000.0 * 1.1;
            s.net_rx_bps = std::min(s.net_rx_bps, cap);
            s.net_tx_bps = std::min(s.net_tx_bps, cap);
          }
        }
        net_rx_ = rx;
        net_tx_ = tx;
        net_interface_ = interface_;
        net_time_ = now;
        has_net_baseline_ = true;
      }

      void sample_gpu(host_stats_sample_t &s) {
        if (!nvml_available_) {
          return;
        }
        nvml_utilization_t utilization {};
        if (nvml_.get_utilization && nvml_.get_utilization(device_, &utilization) == 0) {
          s.gpu_percent = static_cast<float>(utilization.gpu);
        }
        unsigned int encoder = 0, period = 0;
        if (nvml_.get_encoder_utilization && nvml_.get_encoder_utilization(device_, &encoder, &period) == 0) {
          s.gpu_encoder_percent = static_cast<float>(encoder);
        }
        unsigned int temperature = 0;
        if (nvml_.get_temperature && nvml_.get_temperature(device_, 0, &temperature) == 0) {
          s.gpu_temp_c = static_cast<float>(temperature);
        }
        nvml_memory_t memory {};
        if (nvml_.get_memory && nvml_.get_memory(device_, &memory) == 0) {
          s.vram_used_bytes = memory.used;
          s.vram_total_bytes = memory.total;
        }
      }

      host_stats_paths_t paths_;
      std::string buffer_;  // reused by every read

      detail::cpu_times_t cpu_;
      bool has_cpu_baseline_ = false;

      std::string interface_;
      clock::time_point interface_lookup_ {};

      std::uint64_t net_rx_ = 0;
      std::uint64_t net_tx_ = 0;
      std::string net_interface_;
      clock::time_point net_time_ {};
      bool has_net_baseline_ = false;

      std::uint64_t link_speed_mbps_ = 0;

      std::vector<std::filesystem::path> cpu_zones_;  // their "temp" files
      clock::time_point zones_lookup_ {};
      bool zones_known_ = false;

      void *nvml_handle_ = nullptr;
      nvml_t nvml_;
      nvml_device_t device_ = nullptr;
      bool nvml_initialised_ = false;
      bool nvml_available_ = false;
    };
  }  // namespace

  namespace detail {

    bool parse_proc_stat(std::string_view text, cpu_times_t &out) {
      if (next_word(text) != "cpu") {
        return false;
      }
      for (auto &value : out.values) {
        if (!next_unsigned(text, value)) {
          return false;
        }
      }
      return true;
    }

    bool parse_meminfo(std::string_view text, std::uint64_t &total, std::uint64_t &available) {
      bool have_total = false, have_available = false;
      total = 0;
      available = 0;
      while (!text.empty() && !(have_total && have_available)) {
        auto line = next_line(text);
        for (auto [key, slot, seen] : {std::tuple {std::string_view {"MemTotal:"}, &total, &have_total},
                                       std::tuple {std::string_view {"MemAvailable:"}, &available, &have_available}}) {
          if (line.substr(0, key.size()) == key) {
            auto rest = line.substr(key.size());
            std::uint64_t kib = 0;
            if (next_unsigned(rest, kib)) {
              *slot = kib * 1024;
              *seen = true;
            }
          }
        }
      }
      return total != 0;
    }

    bool parse_net_dev(std::string_view text, std::string_view name, std::uint64_t &rx, std::uint64_t &tx) {
      next_line(text);
      next_line(text);
      while (!text.empty()) {
        auto line = next_line(text);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
          continue;
        }
        auto key = line.substr(0, colon);
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) {
          key.remove_prefix(1);
        }
        if (key != name) {
          continue;
        }
        auto rest = line.substr(colon + 1);
        std::uint64_t values[9];
        for (auto &value : values) {
          if (!next_unsigned(rest, value)) {
            return false;
          }
        }
        rx = values[0];
        tx = values[8];
        return true;
      }
      return false;
    }

    std::string parse_default_route(std::string_view text) {
      next_line(text);
      while (!text.empty()) {
        auto line = next_line(text);
        const auto name = next_word(line);
        if (next_word(line) == "00000000") {
          return std::string {name};
        }
      }
      return {};
    }

    std::string parse_cpu_model(std::string_view text) {
      while (!text.empty()) {
        const auto line = next_line(text);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
          continue;
        }
        auto key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
          key.remove_suffix(1);
        }
        if (key == "model name" || key == "Hardware" || key == "Processor") {
          auto value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
          }
          return std::string {value};
        }
      }
      return {};
    }

  }  // namespace detail

  std::unique_ptr<host_stats_provider_t> make_host_stats_provider(host_stats_paths_t paths) {
    return std::make_unique<linux_host_stats_t>(std::move(paths));
  }

  std::unique_ptr<host_stats_provider_t> make_host_stats_provider() {
    return make_host_stats_provider(host_stats_paths_t {});
  }

}  // namespace platf
