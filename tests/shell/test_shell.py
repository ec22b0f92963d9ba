#!/usr/bin/python3
"""Window, bridge, tray and single-instance tests of the real program, run under scripts/with_display.sh
(Xvfb, openbox, a private session bus). Usage: test_shell.py PROGRAM [unittest names...]"""
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "page")  # a still page: only its background
BRIDGE_PAGE = os.path.join(HERE, "bridge_page")  # calls commands and reports through set_locale
SSDP_PRINTER = os.path.join(HERE, "ssdp_printer.py")
ICON = os.path.join(HERE, "..", "..", "icons", "32x32.png")  # the picture built into the program
PROGRAM = None
TITLE = "Tolvane Bridge"
PAGE_BACKGROUND = (0x12, 0x34, 0x56)


def wait_for(what, probe, timeout=20.0, now=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}" + (f" (now {now()})" if now else ""))


def read_line(stream, what, timeout=20.0):
    """The next line of a helper's output, or a failure that says what did not come: a bare readline would wait
    for ever."""
    if not select.select([stream], [], [], timeout)[0]:
        raise AssertionError(f"timed out waiting for {what}")
    return stream.readline().strip()


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


def visible_windows():
    found = run("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$")
    return found.stdout.split()


def inner_size(window):
    info = run("xwininfo", "-id", window).stdout
    width = int(info.split("Width:")[1].split()[0])
    height = int(info.split("Height:")[1].split()[0])
    return width, height


def pixel(window, x, y):
    shot = run("import", "-window", window, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-").stdout
    # "0,0: (18,52,86)  #123456  srgb(18,52,86)"
    values = shot.splitlines()[-1].split("(")[1].split(")")[0].split(",")
    return tuple(int(float(v)) for v in values[:3])


def png_pixels(path):
    """A PNG file's pixels as RGBA bytes, decoded by ImageMagick; the colour of a fully transparent pixel is
    nobody's choice, so it is zeroed."""
    return visible_rgba(subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True).stdout)


def window_icon_pixels(window):
    """The window's icon (the first picture of _NET_WM_ICON, ARGB numbers) as (width, height, RGBA bytes)."""
    shown = run("xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON").stdout
    if "=" not in shown:
        return None
    numbers = [int(n) for n in shown.split("=", 1)[1].replace(",", " ").split()]
    width, height, argb = numbers[0], numbers[1], numbers[2:2 + numbers[0] * numbers[1]]
    rgba = b"".join(bytes(((p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24)) for p in argb)
    return width, height, visible_rgba(rgba)


def visible_rgba(rgba):
    return b"".join(rgba[i:i + 4] if rgba[i + 3] else bytes(4) for i in range(0, len(rgba), 4))


class Program:
    """The program in window mode with a home of its own; its log is collected from standard output."""

    def __init__(self, home, *extra, env=None, page=PAGE, prefix=()):
        """`page`: a folder served instead of the built-in page, or None; `prefix`: a command to run it under."""
        self.home = home
        environment = dict(os.environ, HOME=home)
        environment.pop("XDG_CONFIG_HOME", None)
        if env is not None:
            environment = env(environment)
        self.log_path = os.path.join(home, "program.log")
        self.log_file = open(self.log_path, "a")
        args = [*prefix, PROGRAM, "--no-scan", "--service", "ws://127.0.0.1:9/bridge",
                *(["--ui-root", page] if page else []), *extra]
        self.process = subprocess.Popen(args, env=environment, stdout=self.log_file, stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_log(self, text, timeout=20.0):
        wait_for(f"log line {text!r}", lambda: text in self.log(), timeout)

    def config(self):
        path = os.path.join(self.home, ".config", "tolvane-bridge", "config.json")
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def wait_exit(self, timeout=20.0):
        return self.process.wait(timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log_file.close()


class LanNamespaces:
    """Two throw-away network namespaces joined by a veth pair: a "host" for the program and a "lan" for the
    printer, so that the program's LAN scan (multicast, a probe of a whole /24) never reaches a real network."""

    PREFIX = "10.213.8"
    HOST_IP = PREFIX + ".37"
    GATEWAY = PREFIX + ".1"
    PRINTER_IP = PREFIX + ".50"
    # Names made here and by the C++ suites' namespaces (tests/support/netns.hpp keeps the same rule).
    NAME = re.compile(r"^tb(?:w?host|w?lan|dns)(\d+)$")

    def __init__(self):
        self.sweep()
        tag = str(os.getpid())
        self.host, self.lan = "tbwhost" + tag, "tbwlan" + tag
        self.host_end = host_end = "tbwh" + tag
        lan_end = "tbwl" + tag
        steps = [
            ["netns", "add", self.host],
            ["netns", "add", self.lan],
            ["link", "add", host_end, "type", "veth", "peer", "name", lan_end],
            ["link", "set", host_end, "netns", self.host],
            ["link", "set", lan_end, "netns", self.lan],
            ["-n", self.host, "link", "set", "lo", "up"],
            ["-n", self.lan, "link", "set", "lo", "up"],
            ["-n", self.host, "addr", "add", self.HOST_IP + "/24", "dev", host_end],
            ["-n", self.lan, "addr", "add", self.GATEWAY + "/24", "dev", lan_end],
            ["-n", self.lan, "addr", "add", self.PRINTER_IP + "/24", "dev", lan_end],
            ["-n", self.host, "link", "set", host_end, "up"],
            ["-n", self.lan, "link", "set", lan_end, "up"],
            # The scan's "default gateway" and its /24 come from this route.
            ["-n", self.host, "route", "add", "default", "via", self.GATEWAY],
            ["-n", self.lan, "route", "add", "default", "dev", lan_end],
        ]
        for step in steps:
            done = run("ip", *step)
            if done.returncode != 0:
                self.remove()
                raise AssertionError(f"cannot make network namespaces (needs root and iproute2): ip {' '.join(step)}: "
                                     f"{done.stderr.strip()}")

    def in_host(self):
        return ["ip", "netns", "exec", self.host]

    def in_lan(self):
        return ["ip", "netns", "exec", self.lan]

    def remove(self):
        for name in (self.host, self.lan):  # the veth pair goes with them
            run("ip", "netns", "del", name)
        run("ip", "link", "del", self.host_end)  # unless it never got there

    @classmethod
    def sweep(cls):
        """Removes the namespaces of earlier runs that were killed before they could clean up."""
        for line in run("ip", "netns", "list").stdout.splitlines():
            name = line.split()[0] if line.split() else ""
            match = cls.NAME.match(name)
            if match and not os.path.exists(f"/proc/{match.group(1)}"):
                run("ip", "netns", "del", name)
                try:
                    os.remove(os.path.join(tempfile.gettempdir(), name + "-resolv.conf"))
                except OSError:
                    pass


class Accessible:
    """The program's page as assistive technology reads it (AT-SPI). WebKitGTK exposes each element's id as an
    attribute, so elements are found the way the page names them, whatever the layout."""

    def __init__(self, pid):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.atspi = Atspi
        self.pid = pid

    def document(self):
        desktop = self.atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == self.pid:
                app.clear_cache()  # names and states change under us
                return next((a for a in self.walk(app) if a.get_role() == self.atspi.Role.DOCUMENT_WEB), None)
        return None

    def walk(self, node):
        yield node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                yield from self.walk(child)

    def elements(self):
        document = self.document()
        return list(self.walk(document)) if document is not None else []

    def poll(self, probe):
        """`probe` as a wait's probe: an element that the page removes while it is read counts as not there yet."""
        from gi.repository import GLib

        def attempt():
            try:
                return probe()
            except GLib.Error:
                return None
        return attempt

    def by_id(self, element_id):
        return next((a for a in self.elements() if a.get_attributes().get("id") == element_id), None)

    def text(self, node):
        if node is None:
            return None
        if "Text" in node.get_interfaces():
            return self.atspi.Text.get_text(node, 0, -1)
        return node.get_name()

    def checked(self, node):
        return node.get_state_set().contains(self.atspi.StateType.CHECKED)

    def enabled(self, node):
        return node.get_state_set().contains(self.atspi.StateType.ENABLED)

    def centre(self, node):
        box = node.get_extents(self.atspi.CoordType.SCREEN)
        return box.x + box.width // 2, box.y + box.height // 2

    def describe(self):
        """One line per element, for a failure's message."""
        def lines():
            for a in self.elements():
                element_id = a.get_attributes().get("id")
                yield f"{a.get_role_name()}{'#' + element_id if element_id else ''} {self.text(a)!r}"
        return self.poll(lambda: "\n".join(lines()))() or "no page"


class ShellTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolvane-shell-")
        self.programs = []
        self.helpers = []

    def tearDown(self):
        for p in self.programs:
            p.stop()
        for h in self.helpers:
            h.kill()
            h.wait()
            for stream in (h.stdin, h.stdout):
                if stream:
                    stream.close()
        for p in self.programs:
            sys.stderr.write(f"--- program log ---\n{p.log()}\n")

    def launch(self, *extra, env=None, page=PAGE, prefix=()):
        program = Program(self.home, *extra, env=env, page=page, prefix=prefix)
        self.programs.append(program)
        return program

    def window(self):
        return wait_for("the window", lambda: (visible_windows() or [None])[0])

    def start_watcher(self):
        watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")], stdout=subprocess.PIPE,
                                   text=True)
        self.helpers.append(watcher)
        self.assertEqual(watcher.stdout.readline().strip(), "watching")
        return watcher


class TrayItem:
    """The item a watcher saw register ("registered <bus name> <object path>"): its properties and its menu."""

    def __init__(self, registration):
        import dbus
        self.dbus = dbus
        _, name, path = registration.split()
        bus = dbus.SessionBus()
        self.props = dbus.Interface(bus.get_object(name, path), dbus.PROPERTIES_IFACE)
        self.menu = dbus.Interface(bus.get_object(name, self.get("Menu")), "com.canonical.dbusmenu")
        _, layout = self.menu.GetLayout(0, -1, ["label"])
        self.items = [(int(c[0]), str(c[1].get("label", ""))) for c in layout[2]]

    def get(self, prop):
        return self.props.Get("org.kde.StatusNotifierItem", prop)

    def labels(self):
        return [label for _, label in self.items]

    def click(self, label, **reply):
        item_id = next(item_id for item_id, text in self.items if text == label)
        self.menu.Event(item_id, "clicked", self.dbus.String("", variant_level=1), self.dbus.UInt32(0), **reply)


class WindowTest(ShellTest):
    def test_window_size_minimum_and_page(self):
        program = self.launch()
        window = self.window()
        self.assertEqual(inner_size(window), (440, 640))
        wait_for("the page's background", lambda: pixel(window, 220, 600) == PAGE_BACKGROUND)
        # The window manager applies the size hints: a request below the minimum stops at it.
        run("xdotool", "windowsize", window, "100", "100")
        wait_for("the minimum size", lambda: inner_size(window) == (400, 520), timeout=5,
                 now=lambda: inner_size(window))
        run("xdotool", "windowsize", window, "700", "800")
        wait_for("a larger size", lambda: inner_size(window) == (700, 800), timeout=5)
        self.assertIsNone(program.process.poll())

    def test_window_icon_is_the_built_in_picture(self):
        self.launch()
        window = self.window()
        icon = wait_for("the window's icon", lambda: window_icon_pixels(window))
        self.assertEqual(icon[:2], (32, 32))
        self.assertTrue(icon[2] == png_pixels(ICON), "the window's icon differs from icons/32x32.png")


class BridgeTest(ShellTest):
    def test_invoke_round_trip(self):
        program = self.launch(page=BRIDGE_PAGE)
        locale = wait_for("the page's report", lambda: (program.config().get("locale") or "").startswith("r") and
                          program.config()["locale"])
        report = json.loads(bytes.fromhex(locale[1:]).decode("utf-8"))
        self.assertTrue(report["hasBridge"])
        self.assertEqual(report["origin"], "tolvane://app")
        self.assertEqual(report["status"]["ok"]["scanning"], False)
        self.assertEqual(report["blankLocale"], {"error": "locale required", "type": "string"})
        # The page cannot choose what the browser opens: without an update check there is nothing to open.
        self.assertEqual(report["hostileError"], {"error": "no download address: check for updates first",
                                                  "type": "string"})
        self.assertIn("</script>", report["hostileText"])
        self.assertIn("\u2028", report["hostileText"])
        self.assertEqual(report["refusedKey"], {"error": "Bridge key may contain only printable characters, no spaces",
                                                 "type": "string"})
        self.assertEqual(report["saveKey"], {"ok": None})
        # The display is the key's start and an ellipsis; the start holds a quote, a backslash and "</".
        self.assertTrue(report["config"]["ok"]["has_bridge_token"])
        self.assertTrue(report["config"]["ok"]["bridge_token_display"].startswith("\"\\</'>xy"))
        self.assertTrue(report["config"]["ok"]["bridge_token_display"].endswith("\u2026"))
        self.assertEqual(report["unknown"]["type"], "string")
        self.assertEqual(report["badArgs"]["type"], "string")
        self.assertEqual(report["task"], {"ok": None})
        self.assertEqual(program.config()["bridge_token"], "\"\\</'>xyz-key")

    def test_navigation_stays_home_and_web_links_open_outside(self):
        opened = os.path.join(self.home, "opened.txt")

        def fake_opener(env):
            env["PATH"] = os.path.join(HERE, "fake_opener") + os.pathsep + env["PATH"]
            env["TOLVANE_TEST_OPENED"] = opened
            env.pop("NO_AT_BRIDGE", None)
            # The user's own choice for one of the switches the program sets for its webview; the other unset.
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "users-own"
            env.pop("GDK_GL", None)
            launched_with.update(env)
            return env

        launched_with = {}

        def opened_now():
            try:
                with open(opened) as f:
                    return f.read().split()
            except FileNotFoundError:
                return []

        program = self.launch(env=fake_opener, page=BRIDGE_PAGE)
        window = self.window()
        # The page's script survives its attempts to leave: it still calls a command afterwards.
        wait_for("the page's last call", lambda: program.config().get("locale") == "still-here", timeout=30)
        self.assertIsNone(program.process.poll())
        # Nothing the script started reaches the opener: not its click, not its window.open, not its frame's navigation.
        self.assertEqual(opened_now(), [])

        # A user's pointer clicks on the two links, where assistive technology says they are.
        page = Accessible(program.process.pid)
        for link, address in (("web-link", "https://example.com/link"),):
            x, y = wait_for(f"the link {link}", page.poll(lambda: page.by_id(link) and page.centre(page.by_id(link))),
                            now=page.describe)
            run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
            wait_for(f"{address} in the opener", lambda: address in opened_now(), now=opened_now)
        self.assertEqual(opened_now(), ["https://example.com/link"])
        self.assertIsNone(program.process.poll())

        # The browser gets nothing of the program but its standard streams, and the environment the program was
        # started with: not the switches it set for its own webview.
        with open(opened + ".fds") as f:
            self.assertEqual(f.read().split(), ["0", "1", "2"])
        with open(opened + ".environ", "rb") as f:
            handed = dict(entry.decode().split("=", 1) for entry in f.read().split(b"\0") if entry)
        self.assertEqual(handed, launched_with)


class PageTest(ShellTest):
    """The page built into the program, in the real window, driven as a user would: a pointer click on Scan LAN
    scans a LAN of the test's own, and the page lists the printer found there."""

    PRINTER = ("01S00WINDOW001", "Window Test Printer", "X1C")

    def test_page_shows_offline_and_scan_lan_lists_the_printer(self):
        lan = LanNamespaces()
        self.addCleanup(lan.remove)  # after tearDown has ended the processes inside
        printer = subprocess.Popen([*lan.in_lan(), "/usr/bin/python3", SSDP_PRINTER, lan.PRINTER_IP, *self.PRINTER],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.helpers.append(printer)
        self.assertEqual(printer.stdout.readline().strip(), "ready")

        def with_accessibility(env):
            env.pop("NO_AT_BRIDGE", None)
            return env

        # The session bus (and with it the accessibility bus) must be a socket file: an abstract socket would not be
        # reachable from inside the namespace. The display is a socket file too.
        self.assertTrue(os.environ.get("DBUS_SESSION_BUS_ADDRESS", "").startswith("unix:path="),
                        os.environ.get("DBUS_SESSION_BUS_ADDRESS"))
        program = self.launch("--update-url", "http://127.0.0.1:9/api/bridge/update", page=None,
                              prefix=lan.in_host(), env=with_accessibility)
        window = self.window()
        page = Accessible(program.process.pid)
        status = lambda: page.text(page.by_id("status-text"))
        scan_name = lambda: page.text(page.by_id("btn-scan"))

        # The document starts with "Offline" and an enabled Start button; only the page's script, once its handlers
        # are attached and it has read the status, disables Start (no key yet).
        wait_for("the page's status Offline", page.poll(
            lambda: status() == "Offline" and not page.enabled(page.by_id("btn-start"))), timeout=30, now=page.describe)
        self.assertEqual(scan_name(), "Scan LAN")
        self.assertEqual(page.text(page.by_id("empty-hint")), "No printers found \u2014 click Scan LAN")
        # The footer's texts reach assistive technology too: the note on the tray and the version.
        footer = lambda: [t for t in map(page.text, page.elements()) if t == "Runs in tray when closed \u00b7 Internet on "
                          "this PC is unchanged" or re.fullmatch(r"v\d+\.\d+\.\d+\S*", t or "")]
        wait_for("the footer's texts", page.poll(lambda: len(footer()) == 2), now=page.describe)
        self.assertNotIn("scan found", program.log())

        # A real pointer click through the X server, where assistive technology says the button is: unlike an
        # accessibility action, it goes through hit testing and the page's pointer handling, as a user's would.
        x, y = page.centre(page.by_id("btn-scan"))
        geometry = dict(line.split("=") for line in run("xdotool", "getwindowgeometry", "--shell", window).stdout.split())
        left, top = int(geometry["X"]), int(geometry["Y"])
        self.assertTrue(left <= x < left + int(geometry["WIDTH"]) and top <= y < top + int(geometry["HEIGHT"]),
                        f"Scan LAN at {x},{y} lies outside the window {geometry}")
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

        wait_for("the page's scanning state", page.poll(lambda: scan_name() == "Scanning\u2026"), now=page.describe)

        def listed():
            boxes = [a for a in page.elements() if a.get_role() == page.atspi.Role.CHECK_BOX]
            texts = "\n".join(str(page.text(a)) for a in page.elements())
            # The only printer found is selected at once; its line shows address, model and serial.
            return ([(b.get_name(), page.checked(b)) for b in boxes] == [(self.PRINTER[1], True)] and
                    f"{lan.PRINTER_IP} \u00b7 {self.PRINTER[2]} \u00b7 {self.PRINTER[0][:12]}" in texts)

        wait_for("the printer in the list", page.poll(listed), timeout=30,
                 now=lambda: page.describe() + "\n--- log ---\n" + program.log())
        wait_for("the status after the scan", page.poll(lambda: status() == "Offline" and scan_name() == "Scan LAN"),
                 now=page.describe)

        self.assertIn("scan found 1 printer(s)", program.log())
        self.assertIn(f"printers: 1: {self.PRINTER[1]} [", program.log())
        printer.stdin.close()
        self.assertIn(f"search {lan.HOST_IP}", printer.stdout.read().split("\n"))

class TrayTest(ShellTest):
    def test_tray_close_show_start_stop_quit(self):
        watcher = self.start_watcher()
        program = self.launch()
        self.window()
        item = TrayItem(read_line(watcher.stdout, "the item's registration"))
        self.assertEqual(item.get("Title"), TITLE)
        icon_file = os.path.join(item.get("IconThemePath"), item.get("IconName") + ".png")
        self.assertTrue(png_pixels(icon_file) == png_pixels(ICON), "the tray's icon differs from icons/32x32.png")
        self.assertEqual(item.labels(), ["Show Tolvane Bridge", "Start bridge", "Stop bridge", "Quit"])

        # A close request through the window manager hides the window; the process stays.
        run("wmctrl", "-c", TITLE)
        wait_for("the window to hide", lambda: not visible_windows())
        time.sleep(0.3)
        self.assertIsNone(program.process.poll())
        item.click("Show Tolvane Bridge")
        wait_for("the window to come back", visible_windows)

        # A second launch shows the first one's window and ends at once.
        run("wmctrl", "-c", TITLE)
        wait_for("the window to hide", lambda: not visible_windows())
        second = subprocess.run([PROGRAM, "--no-scan"], env=dict(os.environ, HOME=self.home), capture_output=True,
                                timeout=20)
        self.assertEqual(second.returncode, 0)
        wait_for("the first window to come back", visible_windows)

        no_key = "bridge not running: Paste bridge key from dashboard \u2192 Save key"
        stopped = "bridge not running: Stopped"
        item.click("Start bridge")
        program.wait_log(no_key)
        item.click("Stop bridge")
        wait_for("the stop", lambda: program.log().rfind(stopped) > program.log().rfind(no_key))
        item.click("Start bridge")
        wait_for("the second start", lambda: program.log().count(no_key) >= 2)
        # Answered before the program leaves the bus: a tray host must not see NoReply.
        item.click("Quit")
        self.assertEqual(program.wait_exit(), 0)
        log = program.log()
        self.assertGreater(log.rfind(stopped), log.rfind(no_key))

    def test_a_slow_session_bus_still_gets_the_item_registered(self):
        # The indicator library asks for the bus and for the watcher's name at once; when the name's answer comes
        # first (a loaded machine), the library never registers its item. Here its bus comes a second late.
        watcher = self.start_watcher()
        late_bus = os.environ["TOLVANE_LATE_SESSION_BUS"]
        program = self.launch("--hidden", env=lambda env: dict(env, LD_PRELOAD=late_bus))
        item = TrayItem(read_line(watcher.stdout, "the item's registration", timeout=30))
        program.wait_log("the tray item missed the StatusNotifierWatcher; registering a new one")
        self.assertEqual(item.get("Title"), TITLE)
        item.click("Show Tolvane Bridge")
        self.window()
        # One item only: the first one never registers, and a second check makes no third.
        time.sleep(4)
        self.assertFalse(select.select([watcher.stdout], [], [], 0)[0], "a second item registered")

    def test_hidden_start_waits_in_the_tray(self):
        watcher = self.start_watcher()
        program = self.launch("--hidden")
        item = TrayItem(read_line(watcher.stdout, "the item's registration"))
        program.wait_log("window hidden; tray: StatusNotifierItem")
        time.sleep(3)
        self.assertEqual(visible_windows(), [])
        # Nobody has seen the page yet: it loads at the first show, and no web process runs before.
        self.assertEqual(web_processes(program), [])
        item.click("Show Tolvane Bridge")
        wait_for("the window", visible_windows)
        self.assertTrue(web_processes(program))


def web_processes(program):
    """The engine's web processes among the program's children (the network process stays)."""
    found = []
    for task in os.listdir(f"/proc/{program.process.pid}/task"):
        with open(f"/proc/{program.process.pid}/task/{task}/children") as f:
            for child in f.read().split():
                try:
                    with open(f"/proc/{child}/comm") as comm:
                        if comm.read().strip() == "WebKitWebProces":
                            found.append(int(child))
                except OSError:
                    pass  # gone while read
    return found


class HiddenPageTest(ShellTest):
    """A window hidden in the tray for longer than --unload-after gives up its page and the engine's web process,
    and shows the core's current state at once when it comes back."""

    UNLOAD_AFTER = "1"  # seconds
    NO_KEY = "Paste bridge key from dashboard \u2192 Save key"

    def launch_page(self):
        def with_accessibility(env):
            env.pop("NO_AT_BRIDGE", None)
            return env
        watcher = self.start_watcher()
        program = self.launch("--unload-after", self.UNLOAD_AFTER, page=None, env=with_accessibility)
        self.tray_click = TrayItem(read_line(watcher.stdout, "the item's registration")).click
        self.window()
        page = Accessible(program.process.pid)
        wait_for("the page's status", page.poll(lambda: page.text(page.by_id("status-text")) == "Offline" and
                                                not page.enabled(page.by_id("btn-start"))),
                 timeout=30, now=page.describe)
        return program, page

    def click(self, page, element_id):
        x, y = wait_for(element_id, page.poll(lambda: page.centre(page.by_id(element_id))), now=page.describe)
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def type_key(self, page, text):
        self.click(page, "cfg-token")
        run("xdotool", "type", "--delay", "20", text)

    def hide_past_the_delay(self, program):
        self.assertTrue(web_processes(program))
        run("wmctrl", "-c", TITLE)
        wait_for("the window to hide", lambda: not visible_windows())
        time.sleep(float(self.UNLOAD_AFTER) + 2)

    def test_unloads_when_hidden_and_comes_back_current(self):
        program, page = self.launch_page()
        bridge_msg = lambda: page.text(page.by_id("bridge-msg"))
        self.assertNotEqual(bridge_msg(), self.NO_KEY)

        self.hide_past_the_delay(program)
        wait_for("the web process to end", lambda: not web_processes(program), timeout=5,
                 now=lambda: web_processes(program))
        # The core's state moves on while nobody looks: a start without a key leaves its message.
        self.tray_click("Start bridge")
        program.wait_log("bridge not running: " + self.NO_KEY)
        time.sleep(3)
        self.assertEqual(web_processes(program), [], "nothing starts the web process while the window is hidden")

        self.tray_click("Show Tolvane Bridge")
        window = self.window()
        # The window appears with its page drawn, not the white of an empty view while a new web process starts.
        # Never the white of an empty view (the left margin is the page's background wherever its cards fall), and
        # the page is there when the window is: loaded while the window was still hidden.
        self.assertLess(sum(pixel(window, 4, 400)), 150, "the window showed an empty white view")
        self.assertIsNotNone(page.poll(lambda: page.by_id("status-text"))(), "the window appeared before its page")
        wait_for("the page with the current status", page.poll(lambda: bridge_msg() == self.NO_KEY), now=page.describe)
        self.assertEqual(page.text(page.by_id("status-text")), "Offline")
        # Its commands work: a key typed and saved reaches the settings file.
        self.type_key(page, "tb_after-reload")
        self.click(page, "btn-save")
        wait_for("the saved key", lambda: program.config().get("bridge_token") == "tb_after-reload",
                 now=lambda: f"{program.config()}\n{page.describe()}")

    def test_a_key_typed_but_not_saved_keeps_the_page(self):
        program, page = self.launch_page()
        self.type_key(page, "tb_half-typed")
        self.hide_past_the_delay(program)
        program.wait_log("page kept while hidden: the key field holds a key not saved yet")
        self.assertTrue(web_processes(program), "the page holding the typed key was ended")

        # A second launch shows the window with the typed text still there: Save key saves it.
        second = subprocess.run([PROGRAM, "--no-scan"], env=dict(os.environ, HOME=self.home), capture_output=True,
                                timeout=20)
        self.assertEqual(second.returncode, 0)
        self.window()
        self.click(page, "btn-save")
        wait_for("the saved key", lambda: program.config().get("bridge_token") == "tb_half-typed",
                 now=lambda: f"{program.config()}\n{page.describe()}")


class NoTrayTest(ShellTest):
    def test_hidden_without_a_tray_shows_the_window(self):
        program = self.launch("--hidden")
        self.window()
        program.wait_log("--hidden ignored: there is no tray to bring the window back from")
        program.wait_log("tolvane_bridge_shell: window shown; tray: none")

    def test_close_quits_without_a_tray(self):
        program = self.launch()
        self.window()
        program.wait_log("tray: none")
        run("wmctrl", "-c", TITLE)
        self.assertEqual(program.wait_exit(), 0)

    def test_sigterm_and_sighup_quit(self):
        for sent in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sent.name):
                program = self.launch()
                self.window()
                program.process.send_signal(sent)
                self.assertEqual(program.wait_exit(), 0)
                program.wait_log(f"stopping ({sent.name})")


class HeadlessTest(ShellTest):
    def test_without_a_display_runs_headless(self):
        def no_display(env):
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            return env

        program = self.launch(env=no_display)
        program.wait_log("no display (DISPLAY and WAYLAND_DISPLAY unset): running headless")
        program.wait_log("running headless until SIGINT, SIGTERM or SIGHUP")  # its signal handler is in place
        program.process.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(visible_windows(), [])


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
