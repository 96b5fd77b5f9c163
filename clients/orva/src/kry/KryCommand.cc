#include "KryCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KryCommand {

const char *const kPath = "/usr/bin:/bin";

namespace {

// The program's full path: as given when it holds a '/', else the first
// executable of that name in kPath; "" when there is none.
std::string Resolve(const std::string &name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  for (const char *dir : {"/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) {
      return p;
    }
  }
  return "";
}

struct SpawnResult {
  pid_t pid = -1;
  std::string error;
};

// Starts argv with stdin from 'inFd' (or /dev/null when -1) and stdout and
// stderr on 'outFd'; every other descriptor is closed in the child.
SpawnResult Start(const std::vector<std::string> &argv, int inFd, int outFd, bool withStderr = true) {
  SpawnResult r;
  if (argv.empty()) {
    r.error = "no program";
    return r;
  }
  std::string path = Resolve(argv[0]);
  if (path.empty()) {
    r.error = argv[0] + ": not found in " + kPath;
    return r;
  }
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  std::string pathVar = std::string("PATH=") + kPath;
  char *env[] = {const_cast<char *>(pathVar.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (withStderr) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Threads of the agent block some signals; the child starts clean.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&r.pid, path.c_str(), &actions, &attr, args.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.pid = -1;
    r.error = std::string("spawn failed: ") + strerror(rc);
  }
  return r;
}

int Reap(pid_t pid) {
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

}  // namespace

int Run(const std::vector<std::string> &argv, std::string &output, const std::string *input, bool withStderr) {
  output.clear();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    output = std::string("pipe failed: ") + strerror(errno);
    return -1;
  }
  int in[2] = {-1, -1};
  if (input && pipe2(in, O_CLOEXEC) != 0) {
    output = std::string("pipe failed: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return -1;
  }
  SpawnResult s = Start(argv, in[0], out[1], withStderr);
  close(out[1]);
  if (in[0] >= 0) {
    close(in[0]);
  }
  if (s.pid < 0) {
    close(out[0]);
    if (in[1] >= 0) {
      close(in[1]);
    }
    output = s.error;
    return -1;
  }
  // Feed the input and drain the output together, so that a child that
  // answers before it has read everything never blocks either side.
  size_t written = 0;
  int inFd = in[1];
  if (inFd >= 0) {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    if (input->empty()) {
      close(inFd);
      inFd = -1;
    }
  }
  char buf[4096];
  bool outOpen = true;
  while (outOpen || inFd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; i++) {
      if (fds[i].fd == out[0] && fds[i].revents) {
        ssize_t r = read(out[0], buf, sizeof buf);
        if (r > 0) {
          output.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          outOpen = false;
        }
      } else if (fds[i].fd == inFd && fds[i].revents) {
        ssize_t w = write(inFd, input->data() + written, input->size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
        }
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input->size()) {
          close(inFd);
          inFd = -1;
        }
      }
    }
  }
  if (inFd >= 0) {
    close(inFd);
  }
  close(out[0]);
  return Reap(s.pid);
}

pid_t Spawn(const std::vector<std::string> &argv, int *outFd, std::string &error) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = strerror(errno);
    return -1;
  }
  SpawnResult s = Start(argv, -1, out[1]);
  close(out[1]);
  if (s.pid < 0) {
    close(out[0]);
    error = s.error;
    return -1;
  }
  *outFd = out[0];
  return s.pid;
}

int Wait(pid_t pid) { return Reap(pid); }

void Drain(int fd, std::string &output) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
}

bool Kill(pid_t pid) {
  if (pid <= 0) {
    return false;
  }
  if (kill(pid, SIGKILL) != 0) {
    return false;
  }
  Reap(pid);
  return true;
}

std::string Text(const std::vector<std::string> &argv) {
  std::string s;
  for (const std::string &a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace KryCommand
