#include "blobtext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ruleProgramReader.h"

namespace blobtext {

using controller::virt::executable::ExecutableMsg;

std::string Render(const ExecutableMsg &program) { return program.DebugString(); }

namespace {

void Usage() { std::fputs("usage: blobtext FILE.TARVO OUTPUT\n", stderr); }

// Writes all of 'text'; reports a failure with the count of the failing
// write and the error text.
bool WriteText(int fd, const std::string &text) {
  long failed = -1;
  if (flowforge::WriteFully(fd, text.data(), text.size(), &failed) == text.size()) return true;
  std::fprintf(stderr, "Failed to write text output file, written = %ld, err=%s\n", failed, std::strerror(errno));
  return false;
}

}  // namespace

int BlobtextMain(int argc, char **argv) {
  if (getopt(argc, argv, "") != -1) {
    Usage();
    return 1;
  }
  if (argc != 3) {
    std::fprintf(stderr, "Expecting 2 arguments. Given = %d\n", argc - 1);
    Usage();
    return 1;
  }
  const char *tarvo = argv[1];
  const char *output = argv[2];
  int in = open(tarvo, O_RDONLY | O_NOCTTY);
  if (in < 0) {
    std::fprintf(stderr, "Failed to open the tarvo file '%s'.\n", tarvo);
    return 1;
  }
  ExecutableMsg program;
  const bool read = flowforge::ReadRuleProgram(in, &program);
  close(in);
  if (!read) {
    std::fprintf(stderr, "Failed to parse the tarvo '%s'.\n", tarvo);
    return 1;
  }
  // Truncated, so a shorter text leaves nothing of an older, longer one;
  // an existing file keeps its mode.
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0700);
  if (out < 0) {
    std::fprintf(stderr, "Failed to open the output file '%s'.\n", output);
    return 1;
  }
  bool ok = WriteText(out, Render(program));
  if (close(out) != 0 && ok) {
    std::fprintf(stderr, "Failed to write text output file, written = %ld, err=%s\n", -1L, std::strerror(errno));
    ok = false;
  }
  return ok ? 0 : 1;
}

}  // namespace blobtext
