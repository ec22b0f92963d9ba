/*
 * Checks the two sources of page files, the store built into the program and the one reading a
 * folder, plus the MIME type chosen from a path. Both stores are asked through find with a path
 * that starts with a slash, and both must answer a miss with an empty result. The folder tests use
 * a fresh temporary tree with symbolic links leading inside and outside it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/assets.hpp"
#include "build_info.hpp"
#include "support/temp_home.hpp"

namespace tolvane {
namespace {

TEST(EmbeddedAssets, HoldTheBuildsOwnBuildInfoAndTheIcon) {
  const auto store = embedded_assets();
  const auto info = store->find("/build-info.js");
  ASSERT_TRUE(info);
  // Compared byte for byte, so a change to the generated script's spacing or line order must be
  // made here too.
  EXPECT_EQ(info->bytes, "export const SERVICE_HOST = \"" + std::string(service_host) + "\";\nexport const APP_VERSION = \"" +
                             std::string(app_version) + "\";\n");
  EXPECT_EQ(info->mime_type, "text/javascript; charset=utf-8");
  const auto icon = store->find("/assets/tolvane-icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime_type, "image/png");
  // The eight-byte PNG signature shows that binary data, including its CR and LF bytes, was
  // embedded unchanged.
  EXPECT_EQ(icon->bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Lookups need the exact key: a missing leading slash, a folder name or a dot-dot path finds
  // nothing.
  for (const char* missing : {"/nope.html", "/", "", "assets/tolvane-icon.png", "/assets", "/assets/", "/../ui/index.html"})
    EXPECT_FALSE(store->find(missing)) << missing;
}

// The extension counts in either case and only in the last path component, so "/dir.js/file" has
// none. Unknown or absent extensions fall back to application/octet-stream.
TEST(AssetMimeTypes, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},    {"/main.js", "text/javascript; charset=utf-8"},
      {"/i18n/index.js", "text/javascript; charset=utf-8"}, {"/styles.css", "text/css; charset=utf-8"},
      {"/a.PNG", "image/png"},                        {"/assets/fonts/inter.woff2", "font/woff2"},
      {"/logo.svg", "image/svg+xml"},                 {"/README", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},   {"/x.exe", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

class FolderAssetsTest : public ::testing::Test {
 protected:
  FolderAssetsTest() {
    namespace fs = std::filesystem;
    fs::create_directories(root() / "sub");
    std::ofstream(root() / "index.html") << "<p>page</p>";
    std::ofstream(root() / "sub" / "a.css") << "p{}";
    // Sits beside the served folder, not in it, as the target for the escape attempts.
    std::ofstream(home.dir() / "secret.txt") << "outside";
    // Three links: a file link leading out, a folder link leading out, and one that stays inside.
    // Only the last may be followed.
    fs::create_symlink(home.dir() / "secret.txt", root() / "leak.txt");
    fs::create_symlink(home.dir(), root() / "up");
    fs::create_symlink(root() / "sub" / "a.css", root() / "alias.css");
  }
  std::filesystem::path root() const { return home.dir() / "ui"; }
  testing::TempHome home;
};

TEST_F(FolderAssetsTest, ServesRegularFilesInsideOnly) {
  const auto store = folder_assets(root());
  const auto page = store->find("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, "<p>page</p>");
  EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
  ASSERT_TRUE(store->find("/sub/a.css"));
  ASSERT_TRUE(store->find("/alias.css"));  // a link that stays inside the folder
  EXPECT_EQ(store->find("/alias.css")->bytes, "p{}");
  for (const char* refused : {"/../secret.txt", "/sub/../../secret.txt", "/leak.txt", "/up/secret.txt", "/sub", "/sub/",
                              "/", "", "index.html", "//index.html", "/./index.html", "/sub\\a.css", "/missing.js"})
    EXPECT_FALSE(store->find(refused)) << refused;
  // A store can be made for a folder that does not exist; it simply finds nothing.
  EXPECT_FALSE(folder_assets(home.dir() / "no-such-folder")->find("/index.html"));
}

}  // namespace
}  // namespace tolvane
