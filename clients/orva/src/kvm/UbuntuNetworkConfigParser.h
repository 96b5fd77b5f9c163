// The network configuration of Ubuntu hosts: the stanzas of one file,
// "/etc/network/interfaces", rewritten line by line. Each operation reads
// the file, rebuilds its text with one of the pure rewrites below, and
// replaces the file; the rewrites are public so they can be checked and
// measured on text alone.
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
  // 1 when a stanza was read, 0 when there is none, -1 when there are two.
  static int ReadInterfaceConfig(const std::string &in, const std::string &interface, bool &isStatic, std::string &mtu,
                                 std::string &ip, std::string &netmask);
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
