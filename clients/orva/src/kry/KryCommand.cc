/*
 * Turns an argument vector into a job for the command runner. MakeJob resolves the program and
 * sets up streams and environment; Run then waits for the job, while Spawn leaves it in the
 * background. A program that cannot be resolved ends the call before anything is started.
 */
#include "KryCommand.h"

#include <unistd.h>

namespace KryCommand {

const char *const kPath = "/usr/bin:/bin";

namespace {

// The program's full path: as given when it holds a '/', else the first
// executable of that name in kPath; "" when there is none.
std::string Resolve(const std::string &name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  // These directories repeat kPath in its order, so a change to one needs the same change in the
  // other.
  for (const char *dir : {"/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) {
      return p;
    }
  }
  return "";
}

}  // namespace

bool MakeJob(const std::vector<std::string> &argv, CommandJob &job, std::string &error, bool withStderr) {
  if (argv.empty()) {
    error = "no program";
    return false;
  }
  // Starts from defaults, so nothing from an earlier use of the caller's job survives.
  job = CommandJob();
  job.argv = argv;
  job.argv[0] = Resolve(argv[0]);
  if (job.argv[0].empty()) {
    error = argv[0] + ": not found in " + kPath;
    return false;
  }
  // Built from the caller's argv, so the text shows the name as given, not the resolved path.
  job.text = Text(argv);
  job.inheritEnv = false;
  job.env = {std::string("PATH=") + kPath};
  job.in = CommandJob::In::kNull;
  job.out = CommandJob::Out::kCollect;
  job.err = withStderr ? CommandJob::Out::kToOut : CommandJob::Out::kNull;
  return true;
}

int Run(const std::vector<std::string> &argv, std::string &output, const std::string *input, bool withStderr) {
  output.clear();
  CommandJob job;
  if (!MakeJob(argv, job, output, withStderr)) {
    return -1;
  }
  if (input) {
    job.in = CommandJob::In::kText;
    job.input = *input;
  }
  CommandRun run;
  int rc = RunCommand(job, run);
  // A failure reason replaces whatever output was collected before it.
  output = run.failure.empty() ? run.out : run.failure;
  return rc;
}

pid_t Spawn(const std::vector<std::string> &argv, int *outFd, std::string &error) {
  CommandJob job;
  if (!MakeJob(argv, job, error)) {
    return -1;
  }
  return SpawnCommand(job, outFd, error);
}

bool Kill(pid_t pid) { return KillCommand(pid); }

std::string Text(const std::vector<std::string> &argv) {
  std::string s;
  for (const std::string &a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace KryCommand
