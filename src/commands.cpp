/*
 * Holds the table of commands and runs them by name. `invoke` finds the row and checks the
 * arguments against it; then it either answers at once through the row's immediate handler, or
 * makes the row's task and spawns it on the context's executor. The handlers share the table's
 * context by reference, so the table has to stay in place while they or their tasks can run. Scans
 * also pass through a gate that lets overlapping calls share one result.
 */
#include "commands.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value_from.hpp>

#include <mutex>
#include <optional>

#include "status_texts.hpp"
#include "text.hpp"

namespace tolvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

CommandResult done_with_null(const Result<void>& r) {
  if (!r) return Failure{r.error()};
  return json::value(nullptr);
}

// Knows the two kinds the table declares. A row with a third kind would be reported as "a string"
// until it gets a case here.
std::string_view kind_name(json::kind k) { return k == json::kind::bool_ ? "a boolean" : "a string"; }

}  // namespace

// Two scans at once would fight over the SSDP ports and each replace the list; a page in a second window
// (or a key pressed twice) gets the running scan's answer instead. The choice between running and joining is
// made when the call arrives, before anything is awaited, so that two calls can never both run a scan.
class ScanGate {
 public:
  using Task = std::function<asio::awaitable<CommandResult>()>;

  explicit ScanGate(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Deliberately no coroutine: it is a plain function that returns one, so the choice under the
  // lock happens during the call. The bodies of `lead` and `join` run only when their results are
  // awaited.
  asio::awaitable<CommandResult> enter(Task scan) {
    std::lock_guard lock(mutex_);
    if (round_) return join(round_);
    round_ = std::make_shared<Round>();
    return lead(round_, std::move(scan));
  }

 private:
  using Waiter = asio::any_completion_handler<void(CommandResult)>;
  // One scan and the calls waiting for it. Shared ownership keeps it alive for joiners after the
  // gate has let go of it. Its own mutex guards the outcome and the waiters, while the gate's
  // mutex guards which round is current.
  struct Round {
    std::mutex mutex;
    std::optional<CommandResult> outcome;
    std::vector<Waiter> waiters;
  };

  asio::awaitable<CommandResult> lead(std::shared_ptr<Round> round, Task scan) {
    CommandResult outcome = co_await scan();
    {
      std::lock_guard lock(mutex_);
      // The gate is reopened before the outcome is given out, so a call arriving from here on
      // starts a new scan instead of receiving one that has already ended.
      round_.reset();
    }
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(round->mutex);
      // Setting the outcome and taking the waiters under one lock leaves no gap: a joiner is
      // either in the list taken here or finds the outcome set.
      round->outcome = outcome;
      waiters.swap(round->waiters);
    }
    for (auto& waiter : waiters) answer(std::move(waiter), outcome);
    co_return outcome;
  }

  asio::awaitable<CommandResult> join(std::shared_ptr<Round> round) {
    // Turns the suspended coroutine into a stored handler that `lead` can complete later.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CommandResult)>(
        [this, round](Waiter waiter) {
          std::unique_lock lock(round->mutex);
          // A call can join while the scan runs yet be awaited only after it ended. It then finds
          // the outcome and is answered from it, as nobody would go through the waiters again.
          if (!round->outcome) return round->waiters.push_back(std::move(waiter));
          CommandResult outcome = *round->outcome;
          lock.unlock();
          answer(std::move(waiter), std::move(outcome));
        },
        asio::use_awaitable);
  }

  // Resumes the waiting call on the run-time (where every task command runs), never inside the scan's own step.
  void answer(Waiter waiter, CommandResult outcome) {
    asio::post(executor_, [waiter = std::move(waiter), outcome = std::move(outcome)]() mutable {
      // The handler can be moved but not copied and is used up by its one call, hence the mutable
      // lambda and the move.
      std::move(waiter)(std::move(outcome));
    });
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::shared_ptr<Round> round_;
};

// Blank input means "keep the key there is": with a stored key it saves the config again and
// succeeds, without one it fails. Spaces around a typed key are dropped.
Result<void> save_bridge_key(SharedState& state, std::string_view typed) {
  AppConfig config = state.config();
  const auto key = trim(typed);
  if (!key.empty())
    config = std::move(config).with_bridge_token(key);
  else if (config.bridge_token.empty())
    return fail(std::string(texts::paste_key));
  // Saved to disk before the state takes it, so a failed save leaves the running program on its
  // old config.
  if (auto saved = config.save(); !saved) return saved;
  state.set_config(std::move(config));
  state.set_notice(std::string(texts::key_saved));
  return {};
}

CommandTable::CommandTable(CommandContext context)
    : context_(std::move(context)), scans_(std::make_shared<ScanGate>(context_.executor)) {
  // The handlers below capture this reference to the member, not a copy of the context.
  auto& ctx = context_;
  const auto string = json::kind::string;
  // A row is a name, its declared arguments and an immediate handler, or `nullptr` followed by a
  // task maker. Task makers receive no arguments, so their rows declare none.
  commands_ = {
      {"get_config", {},
       [&ctx](const json::object&) -> CommandResult {
         // Just the masked form and a flag go to the page, not the key itself.
         const auto [shown, present] = masked_token(ctx.state->config().bridge_token);
         return json::value(json::object{{"bridge_token_display", shown}, {"has_bridge_token", present}});
       }},
      {"save_config", {{"bridgeToken", string}},
       [&ctx](const json::object& a) {
         return done_with_null(save_bridge_key(*ctx.state, a.at("bridgeToken").as_string()));
       }},
      {"get_preferences", {},
       [&ctx](const json::object&) -> CommandResult {
         return json::value(json::object{{"locale", ctx.state->config().locale}});
       }},
      {"set_locale", {{"locale", string}},
       [&ctx](const json::object& a) -> CommandResult {
         // " EN-us " is stored as "en-us"; input of nothing but spaces is refused.
         std::string locale = to_lower(trim(std::string_view(a.at("locale").as_string())));
         if (locale.empty()) return fail(std::string(texts::locale_required));
         AppConfig config = ctx.state->config();
         config.locale = std::move(locale);
         if (auto saved = config.save(); !saved) return Failure{saved.error()};
         ctx.state->set_config(std::move(config));
         return json::value(nullptr);
       }},
      {"get_status", {},
       [&ctx](const json::object&) -> CommandResult { return json::value_from(ctx.state->status()); }},
      {"get_printers", {},
       [&ctx](const json::object&) -> CommandResult { return json::value_from(ctx.state->printers()); }},
      {"toggle_printer", {{"id", string}, {"selected", json::kind::bool_}},
       [&ctx](const json::object& a) -> CommandResult {
         ctx.state->set_printer_selected(std::string_view(a.at("id").as_string()), a.at("selected").as_bool());
         return json::value(nullptr);
       }},
      {"open_dashboard", {},
       [&ctx](const json::object&) {
         return done_with_null(open_web_address(ctx.opener, ctx.state->config().api_url + "/dashboard"));
       }},
      {"open_update_url", {{"url", string}},
       [&ctx](const json::object& a) {
         return done_with_null(open_web_address(ctx.opener, std::string(a.at("url").as_string())));
       }},
      {"scan_printers", {}, nullptr,
       [&ctx, gate = scans_]() {
         // `enter` runs as soon as `invoke` asks for the task, which is what fixes the order of
         // arrival. The inner lambda is called only if this call leads the round.
         return gate->enter([&ctx]() -> asio::awaitable<CommandResult> {
           auto found = co_await scan_printers(ctx.state, ctx.blocking, ctx.scan);
           if (!found) co_return Failure{found.error()};
           co_return json::value_from(*found);
         });
       }},
      {"start_bridge", {}, nullptr,
       [&ctx]() -> asio::awaitable<CommandResult> {
         auto status = co_await start_bridge(ctx.state, ctx.tunnel);
         if (!status) co_return Failure{status.error()};
         co_return json::value_from(*status);
       }},
      {"stop_bridge_cmd", {}, nullptr,
       [&ctx]() -> asio::awaitable<CommandResult> {
         stop_bridge(*ctx.state);
         co_return json::value(nullptr);
       }},
      {"check_update", {}, nullptr,
       [&ctx]() -> asio::awaitable<CommandResult> {
         auto status = co_await check_update(ctx.manifest_url);
         co_return json::value_from(status);
       }},
  };
}

// The pointer leads into `commands_`, so it holds as long as the table's rows are left alone.
const CommandTable::Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

bool CommandTable::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> all;
  for (const auto& c : commands_) all.push_back(c.name);
  return all;
}

// Refusals and immediate commands call `done` on the caller's thread before this returns; tasks
// call it later, on the executor. A caller must be ready for both.
void CommandTable::invoke(std::string_view name, const json::value& arguments, CommandDone done) const {
  const Command* command = find(name);
  if (!command) return done(fail("unknown command \"" + std::string(name) + "\""));
  const json::object* args = arguments.if_object();
  const json::object none;
  // Null stands for an empty object: `null` is fine for "get_status", while "toggle_printer" then
  // fails for its missing `id`. An array or a number is refused here.
  if (!args && !arguments.is_null()) return done(fail("the arguments of " + std::string(name) + " must be an object"));
  if (!args) args = &none;
  // The handlers read their arguments with `at`, `as_string` and `as_bool`, which throw on a
  // mismatch, so each key a handler reads must be declared in its row. Undeclared keys are
  // ignored.
  for (const auto& expected : command->arguments) {
    const json::value* given = args->if_contains(expected.key);
    if (!given) return done(fail(std::string(name) + ": missing argument `" + std::string(expected.key) + "`"));
    if (given->kind() != expected.kind)
      return done(fail(std::string(name) + ": argument `" + std::string(expected.key) + "` must be " +
                       std::string(kind_name(expected.kind))));
  }
  if (command->now) return done(command->now(*args));
  // The task is made here, on the caller's thread, so that whatever it decides on arrival (the scan gate)
  // follows the order in which calls arrive.
  asio::co_spawn(
      context_.executor,
      [work = command->task(), done = std::move(done)]() mutable -> asio::awaitable<void> {
        done(co_await std::move(work));
      },
      asio::detached);
}

}  // namespace tolvane
