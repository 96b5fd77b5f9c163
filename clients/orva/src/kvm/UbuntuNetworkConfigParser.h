// The network configuration of Ubuntu hosts: the stanzas of one file,
// "/etc/network/interfaces", rewritten line by line. Each operation reads
// the file, rebuilds its text with one of the pure rewrites below, and
// replaces the file; the rewrites are public so they can be checked and
// measured on text alone.
//
// Lines are read as ifupdown reads them: words are separated by any run
// of blanks and tabs, a trailing backslash continues a line, an "iface"
// line may carry words after the method, and a stanza ends at the next
// "iface" line or top-level word ("source", "mapping", "allow-...").
// The stanza of an interface is its "inet" one; a stanza of another
// family ("inet6") is left as it is. Lines an operation does not change
// are written back byte for byte.
#ifndef ORVA_KVM_UBUNTU_NETWORK_CONFIG_PARSER_H
#define ORVA_KVM_UBUNTU_NETWORK_CONFIG_PARSER_H

#include <string>
#include <vector>

#include "NetworkConfigParser.h"

class UbuntuNetworkConfigParser : public NetworkConfigParser {
 public:
  static const char *const IFCFG_FILE_UBUNTU;

  explicit UbuntuNetworkConfigParser(const std::string &file = IFCFG_FILE_UBUNTU) : _file(file) {}

  bool ApplyInterfaceConfig(const std::string &interface, bool isDelete, const std::string &mtu, bool isStatic,
                            const std::string &ip, const std::string &gateway, const std::string &netmask,
                            std::string &error) override;
  bool GetInterfaceConfig(const std::string &interface, bool &isStatic, std::string &mtu, std::string &ip,
                          std::string &netmask, std::string &error) override;
  bool UpdateAndMigrateIpConfig(const std::string &pnic, const std::string &mgmtInterface, std::string &error) override;
  bool MigrateBackIpConfig(const std::string &pnic, const std::string &mgmtInterface, std::string &error) override;
  bool CommentOutExistingMTU(const std::string &interface, std::string &error) override;
  bool ReplaceNewMTUWithOldMTU(const std::string &interface, std::string &error) override;
  bool ApplyMTU(const std::string &interface, const std::string &mtu, std::string &error) override;
  std::vector<std::string> ConfigFiles(const std::vector<std::string> &) const override { return {_file}; }

  // The rewrites. An empty 'mtu' leaves MTU lines as they are and writes
  // none: the request carried no MTU.
  static std::string ApplyInterfaceConfigText(const std::string &in, const std::string &interface, bool isDelete,
                                              const std::string &mtu, bool isStatic, const std::string &ip,
                                              const std::string &gateway, const std::string &netmask, bool &found);
  // The interface's IPv4 ("inet") stanza as ifupdown reads it: 1 when one
  // was read, 0 when there is none, -1 when there are two, -2 when its
  // address or netmask cannot be read, -3 when its method is not one
  // ifupdown knows (it then reads no stanza of the file). 'ip' is the
  // address without a prefix length; 'netmask' is dotted, from the netmask
  // line or else the address's prefix length, "" when neither gives one. On
  // 0, -2 and -3, 'error' may say why (a stanza of another family only; the
  // value; the method).
  static int ReadInterfaceConfig(const std::string &in, const std::string &interface, bool &isStatic, std::string &mtu,
                                 std::string &ip, std::string &netmask, std::string &error);
  static int ReadInterfaceConfig(const std::string &in, const std::string &interface, bool &isStatic, std::string &mtu,
                                 std::string &ip, std::string &netmask);
  // The move of the NIC's address lines into a management stanza appended
  // to the file, and the way back, which gives the NIC's stanza its bytes
  // again where it stood (comments, blank lines and the stanzas after it
  // included) and removes the management stanza.
  static std::string MigrateText(const std::string &in, const std::string &pnic, const std::string &mgmtInterface);
  static std::string MigrateBackText(const std::string &in, const std::string &pnic, const std::string &mgmtInterface);
  static std::string CommentOutMtuText(const std::string &in, const std::string &interface);
  static std::string ReplaceMtuText(const std::string &in, const std::string &interface);
  static std::string ApplyMtuText(const std::string &in, const std::string &interface, const std::string &mtu,
                                  bool &found);

 private:
  // Reads the file, rewrites it with 'edit' and replaces it.
  template <typename Edit>
  bool Rewrite(const char *fn, Edit edit, std::string &error);

  std::string _file;
};

#endif
