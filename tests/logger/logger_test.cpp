/*
 * Checks the text layout of log lines, the parsing of level names and the output of several
 * threads writing at once, along with small helpers for lists, random strings and identifiers. The
 * layout is tested on FormatLine with a fixed time text, while the output test goes through Errorf
 * and Infof into a pipe. The output descriptor and the level are shared by the whole process, so
 * that test sets both again before it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "service/logger/logger.h"
#include "service/tools/format.h"
#include "service/tools/tools.h"

namespace lg = svc::logger;

TEST(LoggerFormat, LineLayoutAndQuoting) {
  struct Case {
    std::string msg;
    lg::Fields fields;
    std::string want;
  } cases[] = {
      {"启动tarnwick", {{"serviceName", "MQTT客户端"}},
       "time=T level=info msg=\"启动tarnwick\" serviceName=\"MQTT客户端\""},
      {"plain-word_1.2/x@y^z+q", {}, "time=T level=info msg=plain-word_1.2/x@y^z+q"},
      {"", {{"b", "2"}, {"a", "1"}}, "time=T level=info a=1 b=2"},
      {"say \"hi\"\\now", {}, "time=T level=info msg=\"say \\\"hi\\\"\\\\now\""},
      {"tab\there\nline", {}, "time=T level=info msg=\"tab\\there\\nline\""},
      {"two words", {{"empty", ""}}, "time=T level=info msg=\"two words\" empty="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lg::FormatLine("T", lg::Level::Info, c.msg, c.fields), c.want) << c.msg;
  }
  EXPECT_EQ(lg::FormatLine("2020-12-01T10:00:00+08:00", lg::Level::Warning, "x", {}),
            "time=\"2020-12-01T10:00:00+08:00\" level=warning msg=x");
}

TEST(LoggerLevels, ParseByName) {
  EXPECT_EQ(lg::ParseLevel("Debug"), lg::Level::Debug);
  EXPECT_EQ(lg::ParseLevel("WARN"), lg::Level::Warning);
  EXPECT_EQ(lg::ParseLevel("warning"), lg::Level::Warning);
  EXPECT_EQ(lg::ParseLevel("trace"), lg::Level::Trace);
  // An unknown name falls back to Error.
  EXPECT_EQ(lg::ParseLevel("verbose"), lg::Level::Error);
  EXPECT_EQ(lg::ParseLevel("ERROR"), lg::Level::Error);
}

// Lines written from many threads arrive whole, one per line, with the
// level filter applied.
TEST(LoggerOutput, AtomicLinesAndLevelFilter) {
  // Nothing reads the pipe until the writers are joined, so all output must fit its buffer: 200
  // lines of about 270 bytes make some 54 KB, against 64 KiB by default on Linux. More or longer
  // lines could block the writers for good.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  lg::SetOutputFd(fds[1]);
  lg::SetLevel(lg::Level::Error);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        lg::Errorf("thread %d line %d %s", t, i, std::string(200, 'x'));
        lg::Infof(nullptr, "hidden %d", i);
      }
    });
  }
  for (auto& t : ts) t.join();
  // read returns 0 only once the write end is closed; without this the loop below would wait
  // forever.
  close(fds[1]);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  lg::SetOutputFd(2);
  lg::SetLevel(lg::Level::Info);
  size_t lines = 0, pos = 0;
  while ((pos = all.find('\n', pos)) != std::string::npos) {
    ++lines;
    ++pos;
  }
  // Four threads write 50 error lines each, and the Infof lines fall below the level.
  EXPECT_EQ(lines, 200u);
  EXPECT_EQ(all.find("hidden"), std::string::npos);
  EXPECT_NE(all.find("level=error msg=\"thread 3 line 49 " + std::string(200, 'x') + "\"\n"), std::string::npos);
}

TEST(Tools, HelpersBehave) {
  EXPECT_TRUE(svc::tools::IsContain({"a", "b"}, "b"));
  EXPECT_FALSE(svc::tools::IsContain({"a", "b"}, "B"));
  EXPECT_FALSE(svc::tools::IsContain({}, ""));
  EXPECT_EQ(svc::tools::GetRandomString(0), "");
  EXPECT_EQ(svc::tools::GetRandomString(-3), "");
  std::string r = svc::tools::GetRandomString(64);
  ASSERT_EQ(r.size(), 64u);
  for (char c : r) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  std::string u1 = svc::tools::NewUUID(), u2 = svc::tools::NewUUID();
  ASSERT_EQ(u1.size(), 36u);
  EXPECT_NE(u1, u2);
  EXPECT_EQ(u1[8], '-');
  // In a version 4 UUID this digit is the version, and the one at index 19 is the variant, limited
  // to 8, 9, a or b.
  EXPECT_EQ(u1[14], '4');
  EXPECT_TRUE(u1[19] == '8' || u1[19] == '9' || u1[19] == 'a' || u1[19] == 'b');
  for (char c : u1) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
}
