/*
 * Tests the queue between a sending coroutine and a receiver, on an io_context that the test
 * thread drives itself. A push waits while its queue or the shared byte budget is full, and
 * popping or discarding lets it go on. Calling poll() between steps runs what is ready and
 * returns, so the test can look at a sender while it is suspended.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "tunnel/stream_queue.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;

Chunk chunk(char c) {
  Chunk one;
  one.commit(boost::asio::buffer_copy(one.prepare(1), boost::asio::buffer(&c, 1)));
  return one;
}

char first_byte(const Chunk& c) { return *static_cast<const char*>(c.cdata().data()); }

TEST(StreamQueue, EndStillDeliversWhatIsQueued) {
  asio::io_context io;
  StreamQueue queue(io.get_executor(), 4);
  std::string got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (char c : {'a', 'b', 'c', 'x'}) {
      // Ending comes before the fourth push, so "x" is refused while the three queued chunks can
      // still be taken. Capacity 4 means no push here has to wait.
      if (c == 'x') queue.end();
      Chunk one = chunk(c);
      EXPECT_EQ(co_await queue.push(one) == StreamQueue::Push::queued, c != 'x');
    }
    for (;;) {
      co_await queue.wait_ready();
      bool finished = false;
      // A chunk is kept before the flag is looked at, so one handed out together with the end
      // would still count.
      if (auto c = queue.try_pop(finished)) got += first_byte(*c);
      if (finished) co_return;
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, "abc");
}

TEST(StreamQueue, FullQueueWaitsForRoomAndDiscardReleasesTheSender) {
  asio::io_context io;
  StreamQueue queue(io.get_executor(), 2);
  std::vector<bool> pushed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (char c : {'a', 'b', 'c', 'd'}) {
      Chunk one = chunk(c);
      pushed.push_back(co_await queue.push(one) == StreamQueue::Push::queued);
    }
  }, asio::detached);
  io.poll();
  EXPECT_EQ(pushed.size(), 2u);  // waiting for room
  bool finished = false;
  auto popped = queue.try_pop(finished);
  ASSERT_TRUE(popped);
  EXPECT_EQ(first_byte(*popped), 'a');
  io.poll();
  EXPECT_EQ(pushed.size(), 3u);
  // The queue holds "b" and "c" and is full, so the sender is waiting with "d". Discarding wakes
  // it with a refusal and drops both chunks.
  queue.discard();
  io.poll();
  EXPECT_EQ(pushed, (std::vector<bool>{true, true, true, false}));
  EXPECT_FALSE(queue.try_pop(finished));
  EXPECT_TRUE(finished);
}

TEST(StreamQueue, QueuesOfOneConnectionShareOneByteLimit) {
  asio::io_context io;
  // The budget is measured by what a chunk holds, not by its one byte of content. Capacity 8 keeps
  // the queues' own limits out of play.
  auto budget = std::make_shared<QueuedBytes>(io.get_executor(), 2 * held_by(chunk('a')));
  StreamQueue first(io.get_executor(), 8, budget), second(io.get_executor(), 8, budget);
  std::string pushed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto [queue, c] : {std::pair{&first, 'a'}, {&first, 'b'}, {&second, 'c'}, {&second, 'd'}}) {
      Chunk one = chunk(c);
      if (co_await queue->push(one) == StreamQueue::Push::queued) pushed += c;
    }
  }, asio::detached);
  io.poll();
  EXPECT_EQ(pushed, "ab");  // the limit is spent, though the second queue is empty
  bool finished = false;
  ASSERT_TRUE(first.try_pop(finished));
  io.poll();
  EXPECT_EQ(pushed, "abc");
  first.discard();  // its last byte is given back too
  io.poll();
  EXPECT_EQ(pushed, "abcd");
}

}  // namespace
}  // namespace tolvane
