/*
 * Tests the update check at three depths: the version rule and status built from a manifest in
 * memory, the reading of manifest text, and the whole fetch over HTTPS from a local server. The
 * expected values take 0.1.0 as the running version, so they change with it. A failed fetch must
 * come back as an ordinary status without an update, its cause in the notes. The fetch tests
 * change process-wide settings such as the trusted certificates, and the last test puts a silent
 * name server in the way to check the time limit.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "app/updater.hpp"
#include "common/runtime.hpp"
#include "support/await.hpp"
#include "support/fake_https.hpp"
#include "support/silent_resolver.hpp"

namespace tolvane {
namespace {

using testing::FakeHttps;
using testing::SilentResolver;

TEST(Updater, VersionRule) {
  struct Case {
    const char* version;
    bool update;
  };
  const Case cases[] = {
      {"0.1.0", false}, {"0.1", false},        {"0.1.0.0", false},   {"0.0.9", false},  {"0.1.1", true},
      {"0.2", true},    {"1", true},           {"0.1.0.1", true},    {"0.1.0-beta", false}, {"0.2.0-beta", true},
      {"v0.2.0", true}, {"", false},           {"+0.+2", true},      {"0.++2", false},  {"0.4294967296.1", false},
      {"0.4294967295", true}, {" 0.2", true}, {"0..2", true},
  };
  for (const auto& c : cases) {
    const auto s = evaluate(UpdateManifest{c.version, "stable", "https://d/mac", "https://d/win", "notes"});
    EXPECT_EQ(s.update_available, c.update) << c.version;
    // The branch is reported whether or not there is an update, while the latest version appears
    // only with one.
    EXPECT_EQ(s.branch, "stable");
    EXPECT_EQ(s.latest_version.has_value(), c.update);
  }
}

TEST(Updater, StatusJson) {
  // Only the Windows link is given, and download_url is still expected to be null: it is not
  // filled from win_url.
  auto with = evaluate(UpdateManifest{"0.2.0", std::nullopt, std::nullopt, "w", "Faster relay"});
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(with)),
            R"({"current_version":"0.1.0","update_available":true,"latest_version":"0.2.0","download_url":null,)"
            R"("notes":"Faster relay","branch":null,"mac_url":null,"win_url":"w"})");
  // The manifest has links and notes, but without a newer version they are all withheld; only the
  // branch passes through.
  auto without = evaluate(UpdateManifest{"0.1.0", "beta", "m", "w", "n"});
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(without)),
            R"({"current_version":"0.1.0","update_available":false,"latest_version":null,"download_url":null,)"
            R"("notes":null,"branch":"beta","mac_url":null,"win_url":null})");
}

TEST(Updater, ManifestReader) {
  // Fields may come in any order, an explicit null reads like an absent field, and an unknown
  // field is skipped together with its nested value.
  EXPECT_EQ(*read_update_manifest(R"({"notes":null,"version":"1.2","extra":{"x":[1]},"mac_url":"m"})"),
            (UpdateManifest{"1.2", std::nullopt, "m", std::nullopt, std::nullopt}));
  // A repeated field is refused even when it is optional, as with mac_url. Null is allowed for
  // optional fields but not for the version.
  for (const char* bad : {R"({"branch":"b"})", R"({"version":"1","version":"2"})", R"({"version":1})",
                          R"({"version":"1","notes":7})", R"({"version":"1","mac_url":"a","mac_url":"b"})", "[1]",
                          "{", R"({"version":null})"})
    EXPECT_FALSE(read_update_manifest(bad)) << bad;
}

TEST(Updater, ManifestRefusalsNameTheCauseAndPlace) {
  struct Case {
    std::string text, failure;
  };
  // Columns count from 1 and point to where the reader stood when it gave up. In {"version":1} the
  // digit is column 12, but a number ends only at the next character, hence 13; null ends by
  // itself at its last letter, column 15. A duplicate is reported at the end of its second value,
  // and a missing field at the start of the object.
  const std::vector<Case> cases = {
      {"[1]", "the manifest is not a JSON object"},
      {R"({"version":1})", "invalid type: an integer, expected a string at line 1, column 13"},
      {R"({"version":null})", "invalid type: null, expected a string at line 1, column 15"},
      {R"({"version":"1","notes":null,"notes":"n"})", "duplicate field `notes` at line 1, column 39"},
      {R"({"version":"1","notes":3})", "invalid type: an integer, expected a string or null at line 1, column 25"},
      {R"({"branch":"b"})", "missing field `version` at line 1, column 1"},
  };
  for (const auto& c : cases) {
    auto read = read_update_manifest(c.text);
    // Must be an ASSERT: the next line reads the error, which a successful result does not hold.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.failure) << c.text;
  }
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override { testing::trust_test_ca(); }
  // Turns the asynchronous check into a plain call that returns its status. Tests that expect
  // silence pass a shorter limit.
  UpdateStatus check(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(12)) {
    return testing::wait_for(runtime.executor(), check_update(url, limit));
  }
  Runtime runtime;
};

TEST_F(Fetch, ManifestWithUpdateFromAPlainGet) {
  FakeHttps server(FakeHttps::ok(R"({"version":"0.3.1","branch":"stable","mac_url":"https://dl/mac","notes":"New"})"));
  // The values follow the order of the JSON fields: the fourth is download_url, here equal to
  // mac_url in seventh place.
  EXPECT_EQ(check(server.url()), (UpdateStatus{"0.1.0", true, "0.3.1", "https://dl/mac", "New", "stable", "https://dl/mac", std::nullopt}));
  // Compares the whole request, so any added header, such as a User-Agent, fails the test.
  EXPECT_EQ(server.last_request(),
            "GET /api/bridge/update HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n\r\n");
}

TEST_F(Fetch, FailuresComeBackAsNotes) {
  struct Case {
    // With no value the server gives no answer at all, and the check has to run into its time
    // limit.
    std::optional<std::string> response;
    std::string notes_start;
    bool hold_open = false;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "update server returned 404 Not Found"},
      // The status decides before the body is read: a short body does not matter here...
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 500\r\nConnection: close\r\n\r\n<html>gone", "update server returned 404 Not Found"},
      // ...and a body cut off after a good status is a bad manifest, not a failed request.
      {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n{\"version\":", "bad update manifest: partial message"},
      {FakeHttps::ok("not json"), "bad update manifest: "},
      {FakeHttps::ok(R"({"version":"1","version":"2"})"), "bad update manifest: duplicate field `version`"},
      {FakeHttps::ok(R"({"branch":"x"})"), "bad update manifest: missing field `version`"},
      {std::nullopt, "update check failed: "},
      // The time limit holds until the body has been read, and running out of it is a failed request.
      {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{", "update check failed: The socket was closed due to a timeout",
       true},
  };
  for (const auto& c : cases) {
    FakeHttps server(c.response, c.hold_open);
    // Only the cases that must run out of time get the short limit. The others keep 12 seconds, so
    // that a slow machine does not turn their expected failure into a timeout.
    const bool silent = !c.response || c.hold_open;
    const auto status = check(server.url(), silent ? std::chrono::milliseconds(800) : std::chrono::seconds(12));
    EXPECT_FALSE(status.update_available);
    EXPECT_EQ(status.current_version, "0.1.0");
    ASSERT_TRUE(status.notes);
    // Only the start is compared, because positions or library messages may follow it.
    EXPECT_TRUE(status.notes->starts_with(c.notes_start)) << *status.notes;
    EXPECT_EQ(status.branch, std::nullopt);
    EXPECT_EQ(status.latest_version, std::nullopt);
  }
}

TEST_F(Fetch, UntrustedOrUnreachableServer) {
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  FakeHttps server(FakeHttps::ok(R"({"version":"9"})"));
  // The variable set above replaces the certificates arranged by SetUp, so a server that would
  // otherwise be accepted, with a valid manifest offering version 9, must fail in the TLS
  // handshake.
  const auto untrusted = check(server.url());
  EXPECT_NE(untrusted.notes->find("certificate verify failed"), std::string::npos) << *untrusted.notes;
  // Relies on nothing listening on port 1 of this machine, so the connection is refused at once.
  const auto unreachable = check("https://127.0.0.1:1/api/bridge/update");
  EXPECT_EQ(*unreachable.notes, "update check failed: Connection refused");
}

// The time limit runs from the start: a name server that never answers cannot hold the check past it.
TEST(FetchLimit, CoversTheNameLookup) {
  SilentResolver dns(3);
  ASSERT_EQ(dns.error(), "");
  const bool entered = dns.run([] {
    Runtime runtime;
    const auto started = std::chrono::steady_clock::now();
    const auto status = testing::wait_for(runtime.executor(), check_update(update_manifest_url(), std::chrono::milliseconds(300)));
    // Two seconds leaves ample room above the 300 ms limit yet stays below the lookup time, so a
    // check that waited for the name server would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // the lookup alone lasts 3 s
    // Inside the lambda a failed ASSERT leaves only the lambda; the test itself goes on after run.
    ASSERT_TRUE(status.notes);
    EXPECT_TRUE(status.notes->starts_with("update check failed: ")) << *status.notes;
    EXPECT_FALSE(status.update_available);
  });
  // Without this, a body that was never run would let the test pass with none of its expectations
  // checked.
  EXPECT_TRUE(entered) << dns.error();
}

}  // namespace
}  // namespace tolvane
