// Points the configuration folder at a fresh temporary directory for the life of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tolvane::testing {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-home-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_file() const { return dir_ / ".config" / "tolvane-bridge" / "config.json"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tolvane::testing
