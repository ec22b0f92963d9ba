// Message buffers of one connection, handed back once their bytes are written: a busy stream reads into memory
// it has used before instead of allocating per message. Both directions keep one each (the service's messages
// on their way to printers, the frames on their way to the service).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <mutex>
#include <vector>

namespace tolvane {

class BufferPool {
 public:
  static constexpr std::size_t max_spare = 32;
  // A buffer that grew for an unusually large message is let go rather than kept.
  static constexpr std::size_t max_kept_capacity = 64 * 1024;

  // An empty buffer: a spare one when there is one.
  boost::beast::flat_buffer take();
  void give_back(boost::beast::flat_buffer buffer);

 private:
  std::mutex mutex_;
  std::vector<boost::beast::flat_buffer> spare_;
};

}  // namespace tolvane
