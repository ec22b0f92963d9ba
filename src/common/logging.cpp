/*
 * Sets up the named loggers and the two places their lines go: standard output and a ring in
 * memory. A logger is made on first request and shares both sinks with the others; one formatter
 * type bounds the line for both. The ring cuts lines further, and hides secrets when it is read,
 * not when it is written to. Installing sets the levels and works once per process.
 */
#include "common/logging.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/stdout_sink.hpp"
#include "common/text.hpp"

namespace tolvane {
namespace {

constexpr std::string_view line_pattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v";
constexpr std::string_view line_end = "\n";

// Held while a logger is made, since registering a second one under the same name throws.
std::mutex creation;
std::atomic<bool> installed{false};

std::string cut_note(std::size_t length) {
  if (length < 10 * 1024) return fmt::format("\u2026 ({} bytes cut)", length);
  // Rounds to the nearest KiB: 671744 bytes read as 656 KiB. Below 10 KiB the exact count is
  // given.
  return fmt::format("\u2026 ({} KiB cut)", (length + 512) / 1024);
}

// The one formatter of every logger (the registry hands each new logger a copy): lines as `line_pattern` makes
// them, cut to `max_log_line_bytes`. Cutting the finished line, not the message, keeps the limit whatever the
// pattern adds.
class BoundedLineFormatter final : public spdlog::formatter {
 public:
  BoundedLineFormatter()
      : pattern_(std::string(line_pattern), spdlog::pattern_time_type::utc, std::string(line_end)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The buffer may already hold text, so the cut is measured from here.
    const std::size_t start = dest.size();
    pattern_.format(msg, dest);
    const std::size_t length = dest.size() - start - line_end.size();
    if (length <= max_log_line_bytes) return;
    const std::string note = cut_note(length);
    // The note's bytes come off the limit first, so the kept text and the note together stay
    // within 4096.
    const auto kept = utf8_prefix(std::string_view(dest.data() + start, length), max_log_line_bytes - note.size());
    dest.resize(start + kept.size());
    dest.append(note);
    dest.append(line_end);
    // The colour range holds offsets into this buffer; left alone, it could point past the
    // shortened line.
    msg.color_range_start = std::min(msg.color_range_start, start + kept.size());
    msg.color_range_end = std::min(msg.color_range_end, start + kept.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<BoundedLineFormatter>(); }

 private:
  spdlog::pattern_formatter pattern_;
};

// Hands each formatted line to the ring of recent lines.
class RingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string_view text(line.data(), line.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    recent_log().push(text);
  }
  void flush_() override {}
};

}  // namespace

void LineRing::push(std::string_view line) {
  // Cut before the lock is taken, to keep the copying out of it.
  Line kept{std::string(utf8_prefix(line, line_bytes_))};
  kept.cut = kept.text.size() < line.size();
  std::lock_guard lock(mutex_);
  // With no capacity the next line would pop from an empty deque.
  if (capacity_ == 0) return;
  if (lines_.size() == capacity_) lines_.pop_front();
  lines_.push_back(std::move(kept));
}

void LineRing::hide(std::string secret) {
  // An empty text occurs in every line, so it cannot serve as a secret.
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  hidden_.push_back(std::move(secret));
}

std::vector<std::string> LineRing::lines(const std::vector<std::string>& also_hidden) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> secrets = hidden_;
  secrets.insert(secrets.end(), also_hidden.begin(), also_hidden.end());
  std::vector<std::string> out;
  out.reserve(lines_.size());
  // The stored lines stay as written and the copies are masked on each call, so a secret
  // registered late also covers older lines.
  for (const auto& [text, cut] : lines_) out.push_back(hide_secrets(text, secrets, cut));
  return out;
}

LineRing& recent_log() {
  static LineRing ring;
  return ring;
}

Result<void> install_logging() {
  // The atomic exchange lets just one of two simultaneous calls go on.
  if (installed.exchange(true)) return fail(std::string(unable_to_install_logging));
  spdlog::set_formatter(std::make_unique<BoundedLineFormatter>());
  spdlog::set_level(spdlog::level::info);
  // Comes after the default level, so that the environment has the last word.
  spdlog::cfg::load_env_levels();
  return {};
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  std::lock_guard lock(creation);
  // Looked up again under the lock, as another thread may have made it since the first look.
  if (auto existing = spdlog::get(target)) return existing;
  static std::once_flag bounded;
  std::call_once(bounded, [] { spdlog::set_formatter(std::make_unique<BoundedLineFormatter>()); });
  static const auto out = std::make_shared<StdoutSink>();
  static const auto ring = std::make_shared<RingSink>();
  auto created = std::make_shared<spdlog::logger>(target, spdlog::sinks_init_list{out, ring});
  // Gives the logger the registry's formatter and level and registers it, so the formatter has to
  // be set before this.
  spdlog::initialize_logger(created);
  return created;
}

}  // namespace tolvane
