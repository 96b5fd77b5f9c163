#include "blobtext.h"

#include <fcntl.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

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

using flowforge::InflateStream;
using flowforge::kMaxProgramBytes;
using flowforge::Refusal;
namespace io = google::protobuf::io;

// Hands out what 'in' reads and writes a copy of it to 'fd' as it goes.
class CopyingStream : public io::ZeroCopyInputStream {
 public:
  CopyingStream(io::ZeroCopyInputStream *in, int fd) : in_(in), fd_(fd) {}

  bool Next(const void **data, int *size) override {
    if (error_ != 0 || !in_->Next(data, size)) return false;
    // Bytes backed up were copied when they were first handed out.
    const int again = std::min(*size, backedUp_);
    backedUp_ -= again;
    const size_t fresh = static_cast<size_t>(*size - again);
    if (flowforge::WriteFully(fd_, static_cast<const char *>(*data) + again, fresh) != fresh) {
      error_ = errno;
      return false;
    }
    return true;
  }
  void BackUp(int count) override {
    in_->BackUp(count);
    backedUp_ += count;
  }
  bool Skip(int count) override {
    const void *data;
    int n;
    while (count > 0) {
      if (!Next(&data, &n)) return false;
      if (n > count) BackUp(n - count);
      count -= std::min(n, count);
    }
    return true;
  }
  int64_t ByteCount() const override { return in_->ByteCount(); }

  // The error number of the copy's failed write, or 0.
  int Error() const { return error_; }

 private:
  io::ZeroCopyInputStream *in_;
  int fd_;
  int backedUp_ = 0;
  int error_ = 0;
};

// An unlinked file in $TMPDIR (or /tmp), open for reading and writing;
// -1 with errno set when none can be made.
int AnonymousFile(std::string *dir) {
  const char *tmp = std::getenv("TMPDIR");
  *dir = tmp && *tmp ? tmp : "/tmp";
  const int fd = open(dir->c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // A file system without unnamed files.
  std::string name = *dir + "/.blobtext-XXXXXX";
  const int named = mkstemp(&name[0]);
  if (named >= 0) unlink(name.c_str());
  return named;
}

// The rule-program file, still compressed, read again from its start for
// each pass over it: a regular file in place, anything else (a pipe, a
// device) from the copy its first pass makes in an unlinked temporary
// file. Memory holds a chunk of it, whatever its size and kind.
struct Source {
  int fd = -1;        // where the passes read: the file or its copy
  uint64_t size = 0;  // decompressed bytes
  bool ok = false;    // compressed well, within kMaxProgramBytes (or empty)
  Refusal refusal = Refusal::kNone;
  std::string failure;  // why it could not be read, when that was not the bytes
  // How its unknown fields print, once a pass found it.
  std::unique_ptr<blobtext::UnknownPlan> plan;

  Source() = default;
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;
  ~Source() {
    if (fd >= 0) close(fd);
  }

  // 'fd' at its start; -1, on which every read fails, when it cannot be.
  int Rewound() const { return lseek(fd, 0, SEEK_SET) == 0 ? fd : -1; }

  // The first pass over the file behind 'in', which it takes, inflating
  // it (nothing kept) as it is read, so an input past a bound or without a
  // compression header is refused as soon as its bytes show it.
  void Measure(int in) {
    refusal = flowforge::FileSizeRefusal(in);
    if (refusal != Refusal::kNone) {
      close(in);
      return;
    }
    struct stat st;
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
      fd = in;
      io::FileInputStream file(in, flowforge::kReadBlock);
      Inflate(&file);
      ok = ok && file.GetErrno() == 0;
      return;
    }
    std::string dir;
    const int copy = AnonymousFile(&dir);
    if (copy < 0) {
      failure = "A copy of it cannot be made in '" + dir + "': " + std::strerror(errno) + "\n";
      close(in);
      return;
    }
    fd = copy;
    io::FileInputStream file(in, flowforge::kReadBlock);
    CopyingStream copying(&file, copy);
    Inflate(&copying);
    if (copying.Error() != 0) {
      failure = "A copy of it cannot be written in '" + dir + "': " + std::strerror(copying.Error()) + "\n";
    }
    ok = ok && file.GetErrno() == 0 && copying.Error() == 0;
    close(in);
  }

 private:
  void Inflate(io::ZeroCopyInputStream *compressed) {
    InflateStream in(compressed, kMaxProgramBytes);
    const void *chunk;
    int n;
    while (in.Next(&chunk, &n)) size += static_cast<uint64_t>(n);
    ok = !in.Failed();
    refusal = in.Refused();
  }
};

// One more pass over a source's bytes as they inflate, to at most 'limit'.
class Pass {
 public:
  Pass(const Source &src, size_t limit) : file_(src.Rewound(), flowforge::kReadBlock), in_(&file_, limit) {}

  InflateStream *In() { return &in_; }
  // Damaged, too large, or a read that failed.
  bool Failed() const { return in_.Failed() || file_.GetErrno() != 0; }

 private:
  io::FileInputStream file_;
  InflateStream in_;
};

// A parse failure: the text goes nowhere.
void ParseFailure(const char *tarvo, const Source &src) {
  std::fprintf(stderr, "Failed to parse the tarvo '%s'.\n", tarvo);
  std::fputs(flowforge::RefusalText(src.refusal).c_str(), stderr);
  std::fputs(src.failure.c_str(), stderr);
}

// Where the text goes: a regular OUTPUT (or a new one) gets it through a
// temporary file in its folder that is renamed onto it once whole, so a
// failure leaves OUTPUT as it was; anything else (a device, a pipe) is
// written in place.
class Output {
 public:
  explicit Output(const char *path) {
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      direct_ = true;
      fd_ = open(path, O_WRONLY | O_TRUNC | O_NOCTTY);
      return;
    }
    // Through a symbolic link the file it names is replaced, not the link.
    if (exists) {
      char *real = realpath(path, nullptr);
      if (real) {
        target_ = real;
        std::free(real);
      }
    }
    if (target_.empty()) target_ = path;
    const size_t slash = target_.rfind('/');
    temp_ = (slash == std::string::npos ? std::string(".") : target_.substr(0, std::max<size_t>(slash, 1))) +
            "/.blobtext-XXXXXX";
    fd_ = mkstemp(&temp_[0]);
    if (fd_ < 0) {
      temp_.clear();
      return;
    }
    // An existing file keeps its mode; a new one gets 0700 less the umask.
    mode_t mode = st.st_mode & 07777;
    if (!exists) {
      // The umask can only be read by setting it; the tool has one thread.
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0700 & ~mask;
    }
    if (fchmod(fd_, mode) != 0) Fail(errno);
  }
  ~Output() { Abandon(); }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  bool Opened() const { return fd_ >= 0; }
  // Written in place, so it cannot start over.
  bool Direct() const { return direct_; }
  int Fd() const { return fd_; }
  int Error() const { return error_; }
  void Fail(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }

  bool Write(const std::string &text) {
    if (error_ == 0 && flowforge::WriteFully(fd_, text.data(), text.size()) != text.size()) Fail(errno);
    return error_ == 0;
  }
  // Drops what was written, to write the text again from the start.
  bool Restart() {
    if (direct_) return error_ == 0;  // nothing was written yet
    if (error_ == 0 && (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)) Fail(errno);
    return error_ == 0;
  }
  // Closes the file and, for a temporary one, renames it onto OUTPUT.
  bool Commit() {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) Fail(errno);
    if (error_ == 0 && !direct_ && rename(temp_.c_str(), target_.c_str()) != 0) Fail(errno);
    if (error_ != 0) Abandon();
    temp_.clear();
    return error_ == 0;
  }
  // Closes and removes a temporary file; OUTPUT stays as it was.
  void Abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool direct_ = false;
  int error_ = 0;
};

// A program parsed in full, for bytes the wire printer declined.
struct Parsed {
  google::protobuf::Arena arena{[] {
    // A large program is hundreds of thousands of small strings, which
    // the heap would allocate and free one by one.
    google::protobuf::ArenaOptions o;
    o.start_block_size = 1 << 20;
    o.max_block_size = 64 << 20;
    return o;
  }()};
  ExecutableMsg *message = google::protobuf::Arena::CreateMessage<ExecutableMsg>(&arena);

  bool Parse(const Source &src) {
    io::FileInputStream file(src.Rewound(), flowforge::kReadBlock);
    return flowforge::DecodeRuleProgram(&file, message) && file.GetErrno() == 0;
  }
};

// Prints the program from its bytes as they inflate, handing the text to
// 'sink' a piece at a time. kInvalid also for data the inflater refuses.
// Unknown fields that need it are planned in a pass of their own first
// (once per source), after which 'restart' drops what 'sink' was given.
WireText Print(Source &src, const std::function<bool(const std::string &)> &sink,
               const std::function<bool()> &restart = [] { return true; }) {
  std::string text;
  if (src.size == 0) return sink(text) ? WireText::kPrinted : WireText::kDeclined;
  text.reserve(128 << 10);
  const std::function<bool()> flush = [&text, &sink] {
    const bool ok = sink(text);
    text.clear();
    return ok;
  };
  const auto once = [&src, &text, &flush] {
    Pass pass(src, static_cast<size_t>(src.size));
    text.clear();
    WireText r = PrintWireText(ExecutableMsg::descriptor(), pass.In(), src.size, &text, flush, src.plan.get());
    if (pass.Failed()) return WireText::kInvalid;
    if (r == WireText::kPrinted && !flush()) r = WireText::kDeclined;
    return r;
  };
  WireText r = once();
  if (r != WireText::kNeedsPlan || src.plan) return r == WireText::kNeedsPlan ? WireText::kDeclined : r;
  src.plan = std::make_unique<blobtext::UnknownPlan>();
  Pass pass(src, static_cast<size_t>(src.size));
  r = PlanUnknownFields(ExecutableMsg::descriptor(), pass.In(), src.size, src.plan.get());
  if (pass.Failed()) return WireText::kInvalid;
  if (r != WireText::kPrinted) return r;
  if (!restart()) return WireText::kDeclined;
  r = once();
  return r == WireText::kNeedsPlan ? WireText::kDeclined : r;
}

// Whether the bytes are a program, printing nothing.
bool Valid(Source &src) {
  const WireText r = Print(src, [](const std::string &) { return true; });
  if (r != WireText::kDeclined) return r == WireText::kPrinted;
  Parsed parsed;
  return parsed.Parse(src);
}

void WriteFailure(int error) {
  std::fprintf(stderr, "Failed to write text output file, written = %zd, err=%s\n", ssize_t{-1},
               std::strerror(error));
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
  Source src;
  src.Measure(in);
  if (!src.ok) {
    ParseFailure(tarvo, src);
    return 1;
  }

  Output out(output);
  if (!out.Opened()) {
    // A program that does not parse is reported as such, whatever OUTPUT.
    if (!Valid(src)) {
      ParseFailure(tarvo, src);
      return 1;
    }
    std::fprintf(stderr, "Failed to open the output file '%s'.\n", output);
    return 1;
  }
  const auto sink = [&out](const std::string &text) { return out.Write(text); };
  // In place, nothing may be written before the bytes are known to print.
  WireText r = out.Direct() ? Print(src, [](const std::string &) { return true; })
                             : Print(src, sink, [&out] { return out.Restart(); });
  if (r == WireText::kPrinted && out.Direct()) r = Print(src, sink);
  if (r == WireText::kInvalid) {
    out.Abandon();
    ParseFailure(tarvo, src);
    return 1;
  }
  if (r == WireText::kDeclined && out.Error() == 0) {
    Parsed parsed;
    if (!parsed.Parse(src)) {
      out.Abandon();
      ParseFailure(tarvo, src);
      return 1;
    }
    if (out.Restart()) {
      const int error = WriteText(*parsed.message, out.Fd());
      if (error != 0) out.Fail(error);
    }
  }
  if (!out.Commit()) {
    WriteFailure(out.Error());
    return 1;
  }
  return 0;
}

}  // namespace blobtext
