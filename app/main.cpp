#include <CLI/CLI.hpp>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>

#include "app/commands.hpp"
#include "app/descriptor_limit.hpp"
#include "app/diagnostics.hpp"
#include "app/headless.hpp"
#include "app/health_check.hpp"
#include "app/launch_options.hpp"
#include "build_info.hpp"
#include "common/logging.hpp"
#include "common/stdout_sink.hpp"
#include "state/config.hpp"
#include "state/config_store.hpp"
#include "state/state.hpp"
#include "tunnel/tunnel.hpp"
#ifdef TOLVANE_WITH_SHELL
#include "shell/shell.hpp"
#endif

namespace tolvane {
namespace {

// One line of `in`, without its line break; a line longer than any key is cut there (and then refused as too long),
// so that input without a line break (a device, a binary file) cannot fill the memory.
std::string read_key_line(std::istream& in) {
  constexpr std::size_t limit = 4 * max_key_characters + 64;
  std::string line;
  for (char c; line.size() <= limit && in.get(c) && c != '\n';) line += c;
  return line;
}

// While it lives, what is typed at the terminal on standard input is not shown (nor kept in the scrollback).
class HiddenTyping {
 public:
  HiddenTyping() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &shown_) != 0) return;
    termios hidden = shown_;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
  }
  ~HiddenTyping() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &shown_);
  }
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;
  bool active() const { return active_; }

 private:
  termios shown_{};
  bool active_ = false;
};

// Reads one line from `in` and saves it as the bridge key; gives the exit status. At a terminal it asks for the
// key and does not show it; from a pipe or a file it reads the line as it comes.
int save_key(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  {
    HiddenTyping hidden;
    if (hidden.active()) err << "Bridge key (not shown as you type it), then Enter: " << std::flush;
    line = read_key_line(in);
    if (hidden.active()) err << "\n";
  }
  ConfigStore settings([&err](const ConfigProblem& p) { err << p.line << "\n"; });
  // Nothing is read or written before the key has passed its check; the save reads the file itself and leaves
  // here what it holds afterwards.
  SharedState state(AppConfig::defaults());
  if (auto saved = save_bridge_key(settings, state, line); !saved) {
    err << saved.error() << "\n";
    return 1;
  }
  out << "Bridge key saved: " << masked_token(state.config().bridge_token).first << "\n";
  return 0;
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
  using namespace tolvane;
  // A reader of the output that goes away (`tolvane-bridge … | head`) ends the log there, not the program.
  ignore_broken_pipes();
  CLI::App cli{"Tolvane Bridge: lets the Tolvane service reach the 3D printers on this LAN.", "tolvane-bridge"};
  cli.set_version_flag("--version", std::string(app_version));

  LaunchOptions options;
  bool headless = false, hidden = false, no_scan = false, read_key = false, health = false, diagnose_only = false,
       as_json = false;
  std::vector<std::string> printers;
  std::string ui_root;
  cli.add_flag("--headless", headless, "Run without window or tray (also the mode when there is no display)");
  cli.add_flag("--hidden", hidden, "Start with the window hidden in the tray (shown when there is no tray)");
  double unload_after = 60;
  cli.add_option("--unload-after", unload_after,
                 "Seconds (up to a day) the hidden window keeps its page loaded; then it is unloaded to save memory "
                 "(default 60)")
      ->check(CLI::Range(0.0, 86400.0));
  cli.add_flag("--save-key", read_key, "Read the bridge key from one line of standard input, save it and exit");
  cli.add_flag("--health", health,
               "Exit 0 when the program running on these settings has its bridge online, 1 otherwise (a health check; "
               "needs that program's --ui on loopback)");
  cli.add_flag("--diagnose", diagnose_only,
               "Check the settings, the way to the service, the clock, the network and the --printer printers, then exit "
               "(1 when a check failed)");
  cli.add_flag("--json", as_json, "With --diagnose: print the checks as one JSON document")->needs("--diagnose");
  cli.add_flag("--no-scan", no_scan, "Skip the start-up LAN scan");
  cli.add_option("--printer", printers, "Add a printer by address: IP or IP:CAMERA_PORT (repeatable)");
  cli.add_option("--select", options.select, "Share a printer by id or IP once the list is known; 'all' for every one");
  cli.add_flag("--start", options.start,
               "Start the bridge after the start-up scan and selection; with no printer found yet, wait for one "
               "(the LAN is scanned again every --rescan-interval seconds and when the network changes)");
  double rescan_interval = 60;
  cli.add_option("--rescan-interval", rescan_interval,
                 "Seconds between scans while --start waits for printers, and between looks at the printers while "
                 "the bridge runs (default 60)")
      ->check(CLI::Range(1.0, 86400.0));
  cli.add_option("--ui", options.ui,
                 "Serve the page and the commands over HTTP at ADDR:PORT (e.g. 127.0.0.1:8765, [::1]:8765); "
                 "beyond loopback only with --ui-cert and --ui-key")
      ->check([](const std::string& text) {
        auto parsed = parse_ui_address(text);
        return parsed ? std::string() : parsed.error();
      });
  auto* cert = cli.add_option("--ui-cert", options.ui_cert, "Serve --ui over HTTPS with this PEM certificate (chain)")
                   ->check(CLI::ExistingFile);
  auto* key = cli.add_option("--ui-key", options.ui_key, "The PEM private key of --ui-cert")->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  cli.add_option("--service", options.tunnel.service_url,
                 "Use this service address (wss://, or ws:// to this machine) for this run only")
      ->check([](const std::string& text) {
        auto checked = check_service_url(text);
        return checked ? std::string() : checked.error();
      })
      ->transform([](const std::string& text) {
        auto checked = check_service_url(text);
        return checked ? *checked : text;
      });
  cli.add_option("--update-url", options.update_url, "Use this update manifest address (https:// or http://) for this run only");
  cli.add_option("--ui-root", ui_root, "Serve the page's files from this folder instead of the built-in copy");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with status 0; every refused argument exits 2 with its reason.
    return cli.exit(e) == 0 ? 0 : 2;
  }

  if (options.ui) {
    // parse_ui_address passed while parsing.
    if (auto allowed = check_ui_exposure(parse_ui_address(*options.ui)->address, !options.ui_cert.empty());
        !allowed) {
      std::cerr << allowed.error() << "\n";
      return 2;
    }
  }
  if (read_key) return save_key(std::cin, std::cout, std::cerr);
  if (health) return check_health(std::cout);
  const PrinterAddressRule printer_rule = printers.empty() ? PrinterAddressRule{} : printer_address_rule();
  if (diagnose_only) {
    std::vector<DiscoveredPrinter> given;
    for (const auto& p : printers) {
      auto printer = manual_printer(p, printer_rule);
      if (!printer) {
        std::cerr << printer.error() << "\n";
        return 2;
      }
      given.push_back(*printer);
    }
    // Nothing is logged: the checks' lines are the whole output.
    spdlog::set_level(spdlog::level::off);
    return diagnose(machine_inputs(options.tunnel.service_url.value_or(AppConfig::defaults().wss_url), std::move(given)),
                    as_json, std::cout);
  }

  if (auto installed = install_logging(); !installed) {
    std::cerr << installed.error() << "\n";
    return 1;
  }
  raise_descriptor_limit();
  options.scan = !no_scan;
  options.rescan_interval = std::chrono::milliseconds(static_cast<long long>(rescan_interval * 1000));
  options.ui_root = ui_root;
  for (const auto& p : printers) {
    auto printer = manual_printer(p, printer_rule);
    if (!printer) {
      std::cerr << printer.error() << "\n";
      return 2;
    }
    options.manual_printers.push_back(*printer);
  }
  if (!headless) {
#ifdef TOLVANE_WITH_SHELL
    if (shell::display_available())
      return shell::run_window(options, {.hidden = hidden,
                                         .unload_after = std::chrono::milliseconds(std::llround(unload_after * 1000))});
    logger(log_target::app)->info("no display (DISPLAY and WAYLAND_DISPLAY unset): running headless");
#else
    logger(log_target::app)->info("no window shell in this build: running headless");
#endif
  }
  return run_headless(options);
}
