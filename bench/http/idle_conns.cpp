// Opens N keep-alive connections to host:port, sends one request on each,
// reads the answer, and keeps them all open and idle until stdin closes or
// the given number of seconds has passed. Prints how many are open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: idle_conns HOST PORT COUNT SECONDS\n");
    return 2;
  }
  const char* host = argv[1];
  int port = std::atoi(argv[2]);
  int count = std::atoi(argv[3]);
  int seconds = std::atoi(argv[4]);
  sockaddr_in a = ClientSetUp(host, port);
  std::string req = "GET /gateway/mqttclient/none HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      break;
    }
    if (write(fd, req.data(), req.size()) < 0 || read(fd, buf, sizeof buf) <= 0) {
      std::perror("request");
      close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::printf("open idle keep-alive connections: %zu\n", fds.size());
  std::fflush(stdout);
  sleep(static_cast<unsigned>(seconds));
  for (int fd : fds) close(fd);
  return 0;
}
