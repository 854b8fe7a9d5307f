// Timestamp query pools, their results and the tag hash.
#include "wavelet/timestamps.h"

#include "wavelet/vantile_log.h"

namespace Vulkan {

  QueryPool::QueryPool(VkDevice device, const DeviceTable &table, VkQueryType type, bool supported, bool host_reset):
      device(device),
      table(table),
      type(type),
      supported(supported),
      host_reset(host_reset) {
    if (supported && !grow()) {
      this->supported = false;
    }
  }

  QueryPool::~QueryPool() {
    for (auto &p : pools) {
      if (p.pool != VK_NULL_HANDLE) {
        table.vkDestroyQueryPool(device, p.pool, nullptr);
      }
    }
  }

  bool QueryPool::grow() {
    VkQueryPoolCreateInfo info {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = type;
    info.queryCount = pool_size;
    Pool p;
    // A pool that could not be made is not kept: nothing may write into a
    // null query pool.
    if (table.vkCreateQueryPool(device, &info, nullptr, &p.pool) != VK_SUCCESS) {
      return false;
    }
    p.size = pool_size;
    p.results.resize(pool_size);
    p.cookies.resize(pool_size);
    if (host_reset && table.vkResetQueryPool) {
      table.vkResetQueryPool(device, p.pool, 0, pool_size);
    }
    pools.push_back(std::move(p));
    return true;
  }

  QueryPoolResultHandle QueryPool::write_timestamp(VkCommandBuffer cmd, VkPipelineStageFlags2 stage) {
    if (!supported) {
      Util::log_info("Timestamps are not supported on this implementation.");
      return {};
    }
    if (pools[pool_index].index >= pools[pool_index].size) {
      pool_index++;
    }
    if (pool_index >= pools.size() && !grow()) {
      pool_index = pools.size() - 1;
      return {};
    }
    auto &p = pools[pool_index];
    const std::uint32_t query = p.index++;
    auto result = Util::make_handle<QueryPoolResult>(type == VK_QUERY_TYPE_TIMESTAMP);
    p.cookies[query] = result;
    if (!host_reset) {
      table.vkCmdResetQueryPool(cmd, p.pool, query, 1);
    }
    table.vkCmdWriteTimestamp2(cmd, stage, p.pool, query);
    return result;
  }

  void QueryPool::collect_results() {
    for (std::size_t i = 0; i <= pool_index && i < pools.size(); ++i) {
      auto &p = pools[i];
      if (p.index == 0) {
        continue;
      }
      const VkResult r = table.vkGetQueryPoolResults(device, p.pool, 0, p.index, p.index * sizeof(std::uint64_t),
                                                     p.results.data(), sizeof(std::uint64_t),
                                                     VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
      for (std::uint32_t q = 0; q < p.index; ++q) {
        if (r == VK_SUCCESS && p.cookies[q]) {
          p.cookies[q]->signal_timestamp(p.results[q]);
        }
        p.cookies[q].reset();
      }
      if (host_reset && table.vkResetQueryPool) {
        table.vkResetQueryPool(device, p.pool, 0, p.index);
      }
    }
    pool_index = 0;
    for (auto &p : pools) {
      p.index = 0;
    }
  }

  std::uint64_t hash_bytes(const void *data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    for (std::size_t i = 0; i < size; ++i) {
      h = (h * 0x100000001b3ull) ^ bytes[i];
    }
    return h;
  }

  std::int64_t timestamp_delta(std::uint64_t start, std::uint64_t end, std::uint32_t valid_bits) {
    std::uint64_t delta = end - start;
    if (valid_bits > 0 && valid_bits < 64) {
      const unsigned shift = 64 - valid_bits;
      return static_cast<std::int64_t>(delta << shift) >> shift;
    }
    return static_cast<std::int64_t>(delta);
  }

}  // namespace Vulkan
