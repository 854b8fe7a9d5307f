// The video send path: a 1080p60 frame (60 KB P, 400 KB IDR) turned into
// sealed shards, shard sealing against OpenSSL's bare AES-128-GCM at the
// same size, and datagrams per second to a loopback receiver by method.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>

#include "allocation_count.h"
#include "foundation/logging.h"
#include "stream/fec/reed_solomon.h"
#include "stream/fec_plan.h"
#include "stream/udp_batch.h"
#include "stream/video_shards.h"

namespace {

  class null_sink_t final: public stream::shard_sink_t {
  public:
    bool send(const stream::shard_batch_t &batch) override {
      benchmark::DoNotOptimize(batch.shards[0][0]);
      return false;
    }
  };

  // Args: frame bytes, packet size, encrypted.
  void BM_frame_to_sealed_shards(benchmark::State &state) {
    fec::select_build();
    const auto frame_bytes = static_cast<std::size_t>(state.range(0));
    const auto packet_size = static_cast<std::size_t>(state.range(1));
    const bool encrypt = state.range(2) != 0;

    std::vector<std::uint8_t> data(frame_bytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    stream::video_send_loggers_t loggers;
    stream::rs_cache_t codecs;
    null_sink_t sink;
    crypto::cipher::gcm_t cipher {crypto::aes_t(16, 0x42)};
    crypto::aes_t iv(12);
    std::uint64_t counter = 0;
    std::vector<std::uint8_t> frame;
    stream::frame_send_context_t ctx;
    ctx.shard_size = packet_size + 16;
    ctx.loggers = &loggers;
    ctx.sink = &sink;
    ctx.codecs = &codecs;
    ctx.iv = &iv;
    ctx.iv_counter = &counter;
    ctx.cipher = encrypt ? &cipher : nullptr;
    ctx.batch_limit = stream::max_batch_shards;
    ctx.packets_per_ms = 1u << 30;  // no pacing sleeps: only the work is timed

    auto one_frame = [&] {
      stream::video_frame_header_t header;
      header.last_payload_length = stream::last_payload_length(data.size(), ctx.shard_size);
      stream::build_frame_buffer(frame, header, data, ctx.shard_size);
      const auto blocks = stream::plan_equal_blocks(frame.size(), ctx.shard_size, 20);
      ctx.percentages = blocks.percentage;
      ctx.block_count = static_cast<std::uint64_t>(blocks.count);
      ctx.block_index = 0;
      ctx.frame_shard_offset = 0;
      ctx.frame_packets = 0;
      ctx.pacing_start = std::chrono::steady_clock::now();
      for (int b = 0; b < blocks.count; ++b) {
        const auto i = static_cast<std::size_t>(b);
        stream::send_frame_shards(ctx, std::span<std::uint8_t> {frame.data() + blocks.offset[i], blocks.length[i]});
      }
    };
    one_frame();  // sizes the buffers and makes the codecs

    const auto before = bench::allocations();
    std::uint64_t shards = 0;
    for (auto _ : state) {
      one_frame();
      shards += ctx.frame_packets;
    }
    state.counters["allocs_per_frame"] = benchmark::Counter(static_cast<double>(bench::allocations() - before) / static_cast<double>(state.iterations()));
    state.counters["shards_per_frame"] = benchmark::Counter(static_cast<double>(shards) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_bytes));
  }

  BENCHMARK(BM_frame_to_sealed_shards)
    ->ArgNames({"bytes", "packet", "aes"})
    ->ArgsProduct({{60000, 400000}, {1024, 1392}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

  // Shard sealing as the sender does it (IV from the counter, prefix, tag).
  void BM_seal_shard(benchmark::State &state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    crypto::cipher::gcm_t cipher {crypto::aes_t(16, 0x42)};
    crypto::aes_t iv(12);
    std::uint64_t counter = 0;
    std::vector<std::uint8_t> shard(size, 0x5a);
    std::uint8_t prefix[32];
    for (auto _ : state) {
      stream::seal_shard(cipher, iv, counter, 7, prefix, shard.data(), shard.size());
      benchmark::DoNotOptimize(prefix[16]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  }

  // OpenSSL's AES-128-GCM with nothing around it: one message per IV.
  void BM_openssl_gcm(benchmark::State &state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::uint8_t key[16];
    std::fill(std::begin(key), std::end(key), 0x42);
    std::uint8_t iv[12] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv);
    std::vector<std::uint8_t> buffer(size, 0x5a);
    std::uint8_t tag[16];
    std::uint64_t counter = 0;
    for (auto _ : state) {
      std::memcpy(iv, &counter, 8);
      ++counter;
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, buffer.data(), &len, buffer.data(), static_cast<int>(size));
      EVP_EncryptFinal_ex(ctx, buffer.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      benchmark::DoNotOptimize(tag[0]);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  }

  BENCHMARK(BM_seal_shard)->Arg(1040)->Arg(1408);
  BENCHMARK(BM_openssl_gcm)->Arg(1040)->Arg(1408);

  struct loopback_t {
    loopback_t() {
      for (int *fd : {&sender, &receiver}) {
        *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(*fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
      }
      sockaddr_in sa {};
      socklen_t len = sizeof(sa);
      ::getsockname(receiver, reinterpret_cast<sockaddr *>(&sa), &len);
      port = ntohs(sa.sin_port);
      const int big = 8 << 20;
      ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
      ::setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
      ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);
      timeval tv {0, 100000};
      ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      drain = std::thread {[this] {
        std::vector<std::uint8_t> buffer(65536);
        while (!done.load()) {
          if (::recv(receiver, buffer.data(), buffer.size(), 0) > 0) {
            received.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }};
    }

    ~loopback_t() {
      done = true;
      drain.join();
      ::close(sender);
      ::close(receiver);
    }

    int sender;
    int receiver;
    std::uint16_t port = 0;
    std::atomic<bool> done {false};
    std::atomic<std::uint64_t> received {0};
    std::thread drain;
  };

  // Args: method (0 UDP_SEGMENT, 1 sendmmsg, 2 single sends), encrypted.
  void BM_send_path(benchmark::State &state) {
    const auto method = static_cast<stream::batch_method_e>(state.range(0));
    const bool encrypt = state.range(1) != 0;
    loopback_t net;
    stream::udp_shard_sink_t sink {net.sender, method};
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    sink.set_route(loopback, net.port, loopback);

    constexpr std::size_t shard_size = 1408;
    const std::size_t count = 65536 / (shard_size + (encrypt ? 32 : 0));
    std::vector<std::uint8_t> shards(count * shard_size, 0x11);
    std::vector<std::uint8_t> prefixes(count * 32, 0x22);
    std::vector<std::uint8_t *> shard_ptrs;
    std::vector<const std::uint8_t *> prefix_ptrs;
    for (std::size_t i = 0; i < count; ++i) {
      shard_ptrs.push_back(shards.data() + i * shard_size);
      prefix_ptrs.push_back(prefixes.data() + i * 32);
    }
    const stream::shard_batch_t batch {encrypt ? prefix_ptrs.data() : nullptr, encrypt ? std::size_t {32} : 0, shard_ptrs.data(), shard_size, count};
    const auto received_before = net.received.load();
    for (auto _ : state) {
      sink.send(batch);
    }
    state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
    state.counters["received_share"] = benchmark::Counter(static_cast<double>(net.received.load() - received_before) / static_cast<double>(state.iterations() * count));
  }

  BENCHMARK(BM_send_path)->ArgNames({"method", "aes"})->ArgsProduct({{0, 1, 2}, {0, 1}})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
