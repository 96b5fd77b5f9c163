// Running the second platform's tools and scripts without a shell, through
// orva's one command runner (Command.h): an argument vector, the program
// looked up in /usr/bin:/bin only, and an environment holding nothing but
// that PATH. Whatever a caller passes as an argument stays one argument.
//
// Every function may be called from any thread.
#ifndef ORVA_KRY_KRY_COMMAND_H
#define ORVA_KRY_KRY_COMMAND_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "Command.h"

namespace KryCommand {

// The fixed search path of every program started here.
extern const char *const kPath;

// The runner's description of argv: standard input /dev/null, standard
// output collected, standard error with it ('withStderr') or to /dev/null.
// False with the reason in 'error' when the program is not found.
bool MakeJob(const std::vector<std::string> &argv, CommandJob &job, std::string &error, bool withStderr = true);

// Runs argv and waits for it, within the runner's time-out and output
// bound. Standard output and standard error are collected into 'output';
// 'input', when given, is written to standard input (no line end added),
// else standard input is /dev/null. Without 'withStderr' standard error
// goes to /dev/null, for output that is data. Returns the exit status, the
// raw wait status when a signal ended it, or -1 when the program could not
// be started or was cut (then 'output' holds the reason).
int Run(const std::vector<std::string> &argv, std::string &output, const std::string *input = nullptr,
        bool withStderr = true);

// Starts argv in the background with standard output and standard error on
// a pipe whose read end goes to '*outFd' (close-on-exec). Returns the pid,
// or -1 with the reason in 'error'. The caller ends it with Kill.
pid_t Spawn(const std::vector<std::string> &argv, int *outFd, std::string &error);

// Kills 'pid' with what it started and reaps it, within a bounded wait.
// True when a process was there.
bool Kill(pid_t pid);

// argv joined by blanks, for log lines.
std::string Text(const std::vector<std::string> &argv);

}  // namespace KryCommand

#endif
