#include "blobtext.h"

#include <fcntl.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ruleProgramReader.h"
#include "wireText.h"

namespace blobtext {

using controller::virt::executable::ExecutableMsg;

int WriteText(const ExecutableMsg &program, int fd) {
  google::protobuf::io::FileOutputStream out(fd);
  // The settings of the library's debug form.
  google::protobuf::TextFormat::Printer printer;
  printer.SetExpandAny(true);
  const bool printed = printer.Print(program, &out);
  // The stream goes on after short writes; it keeps the first error.
  if (!out.Flush() || !printed) return out.GetErrno() != 0 ? out.GetErrno() : EIO;
  return 0;
}

namespace {

const char kUsageText[] = "usage: blobtext FILE.TARVO OUTPUT\n";

void Usage() { std::fputs(kUsageText, stderr); }

// The decompressed program and, when it printed straight from its bytes,
// its text; otherwise the parsed message.
struct Program {
  std::string bytes;
  std::string text;
  bool fromBytes = false;
  google::protobuf::Arena arena{[] {
    // A large program is hundreds of thousands of small strings, which
    // the heap would allocate and free one by one.
    google::protobuf::ArenaOptions o;
    o.start_block_size = 1 << 20;
    o.max_block_size = 64 << 20;
    return o;
  }()};
  ExecutableMsg *message = nullptr;
};

bool Load(int fd, Program *p) {
  {
    std::string file;
    if (!flowforge::ReadWholeFile(fd, &file)) return false;
    if (!flowforge::InflateRuleProgram(reinterpret_cast<const uint8_t *>(file.data()), file.size(), &p->bytes)) {
      return false;
    }
  }
  const auto *data = reinterpret_cast<const uint8_t *>(p->bytes.data());
  p->text.reserve(p->bytes.size() * 3);  // the text runs about two to three times the bytes
  p->fromBytes = AppendWireText(ExecutableMsg::descriptor(), data, p->bytes.size(), &p->text);
  if (p->fromBytes) return true;
  p->text.clear();
  p->message = google::protobuf::Arena::CreateMessage<ExecutableMsg>(&p->arena);
  return p->message->ParseFromArray(data, static_cast<int>(p->bytes.size()));
}

}  // namespace

int BlobtextMain(int argc, char **argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsageText, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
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
  Program program;
  const bool read = Load(in, &program);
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
  int error = 0;
  if (program.fromBytes) {
    if (flowforge::WriteFully(out, program.text.data(), program.text.size()) != program.text.size()) error = errno;
  } else {
    error = WriteText(*program.message, out);
  }
  if (close(out) != 0 && error == 0) error = errno;
  if (error != 0) {
    std::fprintf(stderr, "Failed to write text output file, written = %zd, err=%s\n", ssize_t{-1},
                 std::strerror(error));
    return 1;
  }
  return 0;
}

}  // namespace blobtext
