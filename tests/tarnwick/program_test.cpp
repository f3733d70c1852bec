// Drives the built tarnwick binary: start-up lines, settings sources, the
// HTTP frame, signals and exit statuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "service/http/http.h"
#include "tests/support/support.h"

using tw::test::Http;
using tw::test::Process;
using tw::test::TempDir;

namespace {

std::string Program() { return tw::test::BuiltProgram("bin/tarnwick"); }

// The text ends inside [service], so plain extra lines such as "rpcPort = 70000" join that
// section, while an extra that begins with its own header opens another one.
std::string Ini(int port, const std::string& extra = "") {
  return "[log]\nlevel = info\n[service]\nenable = true\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\n" +
         extra;
}

// One running service with its own folder and port. Members are destroyed in reverse order, so
// proc kills the child before dir removes the folder it works in; keep dir declared above proc.
struct Running {
  TempDir dir;
  int port;
  std::unique_ptr<Process> proc;
  explicit Running(const std::string& extra_ini = "", std::map<std::string, std::string> env = {})
      : port(tw::test::FreePort()) {
    dir.Write("etc/config.ini", Ini(port, extra_ini));
    proc = std::make_unique<Process>(std::vector<std::string>{Program()}, dir.path(), env);
  }
  std::string Url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port) + p; }
  // Any HTTP answer counts as up, even a 404, since Http leaves status at 0 only when the request
  // failed.
  bool Up() {
    return tw::test::WaitFor([&] { return Http("GET", Url("/")).status != 0; }, std::chrono::seconds(10));
  }
};

}  // namespace

TEST(Program, StartLinesAndStopOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    // This second [log] section asks for level error, yet the info start line is still expected
    // below.
    Running r("[log]\nlevel = error\n");
    ASSERT_TRUE(r.Up()) << r.proc->Stderr();
    std::string err = r.proc->Stderr();
    // "2006/01/02 15:04:05 1.0.7-beta1" then the start line, both on stderr
    // (a library may have written a line of its own before main).
    EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 1\.0\.7-beta1\n)"))) << err;
    EXPECT_NE(err.find("level=info msg=\"启动tarnwick\" serviceName=\"MQTT客户端\"\n"), std::string::npos) << err;
    r.proc->Signal(sig);
    EXPECT_EQ(r.proc->Wait(), 0);
    // The stop line names the signal in words, "interrupt" for SIGINT and "terminated" for
    // SIGTERM. It is looked for on stdout, unlike the start lines, and only after Wait, when the
    // output is complete.
    std::string want = sig == SIGINT ? "收到关闭信号{interrupt} \n" : "收到关闭信号{terminated} \n";
    EXPECT_NE(r.proc->Stdout().find(want), std::string::npos) << r.proc->Stdout();
  }
}

TEST(Program, MissingSettingsFileUsesDefaults) {
  TempDir dir;
  Process p({Program()}, dir.path());
  // There is no HTTP server to poll in this case, so the start line serves as the sign that the
  // process is up.
  ASSERT_TRUE(p.WaitForOutput("启动tarnwick"));
  EXPECT_TRUE(std::regex_search(p.Stderr(), std::regex(R"(\d{2}:\d{2}:\d{2} 读取配置错误, )"))) << p.Stderr();
  // Defaults: no HTTP server, but a stop signal still ends with status 0.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Program, EnvironmentWinsOverFile) {
  int env_port = tw::test::FreePort();
  // The file holds the port Running picked, while the variable, named after section and key in
  // upper case, holds another. The service must listen on the second.
  Running r("", {{"SERVICE.PORT", std::to_string(env_port)}});
  std::string url = "http://127.0.0.1:" + std::to_string(env_port) + "/gateway/mqttclient/reload";
  // Waiting for the environment's port first gives the next check its meaning: the server is
  // already up, so silence on the file's port isn't just a slow start.
  ASSERT_TRUE(tw::test::WaitFor([&] { return Http("PUT", url).status == 200; }, std::chrono::seconds(10)))
      << r.proc->Stderr();
  EXPECT_EQ(Http("GET", r.Url("/")).status, 0);  // nothing on the file's port
}

TEST(Program, RoutesErrorsCompressionAndPreflight) {
  Running r;
  ASSERT_TRUE(r.Up()) << r.proc->Stderr();

  auto nf = Http("GET", r.Url("/gateway/mqttclient/other"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"_other\":\"Not Found\"}\n");
  EXPECT_EQ(nf.Header("content-type"), "application/json; charset=UTF-8");

  auto pre = Http("OPTIONS", r.Url("/gateway/mqttclient/reload"));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");

  // Http doesn't decompress, so the body arrives as sent and the test unpacks it itself.
  auto gz = Http("PUT", r.Url("/gateway/mqttclient/reload"), "", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.Header("content-encoding"), "gzip");
  EXPECT_EQ(svc::http::GzipDecompress(gz.body), "{\"message\":\"重启成功\"}\n");

  // The route answers PUT but not GET. The request accepts gzip again, yet the error must come
  // back plain; Header gives "" for an absent header.
  auto err = Http("GET", r.Url("/gateway/mqttclient/reload"), "", {"Accept-Encoding: gzip"});
  EXPECT_EQ(err.status, 405);
  EXPECT_EQ(err.Header("content-encoding"), "");
  EXPECT_EQ(err.body, "{\"_other\":\"Method Not Allowed\"}\n");

  // A malformed request gets 400 and the service keeps serving others.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Written to a raw socket because libcurl would only send a well-formed request. The blank line
  // at the end completes the request head, so the server has no reason to wait for more.
  std::string junk = "\x01\x02 garbage\r\n\r\n";
  ASSERT_GT(::write(fd, junk.data(), junk.size()), 0);
  // The zeroed buffer and the read of one byte less keep the text NUL-terminated for the string
  // made from it.
  char buf[256] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 400", 0), 0u) << buf;
  EXPECT_EQ(Http("PUT", r.Url("/gateway/mqttclient/reload")).status, 200);
  EXPECT_TRUE(r.proc->Running());
}

TEST(Program, ListensOnIPv6LiteralInBrackets) {
  TempDir dir;
  int port = tw::test::FreePort();
  // The setting takes the bare address, while the URL needs brackets to keep the address's colons
  // apart from the port's.
  dir.Write("etc/config.ini", "[service]\nenable = true\nhost = ::1\nport = " + std::to_string(port) + "\n");
  Process p({Program()}, dir.path());
  std::string url = "http://[::1]:" + std::to_string(port) + "/gateway/mqttclient/reload";
  EXPECT_TRUE(tw::test::WaitFor([&] { return Http("PUT", url).status == 200; }, std::chrono::seconds(10)))
      << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Program, ExitStatusesForBadStarts) {
  // A taken RPC port ends the process with status 1.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Bound on all addresses, because the settings below name no host for the RPC server. The socket
  // stays open until the process has ended, or the port would be free again.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  {
    TempDir dir;
    dir.Write("etc/config.ini", "[service]\nrpcEnable = true\nrpcPort = " + std::to_string(taken) + "\n");
    Process p({Program()}, dir.path());
    // Wait gives -1 if the process is still running at the time-out, so 1 also proves that it
    // ended by itself.
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    EXPECT_NE(p.Stdout().find("level=error"), std::string::npos) << p.Stdout();
  }
  ::close(fd);

  // A taken HTTP port: error line and status 1.
  {
    Running first;
    // The first service must hold the port before the second one starts; otherwise the second
    // could win it and keep running.
    ASSERT_TRUE(first.Up());
    TempDir dir;
    dir.Write("etc/config.ini", Ini(first.port));
    Process p({Program()}, dir.path());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Stdout().find("address already in use"), std::string::npos) << p.Stdout();
  }

  // A bad command line: usage on stderr and status 2; help: status 0.
  TempDir dir;
  Process bad({Program(), "-nosuchflag"}, dir.path());
  EXPECT_EQ(bad.Wait(), 2);
  // The usage text is recognised by the name of a flag it lists, not by its full wording.
  EXPECT_NE(bad.Stderr().find("-configSuffix"), std::string::npos);
  Process help({Program(), "-h"}, dir.path());
  EXPECT_EQ(help.Wait(), 0);
}

TEST(Program, PortsOutsideRangeStopTheStart) {
  // A value the socket layer would cut to 16 bits (70000 is 4464), zero and
  // negatives: an error line naming the setting and status 1, for each of the
  // three servers when it is enabled.
  struct Case {
    // ini is placed under [service]; line is the exact text expected inside msg="...".
    std::string ini, line;
  } cases[] = {
      {"enable = true\nhost = 127.0.0.1\nport = 70000\n", "service.port 70000 is not a port (1-65535)"},
      {"enable = true\nhost = 127.0.0.1\nport = 0\n", "service.port 0 is not a port (1-65535)"},
      {"rpcEnable = true\nhost = 127.0.0.1\nrpcPort = -1\n", "service.rpcPort -1 is not a port (1-65535)"},
      {"pprofEnable = true\npprofPort = 65536\n", "service.pprofPort 65536 is not a port (1-65535)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("etc/config.ini", "[service]\n" + c.ini);
    Process p({Program()}, dir.path());
    EXPECT_EQ(p.Wait(), 1) << c.ini << p.Stdout() << p.Stderr();
    EXPECT_NE(p.Stdout().find("level=fatal msg=\"" + c.line + "\""), std::string::npos) << p.Stdout();
  }

  // A disabled server's port is not read.
  TempDir dir;
  int port = tw::test::FreePort();
  // Both ports are out of range, but neither server is enabled, so the start must succeed and HTTP
  // must answer.
  dir.Write("etc/config.ini", Ini(port, "rpcPort = 70000\npprofPort = 0\n"));
  Process p({Program()}, dir.path());
  EXPECT_TRUE(tw::test::WaitFor([&] { return Http("GET", "http://127.0.0.1:" + std::to_string(port) + "/").status != 0; },
                                std::chrono::seconds(10)))
      << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Program, RpcServerListensWhenEnabled) {
  TempDir dir;
  int rpc = tw::test::FreePort();
  dir.Write("etc/config.ini", "[service]\nrpcEnable = true\nhost = 127.0.0.1\nrpcPort = " + std::to_string(rpc) + "\n");
  Process p({Program()}, dir.path());
  // An accepted TCP connection is enough here; no RPC call is made. Each try opens a new socket,
  // since one whose connect failed can't portably be used again.
  EXPECT_TRUE(tw::test::WaitFor(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(rpc));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      std::chrono::seconds(10)));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Program, LogFileAppendsAcrossStarts) {
  TempDir dir;
  int port = tw::test::FreePort();
  dir.Write("etc/config.ini", "[log]\nlevel = debug\nfile = gw.log\n[service]\nenable = true\nhost = 127.0.0.1\nport = " +
                                  std::to_string(port) + "\n");
  // Both runs share one folder and one port. Wait at the end of a run makes sure that the port is
  // released and the log is complete before the next start.
  for (int i = 0; i < 2; ++i) {
    Process p({Program()}, dir.path());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_TRUE(tw::test::WaitFor([&] { return Http("GET", url).status != 0; }, std::chrono::seconds(10)));
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
  }
  // The folder the service made is searchable (0755), by others too, so a
  // service user that is not root can reach the file inside it.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/logs").c_str(), &st), 0);
  // The mask drops the file type bits but keeps set-id and sticky bits, so those must be clear
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  if (::geteuid() == 0) {
    EXPECT_TRUE((st.st_mode & S_IXOTH) && (st.st_mode & S_IROTH));
  }
  std::string log = dir.Read("logs/gw.log");
  size_t first = log.find("msg=\"关闭服务, interrupt\"");
  ASSERT_NE(first, std::string::npos) << log;
  // Each run logs one stop line. Searching again from first + 1 finds the second run's line; had
  // that run truncated the file, only one would be left.
  EXPECT_NE(log.find("msg=\"关闭服务, interrupt\"", first + 1), std::string::npos) << log;
}

TEST(Program, ProfilingServerServesIndex) {
  int pport = tw::test::FreePort();
  Running r("pprofEnable = true\npprofPort = " + std::to_string(pport) + "\n");
  std::string url = "http://127.0.0.1:" + std::to_string(pport) + "/debug/pprof/";
  // The profiling server has a port of its own, so it is polled directly instead of relying on Up.
  ASSERT_TRUE(tw::test::WaitFor([&] { return Http("GET", url).status == 200; }, std::chrono::seconds(10)));
  EXPECT_NE(Http("GET", url).body.find("profile"), std::string::npos);
  // One second of profiling keeps the answer well within Http's default time-out of ten seconds.
  auto prof = Http("GET", "http://127.0.0.1:" + std::to_string(pport) + "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(prof.status, 200);
  EXPECT_FALSE(prof.body.empty());
}
