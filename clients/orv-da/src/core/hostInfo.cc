/*
 * Finds the host's type, version and registered id by running system commands through a
 * replaceable runner and reading their replies. The words printed by uname choose the branch; a
 * Linux host is then told apart by its distribution, taken from a command or, failing that, from
 * an os-release file. The branches that recognise a host go on to look up its id. Init publishes
 * the shared instance once a whole detection has succeeded, and later runs refresh the same
 * object. The mutex guards single fields and is not held while a command runs, so a reader is not
 * delayed but may see a new type beside an old version.
 */
#include "hostInfo.h"

#include <boost/algorithm/string/erase.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "daConstants.h"
#include "daLog.h"

namespace OrvDa {

// Stays null until Init succeeds, so GetInstance gives null before that.
std::shared_ptr<HostInfo> HostInfo::s_inst;

namespace {

const shellCommand kUname{HOST_INFO_CMD, DESC_HOST_INFO_CMD, UNAME_PATH, {"-s", "-r"}};
const shellCommand kDistribution{KVM_HOST_TYPE_CMD,
                                 DESC_KVM_HOST_TYPE_CMD,
                                 PYTHON_PATH,
                                 {"-c", "import platform; print platform.linux_distribution()[0];"},
                                 true};
const shellCommand kDistributionVersion{KVM_HOST_OS_VERSION_CMD,
                                        DESC_KVM_HOST_OS_VERSION_CMD,
                                        PYTHON_PATH,
                                        {"-c", "import platform; print platform.linux_distribution()[1];"},
                                        true};
const shellCommand kHostname{HYPERV_HOSTNAME_CMD, DESC_HYPERV_HOSTNAME_CMD, HOSTNAME_PATH, {}};
const shellCommand kHostId{ORV_CLI_ID_CMD, DESC_ORV_CLI_ID_CMD, ORV_CLI_ID_CMD, {}};

// What the distribution command prints when it works: one line, a name.
bool IsDistributionName(const std::string &output) {
  // Trimming removes the final newline first; a control character still left inside, such as the
  // line break of a multi-line error text, then rules the output out.
  std::string name = Trim(output);
  if (name.empty() || name.size() > 128) {
    return false;
  }
  for (char c : name) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass for a control
    // character without the cast, refusing names with UTF-8 letters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

bool StartsWith(const std::string &s, const char *prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

bool HostInfo::Init(CommandRunner runner, long retryWaitMs, Pause pause) {
  // A second Init after a successful one ends the process. After a failed one the instance is
  // still null, so Init may be tried again.
  if (s_inst) {
    std::abort();
  }
  auto info = std::make_shared<HostInfo>(std::move(runner), retryWaitMs,
                                         std::vector<std::string>{OS_RELEASE_PATH, OS_RELEASE_FALLBACK_PATH},
                                         std::move(pause));
  // On failure the new object is dropped with all it had found, and the next Init starts from
  // nothing.
  if (!info->GetHostInfo()) {
    return false;
  }
  s_inst = info;
  return true;
}

HostType HostInfo::GetHostType() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hostType;
}

std::string HostInfo::GetHostVersion() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hostVersion;
}

std::string HostInfo::GetHostId() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hostId;
}

std::string HostInfo::GetHostName() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hostName;
}

void HostInfo::SetType(HostType type) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hostType = type;
}

void HostInfo::SetVersion(const std::string &version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hostVersion = version;
}

// Fails just when the runner returns -1. A command that ran but ended with another status counts
// as success here, so callers must judge the output themselves.
bool HostInfo::Run(const shellCommand &command, std::string &output) {
  if (m_runner(command, output) == -1) {
    DA_LOG_E("ZUB20007", "Failed to execute command %s with reply %s", command.cmd.c_str(), output.c_str());
    return false;
  }
  return true;
}

// Type and version are stored as soon as they are known, so a false result can leave them set: an
// unregistered Ubuntu host ends with UBUNTUKVM, its version and an empty id.
bool HostInfo::GetHostInfo() {
  std::string out;
  if (!Run(kUname, out)) {
    return false;
  }
  std::vector<std::string> words = SplitWords(out);
  if (words.size() < 2) {
    DA_LOG_E("ZUB20014", "Failed to get host information, could not determine type.");
    SetType(com::dravon::orv::ida::STUB);
    return false;
  }
  if (words[0] == KRY_PRODUCT_NAME) {
    DA_LOG_I("Found KRY Host type");
    SetType(com::dravon::orv::ida::KRYI);
    SetVersion(words[1]);
    return DetermineHostId();
  }
  if (words[0] == KVM_PRODUCT_NAME) {
    std::string dist;
    std::string version;
    // True when the os-release file has already filled in the version too, so the version command
    // is skipped.
    bool fromFile = false;
    // Calls the runner directly instead of Run, because a failure here has a fall-back and must
    // not be logged as an error.
    int rc = m_runner(kDistribution, dist);
    if (rc == 0 && IsDistributionName(dist)) {
      DA_LOG_I("Host distribution read with the command %s", KVM_HOST_TYPE_CMD);
    } else {
      // The command's program text is Python 2: where python is Python 3
      // (or absent) it fails, and the distribution's own file answers.
      std::string why = rc == -1 ? "could not be run: " + dist
                                 : "wait status " + std::to_string(rc) + ", " + std::to_string(dist.size()) +
                                       " bytes of output";
      // The exchange yields the earlier value, so the first fall-back of this object is told as a
      // warning and on standard error, and later ones go to the verbose log.
      const bool tell = !m_toldFallback.exchange(true);
      if (!tell) {
        DA_LOG_V("The command %s gave no distribution name (%s)", KVM_HOST_TYPE_CMD, why.c_str());
      } else {
        DA_LOG_W("The command %s gave no distribution name (%s), reading the os-release file", KVM_HOST_TYPE_CMD,
                 why.c_str());
      }
      std::string read;
      // Overwrites dist, which is why the reason with the size of the command's output is put
      // together before this call.
      const bool found = DistributionFromFile(dist, version, &read);
      if (tell) {
        // In place of the interpreter's own words (a Python 3 traceback),
        // naming the file that answered.
        std::fprintf(stderr, "orv-da: the Python 2 distribution command failed (%s); %s\n", why.c_str(),
                     found ? ("reading " + read).c_str() : ("no os-release file answered: " + read).c_str());
      }
      if (!found) {
        return false;
      }
      fromFile = true;
    }
    // Compares the beginning of the name, so a longer one such as "Red Hat Enterprise Linux
    // Server" is still recognised.
    if (StartsWith(dist, KVM_HOST_UBUNTU)) {
      DA_LOG_I("Found UBUNTUKVM Host type");
      SetType(com::dravon::orv::ida::UBUNTUKVM);
    } else if (StartsWith(dist, KVM_HOST_RHEL)) {
      DA_LOG_I("Found RHELKVM Host type");
      SetType(com::dravon::orv::ida::RHELKVM);
    } else {
      DA_LOG_E("ZUB22009", "Unable to find host type, reply of getting host type %s", dist.c_str());
      return false;
    }
    if (!fromFile && !Run(kDistributionVersion, version)) {
      return false;
    }
    SetVersion(Trim(version));
    return DetermineHostId();
  }
  // Here the second word decides, not the first. From "x Windows 10 [19041]" the second and fourth
  // words, without brackets, give the version "Windows19041".
  if (words[1] == HYPERV_PRODUCT_NAME) {
    // The version is built from the fourth word, which a short reply lacks.
    if (words.size() < 4) {
      DA_LOG_E("ZUB20014", "Failed to get host information, could not determine type.");
      return false;
    }
    DA_LOG_I("Found HYPER-V Host type");
    SetType(com::dravon::orv::ida::HYPERV);
    std::string build = words[3];
    boost::algorithm::erase_all(build, "[");
    boost::algorithm::erase_all(build, "]");
    std::string version = Trim(words[1] + build);
    SetVersion(version);
    DA_LOG_V("Host version is [%s].", version.c_str());
    if (!DetermineHostId()) {
      return false;
    }
    std::string name;
    if (m_runner(kHostname, name) == -1 || name.empty()) {
      return false;
    }
    name = Trim(name);
    DA_LOG_V("HYPERV Hostname command reply is [%s].", name.c_str());
    // Locked after the command has finished, so readers do not wait for a process.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hostName = name;
    return true;
  }
  // An unknown system leaves the type and version as they were.
  return false;
}

// Tries the files in order and moves on when one does not exist. A file that is there but cannot
// be read, or names no distribution, ends the search, so the answer does not come from a
// lower-ranked file.
bool HostInfo::DistributionFromFile(std::string &name, std::string &version, std::string *read) {
  std::string error = "no file";
  for (const std::string &path : m_osRelease) {
    OsReleaseFields fields;
    if (!ReadOsRelease(path, fields, error)) {
      error = path + ": " + error;
      if (access(path.c_str(), F_OK) == 0) {
        break;  // there, but not readable: a second file would not be this host's
      }
      continue;
    }
    if (!DistributionOf(fields, name, version)) {
      error = path + ": neither NAME nor ID";
      break;
    }
    DA_LOG_I("Host distribution read from %s: ID=%s VERSION_ID=%s, taken as %s", path.c_str(), fields["ID"].c_str(),
             version.c_str(), name.c_str());
    *read = path;
    return true;
  }
  DA_LOG_E("ZUB22009", "Unable to find host type, no distribution in the os-release file (%s)", error.c_str());
  *read = error;
  return false;
}

// An id that has been stored is final for this object: later calls return at once without running
// the command.
bool HostInfo::DetermineHostId() {
  if (!GetHostId().empty()) {
    return true;
  }
  std::string out;
  int rc = m_runner(kHostId, out);
  // The exit status is not judged beyond -1; an unregistered host is recognised by the error text
  // in the reply.
  if (rc != -1 && !out.empty() && out.find(ORV_CLI_ID_CMD_ERR) == std::string::npos) {
    DA_LOG_V("Command Reply for ORV CLI HOST ID command = %s.", out.c_str());
    std::string id = Trim(out);
    // Only a valid id is kept: a bad one would otherwise stick for good.
    if (IsValidUUID(id)) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hostId = id;
      }
      DA_LOG_I("Host is registered with ID = %s.", id.c_str());
      return true;
    }
    DA_LOG_E("ZUB20015", "Invalid Host ID found. ORV-CLI provided %s is not valid UUID.", id.c_str());
    return false;
  }
  DA_LOG_E("ZUB20016", "Failed to get the ID for host, waiting for host registration to complete.");
  // The wait follows the failed lookup, so the caller can try again straight away. The result of
  // the pause is not needed, as the call returns false either way. An invalid id returns above
  // without waiting.
  if (m_pause) {
    m_pause(m_retryWaitMs);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(m_retryWaitMs));
  }
  return false;
}

}  // namespace OrvDa
