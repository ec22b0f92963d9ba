/*
 * Builds a table of named handlers over one shared context and runs them by name with checked JSON
 * arguments. A call goes through invoke, which finds the entry, compares the arguments with the
 * declared keys and kinds, and then either runs the synchronous function or spawns the coroutine
 * on the context's executor; the outcome goes to the done callback. The handlers keep no data of
 * their own, so commands affect each other through the context's settings store, shared state and
 * download address. An update check, for instance, has to come before its address can be opened.
 */
#include "app/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/value_from.hpp>

#include "app/diagnostics.hpp"
#include "build_info.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "state/status_texts.hpp"
#include "tunnel/bridge.hpp"

namespace tolvane {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Gives commands without a result a JSON null as their success answer, so the page can tell it
// from error text.
CommandResult done_with_null(const Result<void>& r) {
  if (!r) return Failure{r.error()};
  return json::value(nullptr);
}

// Covers the two kinds that the table declares. An argument of a further kind needs a case here,
// or its error message would call it a string.
std::string_view kind_name(json::kind k) { return k == json::kind::bool_ ? "a boolean" : "a string"; }

}  // namespace

// The steps run in this order so that a key refused by the check never reaches the settings, and
// the "saved" notice is set only once apply has succeeded. A failed apply returns its own error
// and leaves the notice as it was.
Result<void> save_bridge_key(ConfigStore& settings, SharedState& state, std::string_view typed) {
  auto key = checked_bridge_key(typed);
  if (!key) return Failure{key.error()};
  if (auto saved = settings.apply(state, ConfigChange{.bridge_token = std::move(*key)}); !saved) return saved;
  state.set_notice(std::string(texts::key_saved));
  return {};
}

CommandTable::CommandTable(CommandContext context) : context_(std::move(context)) {
  // The handlers capture this reference to the member, not the constructor's parameter, which has
  // been moved from. The table must therefore stay at its address and outlive its running tasks.
  auto& ctx = context_;
  if (!ctx.settings)
    ctx.settings = std::make_shared<ConfigStore>([](const ConfigProblem& p) {
      logger(log_target::config)->warn("{}", p.line);
    });
  const auto string = json::kind::string;
  commands_ = {
      {"get_config", {},
       [&ctx](const json::object&) -> CommandResult {
         // The page asks at load and after a save: a key saved by another program shows at once.
         (void)ctx.settings->refresh(*ctx.state);
         // The answer is built from what masked_token returns, not from the stored token directly.
         const auto [shown, present] = masked_token(ctx.state->config().bridge_token);
         json::object view{{"bridge_token_display", shown}, {"has_bridge_token", present}};
         // The "notice" key is left out altogether when there is nothing to tell.
         if (auto notice = ctx.settings->take_notice()) view.emplace("notice", *notice);
         return json::value(std::move(view));
       }},
      {"save_config", {{"bridgeToken", string}},
       [&ctx](const json::object& a) {
         // The lookup and as_string cannot fail here, because invoke has already checked that the
         // key is present and holds a string. The other handlers with arguments rely on the same
         // check.
         return done_with_null(save_bridge_key(*ctx.settings, *ctx.state, a.at("bridgeToken").as_string()));
       }},
      {"get_preferences", {},
       [&ctx](const json::object&) -> CommandResult {
         return json::value(json::object{{"locale", ctx.state->config().locale}});
       }},
      {"set_locale", {{"locale", string}},
       [&ctx](const json::object& a) -> CommandResult {
         // Stored trimmed and in lower case: " EN " becomes "en", and input of blanks alone ends
         // as the locale_required error.
         std::string locale = to_lower(trim(std::string_view(a.at("locale").as_string())));
         if (locale.empty()) return fail(std::string(texts::locale_required));
         return done_with_null(ctx.settings->apply(*ctx.state, ConfigChange{.locale = std::move(locale)}));
       }},
      {"get_status", {},
       [&ctx](const json::object&) -> CommandResult { return json::value_from(ctx.state->status()); }},
      {"get_printers", {},
       [&ctx](const json::object&) -> CommandResult { return json::value_from(ctx.state->printers()); }},
      {"get_printer_health", {},
       [&ctx](const json::object&) -> CommandResult {
         // Until the state holds a health record, the answer is made from the selected printers
         // with unknown_health.
         const auto health = ctx.state->printer_health();
         return json::value_from(health ? health->view() : unknown_health(ctx.state->selected_specs()));
       }},
      {"toggle_printer", {{"id", string}, {"selected", json::kind::bool_}},
       [&ctx](const json::object& a) -> CommandResult {
         ctx.state->set_printer_selected(std::string_view(a.at("id").as_string()), a.at("selected").as_bool());
         return json::value(nullptr);
       }},
      {"get_autostart", {},
       [&ctx](const json::object&) -> CommandResult {
         auto enabled = ctx.autostart.enabled();
         if (!enabled) return Failure{enabled.error()};
         return json::value(*enabled);
       }},
      {"set_autostart", {{"enabled", json::kind::bool_}},
       [&ctx](const json::object& a) { return done_with_null(ctx.autostart.set(a.at("enabled").as_bool())); }},
      {"open_dashboard", {},
       [&ctx](const json::object&) {
         return done_with_null(open_web_address(ctx.opener, ctx.state->config().api_url + "/dashboard"));
       }},
      {"open_update_url", {{"url", string}},
       [&ctx](const json::object& a) {
         auto approved = ctx.download->approve(std::string_view(a.at("url").as_string()));
         if (!approved) return done_with_null(Failure{approved.error()});
         // Opens the address that approve returned, not the text the page sent.
         return done_with_null(open_web_address(ctx.opener, *approved));
       }},
      {"scan_printers", {}, nullptr,
       [&ctx]() -> asio::awaitable<CommandResult> {
         auto found = co_await scan_printers(ctx.state, ctx.blocking, ctx.scan);
         if (!found) co_return Failure{found.error()};
         co_return json::value_from(*found);
       }},
      {"start_bridge", {}, nullptr,
       [&ctx]() -> asio::awaitable<CommandResult> {
         // A key saved by another program since the last look is the one this start registers.
         (void)ctx.settings->refresh(*ctx.state);
         auto status = co_await start_bridge(ctx.state, ctx.tunnel);
         if (!status) co_return Failure{status.error()};
         co_return json::value_from(*status);
       }},
      {"stop_bridge_cmd", {}, nullptr,
       [&ctx]() -> asio::awaitable<CommandResult> {
         stop_bridge(*ctx.state);
         co_return json::value(nullptr);
       }},
      {"run_diagnostics", {}, nullptr,
       [&ctx]() -> asio::awaitable<CommandResult> {
         // One copy of the configuration serves the whole run, so a save during the co_await below
         // cannot mix old and new values in the report.
         const AppConfig config = ctx.state->config();
         std::vector<DiscoveredPrinter> selected;
         for (auto& p : ctx.state->printers())
           if (p.selected) selected.push_back(std::move(p));
         auto inputs = machine_inputs(ctx.tunnel.service_url.value_or(config.wss_url), std::move(selected),
                                      ctx.scan.local_net);
         const auto history = ctx.state->bridge_history();
         // The reconnect count and the time since registration are both measured from this one
         // instant, so they agree with each other.
         const auto now = BridgeHistory::Clock::now();
         BridgeFacts bridge{ctx.state->bridge_phase(), ctx.state->bridge_message(), history.reconnects(now), {}};
         // Without a registration so far, since_registration stays empty. Otherwise the age is cut
         // to whole seconds: 90.7 s gives 90.
         if (const auto at = history.last_registration())
           bridge.since_registration = std::chrono::duration_cast<std::chrono::seconds>(now - *at);
         inputs.bridge = std::move(bridge);
         // Collected before inputs is moved into run_diagnostics, since its settings key could no
         // longer be relied on afterwards.
         const std::vector<std::string> keys{config.bridge_token, inputs.settings.key};
         auto report = co_await run_diagnostics(std::move(inputs));
         json::value answer = report_json(report, app_version, platform_text());
         json::array lines;
         // Read after the diagnostics have finished, so lines logged during the run can be part of
         // the answer.
         for (auto& line : recent_log().lines(keys)) lines.emplace_back(std::move(line));
         answer.as_object().emplace("log", std::move(lines));
         co_return answer;
       }},
      {"check_update", {}, nullptr,
       [&ctx]() -> asio::awaitable<CommandResult> {
         auto status = co_await check_update(ctx.manifest_url, std::chrono::seconds(12), ctx.download);
         co_return json::value_from(status);
       }},
  };
}

// The returned pointer stays valid for the table's lifetime, because commands_ is not changed
// after the constructor.
const CommandTable::Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

bool CommandTable::contains(std::string_view name) const { return find(name) != nullptr; }

void CommandTable::invoke(std::string_view name, const json::value& arguments, CommandDone done) const {
  const Command* command = find(name);
  if (!command) return done(fail("unknown command \"" + std::string(name) + "\""));
  const json::object* args = arguments.if_object();
  const json::object none;
  // A null stands for an empty object, so commands without arguments need not be given one. A
  // number or an array is refused.
  if (!args && !arguments.is_null()) return done(fail("the arguments of " + std::string(name) + " must be an object"));
  if (!args) args = &none;
  // Only declared arguments are looked at; extra keys are ignored.
  for (const auto& expected : command->arguments) {
    const json::value* given = args->if_contains(expected.key);
    if (!given) return done(fail(std::string(name) + ": missing argument `" + std::string(expected.key) + "`"));
    // Kinds must match exactly, with no conversion: toggle_printer with "selected" given as 1 or
    // "true" is answered with "must be a boolean".
    if (given->kind() != expected.kind)
      return done(fail(std::string(name) + ": argument `" + std::string(expected.key) + "` must be " +
                       std::string(kind_name(expected.kind))));
  }
  // Task commands have an empty `now` and go on to the spawn. The coroutine owns copies of the
  // task and the name and takes over `done`, because invoke returns without waiting for it.
  if (command->now) return done(command->now(*args));
  // Whoever asked is answered, also when the task throws.
  asio::co_spawn(
      context_.executor,
      [task = command->task, done = std::move(done), name = std::string(name)]() -> asio::awaitable<void> {
        std::optional<CommandResult> result;
        try {
          result.emplace(co_await task());
        } catch (const std::exception& e) {
          result.emplace(fail(name + " failed: " + e.what()));
        }
        // Called outside the try block, so an exception thrown by `done` itself is not taken for a
        // failed task and does not lead to a second answer.
        done(std::move(*result));
      },
      asio::detached);
}

}  // namespace tolvane
