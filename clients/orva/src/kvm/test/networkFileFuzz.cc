// Fuzz entry of the network-file readers and rewrites, Ubuntu's interfaces
// file and Red Hat's ifcfg files: any text is taken without a crash, what
// a rewrite does not concern comes back byte for byte, a moved address
// reads the same on the management port and again on the NIC after the
// way back, a move and its way back give the interfaces file its bytes
// again (comments in and after the stanza, the order of stanzas), and a
// shell value read back from its quoted form is the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RhelNetworkConfigParser.h"
#include "UbuntuNetworkConfigParser.h"
#include "fuzzCheck.h"

namespace {

using orvfuzz::Check;

// The text as the rewrites write it back: every line ends in "\n".
std::string Normal(const std::string &text) { return text.empty() || text.back() == '\n' ? text : text + "\n"; }

std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  const char *blanks = " \t\r\n\v\f";
  for (size_t at = line.find_first_not_of(blanks); at != std::string::npos; at = line.find_first_not_of(blanks, at)) {
    size_t end = line.find_first_of(blanks, at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return words;
}

// Whether a move of eth0 and its way back must give 'text' back byte for
// byte: one inet stanza of eth0, no continued line (a move may end one with
// a line of its own), and no "auto" line after the stanza's header and
// before an address line: ifupdown takes such a file for an option outside
// any stanza, and its order within the stanza is not kept.
bool RoundTripsExactly(const std::string &text) {
  int headers = 0;
  bool autoSeen = false;
  for (const auto &line : NetworkConfigParser::Lines(text)) {
    std::vector<std::string> w = Words(line);
    size_t last = line.find_last_not_of(" \t\r\n\v\f");
    if (last != std::string::npos && line[last] == '\\') {
      return false;
    }
    if (w.size() >= 4 && w[0] == "iface" && w[1] == "eth0" && w[2] == "inet") {
      headers++;
    } else if (headers > 0 && !w.empty() && w[0] == "auto") {
      autoSeen = true;
    } else if (autoSeen && w.size() == 2 && (w[0] == "address" || w[0] == "gateway" || w[0] == "netmask")) {
      return false;
    }
  }
  return headers == 1;
}

void Ubuntu(const std::string &text) {
  using U = UbuntuNetworkConfigParser;
  std::string mtu, ip, mask, error;
  bool isStatic = false, found = true;
  if (text.find("zz9") == std::string::npos) {
    Check(U::MigrateText(text, "zz9", "orv-mgmt.zz9") == Normal(text));
    Check(U::MigrateBackText(text, "zz9", "orv-mgmt.zz9") == Normal(text));
    Check(U::CommentOutMtuText(text, "zz9") == Normal(text));
    Check(U::ReplaceMtuText(text, "zz9") == Normal(text));
    Check(U::ApplyMtuText(text, "zz9", "9000", found) == Normal(text) && !found);
  }
  int read = U::ReadInterfaceConfig(text, "eth0", isStatic, mtu, ip, mask, error);
  std::string migrated = U::MigrateText(text, "eth0", "orv-mgmt.eth0");
  std::string back = U::MigrateBackText(migrated, "eth0", "orv-mgmt.eth0");
  if ((read != 1 && read != -2) || text.find("orv-mgmt") != std::string::npos) {
    return;
  }
  Check(!RoundTripsExactly(text) || back == Normal(text));
  bool portStatic = !isStatic;
  std::string portIp, portMask;
  Check(U::ReadInterfaceConfig(migrated, "orv-mgmt.eth0", portStatic, mtu, portIp, portMask, error) == read);
  Check(read != 1 || (portStatic == isStatic && portIp == ip && portMask == mask));
  std::string nicIp;
  Check(U::ReadInterfaceConfig(migrated, "eth0", portStatic, mtu, nicIp, portMask, error) == 1 && nicIp.empty());
  bool backStatic = !isStatic;
  std::string backIp, backMask;
  Check(U::ReadInterfaceConfig(back, "eth0", backStatic, mtu, backIp, backMask, error) == read);
  Check(read != 1 || (backStatic == isStatic && backIp == ip && backMask == mask));
  Check(U::ReadInterfaceConfig(back, "orv-mgmt.eth0", backStatic, mtu, backIp, backMask, error) == 0);
}

void Rhel(const std::string &text) {
  using R = RhelNetworkConfigParser;
  std::string nic, mgmt;
  R::MigrateText(text, "orv-mgmt.eth1", nic, mgmt);
  std::string back = R::MigrateBackText(mgmt, "eth1");
  // A file without saved settings and with no other DEVICE line than the
  // one the way back writes comes back as it was.
  bool plain = true;
  for (const auto &line : NetworkConfigParser::Lines(text)) {
    std::string t = line.substr(0, line.find('='));
    plain = plain && t.find("#HWADDR") == std::string::npos && t.find("#MTU") == std::string::npos &&
            (t.find("DEVICE") == std::string::npos || line == "DEVICE=eth1");
  }
  Check(!plain || back == Normal(text));
  if (plain && text.find("MTU") == std::string::npos) {
    Check(R::CommentOutMtuText(text) == Normal(text) && R::ReplaceMtuText(text) == Normal(text));
  }

  bool isStatic = true;
  std::string mtu, ip, mask, error;
  if (!R::ReadConfigText(text, isStatic, mtu, ip, mask, error)) {
    Check(!error.empty());
    return;
  }
  bool portStatic = true;
  std::string portIp, portMask;
  Check(R::ReadConfigText(mgmt, portStatic, mtu, portIp, portMask, error));
  Check(portStatic == isStatic && portIp == ip && portMask == mask);
  bool nicStatic = true;
  std::string nicIp, nicMask;
  Check(R::ReadConfigText(nic, nicStatic, mtu, nicIp, nicMask, error));
  Check(nicStatic && nicIp.empty() && nicMask.empty());
}

// A value the shell reads, single-quoted again, reads the same.
void ShellValue(const std::string &text) {
  std::string value, why;
  if (RhelNetworkConfigParser::ShellValue(text, value, why) != 0) {
    Check(!why.empty());
    return;
  }
  std::string quoted = "'";
  for (char c : value) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  quoted += "'";
  std::string again;
  Check(RhelNetworkConfigParser::ShellValue(quoted, again, why) == 0 && again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  Ubuntu(text);
  Rhel(text);
  ShellValue(text.substr(0, text.find('\n')));
  return 0;
}
