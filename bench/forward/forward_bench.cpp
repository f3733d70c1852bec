// Load and scale driver for the end-to-end benchmark (bench/forward/run.sh):
// platform broker -> forwarder (tarnwick, or a mosquitto bridge) -> outside
// broker. Everything is measured from outside the forwarder: a publisher on
// the platform broker and a consumer on the outside broker live in this
// process; the forwarder's CPU time, RSS and thread count come from
// /proc/PID.
//
//   forward_bench records --out-port P --records N --per-record K --pool M [--template json] [--qos Q]
//       prints the gateway records for the stand-in platform service:
//       record r lists the uids u((r*K + j) % M), j < K, and publishes on
//       out/r<r> with QoS 0.
//   forward_bench load --bus-port P --out-port Q --pid PID --records N --name NAME [--no-probe]
//       probes until every uid reaches every record, then runs the latency
//       steps and steps the rate up; prints one "ROW|..." markdown row.
//   forward_bench relay --bus-port P --out-port Q
//       the least a forwarder can do: one thread, one libmosquitto client
//       on each broker, every message of data/# published on the outside
//       broker as it is (QoS 0, same topic), no decoding. Runs until killed.
//   forward_bench scale --bus-port P --out-port Q --api-port H --pid PID --records N
//                       --per-record K --pool M [--no-reload] [--reloads R]
//       time until every record delivers a probe, counted from the
//       forwarder's process start; peak threads and RSS; then PUT reload and
//       the time until every record delivers again (R times, default 1).
//       Prints "SCALE|..." rows.
//
// Every payload is a 250-byte DataMessage whose fields carry the step id
// (run), a sequence number (seq) and the send time (sent, CLOCK_MONOTONIC ns,
// shared by all processes of the machine). Latency is consumer arrival time
// minus sent. Rates are messages delivered at the outside broker per second:
// with N records sharing the uids, one incoming message is N deliveries.
#include <arpa/inet.h>
#include <dirent.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/cpu.h"

namespace {

constexpr size_t kPayload = 250;
// The load's shortest sleep between two writes of due messages.
constexpr int64_t kTickNs = 250'000;

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double BootSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t EpochMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void SleepNs(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  nanosleep(&ts, nullptr);
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "forward_bench: %s\n", msg.c_str());
  std::exit(1);
}

struct Args {
  std::map<std::string, std::string> kv;
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    if (it != kv.end()) return it->second;
    if (def.empty()) Die("missing --" + k);
    return def;
  }
  long Int(const std::string& k, long def = -1) const {
    return std::stol(Get(k, def < 0 ? "" : std::to_string(def)));
  }
  bool Has(const std::string& k) const { return kv.count(k) > 0; }
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") Die("bad argument " + std::string(arg));
    std::string k(arg.substr(2));
    bool has_value = i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--";
    a.kv[k] = has_value ? std::string(argv[++i]) : std::string(1, '1');
  }
  return a;
}

std::string Uid(long idx) {
  char b[32];
  int n = std::snprintf(b, sizeof b, "u%ld", idx);
  return std::string(b, static_cast<size_t>(n));
}

// ---- the forwarder process, seen through /proc ----

struct ProcStat {
  double cpu = 0;          // user + system seconds
  double start_boot = 0;   // process start, seconds since boot
};

ProcStat ReadStat(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ProcStat st;
  size_t close = s.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  std::string w;
  while (in >> w) fields.push_back(w);
  // After "pid (comm) ": state is field 3, utime 14, stime 15, starttime 22.
  if (fields.size() < 20) return st;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  st.cpu = (std::stod(fields[11]) + std::stod(fields[12])) / hz;
  st.start_boot = std::stod(fields[19]) / hz;
  return st;
}

// Context switches (voluntary and forced) of every thread of the process.
uint64_t ContextSwitches(int pid) {
  uint64_t total = 0;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(base.c_str()), &closedir);
  if (!dir) return 0;
  while (dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(base + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

struct ProcStatus {
  long threads = 0;
  long rss_kb = 0;
  long hwm_kb = 0;
};

ProcStatus ReadStatus(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  ProcStatus st;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) st.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) st.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) st.hwm_kb = std::stol(line.substr(6));
  }
  return st;
}

// Samples threads and RSS every 100 ms and keeps the peaks since Reset.
class Sampler {
 public:
  explicit Sampler(int pid) : pid_(pid), th_([this] { Loop(); }) {}
  ~Sampler() {
    stop_ = true;
    th_.join();
  }
  void Reset() {
    std::lock_guard lk(mu_);
    peak_ = ReadStatus(pid_);
  }
  ProcStatus Peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }

 private:
  void Loop() {
    while (!stop_) {
      ProcStatus s = ReadStatus(pid_);
      {
        std::lock_guard lk(mu_);
        peak_.threads = std::max(peak_.threads, s.threads);
        peak_.rss_kb = std::max(peak_.rss_kb, s.rss_kb);
        peak_.hwm_kb = std::max(peak_.hwm_kb, s.hwm_kb);
      }
      SleepNs(100'000'000);
    }
  }
  int pid_;
  std::mutex mu_;
  ProcStatus peak_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// ---- MQTT ends ----

// The load's own MQTT ends speak the protocol over plain sockets: one
// write carries every message due at a tick, one read takes whatever the
// broker has sent. A library client reads a packet in three or four calls
// and writes each publish on its own, which made the load tool cost as much
// CPU per message as the forwarder it measures.
namespace wire {

void PutLength(std::string& out, size_t n) {
  do {
    auto b = static_cast<uint8_t>(n % 128);
    n /= 128;
    if (n > 0) b |= 128;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

void PutString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.append(s);
}

void Packet(std::string& out, uint8_t head, const std::string& body) {
  out.push_back(static_cast<char>(head));
  PutLength(out, body.size());
  out.append(body);
}

// A long keep-alive: the load tool may sit idle for minutes (the scale run)
// and answers no pings; a connection the broker drops anyway is made again.
constexpr int kKeepAlive = 3600;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A connected MQTT 3.1.1 session with a clean session, CONNACK read.
int Open(int port, const std::string& id) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect to port " + std::to_string(port));
  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(static_cast<char>(kKeepAlive >> 8));
  body.push_back(static_cast<char>(kKeepAlive & 0xff));
  PutString(body, id);
  std::string pkt;
  Packet(pkt, 0x10, body);
  if (!WriteAll(fd, pkt)) Die("CONNECT to port " + std::to_string(port));
  uint8_t ack[4];
  size_t got = 0;
  while (got < sizeof ack) {
    ssize_t n = ::recv(fd, ack + got, sizeof ack - got, 0);
    if (n <= 0) Die("no CONNACK from port " + std::to_string(port));
    got += static_cast<size_t>(n);
  }
  if (ack[0] != 0x20 || ack[3] != 0) Die("connection refused by port " + std::to_string(port));
  return fd;
}

}  // namespace wire

// Publishes DataMessages (QoS 0) on the platform broker from the calling
// thread. Send only queues; Service and Flush write what is queued, in one
// call.
class Publisher {
 public:
  explicit Publisher(int port) : port_(port), fd_(wire::Open(port, Id())) {}
  ~Publisher() {
    Flush();
    wire::WriteAll(fd_, std::string_view("\xe0\x00", 2));  // DISCONNECT
    ::close(fd_);
  }

  void Send(long uid, long run, long seq) {
    // The pad field brings every payload to kPayload bytes.
    char head[256];
    int64_t sent = MonoNs();
    int n = std::snprintf(head, sizeof head,
                          R"({"modelId":"bench","nodeId":"n%ld","uid":"u%ld","time":%lld,)"
                          R"("fields":{"run":%ld,"seq":%ld,"sent":%lld,"temp":21.5,"pad":")",
                          uid, uid, static_cast<long long>(EpochMs()), run, seq, static_cast<long long>(sent));
    std::string body;
    wire::PutString(body, "data/" + Uid(uid));
    body.append(head, static_cast<size_t>(n));
    constexpr std::string_view tail = R"("},"inputMap":{}})";
    const size_t payload = static_cast<size_t>(n) + tail.size();
    if (payload < kPayload) body.append(kPayload - payload, 'x');
    body.append(tail);
    wire::Packet(out_, 0x30, body);
    if (out_.size() >= 64 * 1024) Service();
  }

  // Writes what is queued.
  void Service() {
    if (out_.empty()) return;
    if (!wire::WriteAll(fd_, out_)) {
      // The broker dropped the connection (a restart, or idle past the
      // keep-alive): connect again and send once more.
      ::close(fd_);
      fd_ = wire::Open(port_, Id());
      if (!wire::WriteAll(fd_, out_)) Die("publish to port " + std::to_string(port_));
    }
    out_.clear();
  }
  void Flush() { Service(); }

 private:
  static std::string Id() { return "bench-pub-" + std::to_string(getpid()); }

  int port_;
  int fd_;
  std::string out_;
};

// Subscribes "#" on the outside broker and books every message of the
// current run: distinct (record, seq) pairs, duplicates, latencies.
class Consumer {
 public:
  explicit Consumer(int port, int records)
      : records_(records), fd_(wire::Open(port, "bench-sub-" + std::to_string(getpid()))) {
    std::string body("\x00\x01", 2);  // packet id 1
    wire::PutString(body, "#");
    body.push_back(0);  // QoS 0
    std::string pkt;
    wire::Packet(pkt, 0x82, body);
    if (!wire::WriteAll(fd_, pkt)) Die("consumer subscribe");
    // The reader wakes up now and then to see whether it should stop.
    timeval tv{0, 50'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th_ = std::thread([this] { Read(); });
    int64_t deadline = MonoNs() + 5'000'000'000;
    while (!subscribed_ && MonoNs() < deadline) SleepNs(10'000'000);
    if (!subscribed_) Die("consumer: no SUBACK");
  }
  ~Consumer() {
    stop_ = true;
    th_.join();
    wire::WriteAll(fd_, std::string_view("\xe0\x00", 2));
    ::close(fd_);
  }
  // Starts booking messages of run; seq values below max_seq.
  void Begin(long run, long max_seq, bool keep_latency) {
    std::lock_guard lk(mu_);
    run_ = run;
    max_seq_ = max_seq;
    seen_.assign(static_cast<size_t>(records_), std::vector<uint8_t>(static_cast<size_t>(max_seq), 0));
    rec_got_.assign(static_cast<size_t>(records_), 0);
    got_ = dup_ = 0;
    lat_.clear();
    if (keep_latency) lat_.reserve(static_cast<size_t>(max_seq) * static_cast<size_t>(records_));
    sent_.clear();
    if (keep_latency) sent_.reserve(lat_.capacity());
    keep_lat_ = keep_latency;
    last_ns_ = 0;
  }

  struct Booked {
    uint64_t got = 0, dup = 0;
    int64_t last_ns = 0;
    long records_seen = 0;
    std::vector<int64_t> lat;
    std::vector<int64_t> sent;
  };
  Booked Take() {
    std::lock_guard lk(mu_);
    Booked b;
    b.got = got_;
    b.dup = dup_;
    b.last_ns = last_ns_;
    for (auto g : rec_got_) b.records_seen += g > 0;
    b.lat = std::move(lat_);
    b.sent = std::move(sent_);
    lat_.clear();
    sent_.clear();
    return b;
  }
  uint64_t Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<uint8_t> RecordsSeen() {
    std::lock_guard lk(mu_);
    std::vector<uint8_t> r(rec_got_.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = rec_got_[i] > 0;
    return r;
  }

 private:
  static bool Field(std::string_view p, std::string_view key, double* v) {
    size_t at = p.find(key);
    if (at == std::string_view::npos) return false;
    const char* from = p.data() + at + key.size();
    return std::from_chars(from, p.data() + p.size(), *v).ec == std::errc();
  }

  // Reads everything the broker sends and books every complete PUBLISH.
  void Read() {
    std::vector<char> buf(1 << 20);
    size_t have = 0;
    while (!stop_) {
      ssize_t n = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        if (!stop_) std::fprintf(stderr, "forward_bench: the outside broker closed the consumer's connection\n");
        return;
      }
      have += static_cast<size_t>(n);
      const int64_t now = MonoNs();
      size_t at = 0;
      for (;;) {
        // Fixed header: type and flags, then a length of one to four bytes.
        size_t len = 0, i = at + 1;
        int shift = 0;
        bool whole = false;
        while (i < have && shift <= 21) {
          auto b = static_cast<uint8_t>(buf[i++]);
          len |= static_cast<size_t>(b & 127) << shift;
          shift += 7;
          if ((b & 128) == 0) {
            whole = true;
            break;
          }
        }
        if (!whole || have - i < len) break;
        const auto type = static_cast<uint8_t>(buf[at]) >> 4;
        if (type == 3) Book(std::string_view(buf.data() + i, len), static_cast<uint8_t>(buf[at]), now);
        if (type == 9) subscribed_ = true;
        at = i + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
      if (have == buf.size()) buf.resize(buf.size() * 2);
    }
  }

  void Book(std::string_view pkt, uint8_t head, int64_t now) {
    if (pkt.size() < 2) return;
    const size_t tlen = static_cast<size_t>(static_cast<uint8_t>(pkt[0])) << 8 | static_cast<uint8_t>(pkt[1]);
    if (pkt.size() < 2 + tlen) return;
    std::string_view topic = pkt.substr(2, tlen);
    std::string_view p = pkt.substr(2 + tlen + (((head >> 1) & 3) != 0 ? 2 : 0));
    long rec = 0;
    if (topic.rfind("out/r", 0) == 0) {
      if (std::from_chars(topic.data() + 5, topic.data() + topic.size(), rec).ec != std::errc()) rec = -1;
    }
    double run = 0, seq = 0, sent = 0;
    bool ok = Field(p, "\"run\":", &run) && Field(p, "\"seq\":", &seq) && Field(p, "\"sent\":", &sent);
    std::lock_guard lk(mu_);
    if (!ok || static_cast<long>(run) != run_ || rec < 0 || rec >= records_ || seq < 0 ||
        seq >= static_cast<double>(max_seq_)) {
      return;
    }
    uint8_t& s = seen_[static_cast<size_t>(rec)][static_cast<size_t>(seq)];
    if (s) {
      ++dup_;
      return;
    }
    s = 1;
    ++got_;
    ++rec_got_[static_cast<size_t>(rec)];
    last_ns_ = now;
    if (keep_lat_) {
      lat_.push_back(now - static_cast<int64_t>(sent));
      sent_.push_back(static_cast<int64_t>(sent));
    }
  }

  int records_;
  int fd_;
  std::atomic<bool> stop_{false}, subscribed_{false};
  std::thread th_;
  std::mutex mu_;
  long run_ = -1, max_seq_ = 0;
  std::vector<std::vector<uint8_t>> seen_;
  std::vector<long> rec_got_;
  uint64_t got_ = 0, dup_ = 0;
  int64_t last_ns_ = 0;
  bool keep_lat_ = false;
  std::vector<int64_t> lat_;
  std::vector<int64_t> sent_;
};

// Waits until the consumer has booked want messages, or nothing new came
// for quiet_ns, or the deadline passed.
void Drain(Consumer& c, uint64_t want, int64_t quiet_ns, int64_t max_ns) {
  int64_t start = MonoNs(), last_change = start;
  uint64_t last = c.Got();
  while (last < want) {
    SleepNs(20'000'000);
    int64_t now = MonoNs();
    uint64_t g = c.Got();
    if (g != last) {
      last = g;
      last_change = now;
    }
    if (now - last_change > quiet_ns || now - start > max_ns) break;
  }
}

double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return NAN;
  size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  k = std::min(k, v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;  // µs
}

// ---- load ----

struct Step {
  double target = 0;     // delivered msg/s asked for
  double in_rate = 0;    // incoming msg/s actually published
  double delivered = 0;  // delivered msg/s, first publish to last arrival
  double loss = 0;       // fraction of expected deliveries missing
  uint64_t dup = 0;
  double cpu_per_100k = NAN;
  double switches_per_msg = NAN;  // context switches of the forwarder per delivery
  double own_cpu_per_100k = NAN;  // this tool's publisher and consumer
  double p50 = NAN, p99 = NAN, p999 = NAN;
  size_t slow_windows = 0, windows = 0;  // 100-ms windows (send time) holding a latency over 2 ms
  bool pass = false;
};

std::string Fmt(double v, const char* f = "%.0f") {
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

constexpr int64_t kSlowNs = 2'000'000;
constexpr int64_t kWindowNs = 100'000'000;

// One line per delivery: send time from the step's start and latency, µs.
void Dump(const std::string& path, const Consumer::Booked& b, int64_t start) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) Die("cannot write " + path);
  std::fprintf(f, "# sent_us latency_us\n");
  for (size_t i = 0; i < b.lat.size(); ++i) {
    std::fprintf(f, "%lld %lld\n", static_cast<long long>((b.sent[i] - start) / 1000),
                 static_cast<long long>(b.lat[i] / 1000));
  }
  std::fclose(f);
}

class Load {
 public:
  Load(const Args& a)
      : bus_port_(static_cast<int>(a.Int("bus-port"))),
        pid_(static_cast<int>(a.Int("pid"))),
        records_(a.Int("records")),
        pool_(a.Int("pool", 100)),
        dump_(a.Has("dump-latency") ? a.Get("dump-latency") : ""),
        consumer_(static_cast<int>(a.Int("out-port")), static_cast<int>(records_)),
        pub_(bus_port_) {}

  // Until every uid has reached every record once.
  bool Probe(int64_t max_ns) {
    int64_t deadline = MonoNs() + max_ns;
    while (MonoNs() < deadline) {
      long run = next_run_++;
      consumer_.Begin(run, pool_, false);
      for (long u = 0; u < pool_; ++u) pub_.Send(u, run, u);
      pub_.Flush();
      Drain(consumer_, static_cast<uint64_t>(pool_ * records_), 1'000'000'000, 2'000'000'000);
      if (consumer_.Got() == static_cast<uint64_t>(pool_ * records_)) return true;
    }
    return false;
  }

  Step Run(double delivered_rate, double seconds) {
    Step st;
    st.target = delivered_rate;
    double in_rate = delivered_rate / static_cast<double>(records_);
    long total = std::max(1L, std::lround(in_rate * seconds));
    long run = next_run_++;
    consumer_.Begin(run, total, true);
    double cpu0 = ReadStat(pid_).cpu, own0 = bench::OwnCpuSeconds();
    uint64_t cs0 = ContextSwitches(pid_);
    int64_t start = MonoNs();
    long n = 0;
    while (n < total) {
      int64_t el = MonoNs() - start;
      long due = std::min(total, static_cast<long>(static_cast<double>(el) * in_rate / 1e9) + 1);
      while (n < due) {
        pub_.Send(n % pool_, run, n);
        ++n;
      }
      if (n < total) {
        pub_.Service();
        int64_t next = start + static_cast<int64_t>(static_cast<double>(n) * 1e9 / in_rate);
        int64_t wait = next - MonoNs();
        // Sleeping at least a tick lets one write carry the messages due
        // meanwhile (two or three at 10,000/s), as a busy bus would.
        if (wait > 50'000) SleepNs(std::clamp<int64_t>(wait, kTickNs, 1'000'000));
      }
    }
    pub_.Flush();
    int64_t pub_end = MonoNs();
    uint64_t want = static_cast<uint64_t>(total) * static_cast<uint64_t>(records_);
    Drain(consumer_, want, 1'000'000'000, 5'000'000'000);
    double cpu1 = ReadStat(pid_).cpu, own1 = bench::OwnCpuSeconds();
    uint64_t cs1 = ContextSwitches(pid_);
    Consumer::Booked b = consumer_.Take();
    if (!dump_.empty()) Dump(dump_ + "." + std::to_string(run), b, start);
    st.in_rate = static_cast<double>(total) / (static_cast<double>(pub_end - start) / 1e9);
    double span = static_cast<double>(std::max(b.last_ns, pub_end) - start) / 1e9;
    st.delivered = static_cast<double>(b.got) / span;
    st.loss = 1.0 - static_cast<double>(b.got) / static_cast<double>(want);
    st.dup = b.dup;
    if (b.got > 0) {
      st.cpu_per_100k = (cpu1 - cpu0) / static_cast<double>(b.got) * 1e5;
      st.switches_per_msg = static_cast<double>(cs1 - cs0) / static_cast<double>(b.got);
      st.own_cpu_per_100k = (own1 - own0) / static_cast<double>(b.got) * 1e5;
    }
    // Latency from the second tenth of the run on: the first messages meet
    // cold caches and a broker that is still growing its buffers.
    std::vector<int64_t> lat(b.lat.begin() + static_cast<long>(b.lat.size() / 10), b.lat.end());
    st.p50 = Percentile(lat, 0.50);
    st.p99 = Percentile(lat, 0.99);
    st.p999 = Percentile(lat, 0.999);
    // Where the tail comes from: a tail spread over the whole step is the
    // forwarder's own; one packed into a few short windows is a stall that
    // the chain then drains.
    std::set<int64_t> windows, slow_windows;
    for (size_t i = b.lat.size() / 10; i < b.lat.size(); ++i) {
      int64_t w = (b.sent[i] - start) / kWindowNs;
      windows.insert(w);
      if (b.lat[i] > kSlowNs) slow_windows.insert(w);
    }
    st.slow_windows = slow_windows.size();
    st.windows = windows.size();
    // Passed: under 0.1% lost and the deliveries kept pace with the target.
    st.pass = st.loss < 0.001 && st.delivered >= 0.95 * delivered_rate;
    std::fprintf(stderr,
                 "  %-9s target %8.0f/s  published %8.0f in/s  delivered %8.0f/s  loss %6.3f%%  dup %llu  "
                 "p50/p99/p99.9 %s/%s/%s us  over 2 ms in %zu of %zu 100-ms windows  cpu %s s/100k  switches %s/msg  "
                 "(load tool %s s/100k)  %s\n",
                 "step", delivered_rate, st.in_rate, st.delivered, st.loss * 100,
                 static_cast<unsigned long long>(st.dup), Fmt(st.p50).c_str(), Fmt(st.p99).c_str(),
                 Fmt(st.p999).c_str(), st.slow_windows, st.windows, Fmt(st.cpu_per_100k, "%.3f").c_str(),
                 Fmt(st.switches_per_msg, "%.1f").c_str(),
                 Fmt(st.own_cpu_per_100k, "%.2f").c_str(), st.pass ? "ok" : "FAIL");
    SleepNs(300'000'000);
    return st;
  }

 private:
  int bus_port_;
  int pid_;
  long records_;
  long pool_;
  std::string dump_;  // --dump-latency PREFIX: every step's latencies to PREFIX.<run>
  Consumer consumer_;
  Publisher pub_;
  long next_run_ = 1;
};

std::string Lat(const Step& s) {
  std::string r = Fmt(s.p50) + " / " + Fmt(s.p99) + " / " + Fmt(s.p999);
  if (!s.pass) r += " (loss " + Fmt(s.loss * 100, "%.2f") + "%, " + Fmt(s.delivered) + "/s)";
  return r;
}

int RunLoad(const Args& a) {
  const std::string name = a.Get("name");
  const int pid = static_cast<int>(a.Int("pid"));
  const double lat_seconds = static_cast<double>(a.Int("lat-seconds", 5));
  const double step_seconds = static_cast<double>(a.Int("step-seconds", 3));
  Load load(a);
  std::fprintf(stderr, "== %s\n", name.c_str());
  // --no-probe: the forwarder is known to deliver already (an earlier run),
  // so exactly the steps' messages go through it.
  if (!a.Has("no-probe") && !load.Probe(60'000'000'000)) {
    Die(name + ": the forwarder never delivered a probe to every record");
  }
  if (a.Has("rate")) {
    // Steps at a fixed rate (for profiling, or to see how the tail varies
    // from step to step), no table row.
    for (long i = 0, n = a.Int("repeat", 1); i < n; ++i) load.Run(static_cast<double>(a.Int("rate")), lat_seconds);
    return 0;
  }
  Step at2k = load.Run(2000, lat_seconds);
  Step at10k = load.Run(10000, lat_seconds);

  // Step the rate up by a quarter until a step fails, then try once halfway
  // between the last pass and the failure.
  double rate = 10000, best_rate = 0;
  Step best;
  if (at10k.pass) {
    best = at10k;
    best_rate = 10000;
  } else if (at2k.pass) {
    best = at2k;
    best_rate = 2000;
    rate = 2000;
  }
  double failed = 0;
  for (;;) {
    rate *= 1.25;
    Step s = load.Run(rate, step_seconds);
    if (!s.pass) {
      failed = rate;
      break;
    }
    best = s;
    best_rate = rate;
    if (rate > 2e6) break;
  }
  if (failed > 0 && best_rate > 0) {
    Step s = load.Run((best_rate + failed) / 2, step_seconds);
    if (s.pass) best = s;
  }
  ProcStatus ps = ReadStatus(pid);
  std::printf("ROW|%s|%s|%s|%s|%s|%s|%s|%s|%.1f|%ld|%s\n", name.c_str(),
              best.pass ? Fmt(best.delivered).c_str() : "< 2000",
              best.pass ? Fmt(best.delivered / static_cast<double>(a.Int("records"))).c_str() : "-",
              Lat(at2k).c_str(), Lat(at10k).c_str(), Fmt(at10k.cpu_per_100k, "%.2f").c_str(),
              best.pass ? Fmt(best.cpu_per_100k, "%.2f").c_str() : "-", Fmt(at10k.switches_per_msg, "%.1f").c_str(),
              static_cast<double>(ps.hwm_kb) / 1024.0, ps.threads,
              best.pass ? Fmt(best.own_cpu_per_100k, "%.2f").c_str() : "-");
  return 0;
}

// ---- records ----

std::string JsonString(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + "\"";
}

int PrintRecords(const Args& a) {
  const long n = a.Int("records"), k = a.Int("per-record"), pool = a.Int("pool");
  const std::string port = a.Get("out-port");
  std::string tmpl;
  if (a.Get("template", "none") == "json") {
    // What a user writes for a JSON payload; printf keeps big whole numbers
    // out of exponent form.
    tmpl = R"({"device":"{{.Uid}}","run":{{printf "%.0f" .Fields.run}},"seq":{{printf "%.0f" .Fields.seq}},)"
           R"("sent":{{printf "%.0f" .Fields.sent}},"temp":{{.Fields.temp}},"at":{{.Time}}})";
  }
  std::string out = "[";
  for (long r = 0; r < n; ++r) {
    if (r) out += ",\n";
    out += R"({"id":"r)" + std::to_string(r) + R"(","name":"bench-)" + std::to_string(r) +
           R"(","type":"mqttClient","settings":{"url":"tcp://127.0.0.1:)" + port + R"(","clientid":"bench-)" +
           std::to_string(r) + R"(","topic":"out/r)" + std::to_string(r) +
           R"(","qos":)" + a.Get("qos", "0") + R"(,"timeout":10,"messageType":"realData","template":)" +
           JsonString(tmpl) + R"(,"node":[)";
    for (long j = 0; j < k; ++j) {
      long u = (r * k + j) % pool;
      if (j) out += ",";
      out += R"({"id":"n)" + std::to_string(u) + R"(","uid":")" + Uid(u) + R"("})";
    }
    out += "]}}";
  }
  out += "]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// ---- scale ----

// PUT /gateway/mqttclient/reload; the status line of the answer.
std::string PutReload(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect to the HTTP API");
  std::string req = "PUT /gateway/mqttclient/reload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) Die("write reload");
  std::string ans;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) ans.append(buf, static_cast<size_t>(n));
  close(fd);
  return ans.substr(0, ans.find("\r\n"));
}

// Follows $SYS/broker/subscriptions/count of the platform broker (published
// every second with sys_interval 1): a probe can reach a record through a
// bus subscription of the cycle before a reload, which is only dropped
// later, so the reload counts as done when the broker also holds every uid's
// subscription again after they were all dropped.
class SubscriptionCount {
 public:
  explicit SubscriptionCount(int port) {
    m_ = mosquitto_new(("bench-sys-" + std::to_string(getpid())).c_str(), true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "$SYS/broker/subscriptions/count", 0);
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      std::string v(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
      auto* self = static_cast<SubscriptionCount*>(obj);
      std::lock_guard lk(self->mu_);
      self->samples_.emplace_back(BootSeconds(), std::atol(v.c_str()));
    });
    if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) Die("$SYS connect");
    th_ = std::thread([this] {
      while (!stop_) mosquitto_loop(m_, 50, 1);
    });
  }
  ~SubscriptionCount() {
    stop_ = true;
    th_.join();
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
  }
  // The first time after from_boot that the count was at least n, after a
  // time it was below n when first_drop (every sample since from_boot
  // counts, so a dip that is already over is found too). Seconds since
  // from_boot; -1 when that has not happened max_s after from_boot.
  double WaitFor(long n, bool first_drop, double from_boot, double max_s) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        bool dropped = !first_drop;
        for (const auto& [at, c] : samples_) {
          if (at < from_boot) continue;
          if (c < n) dropped = true;
          if (dropped && c >= n) return at - from_boot;
        }
      }
      if (BootSeconds() - from_boot > max_s) return -1;
      SleepNs(20'000'000);
    }
  }

 private:
  mosquitto* m_;
  std::mutex mu_;
  std::vector<std::pair<double, long>> samples_;  // (seconds since boot, count)
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Publishes one probe to the last uid of every record that has not
// delivered one yet, every half second, until all have. Seconds taken, or
// -1 at the deadline.
double ProbeAll(Consumer& c, Publisher& pub, long run, long n, long k, long pool, double from_boot,
                double max_s) {
  c.Begin(run, 1, false);
  for (;;) {
    std::vector<uint8_t> seen = c.RecordsSeen();
    long missing = 0;
    std::set<long> uids;
    for (long r = 0; r < n; ++r) {
      if (seen[static_cast<size_t>(r)]) continue;
      ++missing;
      uids.insert((r * k + k - 1) % pool);
    }
    double el = BootSeconds() - from_boot;
    if (missing == 0) return el;
    if (el > max_s) {
      std::fprintf(stderr, "  %ld of %ld records never delivered a probe\n", missing, n);
      return -1;
    }
    for (long u : uids) pub.Send(u, run, 0);
    pub.Flush();
    SleepNs(500'000'000);
  }
}

// The forwarder's CPU use over 5 idle seconds, in percent of one core.
double IdleCpu(int pid) {
  double c0 = ReadStat(pid).cpu;
  SleepNs(5'000'000'000);
  return (ReadStat(pid).cpu - c0) / 5.0 * 100.0;
}

int RunScale(const Args& a) {
  const int pid = static_cast<int>(a.Int("pid"));
  const long n = a.Int("records"), k = a.Int("per-record"), pool = a.Int("pool");
  const double max_s = static_cast<double>(a.Int("max-seconds", 120));
  Sampler sampler(pid);
  sampler.Reset();
  Consumer consumer(static_cast<int>(a.Int("out-port")), static_cast<int>(n));
  Publisher pub(static_cast<int>(a.Int("bus-port")));
  SubscriptionCount subs(static_cast<int>(a.Int("bus-port")));
  // Every distinct uid, plus this tool's own $SYS subscription.
  const long want_subs = std::min(n * k, pool) + 1;
  const double start = ReadStat(pid).start_boot;
  double setup = ProbeAll(consumer, pub, 1, n, k, pool, start, max_s);
  double subscribed = subs.WaitFor(want_subs, false, start, max_s);
  setup = setup < 0 || subscribed < 0 ? -1 : std::max(setup, subscribed);
  ProcStatus during = sampler.Peak();
  const double setup_cpu = ReadStat(pid).cpu;
  double idle = IdleCpu(pid);
  ProcStatus after = ReadStatus(pid);
  std::printf("SCALE|%ld records, %ld uids (%ld per record)|start → all set up|%s|%.2f|%ld|%.1f|%ld|%.1f|%.1f\n",
              n, std::min(n * k, pool), k, setup < 0 ? "never" : Fmt(setup, "%.2f s").c_str(), setup_cpu,
              during.threads, static_cast<double>(during.rss_kb) / 1024.0, after.threads,
              static_cast<double>(after.rss_kb) / 1024.0, idle);
  std::fflush(stdout);
  if (a.Has("no-reload")) return 0;

  // Several reloads in a row: the RSS after each shows whether a cycle
  // leaves anything behind.
  const long reloads = a.Int("reloads", 1);
  for (long r = 1; r <= reloads; ++r) {
    sampler.Reset();
    const double cpu0 = ReadStat(pid).cpu;
    double t0 = BootSeconds();
    std::string status = PutReload(static_cast<int>(a.Int("api-port")));
    double put_s = BootSeconds() - t0;
    double again = ProbeAll(consumer, pub, 2 * r, n, k, pool, t0, max_s);
    double resubscribed = subs.WaitFor(want_subs, true, t0, max_s);
    std::fprintf(stderr, "  reload: every record delivered a probe after %.2f s; all uids subscribed again after %.2f s\n",
                 again, resubscribed);
    again = again < 0 || resubscribed < 0 ? -1 : std::max(again, resubscribed);
    // Messages still flow once the new cycle is complete.
    double flow = ProbeAll(consumer, pub, 2 * r + 1, n, k, pool, BootSeconds(), max_s);
    ProcStatus during2 = sampler.Peak();
    const double reload_cpu = ReadStat(pid).cpu - cpu0;
    double idle2 = IdleCpu(pid);
    ProcStatus after2 = ReadStatus(pid);
    std::printf("SCALE|%ld records: PUT reload #%ld (%s, answered in %s)|reload → all set up again; then a probe per "
                "record %s|%s|%.2f|%ld|%.1f|%ld|%.1f|%.1f\n",
                n, r, status.c_str(), Fmt(put_s * 1000, "%.0f ms").c_str(),
                flow < 0 ? "NOT all delivered" : ("delivered in " + Fmt(flow, "%.2f s")).c_str(),
                again < 0 ? "never" : Fmt(again, "%.2f s").c_str(), reload_cpu, during2.threads,
                static_cast<double>(during2.rss_kb) / 1024.0, after2.threads,
                static_cast<double>(after2.rss_kb) / 1024.0, idle2);
  }
  return 0;
}

// One thread polls both clients; a message read from the platform broker is
// written to the outside broker before the next read.
int RunRelay(const Args& a) {
  mosquitto* in = mosquitto_new(("bench-relay-in-" + std::to_string(getpid())).c_str(), true, nullptr);
  mosquitto* out = mosquitto_new(("bench-relay-out-" + std::to_string(getpid())).c_str(), true, nullptr);
  for (mosquitto* m : {in, out}) {
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  }
  mosquitto_user_data_set(in, out);
  mosquitto_connect_callback_set(in, [](mosquitto* m, void*, int rc) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, "data/#", 0);
  });
  mosquitto_message_callback_set(in, [](mosquitto*, void* o, const mosquitto_message* msg) {
    mosquitto_publish(static_cast<mosquitto*>(o), nullptr, msg->topic, msg->payloadlen, msg->payload, 0, false);
  });
  if (mosquitto_connect(out, "127.0.0.1", static_cast<int>(a.Int("out-port")), 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_connect(in, "127.0.0.1", static_cast<int>(a.Int("bus-port")), 60) != MOSQ_ERR_SUCCESS) {
    Die("relay connect");
  }
  int64_t next_misc = 0;
  for (;;) {
    mosquitto* ms[2] = {in, out};
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) {
      fds[i].fd = mosquitto_socket(ms[i]);
      fds[i].events = static_cast<short>(POLLIN | (mosquitto_want_write(ms[i]) ? POLLOUT : 0));
      fds[i].revents = 0;
    }
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) Die("relay poll");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & POLLIN) mosquitto_loop_read(ms[i], 64);
      if (fds[i].revents & POLLOUT) mosquitto_loop_write(ms[i], 64);
    }
    if (mosquitto_want_write(out)) mosquitto_loop_write(out, 64);
    if (MonoNs() >= next_misc) {
      mosquitto_loop_misc(in);
      mosquitto_loop_misc(out);
      next_misc = MonoNs() + 1'000'000'000;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: forward_bench records|load|scale --key value ...");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  mosquitto_lib_init();
  Args a = Parse(argc, argv);
  std::string mode = argv[1];
  int rc = 1;
  if (mode == "records") {
    rc = PrintRecords(a);
  } else if (mode == "load") {
    rc = RunLoad(a);
  } else if (mode == "scale") {
    rc = RunScale(a);
  } else if (mode == "relay") {
    rc = RunRelay(a);
  } else {
    Die("unknown mode " + mode);
  }
  mosquitto_lib_cleanup();
  return rc;
}
