// Two throw-away network namespaces joined by one veth pair, a "bridge" side and a "service" side, whose uplink
// (the bridge side's egress) can be shaped with tc: a slow home connection that never touches the real network.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"

namespace tolvane::testing {

// Removes the pairs of earlier runs that were killed before they could clean up (their process is gone); pairs of
// runs still going are left alone.
inline void sweep_shaped_links() {
  static const std::regex ours(R"(^tbsl[bs](\d+)$)");
  std::vector<std::string> left;
  if (FILE* list = ::popen("ip netns list 2>/dev/null", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, list)) {
      std::string name;
      std::istringstream(line) >> name;
      std::smatch match;
      if (std::regex_match(name, match, ours) && !std::filesystem::exists("/proc/" + match[1].str()))
        left.push_back(name);
    }
    ::pclose(list);
  }
  for (const auto& name : left) delete_namespace(name);
}

class ShapedLink {
 public:
  static constexpr const char* bridge_ip = "10.213.9.1";
  static constexpr const char* service_ip = "10.213.9.2";

  ShapedLink() {
    sweep_shaped_links();
    const std::string id = std::to_string(::getpid());
    // Each veth end carries its namespace's name, which fits the 15 characters of an interface name.
    bridge_ = "tbslb" + id;
    service_ = "tbsls" + id;
    error_ = run_set_up(
        {
            "ip netns add " + bridge_,
            "ip netns add " + service_,
            // Made inside the bridge side with its peer sent straight to the other: never a link outside.
            "ip -n " + bridge_ + " link add " + bridge_ + " type veth peer name " + service_ + " netns " + service_,
            "ip -n " + bridge_ + " link set lo up",
            "ip -n " + service_ + " link set lo up",
            "ip -n " + bridge_ + " addr add " + bridge_ip + "/24 dev " + bridge_,
            "ip -n " + service_ + " addr add " + service_ip + "/24 dev " + service_,
            "ip -n " + bridge_ + " link set " + bridge_ + " up",
            "ip -n " + service_ + " link set " + service_ + " up",
        },
        "network namespaces");
  }
  ~ShapedLink() {
    delete_namespace(bridge_);
    delete_namespace(service_);  // the veth pair goes with them
  }
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  const std::string& error() const { return error_; }
  const std::string& bridge() const { return bridge_; }
  const std::string& service() const { return service_; }

  // Puts `qdisc` (such as "tbf rate 2mbit burst 32kbit latency 400ms") on what the bridge side sends toward the
  // service; empty when it worked.
  std::string shape_uplink(const std::string& qdisc) const {
    return run_set_up({"tc -n " + bridge_ + " qdisc replace dev " + bridge_ + " root " + qdisc}, "the shaped uplink");
  }

  // A network setting of the bridge side alone (such as "net.ipv4.tcp_congestion_control=cubic"); empty when it
  // worked.
  std::string set_on_bridge_side(const std::string& setting) const {
    return run_set_up({"ip netns exec " + bridge_ + " sysctl -qw " + setting}, "a bridge-side setting");
  }

  // One more address of the bridge side (such as "10.213.10.50/32" for a printer beside it), on its loopback so
  // that its traffic never crosses the shaped link; empty when it worked.
  std::string add_bridge_address(const std::string& address) const {
    return run_set_up({"ip -n " + bridge_ + " addr add " + address + " dev lo"}, "a bridge-side address");
  }

  // The words that run a program inside a namespace, to put before its own.
  static std::vector<std::string> exec_in(const std::string& name) { return {"ip", "netns", "exec", name}; }

  // Starts `work` on a new thread inside the namespace (network namespaces are per thread; sockets keep the
  // namespace they were made in, whichever thread uses them later).
  static std::thread inside(const std::string& name, std::function<void()> work) {
    return std::thread([name, work = std::move(work)] {
      const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never run on the real network
      ::close(fd);
      work();
    });
  }

 private:
  std::string bridge_, service_, error_;
};

}  // namespace tolvane::testing
