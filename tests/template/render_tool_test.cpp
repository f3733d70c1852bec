// The tarnwick-render program against the shared examples: decoding, plain
// JSON, rendering, and the exit status and streams of each outcome.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#ifdef TW_RENDER_BIN

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream is flushed and closed on return, so a program started afterwards reads the complete
// file.
void WriteAll(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

TEST(RenderTool, ExamplesMatchReference) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("tw-render-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ifstream cases(std::string(TW_TEMPLATE_CASES) + "/examples.jsonl");
  std::string line;
  int n = 0;
  while (std::getline(cases, line)) {
    if (line.empty()) continue;
    auto c = nlohmann::json::parse(line);
    const std::string id = c["id"].get<std::string>();
    SCOPED_TRACE(id);
    WriteAll(dir / "in.json", c["data"].get<std::string>());
    // A fixed time zone keeps rendered dates independent of the machine that runs the test.
    std::string cmd = std::string("TZ=UTC '") + TW_RENDER_BIN + "' --mode " + c["mode"].get<std::string>();
    if (c.contains("name") && c["name"].is_string()) cmd += " --name '" + c["name"].get<std::string>() + "'";
    // A null template means the option is left out altogether, which is a different call from
    // passing an empty template file.
    if (!c["template"].is_null()) {
      WriteAll(dir / "t.tpl", c["template"].get<std::string>());
      cmd += " --template '" + (dir / "t.tpl").string() + "'";
    }
    cmd += " < '" + (dir / "in.json").string() + "' > '" + (dir / "out").string() + "' 2> '" +
           (dir / "err").string() + "'";
    int status = std::system(cmd.c_str());
    // The exit code has a meaning only after a normal exit, so this comes before WEXITSTATUS is
    // used.
    ASSERT_TRUE(WIFEXITED(status));
    std::string out = ReadAll(dir / "out");
    // A failed render must leave standard output empty, with no partial text, and explain itself
    // on standard error.
    if (c["error"].get<bool>()) {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(out, "");
      EXPECT_NE(ReadAll(dir / "err"), "");
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAll(dir / "err");
      EXPECT_EQ(out, c["expect"].get<std::string>());
    }
    ++n;
  }
  // If the case file could not be opened, the loop would run zero times and the test would pass
  // without checking anything.
  EXPECT_GT(n, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace

#endif
