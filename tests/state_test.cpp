/*
 * Exercises the shared state through its setters and reads it back as a status, a printer list,
 * selected specs and JSON. The tests hold down what other parts depend on: the exact JSON text,
 * the revision number that tells a reader to fetch the list again, selections that survive a new
 * list by id, and the observer that is told of changes. Each test, and each case of the phase
 * table, builds its own state, so nothing carries over.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "state/state.hpp"

namespace tolvane {
namespace {

DiscoveredPrinter printer(std::string id, bool selected = false) {
  return DiscoveredPrinter{id, "Printer " + id, "X1C", "10.0.0." + id, "S" + id, 8883, 322, -40, selected};
}

// Comparing the serialized text, not the parsed values, also fixes key names and key order.
TEST(SharedState, FreshStatusJsonInKeyOrder) {
  SharedState state(AppConfig::defaults());
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(state.status())),
            R"({"scanning":false,"bridge_running":false,"bridge_message":"","relay_ports":[],"selected_count":0,)"
            R"("phase":"stopped","printers_revision":0})");
}

// One new list and two selections make three changes, hence revision 3; two of the three printers
// are selected, hence count 2.
TEST(SharedState, StatusCopiesEveryField) {
  SharedState state(AppConfig::defaults());
  state.set_scanning(true);
  state.set_bridge(BridgePhase::online, "Bridge active");
  state.set_relay_ports({RelayPortMap{"1", 40001, 40002}});
  state.set_printers({printer("1"), printer("2"), printer("3")});
  state.set_printer_selected("1", true);
  state.set_printer_selected("3", true);
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(state.status())),
            R"({"scanning":true,"bridge_running":true,"bridge_message":"Bridge active",)"
            R"("relay_ports":[{"id":"1","relay_mqtt":40001,"relay_camera":40002}],"selected_count":2,"phase":"online",)"
            R"("printers_revision":3})");
}

// The page re-reads the list only when the revision moves: every change must move it, and a no-op need not.
TEST(SharedState, PrintersRevisionMovesWithEveryChange) {
  SharedState state(AppConfig::defaults());
  std::uint64_t seen = state.status().printers_revision;
  // Each call moves the mark forward, so it reports just what happened since the previous call. It
  // must therefore be called after each step, or two changes would be seen as one.
  auto moved = [&] {
    const auto now = state.status().printers_revision;
    const bool grew = now > seen;
    seen = now;
    return grew;
  };
  state.set_printers({printer("1"), printer("2")});
  EXPECT_TRUE(moved());
  state.set_printer_selected("2", true);
  EXPECT_TRUE(moved());
  state.set_printer_selected("2", false);
  EXPECT_TRUE(moved());
  // Neither step changes anything: the printer is already unselected, and the id is not in the
  // list.
  state.set_printer_selected("2", false);
  state.set_printer_selected("unknown", true);
  EXPECT_FALSE(moved());
  state.set_printers({printer("1"), printer("2")});  // a scan that found the same: read again all the same
  EXPECT_TRUE(moved());
}

TEST(SharedState, PrinterJson) {
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(printer("7", true))),
            R"({"id":"7","name":"Printer 7","model":"X1C","ip":"10.0.0.7","serial":"S7","mqtt_port":8883,)"
            R"("camera_port":322,"signal":-40,"selected":true})");
}

TEST(SharedState, SetPrintersCarriesSelectionsByIdOnly) {
  SharedState state(AppConfig::defaults());
  state.set_printers({printer("1"), printer("2")});
  state.set_printer_selected("1", true);
  // Selecting an id that is not in the list has no effect and is not remembered for a later list.
  state.set_printer_selected("unknown", true);

  // "2" is gone, "3" is new and arrives flagged selected: the flag it brought is overwritten.
  state.set_printers({printer("3", true), printer("1")});
  auto list = state.printers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "3");
  EXPECT_FALSE(list[0].selected);
  EXPECT_TRUE(list[1].selected);
  // The count follows the new list: "1" keeps its selection and "3" lost the flag it came with.
  EXPECT_EQ(state.status().selected_count, 1u);
}

TEST(SharedState, SelectedSpecsInListOrder) {
  SharedState state(AppConfig::defaults());
  EXPECT_TRUE(state.selected_specs().empty());
  state.set_printers({printer("1"), printer("2"), printer("3")});
  // Selected in the reverse of list order, so specs returned in order of selection would fail
  // here.
  state.set_printer_selected("3", true);
  state.set_printer_selected("1", true);
  const auto specs = state.selected_specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0], (PrinterSpec{"1", "Printer 1", "S1", "10.0.0.1", 8883, 322}));
  EXPECT_EQ(specs[1].id, "3");
}

TEST(SharedState, ObserverSeesEveryChange) {
  SharedState state(AppConfig::defaults());
  std::vector<std::string> messages;
  // The messages are read right after the setters without a lock, so the test needs the observer
  // to have run before each setter returns.
  state.set_observer([&](const AppStatus& s) { messages.push_back(s.bridge_message); });
  state.set_bridge(BridgePhase::reconnecting, "Error: refused");
  state.set_bridge(BridgePhase::reconnecting, "Reconnecting in 5s\u2026");
  // Leaves the message alone, yet the observer is called again with the full status; that is why
  // the last text appears twice.
  state.set_scanning(true);
  EXPECT_EQ(messages, (std::vector<std::string>{"Error: refused", "Reconnecting in 5s\u2026", "Reconnecting in 5s\u2026"}));
}

// Only the online phase runs the bridge; a notice about something else never hides a running bridge's status.
TEST(SharedState, PhaseDecidesRunningAndNoticesWaitForAStoppedBridge) {
  const struct {
    BridgePhase phase;
    const char* word;
    bool running;
    const char* shown_after_notice;
  } cases[] = {
      {BridgePhase::stopped, "stopped", false, "Key saved"},
      {BridgePhase::connecting, "connecting", false, "status"},
      {BridgePhase::online, "online", true, "status"},
      {BridgePhase::reconnecting, "reconnecting", false, "status"},
  };
  for (const auto& c : cases) {
    SharedState state(AppConfig::defaults());
    // Starting from online makes each case replace a real earlier status, so the stopped case is a
    // transition and not just the fresh state.
    state.set_bridge(BridgePhase::online, "before");
    state.set_bridge(c.phase, "status");
    EXPECT_EQ(state.bridge_running(), c.running) << c.word;
    EXPECT_EQ(phase_word(state.status().phase), c.word);
    // The notice replaces "status" just in the stopped case, and it leaves the phase as it was.
    state.set_notice("Key saved");
    EXPECT_EQ(state.bridge_message(), c.shown_after_notice) << c.word;
    EXPECT_EQ(state.bridge_phase(), c.phase) << c.word;
  }
}

}  // namespace
}  // namespace tolvane
