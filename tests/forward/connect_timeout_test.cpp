// A record without a connect time-out whose broker takes the TCP connection
// and never answers the MQTT connect: tarnwick gives up after the default
// 30 s, not earlier, and goes on with the next record. Takes half a minute,
// so it is a test of its own that runs beside the others.
#include <iostream>

#include "tests/forward/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace tw::test::forward;

TEST_F(Forward, DefaultConnectTimeoutIsThirtySeconds) {
  SilentBroker silent(/*connack=*/false);
  const std::string s = "s-" + Unique(), o = "o/" + Unique();
  Platform platform;
  platform.Set("[" +
               Record("silent", R"({"url":":)" + std::to_string(silent.port()) +
                                    R"(","messageType":"realData","node":[{"id":"a","uid":")" + s + R"("}]})") +
               "," +
               Record("next", R"({"url":)" + Quote(BusUrl()) + R"(,"topic":")" + o +
                                  R"(","messageType":"realData","node":[{"id":"a","uid":")" + s + R"("}]})") +
               "]");
  Consumer out;
  out.Subscribe(o);
  Tarnwick tw(platform);
  ASSERT_TRUE(tw::test::WaitFor([&] { return silent.FirstAccept().has_value(); }, 20s)) << tw.Log();
  const auto accepted = *silent.FirstAccept();

  // The connect's clock starts before the TCP connection is accepted, so
  // the line is due a little under 30 s after the accept; a shorter default
  // (10 s, 20 s) shows up well before 29 s.
  const std::string line = "silent 初始化MQTT客户端失败";
  auto until = [](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  };
  EXPECT_FALSE(tw.WaitLog(line, until(accepted + 29s))) << tw.Log();
  ASSERT_TRUE(tw.WaitLog(line, until(accepted + 60s))) << tw.Log();
  std::cout << "connect gave up "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted).count()
            << " ms after the broker accepted it\n";

  // The cycle goes on: the record after it is served.
  Consumer producer;
  EXPECT_TRUE(ProbeUntilLive(out, o, [&](const std::string& p) { producer.Publish(tw.bus + s, p); })) << tw.Log();
}

}  // namespace
