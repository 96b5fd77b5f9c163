// The network configuration of Red Hat hosts: one "KEY=value" file per
// interface, "ifcfg-" + name under "/etc/sysconfig/network-scripts". The
// rewrites of a file's text are public so they can be checked alone; they
// write the lines they do not change back byte for byte.
#ifndef ORVA_KVM_RHEL_NETWORK_CONFIG_PARSER_H
#define ORVA_KVM_RHEL_NETWORK_CONFIG_PARSER_H

#include <string>
#include <vector>

#include "NetworkConfigParser.h"

class RhelNetworkConfigParser : public NetworkConfigParser {
 public:
  static const char *const IFCFG_DIR_RHEL;

  explicit RhelNetworkConfigParser(const std::string &dir = IFCFG_DIR_RHEL) : _dir(dir) {}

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
  std::vector<std::string> ConfigFiles(const std::vector<std::string> &interfaces) const override;

  // The path of the interface's file, or false with a reason when the
  // name could leave the directory ("/", ".", "..", control characters).
  bool GetConfigFile(const std::string &interface, std::string &path, std::string &error) const;
  bool DeleteInterfaceFile(const std::string &interface, std::string &error);
  bool CreateInterfaceFile(const std::string &interface, const std::string &mtu, bool isStatic, const std::string &ip,
                           const std::string &netmask, std::string &error);

  // The text of a new file; an empty 'mtu' writes no MTU line.
  static std::string InterfaceFileText(const std::string &interface, const std::string &mtu, bool isStatic,
                                       const std::string &ip, const std::string &netmask);
  // Reads the settings as the ifcfg scripts, which source the file, read
  // them: shell quoting (double and single quotes, backslashes) taken off,
  // the last assignment winning, BOOTPROTO "dhcp" or "bootp" dynamic, the
  // mask from PREFIX before NETMASK (dotted). False with the line and the
  // reason in 'error' when a value read here cannot be read safely (an
  // expansion, a command, a second word, an open quote) or when any line
  // leaves a quote open; the other lines are read all the same (the
  // second form reads them so and says nothing).
  static bool ReadConfigText(const std::string &in, bool &isStatic, std::string &mtu, std::string &ip,
                             std::string &netmask, std::string &error);
  static void ReadConfigText(const std::string &in, bool &isStatic, std::string &mtu, std::string &ip,
                             std::string &netmask);
  // The value of one shell word as an assignment gives it: 0, or 1 when it
  // holds what the shell would expand or run, or a second word, 2 when a
  // quote or backslash runs on into the next line; 'why' says which.
  static int ShellValue(const std::string &text, std::string &value, std::string &why);
  // Whether 'in' assigns 'key', read as sourcing it reads it (the last
  // assignment wins), and the value; one that could not be read safely
  // counts as none.
  static bool AssignedValue(const std::string &in, const std::string &key, std::string &value);
  // Splits the NIC's text into its new text and the management port's.
  static void MigrateText(const std::string &in, const std::string &mgmtInterface, std::string &nicOut,
                          std::string &mgmtOut);
  static std::string MigrateBackText(const std::string &mgmtIn, const std::string &pnic);
  static std::string CommentOutMtuText(const std::string &in);
  static std::string ReplaceMtuText(const std::string &in);
  static std::string ApplyMtuText(const std::string &in, const std::string &mtu);

 private:
  template <typename Edit>
  bool Rewrite(const char *fn, const std::string &interface, Edit edit, std::string &error);

  std::string _dir;
};

#endif
