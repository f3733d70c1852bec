/*
 * Lets tests run real programs and watch them from outside, with scratch folders, child processes,
 * HTTP requests and polling. A child's stdout and stderr go to two temporary files instead of
 * pipes, so a full pipe can't block it and its output can be reread while it runs. Wait is where a
 * child is reaped; Running, Signal and the destructor depend on the exit flag it sets. WaitFor is
 * the general polling loop, and WaitForOutput runs it over the two captured files.
 */
#include "tests/support/support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tw::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "twtest-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable buffer, and tmpl is the
  // real path only after this call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the test program.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p.string();
}

std::string TempDir::Read(const std::string& rel) const { return ReadFile((fs::path(path_) / rel).string()); }

// A file that can't be opened reads as an empty string, so callers can't tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::map<std::string, std::string>& env) {
  char tmpl_out[] = "/tmp/twproc-out-XXXXXX";
  char tmpl_err[] = "/tmp/twproc-err-XXXXXX";
  int out_fd = ::mkstemp(tmpl_out);
  int err_fd = ::mkstemp(tmpl_err);
  out_path_ = tmpl_out;
  err_path_ = tmpl_err;

  // The parent's entries go in first and env overwrites them, so each name reaches the child once.
  // All of this is built before the fork, because allocating in the child of a multi-threaded
  // process can deadlock.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Only the first '=' splits, so "A=b=c" gives the name A and the value "b=c".
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : merged) env_strs.push_back(k + "=" + v);
  // Pointers are taken only once env_strs is complete; a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // The child must not inherit a blocked signal mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Changing folder comes before execve, so a relative argv[0] is resolved from cwd. A failure
    // here or in execve shows up in Wait as status 127.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    ::execve(cargv[0], cargv.data(), envp.data());
    // _exit skips exit handlers and stdio flushing, which would otherwise repeat the parent's
    // buffered output.
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
}

Process::~Process() {
  // Once a child is reaped its pid may belong to another process, so it must not be signalled
  // again.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// Checks for the exit before the deadline, so even a zero timeout polls once. After the first reap
// the stored status is returned, since waitpid can't report the same child twice.
int Process::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by SIGKILL (9) gives 128 + 9 = 137. Real statuses are never negative, so -1
      // can only mean a time-out.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// May reap the child as a side effect; a later Wait then returns the recorded status.
bool Process::Running() { return !exited_ && Wait(std::chrono::milliseconds(0)) == -1; }

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos; },
                 timeout);
}

// The lookup is exact and WriteHeader stores lower-case names, so name must be lower case. A
// missing header and an empty one both give ""; HeaderCount tells them apart.
std::string HttpResult::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

size_t HttpResult::HeaderCount(const std::string& name) const { return headers.count(name); }

namespace {
// libcurl may deliver the body in several pieces, hence append. Returning any other count than it
// passed in would abort the transfer.
size_t WriteBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}
size_t WriteHeader(char* p, size_t size, size_t n, void* ud) {
  auto* h = static_cast<std::multimap<std::string, std::string>*>(ud);
  std::string line(p, size * n);
  // "Content-Type: text/html\r\n" is stored as "content-type" and "text/html". The blank line that
  // ends the headers has no colon and is dropped.
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    h->emplace(k, v);
  }
  return size * n;
}
}  // namespace

HttpResult Http(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::string>& headers, long timeout_ms) {
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY, libcurl would wait for a body that
  // a HEAD answer never carries.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  struct curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(c);
  // A 404 or 405 is still CURLE_OK here, so status stays 0 only when the transfer itself failed.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

// cond runs at least once and is never interrupted, so a slow one can overrun the timeout.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::vector<std::string> ChromiumArgs(const std::string& profile_dir, std::vector<std::string> extra,
                                      int virtual_time_ms) {
  std::vector<std::string> args = {
      kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile_dir + "/profile", "--window-size=1280,1400",
      "--virtual-time-budget=" + std::to_string(virtual_time_ms)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Without TW_BUILD_DIR, the nearest parent folder holding CMakeCache.txt is taken as the build
// folder. If there is none, rel comes back unchanged.
std::string BuiltProgram(const std::string& rel) {
  const char* dir = std::getenv("TW_BUILD_DIR");
  if (dir && *dir) return (fs::path(dir) / rel).string();
  // Tests live in <build>/tests/<lib>/; walk up to the build folder.
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  for (fs::path p = self; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt")) return (p / rel).string();
  }
  return rel;
}

}  // namespace tw::test
