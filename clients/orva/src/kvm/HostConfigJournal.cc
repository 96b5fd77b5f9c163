/*
 * Turns a list of host units into one tagged byte string and keeps it as a single file that a
 * later start can read back. Save puts the units through Encode and swaps the result in under the
 * record's name; Load reads the file and hands its bytes to Decode, which takes the fields in the
 * very order Encode wrote them. The two therefore change together: a field added to one needs the
 * same tag at the same place in the other. A record that cannot be decoded is reported and left in
 * place until SetAside or a person moves it. The folder in 'dir' is shared by the whole namespace.
 */
#include "HostConfigJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include "Logger.h"
#include "Util.h"

namespace HostConfigJournal {

const char *const kDefaultDir = "/etc/dravon/orva/state";

namespace {

// Names both the kind of file and its format number. Decode compares the whole line, so bytes
// written under another number are refused, not misread.
const char *const kMagic = "orva-host-change 1\n";
std::string dir = kDefaultDir;

// Every value as: tag, a blank, its length, ":", its bytes, a newline.
class Writer {
 public:
  // The length goes before the bytes, so a value may hold blanks, colons or newlines, as the
  // content of a saved file does, without escaping. Tag "nic" with value "eth0" becomes "nic
  // 4:eth0"; an empty value gets length 0.
  void Str(const char *tag, const std::string &value) {
    out += tag;
    out += ' ';
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += '\n';
  }
  void Num(const char *tag, long value) { Str(tag, std::to_string(value)); }
  std::string out;
};

// Takes one field at a time, starting at at_. A Str that fails leaves at_ where it was, and at_
// never passes the end of the bytes, so the subtractions from in_.size() cannot wrap.
class Reader {
 public:
  explicit Reader(const std::string &bytes) : in_(bytes) {}
  bool Str(const char *tag, std::string &value) {
    size_t tagLen = std::strlen(tag);
    if (in_.size() - at_ < tagLen + 1 || in_.compare(at_, tagLen, tag) != 0 || in_[at_ + tagLen] != ' ') {
      return Fail(std::string("expected [") + tag + "]");
    }
    size_t p = at_ + tagLen + 1;
    size_t len = 0;
    size_t digits = 0;
    // At most ten digits are taken; an eleventh stands where the colon is expected and fails as a
    // bad length.
    while (p < in_.size() && in_[p] >= '0' && in_[p] <= '9' && digits < 10) {
      len = len * 10 + static_cast<size_t>(in_[p] - '0');
      p++;
      digits++;
    }
    if (digits == 0 || p >= in_.size() || in_[p] != ':') {
      return Fail(std::string("bad length of [") + tag + "]");
    }
    p++;
    // The value and its closing newline must both fit. With 5 bytes left after the colon, a length
    // of 4 passes when the fifth byte is the newline, and a length of 5 fails.
    if (len > in_.size() - p || in_.size() - p - len < 1 || in_[p + len] != '\n') {
      return Fail(std::string("value of [") + tag + "] runs past the end");
    }
    value = in_.substr(p, len);
    at_ = p + len + 1;
    return true;
  }
  // Accepts digits only, so a sign, a blank or an empty text is refused before stol sees it. The
  // limit 'max' is inclusive.
  bool Num(const char *tag, long &value, long max) {
    std::string text;
    if (!Str(tag, text)) {
      return false;
    }
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(std::string("bad number in [") + tag + "]");
    }
    value = std::stol(text);
    if (value > max) {
      return Fail(std::string("number too large in [") + tag + "]");
    }
    return true;
  }
  bool Count(const char *tag, size_t &count) {
    long n = 0;
    // No list holds more entries than bytes are left.
    if (!Num(tag, n, static_cast<long>(in_.size() - at_))) {
      return false;
    }
    count = static_cast<size_t>(n);
    return true;
  }
  bool Strs(const char *tag, const char *item, std::vector<std::string> &values) {
    size_t n;
    if (!Count(tag, n)) {
      return false;
    }
    values.clear();
    for (size_t i = 0; i < n; i++) {
      std::string v;
      if (!Str(item, v)) {
        return false;
      }
      values.push_back(v);
    }
    return true;
  }
  bool AtEnd() const { return at_ == in_.size(); }
  // Returns false so that callers can return the call itself. Only the first reason is kept:
  // DecodeUnit may add its own text after a failed read, and the one from the failed field stays.
  bool Fail(const std::string &why) {
    if (error.empty()) {
      error = why + " at byte " + std::to_string(at_);
    }
    return false;
  }
  std::string error;

 private:
  // A reference, not a copy: the string must outlive the reader, so Decode holds the bytes after
  // the magic line in a local of its own.
  const std::string &in_;
  size_t at_ = 0;
};

void Strs(Writer &w, const char *tag, const char *item, const std::vector<std::string> &values) {
  w.Num(tag, static_cast<long>(values.size()));
  for (const auto &v : values) {
    w.Str(item, v);
  }
}

std::string JoinWords(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) {
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

std::vector<std::string> SplitWords(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

bool DecodeUnit(Reader &r, HostUnit &u) {
  long kind = 0;
  // Num lets 0 to 2 pass, so 0, which is no kind, is caught by the comparisons behind it.
  if (!r.Num("unit", kind, 2) || (kind != HostUnit::kMove && kind != HostUnit::kBack)) {
    return r.Fail("bad unit kind");
  }
  u.kind = static_cast<HostUnit::Kind>(kind);
  std::vector<std::string> list;
  if (!r.Str("bridge", u.bridge) || !r.Str("uplink", u.uplink) || !r.Str("namespace", u.nameSpace) ||
      !r.Strs("nics", "nic", u.nics) || !r.Strs("bond", "setting", u.bondSettings)) {
    return false;
  }
  size_t n;
  if (!r.Count("mgmt", n)) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    std::string port, mac;
    if (!r.Str("port", port) || !r.Str("mac", mac)) {
      return false;
    }
    // The MAC reaches an ovs-vsctl line when the port is made again.
    if (!IsValidMac(mac)) {
      return r.Fail("bad mac address of [" + port + "]");
    }
    u.mgmtPorts[port] = mac;
  }
  if (!r.Count("links", n)) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    std::string name;
    long mtu = 0;
    LinkState state;
    std::vector<std::string> routes;
    if (!r.Str("link", name) || !r.Num("mtu", mtu, 65535) || !r.Strs("addresses", "address", state.addresses) ||
        !r.Strs("routes", "route", routes)) {
      return false;
    }
    // An entry begins with the address itself, so an empty one, or one with a leading blank, has
    // no address to give back to the interface.
    for (const auto &a : state.addresses) {
      if (a.empty() || a[0] == ' ') {
        return r.Fail("bad address of [" + name + "]");
      }
    }
    state.mtu = static_cast<int>(mtu);
    for (const auto &route : routes) {
      state.routes.push_back(SplitWords(route));
    }
    u.links[name] = state;
  }
  if (!r.Strs("ifup", "intf", list)) {
    return false;
  }
  u.ifstateUp.insert(list.begin(), list.end());
  if (!r.Strs("dhcp", "intf", list)) {
    return false;
  }
  u.dhcpNics.insert(list.begin(), list.end());
  if (!r.Count("files", n)) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    NetworkConfigParser::FileCopy copy;
    long existed = 0;
    if (!r.Str("path", copy.path) || !r.Num("existed", existed, 1) || !r.Str("content", copy.content)) {
      return false;
    }
    copy.existed = existed == 1;
    u.files.push_back(copy);
  }
  std::string end;
  // The closing field has no value. It shows that the unit was read in step: one field too many or
  // too few would meet another tag here.
  return r.Str("end", end);
}

// A new or removed name is durable only once its folder is synced too; syncing the file covers
// just the file.
bool SyncDir(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return false;
  }
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

const std::string &Dir() { return dir; }

void SetDirForTest(const std::string &d) { dir = d.empty() ? kDefaultDir : d; }

std::string RecordPath() { return dir + "/host-change.record"; }

// Maps and sets are written in their sorted order, so equal units give equal bytes. An empty list
// gives the magic line and "units 1:0".
std::string Encode(const std::vector<HostUnit> &units) {
  Writer w;
  w.out = kMagic;
  w.Num("units", static_cast<long>(units.size()));
  for (const auto &u : units) {
    w.Num("unit", u.kind);
    w.Str("bridge", u.bridge);
    w.Str("uplink", u.uplink);
    w.Str("namespace", u.nameSpace);
    Strs(w, "nics", "nic", u.nics);
    Strs(w, "bond", "setting", u.bondSettings);
    w.Num("mgmt", static_cast<long>(u.mgmtPorts.size()));
    for (const auto &m : u.mgmtPorts) {
      w.Str("port", m.first);
      w.Str("mac", m.second);
    }
    w.Num("links", static_cast<long>(u.links.size()));
    for (const auto &l : u.links) {
      w.Str("link", l.first);
      w.Num("mtu", l.second.mtu);
      Strs(w, "addresses", "address", l.second.addresses);
      std::vector<std::string> routes;
      for (const auto &r : l.second.routes) {
        routes.push_back(JoinWords(r));
      }
      Strs(w, "routes", "route", routes);
    }
    Strs(w, "ifup", "intf", std::vector<std::string>(u.ifstateUp.begin(), u.ifstateUp.end()));
    Strs(w, "dhcp", "intf", std::vector<std::string>(u.dhcpNics.begin(), u.dhcpNics.end()));
    w.Num("files", static_cast<long>(u.files.size()));
    for (const auto &f : u.files) {
      w.Str("path", f.path);
      w.Num("existed", f.existed ? 1 : 0);
      w.Str("content", f.content);
    }
    w.Str("end", "");
  }
  return w.out;
}

// All or nothing: units already read are dropped on a failure, so the caller never acts on part of
// a record. Bytes left over after the last unit count as a failure too.
bool Decode(const std::string &bytes, std::vector<HostUnit> &units, std::string &error) {
  units.clear();
  size_t magic = std::strlen(kMagic);
  if (bytes.size() < magic || bytes.compare(0, magic, kMagic) != 0) {
    error = "not a host change record";
    return false;
  }
  std::string rest = bytes.substr(magic);
  Reader r(rest);
  size_t n = 0;
  bool ok = r.Count("units", n);
  for (size_t i = 0; ok && i < n; i++) {
    HostUnit u;
    ok = DecodeUnit(r, u);
    if (ok) {
      units.push_back(u);
    }
  }
  if (ok && !r.AtEnd()) {
    ok = r.Fail("bytes after the last unit");
  }
  if (!ok) {
    units.clear();
    error = r.error;
  }
  return ok;
}

bool Save(const std::vector<HostUnit> &units, std::string &error) {
  const std::string path = RecordPath();
  if (units.empty()) {
    // No units means no record, and one that is gone already counts as removed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove " + path + ": " + strerror(errno);
      return false;
    }
    SyncDir(dir);
    return true;
  }
  if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    error = "cannot make " + dir + ": " + strerror(errno);
    return false;
  }
  std::string bytes = Encode(units);
  std::string tmp = path + ".XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a writable buffer with a closing
  // null. The file lies in the record's own folder, which keeps the rename within one file system
  // and so atomic.
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    error = "cannot write in " + dir + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  int err = 0;
  // A write may take only part of the bytes or be interrupted by a signal; the loop goes on from
  // 'done'.
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      // A write that returns 0 may leave errno at 0; EIO then keeps 'err' from reading as success.
      err = errno ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (err == 0 && fsync(fd) != 0) {
    err = errno;
  }
  if (close(fd) != 0 && err == 0) {
    err = errno;
  }
  // Only bytes that were synced and closed without error get the record's name; until then the
  // earlier record stays whole under it.
  if (err == 0 && rename(name.data(), path.c_str()) != 0) {
    err = errno;
  }
  if (err == 0 && !SyncDir(dir)) {
    err = errno;
  }
  if (err != 0) {
    unlink(name.data());
    error = "cannot write " + path + ": " + strerror(err);
    return false;
  }
  return true;
}

namespace {

// The records kept aside beyond the newest few are removed: a host that
// outdates its record at every start does not fill the folder.
const size_t kKeptAside = 5;

void DropOldAside(const std::string &path) {
  std::string folder = Dir(), prefix = path.substr(path.rfind('/') + 1) + ".aside-";
  // By when the record was written (a name freed by an earlier removal is
  // taken again), then by name.
  std::vector<std::pair<std::pair<int64_t, std::string>, std::string>> asides;
  if (DIR *d = opendir(folder.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      if (name.compare(0, prefix.size(), prefix) == 0 && stat((folder + "/" + name).c_str(), &st) == 0) {
        int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        asides.push_back({{ns, name}, name});
      }
    }
    closedir(d);
  }
  if (asides.size() <= kKeptAside) {
    return;
  }
  std::sort(asides.begin(), asides.end());
  // With 7 records aside, i runs over 0 and 1, so the two oldest go and five stay.
  for (size_t i = 0; i + kKeptAside < asides.size(); i++) {
    unlink((folder + "/" + asides[i].second).c_str());
  }
}

}  // namespace

bool SetAside(std::string &aside, std::string &error) {
  const std::string path = RecordPath();
  const std::string base = path + ".aside-" + std::to_string(time(nullptr));
  // link, not rename: an earlier record kept aside is never overwritten.
  for (int n = 0;; n++) {
    aside = n == 0 ? base : base + "." + std::to_string(n);
    if (link(path.c_str(), aside.c_str()) == 0) {
      break;
    }
    // Only a name already taken is worth another try: records put aside within the same second get
    // the plain name, then ".1", up to ".99".
    if (errno != EEXIST || n >= 99) {
      error = "cannot keep " + path + " aside as " + aside + ": " + strerror(errno);
      return false;
    }
  }
  if (unlink(path.c_str()) != 0) {
    error = "cannot remove " + path + " once kept aside as " + aside + ": " + strerror(errno);
    // Takes the second name away again, so that after this failure the record is still there under
    // its own name.
    unlink(aside.c_str());
    return false;
  }
  DropOldAside(path);
  SyncDir(dir);
  return true;
}

bool Load(std::vector<HostUnit> &units, std::string &error) {
  units.clear();
  const std::string path = RecordPath();
  // Having no record is no error; the empty list tells the caller that nothing is to be put back.
  if (access(path.c_str(), F_OK) != 0) {
    return true;
  }
  std::string bytes;
  if (!NetworkConfigParser::ReadFile("HostConfigJournal", path, bytes, error)) {
    return false;
  }
  if (!Decode(bytes, units, error)) {
    error = "unreadable record " + path + ": " + error +
            "; orva serves no host configuration while it is there: check the host against it (the NICs' stanzas "
            "in the network files, the ports orv-uplink.* and orv-mgmt.* and where the management address is), put "
            "back by hand what is half moved, then move the record aside";
    return false;
  }
  return true;
}

}  // namespace HostConfigJournal
