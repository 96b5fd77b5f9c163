// vantic's command line end to end, inside the sandbox: vantic with the
// master controller and orv-agent stand-ins, the real ovs-appctl on
// "/var/run/dravon/vantic/vantic-cli". Prints one line: what
// "controller/connection" answered, the socket's mode, and that SIGTERM
// removed the socket. Exits 0 when it all happened, 1 otherwise.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cliAppctl.h"
#include "roadApps.h"

namespace {

const char kSocket[] = "/var/run/dravon/vantic/vantic-cli";

bool SocketExists() {
  struct stat st;
  return lstat(kSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string Steps(Testbed::VanticRoad &road, std::string *line) {
  if (!Testbed::WaitUntil(SocketExists, 10000)) {
    return std::string("no socket at ") + kSocket;
  }
  struct stat st;
  stat(kSocket, &st);
  clitest::AppctlResult conn = clitest::Appctl(kSocket, {"controller/connection"});
  if (conn.status != 0 || conn.out.find("\"connected\"") == std::string::npos) {
    return "controller/connection answered " + conn.out + conn.err;
  }
  road.Vantic().Signal(SIGTERM);
  int status = road.Vantic().Wait();
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM || SocketExists()) {
    return "SIGTERM did not end vantic and remove its socket";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
  std::string answer = conn.out.substr(0, conn.out.find_last_not_of('\n') + 1);
  *line = std::string("ovs-appctl -t ") + kSocket + " controller/connection -> " + answer + " (socket mode " + mode +
          "; SIGTERM removed it)";
  return "";
}

}  // namespace

int main() {
  std::filesystem::create_directories(std::filesystem::path(kSocket).parent_path());
  return Testbed::RunDemo("cli", "", Testbed::SliceLengthTlv(), Steps);
}
