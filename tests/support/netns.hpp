// Two throw-away network namespaces joined by a veth pair: a "host" running the scan and a "lan" holding the
// printers. Nothing a test sends there can leave this machine.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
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

namespace tolvane::testing {

// Runs each set-up command in turn: an empty answer when all succeeded, else which one failed.
inline std::string run_set_up(const std::vector<std::string>& steps, const std::string& what) {
  for (const auto& step : steps)
    if (std::system((step + " >/dev/null 2>&1").c_str()) != 0)
      return "cannot make " + what + " (needs root and iproute2): " + step;
  return "";
}

// Removes a namespace a test made; one that is gone already is fine.
inline void delete_namespace(const std::string& name) {
  if (std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str()) != 0) return;
}

// Removes a link in this namespace; one that is not there is fine.
inline void delete_link(const std::string& name) {
  if (std::system(("ip link del " + name + " >/dev/null 2>&1").c_str()) != 0) return;
}

// The file a silent resolver's namespace reads as /etc/resolv.conf.
inline std::filesystem::path resolv_conf_of(const std::string& name) {
  return std::filesystem::temp_directory_path() / (name + "-resolv.conf");
}

// Removes what earlier runs left when they were killed before they could clean up: the namespaces named by these
// tests and the window tests (test_shell.py keeps the same rule) whose process is gone. Namespaces of runs still
// going are left alone, so suites may run side by side.
inline void sweep_namespaces() {
  static const std::regex ours(R"(^tb(?:w?host|w?lan|dns|v6)(\d+)$)");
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
  for (const auto& name : left) {
    delete_namespace(name);
    std::error_code ignored;
    std::filesystem::remove(resolv_conf_of(name), ignored);
  }
}

// Runs `work` on a thread inside namespace `name` and waits for it; threads started by `work` are inside too. In a
// private mount namespace, each file of `files` is bound over its target (`/etc/resolv.conf`, `/etc/hosts`), as
// `ip netns exec` does with /etc/netns/NAME/. An empty answer when `work` ran, else why it could not.
inline std::string run_inside(const std::string& name,
                              const std::vector<std::pair<std::filesystem::path, std::string>>& files,
                              const std::function<void()>& work) {
  std::string error;
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::unshare(CLONE_NEWNS) != 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never outside
    ::close(fd);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      error = "cannot make a private mount namespace";
      return;
    }
    for (const auto& [source, target] : files)
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error = "cannot bind " + source.string() + " over " + target;
        return;
      }
    work();
  }).join();
  return error;
}

class LanNamespaces {
 public:
  static constexpr const char* prefix = "10.213.7";
  static constexpr const char* host_ip = "10.213.7.37";
  static constexpr const char* gateway_ip = "10.213.7.1";

  // `lan_addresses`: host numbers the lan side answers on besides the gateway (.1).
  explicit LanNamespaces(const std::vector<int>& lan_addresses) {
    sweep_namespaces();
    const std::string id = std::to_string(::getpid());
    host_ = "tbhost" + id;
    lan_ = "tblan" + id;
    std::vector<std::string> steps = {
        "ip netns add " + host_,
        "ip netns add " + lan_,
        "ip link add tbh" + id + " type veth peer name tbl" + id,
        "ip link set tbh" + id + " netns " + host_,
        "ip link set tbl" + id + " netns " + lan_,
        "ip -n " + host_ + " link set lo up",
        "ip -n " + lan_ + " link set lo up",
        "ip -n " + host_ + " addr add " + host_ip + "/24 dev tbh" + id,
        "ip -n " + lan_ + " addr add " + gateway_ip + "/24 dev tbl" + id,
        "ip -n " + host_ + " link set tbh" + id + " up",
        "ip -n " + lan_ + " link set tbl" + id + " up",
        "ip -n " + host_ + " route add default via " + gateway_ip,
        "ip -n " + lan_ + " route add default dev tbl" + id,
    };
    for (int n : lan_addresses)
      steps.push_back("ip -n " + lan_ + " addr add " + std::string(prefix) + "." + std::to_string(n) + "/24 dev tbl" + id);
    error_ = run_set_up(steps, "network namespaces");
  }
  ~LanNamespaces() {
    delete_namespace(host_);
    delete_namespace(lan_);  // the veth pair goes with them
    delete_link("tbh" + std::to_string(::getpid()));  // unless a failed set-up left it outside
  }

  const std::string& error() const { return error_; }
  // The host namespace's name, for `ip netns exec` of a program.
  const std::string& host() const { return host_; }

  // One more address on the lan side, such as one outside the host's /24 ("192.0.2.7/24"); empty when it worked.
  std::string add_lan_address(const std::string& address) const {
    return run_set_up({"ip -n " + lan_ + " addr add " + address + " dev tbl" + std::to_string(::getpid())},
                      "a lan address");
  }

  // Runs `work` on a new thread inside the namespace (network namespaces are per thread).
  std::thread in_host(std::function<void()> work) const { return inside(host_, std::move(work)); }
  std::thread in_lan(std::function<void()> work) const { return inside(lan_, std::move(work)); }

 private:
  static std::thread inside(const std::string& name, std::function<void()> work) {
    return std::thread([name, work = std::move(work)] {
      const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never run on the real network
      ::close(fd);
      work();
    });
  }

  std::string host_, lan_, error_;
};

}  // namespace tolvane::testing
