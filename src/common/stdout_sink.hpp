// The log's sink for standard output. A reader that went away (`tolvane-bridge … | head`) ends the lines there and
// nothing else: the program ignores SIGPIPE, and this sink stops writing at the first EPIPE.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>

namespace tolvane {

class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(std::FILE* out = stdout) : out_(out) {}
  // Whether a write found the reader gone.
  bool closed() const { return closed_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::FILE* out_;
  bool closed_ = false;
};

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of ending the process.
void ignore_broken_pipes();

}  // namespace tolvane
