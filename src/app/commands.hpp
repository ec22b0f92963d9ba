// The sixteen commands of the page, independent of how they arrive (webview bridge or loopback HTTP):
// name + JSON arguments -> JSON result or plain error text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/autostart.hpp"
#include "app/updater.hpp"
#include "common/opener.hpp"
#include "lan/discovery.hpp"
#include "state/config_store.hpp"
#include "state/state.hpp"
#include "tunnel/tunnel.hpp"

namespace tolvane {

struct CommandContext {
  std::shared_ptr<SharedState> state;
  boost::asio::any_io_executor executor;  // runs the task commands
  boost::asio::any_io_executor blocking;  // runs the LAN scan
  Opener opener = system_opener();
  TunnelOptions tunnel{};
  ScanOptions scan{};
  std::string manifest_url = update_manifest_url();
  // What the last update check offered: `open_update_url` opens that address and no other.
  std::shared_ptr<DownloadAddress> download = std::make_shared<DownloadAddress>();
  Autostart autostart = system_autostart(this_program());
  // The settings file as this program shares it; the table makes one that logs its problems when none is given.
  std::shared_ptr<ConfigStore> settings{};
};

using CommandResult = Result<boost::json::value>;
using CommandDone = std::function<void(CommandResult)>;

class CommandTable {
 public:
  explicit CommandTable(CommandContext context);

  bool contains(std::string_view name) const;

  // Checks the arguments (an object with the command's camelCase keys), then runs the command: a synchronous
  // one before this returns, a task on the run-time (then `done` is called on a run-time thread). An unknown
  // name or a missing or mistyped argument is answered at once, without running anything.
  void invoke(std::string_view name, const boost::json::value& arguments, CommandDone done) const;

 private:
  struct Argument {
    std::string_view key;
    boost::json::kind kind;
  };
  struct Command {
    std::string_view name;
    std::vector<Argument> arguments;
    std::function<CommandResult(const boost::json::object&)> now;
    std::function<boost::asio::awaitable<CommandResult>()> task{};  // task commands take no arguments
  };

  const Command* find(std::string_view name) const;

  CommandContext context_;
  std::vector<Command> commands_;
};

// Checks a typed or pasted key and saves it (also used by `--save-key`); a refused key writes nothing.
Result<void> save_bridge_key(ConfigStore& settings, SharedState& state, std::string_view typed);

}  // namespace tolvane
