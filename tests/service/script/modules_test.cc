#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/script/engine.h"
#include "service/script/js_source.h"

namespace svc::script {
namespace {

Options Quiet() {
  Options o;
  o.Trace = false;
  return o;
}

// A module folder (lib) next to files that scripts must never read: a
// secret beside the folder, and links inside the folder that lead out to it.
class RequireFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("script_require_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "lib" / "node_modules" / "pkg");
    std::filesystem::create_directories(dir_ / "lib" / "inner");
    std::filesystem::create_directories(dir_ / "outside");
    Write("lib/greet.js",
          "var util = require('util');\n"
          "var helper = require('./helper');\n"
          "exports.greet = function (n) { return util.format('hello %s%s', n, helper.mark); };\n"
          "exports.count = (globalThis.loads = (globalThis.loads || 0) + 1);\n");
    Write("lib/helper.js", "module.exports = { mark: '!' };\n");
    Write("lib/data.json", "{\"limit\": 5}\n");
    Write("lib/broken.js", "this is not javascript\n");
    Write("lib/node_modules/pkg/package.json", "{\"main\": \"main.js\"}");
    Write("lib/node_modules/pkg/main.js", "module.exports = 'from pkg';");
    Write("lib/uses_pkg.js", "module.exports = require('pkg');");
    Write("lib/inner/up.js", "module.exports = require('../helper').mark + require('pkg');");
    Write("lib/inner/out.js", "module.exports = require('../../secret.txt');");
    Write("lib/cycle_a.js",
          "exports.early = 1;\n"
          "exports.seen = require('./cycle_b').seen;\n"
          "exports.late = 2;\n");
    Write("lib/cycle_b.js", "module.exports = { seen: JSON.stringify(require('./cycle_a')) };\n");
    Write("lib/thrower.js", "globalThis.tries = (globalThis.tries || 0) + 1;\nthrow new Error('boom ' + tries);\n");
    std::filesystem::create_directories(dir_ / "lib" / "badpkg");
    Write("lib/badpkg/package.json", "{\"main\": ");
    Write("lib/badpkg/index.js", "module.exports = 'index';");
    Write("secret.txt", "module.exports = 'SECRET-7731';\n");
    Write("outside/secret.js", "module.exports = 'SECRET-7731';\n");
    std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "lib" / "link.js");
    std::filesystem::create_symlink(dir_ / "outside", dir_ / "lib" / "linkdir");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
  std::string Path(const std::string& rel) { return (dir_ / rel).string(); }

  std::string Require(const std::string& body, std::vector<std::string> folders) {
    Options o = Quiet();
    o.ModulePaths = std::move(folders);
    auto r = DoScript(FunctionSource(body), {json::Value::object()}, o);
    if (!r) return "error: " + r.error().Text();
    return r->Text;
  }
  std::string Require(const std::string& body) { return Require(body, {Path("lib")}); }

  std::filesystem::path dir_;
};

TEST_F(RequireFiles, LoadsModulesFromTheListedFolders) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"require('greet').greet('bob')", "hello bob!"},
      // One registry per evaluation: the module is loaded once within it,
      // however its id is written.
      {"require('greet').count + require('./greet.js').count + require('" + Path("lib/greet") + "').count", "3"},
      {"require('data.json').limit + require('./data').limit", "10"},
      {"require('uses_pkg') + '|' + require('pkg')", "from pkg|from pkg"},
      {"require('inner/up')", "!from pkg"},
      {"require('" + Path("lib/../lib/helper") + "').mark", "!"},
      // A cycle sees the exports as they stand when it closes.
      {"require('cycle_a').seen + '|' + require('cycle_a').late", R"({"early":1}|2)"},
      // A module that throws is not kept: the next require runs it again.
      {"(function () { var r = []; for (var i = 0; i < 2; i++) {"
       " try { require('thrower'); } catch (e) { r.push(e.message); } } return r.join(); })()",
       "boom 1,boom 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Require(c.body), c.want) << c.body;
  EXPECT_THAT(Require("require('broken')"), testing::StartsWith("error: 脚本函数执行错误,SyntaxError"));
  EXPECT_EQ(Require("require(7)"), "error: 脚本函数执行错误,TypeError: The \"id\" argument must be of type string");
  EXPECT_EQ(Require("require('badpkg')"),
            "error: 脚本函数执行错误,Error: Cannot parse package.json of module 'badpkg'");
}

// A module file larger than the evaluation's memory limit is refused before
// it is read.
TEST_F(RequireFiles, RefusesAFileOverTheMemoryLimit) {
  Options o = Quiet();
  o.MemoryLimitBytes = size_t{8} << 20;
  o.ModulePaths = {Path("lib")};
  Write("lib/big.js", std::string(o.MemoryLimitBytes + 1, ' '));
  auto big = DoScript(FunctionSource("require('big')"), {json::Value::object()}, o);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "脚本函数执行错误,Error: Cannot load module 'big': larger than 8388608 bytes");
  Write("lib/big.js", std::string(o.MemoryLimitBytes, ' '));
  auto fits = DoScript(FunctionSource("typeof require('big')"), {json::Value::object()}, o);
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(fits->Text, "object");
}

// Ids that lead out of the folder, by path, by "..", by a link, or from a
// module; and any file module when no folder is listed. Each fails naming
// the module as written, and no content of the file reaches the script.
TEST_F(RequireFiles, RefusesEverythingOutsideTheFolders) {
  const std::string greet = Path("lib/greet");
  struct Case {
    std::string id;
    std::string missing;  // the id the failure names
  };
  const Case cases[] = {
      {Path("secret.txt"), Path("secret.txt")},
      {"../secret.txt", "../secret.txt"},
      {"./../secret.txt", "./../secret.txt"},
      {"inner/../../secret.txt", "inner/../../secret.txt"},
      {Path("lib/../secret.txt"), Path("lib/../secret.txt")},
      {"link", "link"},
      {"linkdir/secret", "linkdir/secret"},
      {"inner/out", "../../secret.txt"},
      {"/etc/passwd", "/etc/passwd"},
      {"/proc/self/environ", "/proc/self/environ"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Require("require('" + c.id + "')"),
              "error: 脚本函数执行错误,Error: Cannot find module '" + c.missing + "'")
        << c.id;
  }
  EXPECT_EQ(Require("require('" + greet + "')", {}),
            "error: 脚本函数执行错误,Error: Cannot find module '" + greet + "'");
  EXPECT_EQ(Require("require('greet')", {Path("missing-folder")}),
            "error: 脚本函数执行错误,Error: Cannot find module 'greet'");
}

// A script that hooks the built-ins a loader might use still sees no path
// and no content: loading happens outside the script's reach.
TEST_F(RequireFiles, HookedBuiltInsSeeNoFile) {
  const std::string hooks =
      "(function () { var seen = [];"
      " ['slice', 'substring', 'split', 'indexOf', 'charAt', 'endsWith'].forEach(function (m) {"
      "   var orig = String.prototype[m];"
      "   String.prototype[m] = function () { seen.push(String(this)); return orig.apply(this, arguments); }; });"
      " var parse = JSON.parse; JSON.parse = function (t) { seen.push(t); return parse(t); };"
      " try { require('" +
      Path("secret.txt") +
      "'); } catch (e) {}"
      " try { require('link'); } catch (e) {}"
      " var data = require('data.json').limit;"
      " return data + ':' + seen.join('|'); })()";
  const std::string got = Require(hooks);
  EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  EXPECT_EQ(got.find("limit"), std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("5:")) << got;
  EXPECT_EQ(Require("Object.getOwnPropertyNames(require).sort().join()"), "length,name");
}

}  // namespace
}  // namespace svc::script
