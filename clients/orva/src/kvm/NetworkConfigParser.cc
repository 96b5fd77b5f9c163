/*
 * Reads, checks and rewrites the text files of the host's network configuration for the
 * distribution parsers that build on this base class. A change normally runs Snapshot, then edits
 * that end in ReplaceFile, then Restore with the same copies if a later step fails. Replacement is
 * tried with the agent's own rights first and falls back to the privileged command only when those
 * rights are the obstacle. The process-wide parser is created on first request and receives its
 * command prefix there.
 */
#include "NetworkConfigParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "HostCommands.h"
#include "HostConfigTaskKvm.h"
#include "Logger.h"
#include "RhelNetworkConfigParser.h"
#include "UbuntuNetworkConfigParser.h"
#include "Util.h"

namespace {

NetworkConfigParser *parserInstance = nullptr;

// Loops because write may accept only part of the buffer; a signal that interrupts it before any
// byte is written is retried, not reported.
bool WriteAll(int fd, const std::string &content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes 'content' to a temporary file beside 'path' and renames it over
// 'path', keeping the old file's owner and mode (0644 for a new file).
// Returns 0 or the errno of the failed step.
int ReplaceDirectly(const std::string &path, const std::string &content) {
  struct stat old;
  bool exists = stat(path.c_str(), &old) == 0;
  std::string tmp = path + ".orva-XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    return errno;
  }
  int err = 0;
  mode_t mode = exists ? (old.st_mode & 07777) : 0644;
  // mkstemp creates the file with mode 0600, hence the explicit mode. The data is flushed before
  // the rename below, so a crash cannot leave the new name on unwritten content. Ownership is
  // changed only if it differs; an agent without that right gets EPERM here, which sends
  // ReplaceFileAs to its fallback.
  if (!WriteAll(fd, content) || fsync(fd) != 0 || fchmod(fd, mode) != 0) {
    err = errno;
  } else if (exists && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
             fchown(fd, old.st_uid, old.st_gid) != 0) {
    err = errno;
  }
  // A close error counts, but must not hide an earlier one.
  if (close(fd) != 0 && err == 0) {
    err = errno;
  }
  if (err == 0 && rename(name.data(), path.c_str()) != 0) {
    err = errno;
  }
  // The errno is already held in err, so unlink cannot disturb the result.
  if (err != 0) {
    unlink(name.data());
  }
  return err;
}

}  // namespace

bool NetworkConfigParser::ReadFile(const char *fn, const std::string &path, std::string &content, std::string &error) {
  std::ifstream in(path);
  if (!in.is_open()) {
    std::string reason = strerror(errno);
    ORVA_ERROR("44050", "[%s] failed to open file %s in reading mode. error: %s", fn, path.c_str(), reason.c_str());
    error = "Failed to open file " + path + ". error:" + reason;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  content = text.str();
  return true;
}

bool NetworkConfigParser::ReplaceFileAs(const std::string &prefix, const char *fn, const std::string &path,
                                        const std::string &content, std::string &error) {
  int err = ReplaceDirectly(path, content);
  if (err == 0) {
    return true;
  }
  // Other errors, such as a full disk, are reported directly without trying the tool. An empty
  // prefix turns the fallback off.
  if ((err == EACCES || err == EPERM || err == EROFS) && !prefix.empty()) {
    // The privileged tool replaces the file the same way, as root.
    std::string cmd = prefix + "replace-file " + ShellWord(path);
    std::string reply;
    int ret = HostCmdRunner().Run(cmd, content, reply);
    if (ret == 0) {
      return true;
    }
    error = "command [" + cmd + "] failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply + "]";
  } else {
    // The text below is appended, so an old message from the caller must go first.
    error.clear();
  }
  // Uses the saved code of the direct attempt, since errno may have changed while the command ran.
  std::string reason = strerror(err);
  ORVA_ERROR("44051", "[%s] failed to open file %s in writing mode. error: %s", fn, path.c_str(), reason.c_str());
  error += "Failed to open file " + path + ". error:" + reason;
  return false;
}

// On failure 'copies' holds only the files read so far and must not be taken as a full snapshot.
bool NetworkConfigParser::Snapshot(const std::vector<std::string> &interfaces, std::vector<FileCopy> &copies,
                                   std::string &error) const {
  copies.clear();
  for (const auto &path : ConfigFiles(interfaces)) {
    FileCopy copy;
    copy.path = path;
    copy.existed = access(path.c_str(), F_OK) == 0;
    if (copy.existed && !ReadFile("Snapshot", path, copy.content, error)) {
      return false;
    }
    copies.push_back(copy);
  }
  return true;
}

bool NetworkConfigParser::Restore(const std::vector<FileCopy> &copies, std::string &error) const {
  error.clear();
  for (const auto &copy : copies) {
    std::string failure;
    if (copy.existed) {
      std::string now;
      // An unchanged file is left alone, which avoids a needless write. If it cannot be read, the
      // replacement is still tried, and its outcome overwrites 'failure'.
      if (ReadFile("Restore", copy.path, now, failure) && now == copy.content) {
        continue;
      }
      if (ReplaceFile("Restore", copy.path, copy.content, failure)) {
        continue;
      }
    } else {
      if (access(copy.path.c_str(), F_OK) != 0) {
        continue;
      }
      std::string cmd = setUuildCmd + "rm -f " + ShellWord(copy.path);
      std::string reply, errors;
      int ret = HostCmdRunner().Run(cmd, reply, &errors);
      if (ret == 0) {
        continue;
      }
      failure = "command [" + cmd + "] failed with return code [" + Util::Int2String(ret) + "], reply:[" + reply + "]" +
                StderrTail(errors);
    }
    // One failure does not stop the loop: the remaining files are still put back, and the reasons
    // are joined with "; ".
    error += (error.empty() ? "" : "; ") + failure;
  }
  return error.empty();
}

// "a\nb" and "a\nb\n" both give {a, b}, so the result does not tell whether a final newline was
// there. Blank lines come back as empty strings.
std::vector<std::string> NetworkConfigParser::Lines(const std::string &content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool NetworkConfigParser::CheckValues(const std::vector<std::string> &values, std::string &error) {
  for (const auto &v : values) {
    if (!IsSafeFileValue(v)) {
      error = "refused to write value [" + Printable(v) + "] into the network configuration";
      return false;
    }
  }
  return true;
}

bool NetworkConfigParser::DottedMask(const std::string &text, std::string &mask) {
  // One or two digits are a prefix length; longer text must pass the dotted check below.
  if (!text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos) {
    int bits = std::stoi(text);
    if (bits > 32) {
      return false;
    }
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For "24" the shift
    // is 8, giving 0xFFFFFF00, or 255.255.255.0.
    uint32_t value = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    mask = Util::Int2String(value >> 24) + "." + Util::Int2String((value >> 16) & 255) + "." +
           Util::Int2String((value >> 8) & 255) + "." + Util::Int2String(value & 255);
    return true;
  }
  // Four decimal parts of at most three digits, each below 256.
  size_t start = 0;
  // The last part runs to the end of the text, so in "1.2.3.4.5" it is "4.5" and the digit check
  // refuses it. The three-digit limit is tested before std::stoi, which therefore cannot overflow.
  for (int part = 0; part < 4; ++part) {
    size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos || end == start || end - start > 3 ||
        text.find_first_not_of("0123456789", start) < end || std::stoi(text.substr(start, end - start)) > 255) {
      return false;
    }
    start = end + 1;
  }
  mask = text;
  return true;
}

void NetworkConfigParser::LogTime(const char *fn, int64_t start) {
  ORVA_INFO("ORVA_PERF_LOG %s execution time = %lld micro sec", fn, static_cast<long long>(Util::GetTime() - start));
}

// A failed detection is not remembered, so the next call tries again. Creation takes no lock and
// relies on a single thread using the parser.
NetworkConfigParser *GetNetworkConfigParser(std::string &error) {
  if (parserInstance) {
    return parserInstance;
  }
  if (Util::IsUbuntu()) {
    parserInstance = new UbuntuNetworkConfigParser();
  } else if (Util::IsRedHat()) {
    parserInstance = new RhelNetworkConfigParser();
  } else {
    error = "no network configuration parser for this distribution (neither Ubuntu nor RedHat)";
    return nullptr;
  }
  // The prefix is copied once, at creation; a later change of HostConfigTaskKvm::setUuildCmd does
  // not reach this parser.
  parserInstance->SetUuidCmd(HostConfigTaskKvm::setUuildCmd);
  return parserInstance;
}

// Passing null makes the next GetNetworkConfigParser detect the distribution again. An installed
// parser gets no prefix here, so the test must call SetUuidCmd if it wants the privileged
// fallback.
void SetNetworkConfigParserForTest(NetworkConfigParser *parser) { parserInstance = parser; }
