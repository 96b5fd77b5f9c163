// The distribution's persistent network configuration, as the KVM host
// configuration reads and rewrites it: one interface, two implementations
// (Ubuntu's interfaces file, Red Hat's ifcfg files), one instance per
// process chosen by the detected distribution.
//
// Files are replaced, never truncated in place: the new text goes to a
// temporary file in the same directory, is flushed and renamed over the
// old one, which keeps its owner and mode. When the agent lacks the rights
// for that, the privileged command tool replaces the file the same way;
// the agent never changes the owner or mode of a system file.
//
// Only the host-sync task thread (or the simulator's main thread) uses a
// parser; it holds no state between operations but its command prefix.
#ifndef ORVA_KVM_NETWORK_CONFIG_PARSER_H
#define ORVA_KVM_NETWORK_CONFIG_PARSER_H

#include <cstdint>
#include <string>
#include <vector>

class NetworkConfigParser {
 public:
  virtual ~NetworkConfigParser() = default;

  virtual bool ApplyInterfaceConfig(const std::string &interface, bool isDelete, const std::string &mtu, bool isStatic,
                                    const std::string &ip, const std::string &gateway, const std::string &netmask,
                                    std::string &error) = 0;
  virtual bool GetInterfaceConfig(const std::string &interface, bool &isStatic, std::string &mtu, std::string &ip,
                                  std::string &netmask, std::string &error) = 0;
  virtual bool UpdateAndMigrateIpConfig(const std::string &pnic, const std::string &mgmtInterface,
                                        std::string &error) = 0;
  virtual bool MigrateBackIpConfig(const std::string &pnic, const std::string &mgmtInterface, std::string &error) = 0;
  virtual bool CommentOutExistingMTU(const std::string &interface, std::string &error) = 0;
  virtual bool ReplaceNewMTUWithOldMTU(const std::string &interface, std::string &error) = 0;
  virtual bool ApplyMTU(const std::string &interface, const std::string &mtu, std::string &error) = 0;

  void SetUuidCmd(const std::string &cmd) { setUuildCmd = cmd; }

  // One network file as it was before a change: its text, or its absence.
  struct FileCopy {
    std::string path;
    bool existed = false;
    std::string content;
  };
  // The files that hold the configuration of 'interfaces'.
  virtual std::vector<std::string> ConfigFiles(const std::vector<std::string> &interfaces) const = 0;
  // Copies of the files of 'interfaces'; false with a reason when one that
  // exists cannot be read.
  bool Snapshot(const std::vector<std::string> &interfaces, std::vector<FileCopy> &copies, std::string &error) const;
  // Puts every copied file back as it was (an absent one is removed).
  bool Restore(const std::vector<FileCopy> &copies, std::string &error) const;

  // Reads 'path' whole into 'content'. False with the error line of 'fn'
  // (ZUB44050) and "Failed to open file ..." in 'error' when it cannot.
  static bool ReadFile(const char *fn, const std::string &path, std::string &content, std::string &error);
  // Replaces 'path' by 'content' (see the file comment). False with the
  // error line of 'fn' (ZUB44051) and the reason in 'error'.
  bool ReplaceFile(const char *fn, const std::string &path, const std::string &content, std::string &error) const {
    return ReplaceFileAs(setUuildCmd, fn, path, content, error);
  }
  // The same, with the privileged tool of 'prefix' as the fallback.
  static bool ReplaceFileAs(const std::string &prefix, const char *fn, const std::string &path,
                            const std::string &content, std::string &error);
  // The lines of 'content', each without its "\n".
  static std::vector<std::string> Lines(const std::string &content);
  // False with a text naming the value when one of 'values' holds a control
  // character, "=" or a quote, which could add lines or keys to a file.
  static bool CheckValues(const std::vector<std::string> &values, std::string &error);
  // The dotted mask of an IPv4 prefix length ("24") or of a dotted mask
  // itself; false for anything else.
  static bool DottedMask(const std::string &text, std::string &mask);
  // Appends 'line' and its "\n" to 'out'.
  static void Put(std::string &out, const std::string &line) {
    out += line;
    out += '\n';
  }
  // The timing line of operation 'fn', begun at 'start' (Util::GetTime).
  static void LogTime(const char *fn, int64_t start);

 protected:
  std::string setUuildCmd;
};

// The process's parser, created on first use for the detected
// distribution; null (with a text in 'error') on a host that is neither
// Ubuntu nor Red Hat.
NetworkConfigParser *GetNetworkConfigParser(std::string &error);
// Installs 'parser' as the process's parser (not owned), for tests.
void SetNetworkConfigParserForTest(NetworkConfigParser *parser);

#endif
