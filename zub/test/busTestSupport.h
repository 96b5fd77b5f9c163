// Helpers for the tests of both bus clients (the library and the agent's own
// client), free of either one's interface.
#ifndef ZUB_TEST_BUS_TEST_SUPPORT_H
#define ZUB_TEST_BUS_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace zubtest {

// A descriptor of its own, closed on exec.
inline int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Runs 'open' while every descriptor below the select() limit is taken, so
// the socket it opens gets one at or above it; afterwards frees them and
// restores the descriptor limit. Returns what 'open' returned, or -3 when
// the limit could not be raised.
template <typename Open>
int WithLowDescriptorsTaken(Open open) {
  rlimit old;
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit raised = old;
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, 1200);
  raised.rlim_max = std::max<rlim_t>(old.rlim_max, 1200);
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return -3;
  }
  std::vector<int> fillers;
  for (;;) {
    int fd = OpenNull();
    if (fd < 0) {
      break;
    }
    fillers.push_back(fd);
    if (fd >= FD_SETSIZE - 1) {
      break;
    }
  }
  int rc = open();
  for (int fd : fillers) {
    close(fd);
  }
  setrlimit(RLIMIT_NOFILE, &old);
  return rc;
}

}  // namespace zubtest

#endif
