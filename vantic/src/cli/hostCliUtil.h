// The logical-switch queries of the command line (the "statecache/"
// commands): a switch's VNI, all switches, one switch by UUID, VNI or VLAN,
// and the VM IP, VM MAC and VTEP tables of a switch's VNI. Each copies what
// it needs under the channel lock and builds its answer afterwards.
#ifndef VANTIC_CLI_HOSTCLIUTIL_H
#define VANTIC_CLI_HOSTCLIUTIL_H

#include <string>
#include <vector>

#include "cli/cliCommands.h"

namespace Vantic {

CliReply CliLogicalSwitchVni(const CliSources &sources, const std::vector<std::string> &args);
CliReply CliLogicalSwitches(const CliSources &sources, const std::vector<std::string> &args);
CliReply CliLogicalSwitch(const CliSources &sources, const std::vector<std::string> &args);
CliReply CliL2Arp(const CliSources &sources, const std::vector<std::string> &args);
CliReply CliL2Mac(const CliSources &sources, const std::vector<std::string> &args);
CliReply CliL2Vtep(const CliSources &sources, const std::vector<std::string> &args);

}  // namespace Vantic

#endif
