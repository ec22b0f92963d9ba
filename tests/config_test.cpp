#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "build_info.hpp"
#include "config.hpp"
#include "support/temp_home.hpp"

namespace tolvane {
namespace {

using testing::TempHome;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::string wss = "wss://" + std::string(service_host) + "/bridge";
const std::string api = "https://" + std::string(service_host);

std::string file_with(const std::string& wss_url, const std::string& token, const std::string& locale_member) {
  return "{\"wss_url\":\"" + wss_url + "\",\"bridge_token\":\"" + token + "\",\"api_url\":\"" + api + "\"" +
         locale_member + "}";
}

TEST(ConfigFile, ExactFormat) {
  EXPECT_EQ(write_config_file(AppConfig{"wss://h/bridge", "k\"\\\u00e9", "https://h", "de"}),
            "{\n  \"wss_url\": \"wss://h/bridge\",\n  \"bridge_token\": \"k\\\"\\\\\u00e9\",\n"
            "  \"api_url\": \"https://h\",\n  \"locale\": \"de\"\n}");
}

TEST(ConfigFile, RefusalsNameTheKeyAndPlace) {
  struct Case {
    std::string text, failure;
  };
  const std::vector<Case> cases = {
      {"[]", "the configuration is not a JSON object"},
      {R"({"wss_url":1})", "`wss_url` is not a string at line 1, column 13"},
      {R"({"wss_url":"a","wss_url":"b"})", "duplicate field `wss_url` at line 1, column 28"},
      {R"({"bridge_token":5,"bridge_token":"x"})", "`bridge_token` is not a string at line 1, column 18"},
      {"{\n  \"api_url\": [1,\n 2]\n}", "`api_url` is not a string at line 2, column 14"},
      {"{", "incomplete JSON at line 1, column 2"},
  };
  for (const auto& c : cases) {
    auto read = read_config_file(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.failure) << c.text;
  }
  // Keys it does not know, even twice, are no reason to refuse a file.
  auto read = read_config_file(R"({"locale":"de","other":1,"other":2})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->locale, "de");
}

TEST(ConfigLoad, LoadAndRewriteMatrix) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    AppConfig loaded;
    bool rewritten;
  };
  const Case cases[] = {
      {"no file", std::nullopt, AppConfig{wss, "", api, "en"}, true},
      {"no locale", file_with(wss, "abc", ""), AppConfig{wss, "abc", api, "en"}, false},
      {"foreign url", file_with("wss://elsewhere/x", "abc", ",\"locale\":\"fr\""), AppConfig{wss, "abc", api, "fr"}, true},
      {"blank key kept as stored", file_with(wss, "   ", ",\"locale\":\"fr\""), AppConfig{wss, "   ", api, "fr"}, true},
      {"duplicate key", file_with(wss, "abc", ",\"locale\":\"fr\",\"locale\":\"de\""), AppConfig{wss, "", api, "en"}, true},
      {"null locale", file_with(wss, "abc", ",\"locale\":null"), AppConfig{wss, "", api, "en"}, true},
      {"extra keys ignored", file_with(wss, "abc", ",\"locale\":\"FR\",\"x\":[1],\"x\":2"), AppConfig{wss, "abc", api, "FR"},
       false},
      {"not json", std::string("{\"wss_url\":"), AppConfig{wss, "", api, "en"}, true},
      {"empty file", std::string(""), AppConfig{wss, "", api, "en"}, true},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.file) write_file(home.config_file(), *c.file);
    EXPECT_EQ(AppConfig::load(), c.loaded) << c.name;
    const std::string after = read_file(home.config_file());
    if (c.rewritten)
      EXPECT_EQ(after, write_config_file(c.loaded)) << c.name;
    else
      EXPECT_EQ(after, *c.file) << c.name;
  }
}

TEST(ConfigSave, OwnerOnlyAndAtomic) {
  TempHome home;
  AppConfig config = AppConfig::defaults();
  config.bridge_token = "secret";
  ASSERT_TRUE(config.save());
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(home.config_file().c_str(), &file), 0);
  ASSERT_EQ(::stat(home.config_file().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(home.config_file()), write_config_file(config));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.config_file().parent_path()), {}), 1);
}

TEST(ConfigSave, ErrorsCarryTheSystemMessage) {
  TempHome home;
  write_file(home.dir() / ".config" / "tolvane-bridge", "a file where the folder should be");
  auto saved = AppConfig::defaults().save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
}

TEST(ConfigPath, NoHomeMeansNoConfigDir) {
  TempHome home;
  ::unsetenv("HOME");
  auto path = config_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "no config dir");
  EXPECT_EQ(AppConfig::load(), AppConfig::defaults());
  EXPECT_EQ(AppConfig::ensure_saved_defaults().error(), "no config dir");
}

TEST(ConfigPath, XdgConfigHomeWhenAbsolute) {
  TempHome home;
  ::setenv("XDG_CONFIG_HOME", (home.dir() / "xdg").c_str(), 1);
  EXPECT_EQ(*config_path(), home.dir() / "xdg" / "tolvane-bridge" / "config.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(*config_path(), home.config_file());
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ConfigEnsure, WritesDefaultsOnlyWhenMissing) {
  TempHome home;
  ASSERT_TRUE(AppConfig::ensure_saved_defaults());
  EXPECT_EQ(read_file(home.config_file()), write_config_file(AppConfig::defaults()));
  write_file(home.config_file(), "kept");
  ASSERT_TRUE(AppConfig::ensure_saved_defaults());
  EXPECT_EQ(read_file(home.config_file()), "kept");
}

TEST(Config, WithBridgeTokenTrimsAndResetsUrls) {
  AppConfig c{"wss://x", "old", "https://x", "de"};
  c = std::move(c).with_bridge_token("  new-key\n");
  EXPECT_EQ(c, (AppConfig{wss, "new-key", api, "de"}));
}

TEST(Config, MaskedToken) {
  struct Case {
    std::string key, shown;
    bool present;
  };
  const Case cases[] = {
      {"", "", false},
      {" \t ", "", false},
      {"abc", "abc\u2026", true},
      {"abcdefgh", "abcdefgh\u2026", true},
      {"abcdefghijkl", "abcdefgh\u2026", true},
      {"  abcdefghij ", "abcdefgh\u2026", true},
      {"abcdefg\u00e9xyz", "abcdefg\u2026", true},  // the eighth byte falls inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(masked_token(c.key), std::make_pair(c.shown, c.present)) << c.key;
}

}  // namespace
}  // namespace tolvane
