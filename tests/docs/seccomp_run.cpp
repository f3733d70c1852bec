// Runs a program under a system-call filter like the one the systemd unit
// puts on the service, so a test can show the service still serves under it
// without systemd as PID 1:
//
//   seccomp_run ALLOWED_CALLS_FILE FAMILY... -- PROGRAM ARGS...
//
// ALLOWED_CALLS_FILE lists system call names, one a line (names unknown on
// this architecture are skipped). Any other call, and any call of another
// architecture, kills the process (SIGSYS), so a call the service needs but
// the unit denies shows as a dead process rather than a quiet EPERM.
// socket() is allowed only for the address families named (inet, inet6,
// unix); others fail with EAFNOSUPPORT, as under RestrictAddressFamilies=.
// No new privileges are possible afterwards (the filter requires it).
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

int Family(const std::string& name) {
  if (name == "inet") return AF_INET;
  if (name == "inet6") return AF_INET6;
  if (name == "unix") return AF_UNIX;
  return -1;
}

// A comparison of socket()'s first argument, the address family.
scmp_arg_cmp Family0(scmp_compare op, int family) {
  return scmp_arg_cmp{0, op, static_cast<scmp_datum_t>(family), 0};
}

int Usage() {
  std::fprintf(stderr, "usage: seccomp_run ALLOWED_CALLS_FILE [inet|inet6|unix]... -- PROGRAM ARGS...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "seccomp_run: cannot read %s\n", argv[1]);
    return 2;
  }
  std::set<int> families;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    int f = Family(argv[i]);
    if (f < 0) return Usage();
    families.insert(f);
  }
  if (i + 1 >= argc) return Usage();
  char** program = argv + i + 1;

  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (ctx == nullptr) {
    std::fprintf(stderr, "seccomp_run: seccomp_init failed\n");
    return 2;
  }
  const int socket_nr = seccomp_syscall_resolve_name("socket");
  bool socket_allowed = false;
  std::string name;
  while (std::getline(in, name)) {
    if (name.empty()) continue;
    int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;
    if (nr == socket_nr) {
      socket_allowed = true;
      continue;
    }
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0); rc != 0) {
      std::fprintf(stderr, "seccomp_run: rule for %s: %s\n", name.c_str(), std::strerror(-rc));
      return 2;
    }
  }
  if (socket_allowed) {
    // Every family number below 64 gets its own rule; higher ones are
    // refused together.
    constexpr int kFamilies = 64;
    for (int f = 0; f < kFamilies; ++f) {
      const uint32_t action = families.count(f) ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EAFNOSUPPORT);
      if (seccomp_rule_add(ctx, action, socket_nr, 1, Family0(SCMP_CMP_EQ, f)) != 0) return 2;
    }
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), socket_nr, 1, Family0(SCMP_CMP_GE, kFamilies)) != 0) {
      return 2;
    }
  }
  if (int rc = seccomp_load(ctx); rc != 0) {
    std::fprintf(stderr, "seccomp_run: seccomp_load: %s\n", std::strerror(-rc));
    return 2;
  }
  seccomp_release(ctx);
  execvp(program[0], program);
  std::fprintf(stderr, "seccomp_run: exec %s: %s\n", program[0], std::strerror(errno));
  return 127;
}
