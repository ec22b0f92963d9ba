#include <gtest/gtest.h>

#include <vector>

#include "tunnel/buffer_pool.hpp"

namespace tolvane {
namespace {

using Buffer = boost::beast::flat_buffer;

Buffer grown_to(std::size_t capacity) {
  Buffer b;
  b.commit(b.prepare(capacity).size());
  return b;
}

TEST(BufferPool, GivesUsedMemoryBackEmpty) {
  BufferPool pool;
  Buffer first = grown_to(1000);
  const void* memory = first.data().data();
  pool.give_back(std::move(first));
  Buffer again = pool.take();
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(again.prepare(1).data(), memory);
}

TEST(BufferPool, KeepsAtMostItsCountAndNothingOversized) {
  BufferPool pool;
  pool.give_back(grown_to(BufferPool::max_kept_capacity + 1));
  EXPECT_EQ(pool.take().capacity(), 0u) << "a buffer grown past the kept size came back";

  for (std::size_t i = 0; i < BufferPool::max_spare + 1; ++i) pool.give_back(grown_to(BufferPool::max_kept_capacity));
  std::vector<Buffer> out;
  for (std::size_t i = 0; i < BufferPool::max_spare + 1; ++i) out.push_back(pool.take());
  for (std::size_t i = 0; i < BufferPool::max_spare; ++i) EXPECT_GE(out[i].capacity(), BufferPool::max_kept_capacity) << i;
  EXPECT_EQ(out.back().capacity(), 0u) << "more than max_spare buffers were kept";
}

}  // namespace
}  // namespace tolvane
