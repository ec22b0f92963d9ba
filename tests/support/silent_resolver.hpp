// A network namespace whose name server never answers: its address sits on a veth link with a fixed
// neighbour entry that no interface owns, so every query is dropped without an error coming back. Work run
// through `run` sees the namespace the way a program started by `ip netns exec` does: its own network, and a
// private mount namespace in which /etc/resolv.conf names that server. Lookups of names outside /etc/hosts
// then hang for `timeout_seconds` and fail; nothing leaves the machine.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"

namespace tolvane::testing {

class SilentResolver {
 public:
  static constexpr const char* nameserver = "10.213.9.53";

  explicit SilentResolver(int timeout_seconds) {
    sweep_namespaces();
    const std::string id = std::to_string(::getpid());
    name_ = "tbdns" + id;
    const std::string link = "tbd" + id, peer = "tbe" + id;
    const std::vector<std::string> steps = {
        "ip netns add " + name_,
        "ip -n " + name_ + " link set lo up",
        "ip -n " + name_ + " link add " + link + " type veth peer name " + peer,
        "ip -n " + name_ + " addr add 10.213.9.1/24 dev " + link,
        "ip -n " + name_ + " link set " + link + " up",
        "ip -n " + name_ + " link set " + peer + " up",
        "ip -n " + name_ + " neigh add " + nameserver + " lladdr 02:00:00:00:00:53 dev " + link + " nud permanent",
    };
    error_ = run_set_up(steps, "a network namespace");
    if (!error_.empty()) return;
    resolv_conf_ = resolv_conf_of(name_);
    std::ofstream(resolv_conf_) << "nameserver " << nameserver << "\noptions timeout:" << timeout_seconds
                                << " attempts:1\n";
  }
  ~SilentResolver() {
    delete_namespace(name_);
    std::error_code ignored;
    std::filesystem::remove(resolv_conf_, ignored);
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  const std::string& error() const { return error_; }

  // Runs `work` on a thread inside and waits for it; threads started by `work` are inside too. False, with
  // `error` set, when the thread could not take the resolver over (then `work` did not run).
  [[nodiscard]] bool run(const std::function<void()>& work) {
    error_ = run_inside(name_, {{resolv_conf_, "/etc/resolv.conf"}}, work);
    return error_.empty();
  }

 private:
  std::string name_, error_;
  std::filesystem::path resolv_conf_;
};

}  // namespace tolvane::testing
