#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/instance_lock.hpp"
#include "build_info.hpp"
#include "state/config.hpp"
#include "state/config_store.hpp"
#include "state/status_texts.hpp"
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

// What a load or a save reported.
struct Heard {
  std::vector<ConfigProblem> problems;
  ConfigReport report() {
    return [this](const ConfigProblem& p) { problems.push_back(p); };
  }
};

std::filesystem::path aside(const std::filesystem::path& file, std::string_view suffix = ".invalid") {
  auto path = file;
  path += suffix;
  return path;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 01000;
}

// Runs `check` in a child process as the user nobody, whom a file's mode binds (root reads any file): its exit
// status, 0 when every check held.
constexpr uid_t nobody = 65534;
// `root_owned`, when given, stays root's (as `sudo tolvane-bridge --save-key` leaves a file).
int as_nobody(const std::filesystem::path& home, const std::function<int()>& check,
              const std::filesystem::path& root_owned = {}) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
    if (::lchown(entry.path().c_str(), nobody, nobody) != 0) return 101;
  if (::lchown(home.c_str(), nobody, nobody) != 0) return 101;
  if (!root_owned.empty() && ::lchown(root_owned.c_str(), 0, 0) != 0) return 101;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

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

// A file the reader refuses is never replaced: it is set aside with whatever key it holds, one report names both
// files, and the program runs on the defaults.
TEST(ConfigLoad, UnreadableFilesAreSetAsideWithTheirKey) {
  const std::string key = "\"bridge_token\": \"tb_kept-key-0001\"";
  const std::string small = "{" + key + "}";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a trailing comma", "{\n  " + key + ",\n}"},
      {"empty", ""},
      {"white space only", " \n"},
      {"a byte-order mark", "\xEF\xBB\xBF" + small},
      {"a locale that is a number", "{" + key + ", \"locale\": 7}"},
      {"a key in invalid UTF-8", "{\"bridge_token\": \"tb_\xff-key-0001\"}"},
      {"binary", std::string("\x7f" "ELF\x02\x01\x00\x00\xfe\xff", 10)},
      {"larger than 1 MiB", small + std::string(max_config_file + 1 - small.size(), ' ')},
  };
  for (const auto& c : cases) {
    TempHome home;
    write_file(home.config_file(), c.bytes);
    ::chmod(home.config_file().c_str(), 0644);
    Heard heard;
    EXPECT_EQ(AppConfig::load(heard.report()), AppConfig::defaults()) << c.name;
    EXPECT_EQ(read_file(aside(home.config_file())), c.bytes) << c.name;
    EXPECT_EQ(mode_of(aside(home.config_file())), 0600u) << c.name << ": it may hold a key";
    EXPECT_EQ(read_file(home.config_file()), write_config_file(AppConfig::defaults())) << c.name;
    ASSERT_EQ(heard.problems.size(), 1u) << c.name;
    EXPECT_TRUE(heard.problems[0].set_aside) << c.name;
    const auto& line = heard.problems[0].line;
    EXPECT_NE(line.find(home.config_file().string() + " cannot be read"), std::string::npos) << line;
    EXPECT_NE(line.find("kept as " + aside(home.config_file()).string()), std::string::npos) << line;
  }
  // At the size limit the file is still read.
  TempHome home;
  write_file(home.config_file(), small + std::string(max_config_file - small.size(), ' '));
  Heard heard;
  EXPECT_EQ(AppConfig::load(heard.report()).bridge_token, "tb_kept-key-0001");
  EXPECT_TRUE(heard.problems.empty());
}

TEST(ConfigLoad, SettingAsideNeverLosesAnEarlierFile) {
  TempHome home;
  for (const char* broken : {"{\"first\"", "{\"second\"", "{\"third\""}) {
    write_file(home.config_file(), broken);
    (void)AppConfig::load();
  }
  EXPECT_EQ(read_file(aside(home.config_file())), "{\"first\"");
  EXPECT_EQ(read_file(aside(home.config_file(), ".invalid.1")), "{\"second\"");
  EXPECT_EQ(read_file(aside(home.config_file(), ".invalid.2")), "{\"third\"");
}

// Mode 000 binds everyone but root, who reads any file: for root the file is read as usual (and the next save makes
// it 0600 again). For anyone else a file that is there but cannot be opened (root's after a `sudo ... --save-key`,
// or the user's own with mode 000) holds their key all the same: it stays where it is, untouched, one line says whose
// it is and how to get it back, and a save fails with that line rather than write over it. A file that cannot be
// understood and cannot be set aside either (its folder is read-only) stays as it is too.
TEST(ConfigLoad, AFileTheUserMayNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to compare root with another user";
  const std::string kept = file_with(wss, "tb_kept-key-0001", "");
  {
    TempHome home;
    write_file(home.config_file(), kept);
    ::chmod(home.config_file().c_str(), 0);
    Heard heard;
    EXPECT_EQ(AppConfig::load(heard.report()).bridge_token, "tb_kept-key-0001");
    EXPECT_TRUE(heard.problems.empty());
    EXPECT_FALSE(std::filesystem::exists(aside(home.config_file())));
  }
  struct Case {
    bool root_owned;
    mode_t mode;
    std::string remedy;  // after the path
  };
  for (const auto& c : {Case{true, 0600, "): it belongs to root; give it back with: sudo chown nobody "},
                        Case{false, 0, "): give yourself access with: chmod u+rw "}}) {
    SCOPED_TRACE(c.remedy);
    TempHome home;
    const auto file = home.config_file();
    write_file(file, kept);
    ::chmod(file.c_str(), c.mode);
    const std::string line_start = "settings file " + file.string() + " cannot be opened (Permission denied" +
                                   c.remedy + file.string() + "; ";
    EXPECT_EQ(as_nobody(home.dir(), [&] {
                Heard heard;
                if (AppConfig::load(heard.report()) != AppConfig::defaults()) return 1;
                if (heard.problems.size() != 1 || heard.problems[0].set_aside) return 2;
                if (!heard.problems[0].line.starts_with(line_start)) return 3;
                auto saved = save_config_change(ConfigChange{.locale = "de"});
                if (saved || !saved.error().starts_with(line_start)) return 4;
                if (std::filesystem::exists(aside(file))) return 5;
                return 0;
              }, c.root_owned ? file : std::filesystem::path()),
              0);
    EXPECT_EQ(read_file(file), kept);
  }

  TempHome locked;
  write_file(locked.config_file(), "{\"bridge_token\": \"tb_kept-key-0001\",}");
  ::chmod(locked.config_file().parent_path().c_str(), 0500);
  EXPECT_EQ(as_nobody(locked.dir(), [&] {
              Heard heard;
              if (AppConfig::load(heard.report()) != AppConfig::defaults()) return 1;
              if (heard.problems.size() != 1) return 2;
              if (heard.problems[0].line.find("left as it is") == std::string::npos) return 2;
              auto saved = save_config_change(ConfigChange{.locale = "de"});
              if (saved || saved.error().find("nothing is saved") == std::string::npos) return 3;
              return read_file(locked.config_file()) == "{\"bridge_token\": \"tb_kept-key-0001\",}" ? 0 : 4;
            }),
            0);
}

// The settings folder holds the key: whoever makes it first (the instance lock of a first start, a load, a save)
// makes it, and the folders above it that were missing, the user's alone, under the usual umask 022 too.
TEST(SettingsFolder, OwnerOnlyWhoeverMakesIt) {
  const mode_t before = ::umask(022);
  const std::pair<const char*, std::function<void()>> makers[] = {
      {"instance lock", [] { (void)InstanceLock::try_acquire(config_path()->parent_path()); }},
      {"load", [] { (void)AppConfig::load(); }},
      {"save", [] { (void)save_config_change(ConfigChange{.locale = "de"}); }},
  };
  for (const auto& [who, make] : makers) {
    TempHome home;
    make();
    for (const auto& folder : {home.config_file().parent_path(), home.config_file().parent_path().parent_path()})
      EXPECT_EQ(mode_of(folder), 0700u) << who << ": " << folder;
  }
  ::umask(before);
}

// A save writes its own fields onto the file as it is now: a key another program saved meanwhile, and members this
// version does not know, stay.
TEST(ConfigSave, WritesOnlyWhatItChanges) {
  TempHome home;
  write_file(home.config_file(), R"({"wss_url":"wss://elsewhere/x","bridge_token":"tb_old-key-0001","locale":"de",)"
                                 R"("future":{"a":[1,2.5,"x"]},"flag":true})");
  const auto future = boost::json::parse(R"({"a":[1,2.5,"x"]})");
  EXPECT_EQ(AppConfig::load(), (AppConfig{wss, "tb_old-key-0001", api, "de"}));
  EXPECT_EQ(boost::json::parse(read_file(home.config_file())).at("future"), future) << "rewritten by load";

  ASSERT_TRUE(save_config_change(ConfigChange{.bridge_token = "tb_new-key-0002"}));  // as --save-key does
  const auto after = save_config_change(ConfigChange{.locale = "fr"});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, (AppConfig{wss, "tb_new-key-0002", api, "fr"}));
  const auto text = read_file(home.config_file());
  EXPECT_EQ(read_config_file(text)->bridge_token, "tb_new-key-0002");
  const auto document = boost::json::parse(text).as_object();
  EXPECT_EQ(document.at("future"), future);
  EXPECT_EQ(document.at("flag"), true);
  EXPECT_EQ(mode_of(home.config_file()), 0600u);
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
  // The load's own write is reported too, not dropped.
  Heard heard;
  EXPECT_EQ(AppConfig::load(heard.report()), AppConfig::defaults());
  ASSERT_EQ(heard.problems.size(), 1u);
  EXPECT_NE(heard.problems[0].line.find("cannot save the settings: "), std::string::npos) << heard.problems[0].line;
  EXPECT_FALSE(heard.problems[0].set_aside);
}

// What another program saved reaches this one at its next look; a file broken meanwhile changes nothing in use.
TEST(ConfigStore, PicksUpWhatAnotherProgramSaved) {
  TempHome home;
  Heard heard;
  ConfigStore settings(heard.report());
  SharedState state(settings.load());
  EXPECT_FALSE(settings.refresh(state));
  ASSERT_TRUE(save_config_change(ConfigChange{.bridge_token = "tb_elsewhere-0001"}));
  const auto changed = settings.refresh(state);
  EXPECT_TRUE(changed.bridge_token);
  EXPECT_FALSE(changed.locale);
  EXPECT_EQ(state.config(), (AppConfig{wss, "tb_elsewhere-0001", api, "en"}));
  EXPECT_FALSE(settings.refresh(state));

  write_file(home.config_file(), "{");
  EXPECT_FALSE(settings.refresh(state));
  EXPECT_EQ(state.config().bridge_token, "tb_elsewhere-0001");
  EXPECT_EQ(read_file(home.config_file()), "{") << "a look sets nothing aside";
  ASSERT_EQ(heard.problems.size(), 1u);
  EXPECT_FALSE(settings.take_notice());

  // The next save does, and the page hears of it once.
  ASSERT_TRUE(settings.apply(state, ConfigChange{.locale = "de"}));
  EXPECT_EQ(state.config(), (AppConfig{wss, "", api, "de"}));
  EXPECT_EQ(read_file(aside(home.config_file())), "{");
  EXPECT_EQ(settings.take_notice(), std::string(texts::settings_set_aside));
  EXPECT_FALSE(settings.take_notice());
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

TEST(Config, KeyCheck) {
  struct Case {
    std::string typed;
    std::string_view refusal;  // empty: accepted
    std::string stored = {};
  };
  const Case cases[] = {
      {"  tb_abc-0001\n", "", "tb_abc-0001"},
      {"\u00a0tb_abc-0001\u3000", "", "tb_abc-0001"},
      {"abcdefgh", "", "abcdefgh"},
      {std::string(512, 'k'), "", std::string(512, 'k')},
      {"tb_\u043a\u043b\u044e\u0447-0001", "", "tb_\u043a\u043b\u044e\u0447-0001"},
      {"", texts::paste_key},
      {" \t\r\n", texts::paste_key},
      {"x", texts::key_length},
      {"abcdefg", texts::key_length},
      {std::string(513, 'k'), texts::key_length},
      {std::string(3 << 20, 'k'), texts::key_length},
      {"tb_two words", texts::key_not_printable},
      {"tb_tab\there-0001", texts::key_not_printable},
      {"tb_\x07" "bell-0001", texts::key_not_printable},
      {"tb_\x7f-del-0001", texts::key_not_printable},
      {std::string("tb_nul\0-key-0001", 16), texts::key_not_printable},
      {"tb_\u0085nel-0001", texts::key_not_printable},
      {"tb_\xff\xfe-key-0001", texts::key_not_printable},
      {"tb_zero\u200bwidth", texts::key_not_printable},
      {"\ufefftb_bom-key-0001", texts::key_not_printable},
      {"tb_\u202eevil-key-0001", texts::key_not_printable},
  };
  for (const auto& c : cases) {
    const auto checked = checked_bridge_key(c.typed);
    const std::string shown = c.typed.substr(0, 40);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked) << shown << ": " << checked.error();
      EXPECT_EQ(*checked, c.stored) << shown;
    } else {
      ASSERT_FALSE(checked) << shown;
      EXPECT_EQ(checked.error(), c.refusal) << shown;
    }
  }
}

}  // namespace
}  // namespace tolvane
