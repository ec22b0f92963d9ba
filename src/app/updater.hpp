// The update check: the service's manifest of the latest version, compared with this build's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/result.hpp"

namespace tolvane {

struct UpdateManifest {
  std::string version;
  std::optional<std::string> branch;
  std::optional<std::string> mac_url;
  std::optional<std::string> win_url;
  std::optional<std::string> notes;
  bool operator==(const UpdateManifest&) const = default;
};

struct UpdateStatus {
  std::string current_version;
  bool update_available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> notes;
  std::optional<std::string> branch;
  // Every platform's address, for a page that runs for another platform than this program's (a browser
  // elsewhere): download_url is the macOS one.
  std::optional<std::string> mac_url;
  std::optional<std::string> win_url;
  bool operator==(const UpdateStatus&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const UpdateStatus& status);

std::string update_manifest_url();

Result<UpdateManifest> read_update_manifest(std::string_view text);
UpdateStatus evaluate(const UpdateManifest& manifest);

// The download addresses of the last check that read a manifest: the only addresses the page may have opened.
// Shared by the check (a run-time thread) and the command that opens it (the shell's thread).
class DownloadAddress {
 public:
  void remember(const UpdateStatus& offered);
  // `asked` when it is exactly one of the remembered addresses and that is https without a user name or
  // password; otherwise why not.
  Result<std::string> approve(std::string_view asked) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> addresses_;
};

// GET the manifest over HTTPS (or HTTP, for tests) with a total time limit from the name lookup to the body.
// Run it on a strand (check_update does).
boost::asio::awaitable<Result<UpdateManifest>> fetch_manifest(std::string url,
                                                              std::chrono::milliseconds limit = std::chrono::seconds(12));
// Never fails: every failure comes back as a status without an update and the message in `notes`. A check that
// read a manifest leaves its download addresses (or none) in `last`.
boost::asio::awaitable<UpdateStatus> check_update(std::string url = update_manifest_url(),
                                                  std::chrono::milliseconds limit = std::chrono::seconds(12),
                                                  std::shared_ptr<DownloadAddress> last = nullptr);

}  // namespace tolvane
