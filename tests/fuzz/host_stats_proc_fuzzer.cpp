// Fuzzes the host statistics provider's readers of /proc/stat, meminfo,
// net/dev, net/route and cpuinfo: any text, no read past it.
#include "integration/host_stats.h"

#include "fuzz_support.h"

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);

  platf::detail::cpu_times_t cpu;
  platf::detail::parse_proc_stat(text, cpu);

  std::uint64_t total = 0, available = 0;
  if (platf::detail::parse_meminfo(text, total, available)) {
    fuzz::check(total != 0, "memory read without a total");
  }

  std::uint64_t rx = 0, tx = 0;
  platf::detail::parse_net_dev(text, "eth0", rx, tx);

  const auto route = platf::detail::parse_default_route(text);
  fuzz::check(route.size() <= size, "interface name longer than the text");
  fuzz::check(route.find_first_of(" \t\n") == std::string::npos, "interface name holds a blank");

  const auto model = platf::detail::parse_cpu_model(text);
  fuzz::check(model.size() <= size, "model longer than the text");
  fuzz::check(model.find('\n') == std::string::npos, "model spans lines");
  return 0;
}
