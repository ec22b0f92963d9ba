// A network namespace in which "localhost" has a dead IPv6 address beside 127.0.0.1, as a service name whose
// IPv6 address leads nowhere (an ISP, router or VPN that announces IPv6 and does not route it): packets to that
// address leave on a veth link toward a neighbour that no interface owns, so a connect there hangs without an
// error coming back. Work run through `run` sees the namespace's network and its own /etc/hosts; nothing leaves
// the machine.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "netns.hpp"

namespace tolvane::testing {

class DeadIpv6Host {
 public:
  static constexpr const char* dead_address = "fd00:7b::5";

  DeadIpv6Host() {
    sweep_namespaces();
    const std::string id = std::to_string(::getpid());
    name_ = "tbv6" + id;
    const std::string link = "tbv" + id, peer = "tbw" + id;
    const std::vector<std::string> steps = {
        "ip netns add " + name_,
        "ip -n " + name_ + " link set lo up",
        "ip -n " + name_ + " link add " + link + " type veth peer name " + peer,
        "ip -n " + name_ + " addr add fd00:7b::1/64 dev " + link + " nodad",
        "ip -n " + name_ + " link set " + link + " up",
        "ip -n " + name_ + " link set " + peer + " up",
        "ip -n " + name_ + " -6 neigh add " + dead_address + " lladdr 02:00:00:00:00:65 dev " + link + " nud permanent",
    };
    error_ = run_set_up(steps, "a network namespace");
    if (!error_.empty()) return;
    hosts_ = std::filesystem::temp_directory_path() / (name_ + "-hosts");
    std::ofstream(hosts_) << dead_address << " localhost\n127.0.0.1 localhost\n";
  }
  ~DeadIpv6Host() {
    delete_namespace(name_);
    std::error_code ignored;
    std::filesystem::remove(hosts_, ignored);
  }
  DeadIpv6Host(const DeadIpv6Host&) = delete;
  DeadIpv6Host& operator=(const DeadIpv6Host&) = delete;

  const std::string& error() const { return error_; }

  // Runs `work` inside and waits for it; false, with `error` set, when it could not get in.
  [[nodiscard]] bool run(const std::function<void()>& work) {
    error_ = run_inside(name_, {{hosts_, "/etc/hosts"}}, work);
    return error_.empty();
  }

 private:
  std::string name_, error_;
  std::filesystem::path hosts_;
};

}  // namespace tolvane::testing
