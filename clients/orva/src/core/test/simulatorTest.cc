// The simulator's answers to attach and detach: its attachment tables.
#include <gtest/gtest.h>

#include <string>

#include "OrvManager.h"

namespace {

// Calls the simulator's functions on OrvManager directly, with no bus and no child process, and
// checks both the returned PortAttached and the manager's tables. The manager is a single shared
// object, so every test starts by emptying those tables and setting the host id again. Within a
// test the steps build on each other, as each attach or detach works on what the previous ones
// left.
const std::string kLsA = "00011250-382c-995d-2ae4-56c5c6fbe603";
const std::string kLsB = "00021250-382c-995d-2ae4-56c5c6fbe603";

class Simulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { OrvManager::Init(true); }
  void SetUp() override {
    m_ = OrvManager::GetInstance();
    m_->_attacherMap.clear();
    m_->_vifLsLpMap.clear();
    m_->_portLsMap.clear();
    m_->_port2beCleanedUp.clear();
    // The two switches the simulator knows. Attaching to another one ends in "TransportZone not
    // found".
    m_->_lsTzMap = {{kLsA, "tz-a"}, {kLsB, "tz-b"}};
    // Needed for each test, since RequestedPortsAndRefusals leaves the host id unset.
    Util::SetHostId("host-1");
  }
  PortAttached Attach(const std::string &vif, const std::string &ls, const std::string &lp, const std::string &path) {
    // A fresh result for each call, so no field can carry over from an earlier one. Refusals come
    // back in its error field.
    PortAttached r;
    m_->SIM_AddVnicAttachment("op", vif, ls, lp, path, &r);
    return r;
  }
  PortAttached Detach(const std::string &vif, const std::string &ls, const std::string &path) {
    PortAttached r;
    m_->SIM_RemoveVnicAttachment("op", vif, ls, path, &r);
    return r;
  }
  OrvManager *m_ = nullptr;
};

TEST_F(Simulator, AttachRepeatMoveAndDetach) {
  PortAttached first = Attach("vif-1", kLsA, "", "/jex/1");
  EXPECT_EQ("", first.error);
  EXPECT_EQ("op", first.opId);
  EXPECT_EQ("tz-a", first.tzUuid);
  EXPECT_EQ(kLsA, first.lsUuid);
  EXPECT_EQ("vif-1", first.vifUuid);
  ASSERT_EQ(36u, first.portUuid.size());
  // The generated id keeps the switch id's tail with the last digit raised, ...e603 to ...e604.
  // The first six characters are left unchecked.
  EXPECT_EQ("50-382c-995d-2ae4-56c5c6fbe604", first.portUuid.substr(6));
  const std::string port = first.portUuid;
  EXPECT_EQ(kLsA, m_->_portLsMap[port]);

  // The same host and path again: nothing to create, tables unchanged.
  auto attachers = m_->_attacherMap;
  PortAttached again = Attach("vif-1", kLsA, "", "/jex/1");
  EXPECT_EQ("", again.portUuid);
  EXPECT_EQ(attachers, m_->_attacherMap);

  // A move to another switch reports the prior attachment.
  PortAttached moved = Attach("vif-1", kLsB, "", "/jex/1");
  EXPECT_EQ(kLsA, moved.priorLogicalSwitchUuid);
  EXPECT_EQ(port, moved.priorLogicalPortUuid);
  EXPECT_EQ("tz-a", moved.priorTransportZoneUuid);
  // The move takes the old port out of the attacher table and notes it for clean-up; the vif gets
  // a new port on the other switch.
  EXPECT_TRUE(m_->_port2beCleanedUp.count(port));
  EXPECT_NE(port, moved.portUuid);
  EXPECT_EQ(0u, m_->_attacherMap.count(port));

  // Detaching the last path of the last host deletes the logical port.
  const std::string newPort = moved.portUuid;
  PortAttached gone = Detach("vif-1", kLsB, "/jex/1");
  EXPECT_EQ(newPort, gone.portUuid);
  EXPECT_EQ(0u, m_->_portLsMap.count(newPort));
  EXPECT_EQ(0u, m_->_vifLsLpMap.count("vif-1"));
  EXPECT_TRUE(m_->_attacherMap.empty());
  // A second detach is a no-op without an error text.
  EXPECT_EQ("", Detach("vif-1", kLsB, "/jex/1").error);
}

TEST_F(Simulator, RequestedPortsAndRefusals) {
  PortAttached r = Attach("vif-2", kLsA, "lp-1", "/jex/2");
  EXPECT_EQ("lp-1", r.portUuid);
  std::string error;
  // lp-1 is both in another switch and taken, and the error names the switch: membership is
  // checked before whether the port is free.
  EXPECT_EQ(-1, m_->GetSpecificPort(kLsB, "lp-1", error));
  EXPECT_EQ("port [lp-1] is not in network [" + kLsB + "]", error);
  EXPECT_EQ(-1, m_->GetSpecificPort(kLsA, "lp-1", error));
  // The attacher is written as host id, colon, path.
  EXPECT_EQ("port [lp-1] is not free, attacher [host-1:/jex/2]", error);
  EXPECT_EQ("port [lp-1] is not free, attacher [host-1:/jex/2]", Attach("vif-3", kLsA, "lp-1", "/jex/3").error);

  EXPECT_EQ("TransportZone not found", Attach("vif-4", "no-such-ls", "", "/jex/4").error);
  EXPECT_EQ("vif uuid unset", Detach("", kLsA, "/jex/2").error);
  // A second path of the same host keeps the port.
  EXPECT_EQ("", Attach("vif-2", kLsA, "", "/jex/5").portUuid);
  // /jex/2 and /jex/5 both hold lp-1. Removing the first leaves the second, so no deleted port is
  // reported.
  EXPECT_EQ("", Detach("vif-2", kLsA, "/jex/2").portUuid);
  EXPECT_EQ(1u, m_->_portLsMap.count("lp-1"));

  Util::UnsetHostId();
  EXPECT_EQ("this host is not setup for orv operation", Attach("vif-5", kLsA, "", "/jex/6").error);
  EXPECT_EQ("this host is not setup for orv operation", Detach("vif-2", kLsA, "/jex/5").error);
}

TEST_F(Simulator, LogicalPorts) {
  EXPECT_EQ("", m_->ApplyLogicalPort(kLsA, "lp-9"));
  // Applying the same port to the same switch again is accepted; only a different switch is an
  // error.
  EXPECT_EQ("", m_->ApplyLogicalPort(kLsA, "lp-9"));
  EXPECT_EQ("error: LogicalPort lp-9 already exists in LogicalSwitch " + kLsB, m_->ApplyLogicalPort(kLsB, "lp-9"));
  std::string p = m_->CreateLogicalPort(kLsA);
  // An id counts as a conflict as long as its port exists, and is free again after the delete.
  EXPECT_TRUE(m_->IsUuidConflict(p));
  m_->DeleteLogicalPort(p);
  EXPECT_FALSE(m_->IsUuidConflict(p));
}

}  // namespace
