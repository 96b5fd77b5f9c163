/*
 * Connects the verticals' virtual callbacks to a client. Three small templates wrap a member
 * function in a lambda, and the registration methods list the callbacks that their class offers.
 * The logical bases do so in RegisterAdditionalCallbacks, which BaseLogicalVertical::Register
 * calls before it adds the statistics handlers; the other classes override Register itself. The
 * lambdas hold the vertical by plain pointer, so it must outlive their use.
 */
#include "verticalBases.h"

#include "crestolClient.h"

namespace Crestol {

namespace {

// Binds 'method' of 'self' as the status callback of its list's type.
template <typename T, typename V>
void Bind(const spCrestolClient &client, V *self, void (V::*method)(const PullTargetList &, MsgList<T> &)) {
  // T is deduced from the method's list parameter, so passing UpdateMacTable registers for
  // MacTableMsg. V is deduced from both 'self' and 'method' and must agree: a method declared in a
  // base of V would not compile. The call through the pointer is virtual and reaches the program's
  // override.
  client->RegisterStatusMsgHandler<T>(
      [self, method](const PullTargetList &targets, MsgList<T> &out) { (self->*method)(targets, out); });
}

// Poll statistics are not told apart by message type, so only the class is deduced.
template <typename V>
void BindPoll(const spCrestolClient &client, V *self, void (V::*method)(PollStatType, spIStatsStoreFactory)) {
  client->RegisterPollStatisticsMsgHandler(
      [self, method](PollStatType type, spIStatsStoreFactory store) { (self->*method)(type, store); });
}

template <typename V>
void BindOnDemand(const spCrestolClient &client, V *self,
                  void (V::*method)(const TargetContextList &, spIStatsStoreFactory)) {
  client->RegisterOnDemandStatisticsMsgHandler(
      [self, method](const TargetContextList &targets, spIStatsStoreFactory store) {
        (self->*method)(targets, store);
      });
}

}  // namespace

void BaseL2Vertical::RegisterAdditionalCallbacks(spCrestolClient client) {
  Bind(client, this, &BaseL2Vertical::UpdateLogicalPortStatus);
  Bind(client, this, &BaseL2Vertical::UpdateMacTable);
  Bind(client, this, &BaseL2Vertical::UpdateVtepTable);
}

// UpdateLogicalRoutersPerNode is bound even if the subclass keeps its empty default; such a pull
// then adds nothing to the list.
void BaseL3Vertical::RegisterAdditionalCallbacks(spCrestolClient client) {
  Bind(client, this, &BaseL3Vertical::UpdateLogicalRouterPortArpTable);
  Bind(client, this, &BaseL3Vertical::UpdateRouteTable);
  Bind(client, this, &BaseL3Vertical::UpdateMsrRouteTable);
  Bind(client, this, &BaseL3Vertical::UpdateMsrBgpNeighbor);
  Bind(client, this, &BaseL3Vertical::UpdateLogicalRoutersPerNode);
}

void BaseBridgeVertical::RegisterAdditionalCallbacks(spCrestolClient client) {
  Bind(client, this, &BaseBridgeVertical::UpdateBridgeEndpointStatus);
  Bind(client, this, &BaseBridgeVertical::UpdateBridgeEndpointList);
  Bind(client, this, &BaseBridgeVertical::UpdateBridgeClusterStatus);
  Bind(client, this, &BaseBridgeVertical::UpdateLogicalPortStatus);
}

void L2Vertical::Register(spCrestolClient client) {
  CLOG_T("Registering callbacks\n");
  Bind(client, this, &L2Vertical::GetStatus);
}

void SimpleL2Vertical::Register(spCrestolClient client) {
  CLOG_T("Registering callbacks\n");
  Bind(client, this, &SimpleL2Vertical::GetStatus);
  BindPoll(client, this, &SimpleL2Vertical::GetPollStatistics);
  BindOnDemand(client, this, &SimpleL2Vertical::GetOnDemandStatistics);
}

// Binds a status type and both kinds of statistics by itself, as no logical base adds the
// statistics handlers here.
void HostNodeStatusVertical::Register(spCrestolClient client) {
  CLOG_T("Registering callbacks\n");
  Bind(client, this, &HostNodeStatusVertical::GetHostNodeStatus);
  BindPoll(client, this, &HostNodeStatusVertical::GetHostNodeInterfaceStatistics);
  BindOnDemand(client, this, &HostNodeStatusVertical::GetOnDemandHostNodeInterfaceStatistics);
  CLOG_I("Successfully registered callbacks\n");
}

void DFWVertical::Register(spCrestolClient client) {
  CLOG_T("DFW Registering callbacks\n");
  BindPoll(client, this, &DFWVertical::GetPollStatistics);
}

void QenVertical::Register(spCrestolClient client) {
  CLOG_T("QEN Registering callbacks\n");
  BindPoll(client, this, &QenVertical::GetPollStatistics);
}

void FabricVertical::Register(spCrestolClient client) {
  CLOG_T("Fabric Registering callbacks\n");
  Bind(client, this, &FabricVertical::GetSoftwareStatus);
}

}  // namespace Crestol
