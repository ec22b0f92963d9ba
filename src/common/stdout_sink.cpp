/*
 * Writes and flushes each log line to a C stream until a write meets EPIPE, which silences the
 * sink for good.
 */
#include "common/stdout_sink.hpp"

#include <cerrno>
#include <csignal>

namespace tolvane {

void StdoutSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (closed_) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // An EPIPE left by an earlier call must not close the sink.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0;
  if (!written && errno == EPIPE) closed_ = true;
  std::clearerr(out_);
}

void StdoutSink::flush_() {
  if (!closed_) std::fflush(out_);
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tolvane
