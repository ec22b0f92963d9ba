// Keeps what one logger writes while it lives. Make it before the run-time whose threads log through that
// logger and let it go after them: a logger's list of sinks is not guarded.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.hpp"

namespace tolvane::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& target)
      : logger_(tolvane::logger(target)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)),
        counter_(std::make_shared<Counter>()) {
    logger_->sinks().push_back(sink_);
    logger_->sinks().push_back(counter_);
  }
  ~LogCapture() {
    std::erase(logger_->sinks(), sink_);
    std::erase(logger_->sinks(), counter_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The message texts, oldest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& m : sink_->last_raw()) out.emplace_back(m.payload.data(), m.payload.size());
    return out;
  }
  // Every line written while it lives, beyond the last 256 too: their number and the bytes of their messages.
  std::size_t count() const { return counter_->lines; }
  std::size_t bytes() const { return counter_->bytes; }
  bool saw(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool saw_line_with(const std::string& part) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
  }

 private:
  struct Counter final : spdlog::sinks::base_sink<std::mutex> {
    std::atomic<std::size_t> lines{0}, bytes{0};
    void sink_it_(const spdlog::details::log_msg& msg) override {
      ++lines;
      bytes += msg.payload.size();
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<Counter> counter_;
};

}  // namespace tolvane::testing
