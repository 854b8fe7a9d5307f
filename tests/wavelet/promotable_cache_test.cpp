// The object caches' pieces: the word hasher, the probed table, the node
// pool, the spin lock and the two-table cache with its promotion.
#include "wavelet/promotable_cache.h"
#include "wavelet/word_hasher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

  struct counted_node_t: Util::IntrusiveHashNode {
    explicit counted_node_t(std::atomic<int> &live_count, int tag_value = 0): live(live_count), tag(tag_value) {
      live++;
    }
    ~counted_node_t() {
      live--;
    }
    std::atomic<int> &live;
    int tag;
  };

}  // namespace

TEST(wavelet_word_hasher, fnv_over_words) {
  Util::WordHasher empty;
  EXPECT_EQ(empty.get(), 0xcbf29ce484222325ull);

  Util::WordHasher one;
  one.u32(0x12345678u);
  EXPECT_EQ(one.get(), (0xcbf29ce484222325ull * 0x100000001b3ull) ^ 0x12345678u);

  // A 64-bit value is its low word, then its high word.
  Util::WordHasher as_u64, as_words;
  as_u64.u64(0x1111222233334444ull);
  as_words.u32(0x33334444u);
  as_words.u32(0x11112222u);
  EXPECT_EQ(as_u64.get(), as_words.get());

  // Bytes past the last whole word are not hashed.
  const std::uint8_t bytes[7] = {1, 0, 0, 0, 9, 9, 9};
  Util::WordHasher partial, whole;
  partial.data(bytes, sizeof(bytes));
  whole.u32(1);
  EXPECT_EQ(partial.get(), whole.get());
}

TEST(wavelet_probed_hash_table, grows_on_a_full_probe_and_keeps_members) {
  std::atomic<int> live {0};
  std::vector<std::unique_ptr<counted_node_t>> nodes;
  Util::ProbedHashTable<counted_node_t> table;
  EXPECT_EQ(table.find(5), nullptr);

  // Three nodes in consecutive slots 5, 6, 7 of a 16-slot table, then a
  // fourth whose probes all land on them.
  for (std::uint64_t h : {0x05ull, 0x16ull, 0x27ull, 0x35ull}) {
    nodes.push_back(std::make_unique<counted_node_t>(live));
    nodes.back()->hash = h;
    if (nodes.size() == 1) {
      EXPECT_EQ(table.slot_count(), 0u);
    }
    EXPECT_EQ(table.insert(nodes.back().get()), nodes.back().get());
    if (nodes.size() <= 3) {
      EXPECT_EQ(table.slot_count(), 16u);
      EXPECT_EQ(table.probe_limit(), 3u);
    }
  }
  EXPECT_EQ(table.slot_count(), 32u);
  EXPECT_EQ(table.probe_limit(), 4u);
  for (const auto &n : nodes) {
    EXPECT_EQ(table.find(n->hash), n.get());
  }

  // The same hash again answers the member already there.
  counted_node_t twin(live);
  twin.hash = 0x16;
  EXPECT_EQ(table.insert(&twin), nodes[1].get());
  EXPECT_EQ(table.size(), 4u);

  // Draining unlinks every member, newest first.
  std::vector<std::uint64_t> order;
  table.drain([&](counted_node_t *n) { order.push_back(n->hash); });
  EXPECT_EQ(order, (std::vector<std::uint64_t> {0x35, 0x27, 0x16, 0x05}));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(0x05), nullptr);
}

TEST(wavelet_node_pool, blocks_double_and_slots_are_reused) {
  std::atomic<int> live {0};
  Util::NodePool<counted_node_t> pool;
  std::vector<counted_node_t *> out;
  for (int i = 0; i < 65; i++) {
    out.push_back(pool.allocate(live, i));
    ASSERT_NE(out.back(), nullptr);
  }
  EXPECT_EQ(pool.block_count(), 2u);  // 64, then 128
  EXPECT_EQ(live.load(), 65);
  counted_node_t *freed = out[10];
  pool.free(freed);
  EXPECT_EQ(live.load(), 64);
  EXPECT_EQ(pool.allocate(live, 99), freed);
  for (auto *p : out) {
    pool.free(p);
  }
  EXPECT_EQ(live.load(), 0);
}

TEST(wavelet_read_write_spin_lock, readers_reenter_and_block_the_try_writer) {
  Util::ReadWriteSpinLock lock;
  lock.lock_read();
  lock.lock_read();  // a reader may re-enter
  EXPECT_FALSE(lock.try_lock_write());
  lock.unlock_read();
  EXPECT_FALSE(lock.try_lock_write());
  lock.unlock_read();
  EXPECT_TRUE(lock.try_lock_write());
  EXPECT_FALSE(lock.try_lock_write());
  lock.unlock_write();
  EXPECT_EQ(lock.raw(), 0u);
}

TEST(wavelet_promotable_cache, insert_find_promote_and_destroy) {
  std::atomic<int> live {0};
  {
    Vulkan::PromotableCache<counted_node_t> cache;
    auto *a = cache.allocate(live, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cache.find(42), nullptr);  // allocated is not inserted
    EXPECT_EQ(cache.insert(42, a), a);
    EXPECT_EQ(cache.find(42), a);
    EXPECT_EQ(cache.read_write_table().size(), 1u);

    // A loser of the same hash is destroyed and the first one answers.
    auto *loser = cache.allocate(live, 2);
    EXPECT_EQ(cache.insert(42, loser), a);
    EXPECT_EQ(live.load(), 1);

    cache.move_to_read_only();
    EXPECT_EQ(cache.read_write_table().size(), 0u);
    EXPECT_EQ(cache.read_only_table().find(42), a);
    EXPECT_EQ(cache.find(42), a);

    // One hash in both tables: promotion destroys the read-write copy.
    auto *copy = cache.allocate(live, 3);
    EXPECT_EQ(cache.insert(42, copy), copy);
    EXPECT_EQ(live.load(), 2);
    cache.move_to_read_only();
    EXPECT_EQ(live.load(), 1);
    EXPECT_EQ(cache.find(42), a);

    auto *b = cache.allocate(live, 4);
    cache.insert(7, b);
    cache.destroy_all();
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(cache.find(42), nullptr);
    EXPECT_EQ(cache.read_only_table().slot_count(), 0u);
    EXPECT_EQ(cache.read_only_table().probe_limit(), 0u);
  }
  EXPECT_EQ(live.load(), 0);
}

TEST(wavelet_promotable_cache, racing_inserts_keep_one_object) {
  std::atomic<int> live {0};
  Vulkan::PromotableCache<counted_node_t> cache;
  constexpr int threads = 8;
  std::vector<counted_node_t *> answers(threads);
  std::atomic<int> ready {0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      ready++;
      while (ready.load() < threads) {
        std::this_thread::yield();
      }
      counted_node_t *mine = cache.find(1234);
      if (!mine) {
        mine = cache.insert(1234, cache.allocate(live, t));
      }
      answers[t] = mine;
    });
  }
  for (auto &th : pool) {
    th.join();
  }
  for (auto *a : answers) {
    EXPECT_EQ(a, answers[0]);
  }
  EXPECT_EQ(live.load(), 1);
}
