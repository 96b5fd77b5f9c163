// Probe run inside the sandbox by sandboxTest.sh: binds the bus agent's fixed
// port, writes a file under /etc/dravon, then waits on a barrier folder shared
// by every probe so that all of them hold the port at the same time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BARRIER_DIR NAME COUNT\n", argv[0]);
    return 2;
  }
  const std::filesystem::path barrier = argv[1];
  const std::string name = argv[2];
  const int count = std::stoi(argv[3]);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9002);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    std::perror("bind 127.0.0.1:9002");
    return 1;
  }
  std::ofstream(std::filesystem::path("/etc/dravon") / name) << name << '\n';
  if (!std::filesystem::exists(std::filesystem::path("/etc/dravon") / name)) {
    std::fprintf(stderr, "could not write /etc/dravon/%s\n", name.c_str());
    return 1;
  }
  std::ofstream(barrier / name).flush();

  // Hold the port until every probe has bound it too.
  for (int i = 0; i < 600; ++i) {
    int seen = 0;
    for (auto &e : std::filesystem::directory_iterator(barrier)) {
      (void)e;
      ++seen;
    }
    if (seen >= count) {
      close(fd);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "%s: the other probes never bound the port\n", name.c_str());
  return 1;
}
