// GPU timestamps: query pools that grow by 64 queries, result records that
// a frame context fills when its work is done, and per-tag accumulators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wavelet/function_table.h"
#include "wavelet/intrusive_ptr.h"

namespace Vulkan {

  class QueryPoolResult : public Util::IntrusivePtrEnabled<QueryPoolResult> {
  public:
    explicit QueryPoolResult(bool device_timebase):
        device_timebase(device_timebase) {}

    void signal_timestamp(std::uint64_t ticks) {
      timestamp = ticks;
      has_timestamp = true;
    }
    std::uint64_t get_timestamp_ticks() const {
      return timestamp;
    }
    bool is_signalled() const {
      return has_timestamp;
    }
    bool is_device_timebase() const {
      return device_timebase;
    }

  private:
    std::uint64_t timestamp = 0;
    bool has_timestamp = false;
    bool device_timebase;
  };

  using QueryPoolResultHandle = Util::IntrusivePtr<QueryPoolResult>;

  class QueryPool {
  public:
    static constexpr std::uint32_t pool_size = 64;

    QueryPool(VkDevice device, const DeviceTable &table, VkQueryType type, bool supported, bool host_reset);
    ~QueryPool();
    QueryPool(const QueryPool &) = delete;

    // Records a timestamp write (and the reset of its query when the host
    // cannot reset); empty when timestamps are not supported here.
    QueryPoolResultHandle write_timestamp(VkCommandBuffer cmd, VkPipelineStageFlags2 stage);
    // Reads the written queries (waiting) into their results.
    void collect_results();
    // Adds one Vulkan pool of 64 queries; false when it cannot be made.
    bool grow();

    bool is_supported() const {
      return supported;
    }
    std::size_t pool_count() const {
      return pools.size();
    }

  private:
    struct Pool {
      VkQueryPool pool = VK_NULL_HANDLE;
      std::vector<std::uint64_t> results;
      std::vector<QueryPoolResultHandle> cookies;
      std::uint32_t index = 0;
      std::uint32_t size = 0;
    };
    VkDevice device;
    const DeviceTable &table;
    VkQueryType type;
    std::vector<Pool> pools;
    std::size_t pool_index = 0;
    bool supported;
    bool host_reset;
  };

  // Time spent under one tag.
  class TimestampInterval {
  public:
    explicit TimestampInterval(std::string tag):
        tag(std::move(tag)) {}

    void accumulate_time(double seconds) {
      total_time += seconds;
      total_iterations++;
    }
    void mark_end_of_frame_context() {
      if (total_time > 0.0) {
        total_frame_iterations++;
      }
    }
    double get_time_per_iteration() const {
      return total_iterations ? total_time / double(total_iterations) : 0.0;
    }
    double get_time_per_frame_context() const {
      return total_frame_iterations ? total_time / double(total_frame_iterations) : 0.0;
    }
    double get_iterations_per_frame_context() const {
      return total_frame_iterations ? double(total_iterations) / double(total_frame_iterations) : 0.0;
    }
    const std::string &get_tag() const {
      return tag;
    }
    std::uint64_t get_total_iterations() const {
      return total_iterations;
    }
    std::uint64_t get_total_frame_iterations() const {
      return total_frame_iterations;
    }
    double get_total_time() const {
      return total_time;
    }

  private:
    std::string tag;
    double total_time = 0.0;
    std::uint64_t total_iterations = 0;
    std::uint64_t total_frame_iterations = 0;
  };

  struct TimestampIntervalRecord {
    std::string timeline;
    QueryPoolResultHandle start;
    QueryPoolResultHandle end;
    TimestampInterval *interval = nullptr;
  };

  // The 64-bit multiply-then-xor hash of tags (and other cache keys).
  std::uint64_t hash_bytes(const void *data, std::size_t size);

  // Ticks between two device timestamps with the given valid bits
  // (wrap-around sign-extended).
  std::int64_t timestamp_delta(std::uint64_t start, std::uint64_t end, std::uint32_t valid_bits);

}  // namespace Vulkan
