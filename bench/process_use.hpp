// What a running process has used so far, read from /proc: CPU time and how often its threads were switched out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace tolvane::bench {

struct ThreadUse {
  std::uint64_t run_ns = 0;    // time on a CPU by the scheduler's count
  std::uint64_t switches = 0;  // voluntary + involuntary context switches
};

struct ProcessUse {
  long cpu_ticks = 0;  // utime + stime of the whole process (its ended threads included), in clock ticks
  std::map<std::string, ThreadUse> threads;  // by thread id, the threads alive at the reading
};

inline ProcessUse use_of(pid_t pid) {
  ProcessUse u;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc / "stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name may hold spaces: fields are counted from the parenthesis that closes it.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string skip;
  for (int field = 3; field <= 13; ++field) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  u.cpu_ticks = utime + stime;

  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    ThreadUse& t = u.threads[task.path().filename().string()];
    std::ifstream(task.path() / "schedstat") >> t.run_ns;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        t.switches += std::stoull(line.substr(line.find(':') + 1));
  }
  return u;
}

// What the threads did between two readings: a thread that started in between counts from zero; one that ended
// in between is lost to /proc, and its share with it.
inline ThreadUse threads_between(const ProcessUse& before, const ProcessUse& after) {
  ThreadUse sum;
  for (const auto& [id, now] : after.threads) {
    const auto then = before.threads.find(id);
    sum.run_ns += now.run_ns - (then == before.threads.end() ? 0 : then->second.run_ns);
    sum.switches += now.switches - (then == before.threads.end() ? 0 : then->second.switches);
  }
  return sum;
}

}  // namespace tolvane::bench
