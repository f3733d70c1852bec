// Opens the running service's API viewer in headless Chromium and checks
// that the page rendered both operations of the document.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

using tw::test::Http;
using tw::test::Process;
using tw::test::TempDir;

using tw::test::ChromiumArgs;
using tw::test::kChromium;

TEST(Browser, ViewerRendersBothOperations) {
  ASSERT_TRUE(std::filesystem::exists(kChromium)) << "chromium is missing: run scripts/install-deps.sh";
  TempDir dir;
  int port = tw::test::FreePort();
  dir.Write("etc/config.ini",
            "[log]\nlevel = info\n[service]\nenable = true\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  Process service({tw::test::BuiltProgram("bin/tarnwick")}, dir.path());
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/gateway/mqttclient/swagger/";
  ASSERT_TRUE(tw::test::WaitFor([&] { return Http("GET", base + "doc.json").status == 200; },
                                std::chrono::seconds(10)))
      << service.Stderr();

  // The viewer's route sits before the group's compression.
  auto page = Http("GET", base + "index.html", "", {"Accept-Encoding: gzip"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-encoding"), "");
  EXPECT_NE(page.body.find("doc.json"), std::string::npos);
  auto missing = Http("GET", base + "other");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  TempDir profile;
  Process dump(ChromiumArgs(profile.path(), {"--dump-dom", base + "index.html"}), dir.path());
  ASSERT_EQ(dump.Wait(std::chrono::seconds(120)), 0) << dump.Stderr();
  std::string dom = dump.Stdout();
  // Each operation is rendered as a block with its method, path and summary.
  for (const char* want : {"opblock-post", "data-path=\"/debug\"", "根据id测试接口", "opblock-put",
                           "data-path=\"/reload\"", "重载配置", "MQTT客户端服务"}) {
    EXPECT_NE(dom.find(want), std::string::npos) << want << "\n" << dom.substr(0, 4000);
  }
  EXPECT_EQ(dom.find("Failed to load API definition"), std::string::npos);

  // A picture of the page for people to look at.
  std::string shot = tw::test::BuiltProgram("tests/docs/viewer.png");
  std::filesystem::remove(shot);
  TempDir profile2;
  Process snap(ChromiumArgs(profile2.path(), {"--screenshot=" + shot, base + "index.html"}), dir.path());
  ASSERT_EQ(snap.Wait(std::chrono::seconds(120)), 0) << snap.Stderr();
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
}
