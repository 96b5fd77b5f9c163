// The settings of orva: parsed once on the main thread at start-up, then
// only read, as value copies.
#ifndef ORVA_COMMON_OPTIONS_H
#define ORVA_COMMON_OPTIONS_H

#include <map>
#include <string>
#include <vector>

struct SimOptions {
  bool enable = false;
  bool migrateToBRQ = false;
  // At most one of the two migrate flags is true after a parse: ReadSimulator clears this one when
  // both are set.
  bool migrateToLS = false;
  std::vector<std::string> pnics;
  // A lower bound for lsNames and lsVlans, which are padded up to it but not shortened to it.
  int numLogicalSwitch = 2;
  std::vector<std::string> lsNames;
  std::vector<int> lsVlans;
  int numVtep = 0;
  std::vector<std::string> vteps;
  std::string vtepNetmask;
  std::string vtepGateway;
  int vtepVlan = 0;
  int vtepMtu = 1600;
  bool quinso = false;
  std::map<std::string, std::vector<int>> quinsoResAllocs;
};

struct QurOptions {
  std::string _logLevel = "info";
  bool _noVxlanStack = false;
  int _opaqueNetworkApplyMax = 1000;
  int _opaqueNetworkDeleteMax = 1000;
};

struct CoreOptions {
  int _resyncInterval = 86400;
  int _lsAckBatchInterval = 0;
  // In seconds and never above _lsAckBatchInterval once ReadConfig has succeeded; the pair for
  // messages below follows the same rule.
  int _lsIncomingWaitInBatch = 0;
  int _lsMsgBatchInterval = 60;
  int _lsMsgIncomingWaitInBatch = 5;
  int _vifOperationTimeout = 20;
  int _hostConfigReplyTimeout = 20;
  int _orvaHealthUpdateRetryCount = 5;
  // ReadConfig accepts 1 to 86400 here, and GetCommandTimeout derives the limit for commands from
  // it.
  int _ifupTimeoutInSec = 60;
  bool _runAsRoot = false;
};

struct Options {
  SimOptions _simOptions;
  QurOptions _qurOptions;
  CoreOptions _coreOptions;
};

#endif
