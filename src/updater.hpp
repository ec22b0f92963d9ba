// The update check: the service's manifest of the latest version, compared with this build's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <boost/json/value_from.hpp>

#include <chrono>
#include <optional>
#include <string>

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
  bool operator==(const UpdateStatus&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const UpdateStatus& status);

std::string update_manifest_url();

Result<UpdateManifest> read_update_manifest(std::string_view text);
UpdateStatus evaluate(const UpdateManifest& manifest);

// GET the manifest over HTTPS (or HTTP, for tests) with a total time limit from the name lookup to the body.
// Run it on a strand (check_update does).
boost::asio::awaitable<Result<UpdateManifest>> fetch_manifest(std::string url,
                                                              std::chrono::milliseconds limit = std::chrono::seconds(12));
// Never fails: every failure comes back as a status without an update and the message in `notes`.
boost::asio::awaitable<UpdateStatus> check_update(std::string url = update_manifest_url(),
                                                  std::chrono::milliseconds limit = std::chrono::seconds(12));

}  // namespace tolvane
