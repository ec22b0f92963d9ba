/*
 * Keeps up to max_spare cleared buffers under a mutex: take() hands out the one returned last,
 * give_back() drops oversized and surplus ones.
 */
#include "tunnel/buffer_pool.hpp"

namespace tolvane {

boost::beast::flat_buffer BufferPool::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  auto buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void BufferPool::give_back(boost::beast::flat_buffer buffer) {
  if (buffer.capacity() > max_kept_capacity) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < max_spare) spare_.push_back(std::move(buffer));
}

}  // namespace tolvane
