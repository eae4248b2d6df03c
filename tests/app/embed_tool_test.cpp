/*
 * Runs the built veveruv-embed on altered copies of the fixture page folder and checks that it
 * refuses them. A case copies the folder, sees the tool accept it, makes one change and runs the
 * tool again, so the refusal can be put down to that change. Being refused means exit status 1, an
 * exact message and no output file.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <functional>

#include <map>
#include "support/command.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The closing 2>&1 joins stderr to stdout, so messages are compared whichever stream they use. The
// paths stand in single quotes and must not contain one.
test::CommandRun embed(const fs::path& dist, const fs::path& out) {
  return test::run_command(std::string(KV_BINARY_DIR) + "/src/app/veveruv-embed --dist '" + dist.string() +
                           "' --out '" + out.string() + "' --function kv::test::page 2>&1");
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The tool takes exactly the five files of a page; the good case is built
// by the project itself (the program's page and the test's fixture page).
TEST(EmbedTool, RefusesAnyOtherSetOfFiles) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> change;
    std::string_view message;
  };
  const Case cases[] = {
      {"a sixth file", [](const fs::path& d) { touch(d / "robots.txt"); },
       "veveruv-embed: sobra robots.txt: la página lleva exactamente cinco archivos\n"},
      {"a second script", [](const fs::path& d) { touch(d / "assets/index-other.js"); },
       "veveruv-embed: sobra assets/index-other.js: la página lleva exactamente cinco archivos\n"},
      {"a file in a subfolder", [](const fs::path& d) { touch(d / "assets/img/logo.svg"); },
       "veveruv-embed: sobra assets/img/logo.svg: la página lleva exactamente cinco archivos\n"},
      {"no page icon", [](const fs::path& d) { fs::remove(d / "kavri-logo.svg"); }, "no page icon"},
      {"no stylesheet", [](const fs::path& d) { fs::remove(d / "assets/index-fixture.css"); }, "no stylesheet"},
      {"no page", [](const fs::path& d) { fs::remove(d / "index.html"); }, "no page"},
  };
  // For these cases `message` is a mere label: the real text ends with the folder's path, which is
  // not known until the case has its temporary directory.
  const std::map<std::string_view, std::string> missing{
      {"no page icon", "el icono de la página (kavri-logo\\.svg)"},
      {"no stylesheet", "la hoja de estilo (assets/[A-Za-z0-9_.-]+\\.css)"},
      {"no page", "la página (index\\.html)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dist = tmp / "dist";
    fs::copy(fs::path(KV_SOURCE_DIR) / "tests/app/policy_page", dist, fs::copy_options::recursive);
    // The unchanged copy must pass first. It writes to ok.cpp, so an out.cpp found later could
    // come only from the refused run.
    ASSERT_EQ(embed(dist, tmp / "ok.cpp").status, 0);
    c.change(dist);
    const test::CommandRun r = embed(dist, tmp / "out.cpp");
    EXPECT_EQ(r.status, 1);
    const auto m = missing.find(c.name);
    if (m == missing.end()) {
      EXPECT_EQ(r.out, c.message);
    } else {
      EXPECT_EQ(r.out, "veveruv-embed: falta " + m->second + " en " + dist.string() + "\n");
    }
    EXPECT_FALSE(fs::exists(tmp / "out.cpp"));
  }
}

}  // namespace
}  // namespace kv
