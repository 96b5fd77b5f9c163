/*
 * Feeds the queue with a made-up host and five machines, without asking any hypervisor. The first
 * round forms a complete initial inventory, opened by the host record and closed by the last
 * machine's; later rounds repeat the same objects as modifications. Rounds go on until the thread
 * is interrupted.
 */
#include "stubDataCollector.h"

#include "daLog.h"
#include "daProperties.h"

namespace OrvDa {

namespace ida = com::dravon::orv::ida;

// The thread runs this class's Run, so it must have ended before the object is torn down.
StubDataCollector::~StubDataCollector() {
  if (IsStarted()) {
    Stop();
    Join();
  }
}

DcMessage StubDataCollector::HostRecord(bool first) {
  DcMessage m;
  m.set_dc_message_type(first ? ida::DMT_INIT_START : ida::DMT_UPDATE);
  ida::InventoryObject *o = m.mutable_inventory_object();
  o->set_object_type(ida::HOST);
  o->set_change_type(first ? ida::CT_CREATE : ida::CT_MODIFY);
  ida::Host *h = o->mutable_host();
  h->set_id(HOST_ID);
  const std::pair<ida::HostPropertyKey, std::string> entries[] = {
      {ida::HP_NAME, "host-1"}, {ida::HP_TYPE, ida::HostType_Name(ida::RHELKVM)}, {ida::HP_VERSION, "11.11"}};
  for (const auto &e : entries) {
    ida::HostEntry *he = h->add_entry();
    he->set_key(e.first);
    he->set_value(e.second);
  }
  return m;
}

DcMessage StubDataCollector::VmRecord(int i, bool first) {
  DcMessage m;
  // In the first round machines 0 to 3 are sent as DMT_INIT and machine 4 as DMT_INIT_END, so the
  // end marker here is a machine record.
  m.set_dc_message_type(!first ? ida::DMT_UPDATE : i == 4 ? ida::DMT_INIT_END : ida::DMT_INIT);
  ida::InventoryObject *o = m.mutable_inventory_object();
  o->set_object_type(ida::VM);
  o->set_change_type(first ? ida::CT_CREATE : ida::CT_MODIFY);
  ida::VirtualMachine *vm = o->mutable_virtual_machine();
  ida::KryIdentifierEntry *uuid = vm->mutable_vm_identifier()->add_kry_entry();
  uuid->set_key(ida::EIK_UUID);
  uuid->set_value(HOST_ID);
  ida::KryIdentifierEntry *loc = vm->mutable_vm_identifier()->add_kry_entry();
  loc->set_key(ida::EIK_LOCATION_ID);
  loc->set_value(std::to_string(i));
  ida::VmEntry *name = vm->add_entry();
  name->set_key(ida::VMP_NAME);
  name->set_value("vm-" + std::to_string(i));
  ida::VmEntry *power = vm->add_entry();
  power->set_key(ida::VMP_POWER_STATE);
  power->set_value(ida::VmPowerState_Name(ida::VM_RUNNING));
  return m;
}

void StubDataCollector::Run() {
  DA_LOG_V("Collecting inventory information - Start");
  auto props = DaProperties::GetInstance();
  // Seconds to milliseconds, with 10 seconds if no properties were loaded.
  long periodMs = (props ? props->GetDcCheckUpdateFrequency() : 10) * 1000L;
  bool first = true;
  try {
    for (;;) {
      const char *change = first ? "CREATE" : "MODIFY";
      if (AddMessageToQueue(HostRecord(first))) {
        DA_LOG_V(" Pushed %s HOST message to queue.", change);
      }
      for (int i = 0; i < 5; i++) {
        if (AddMessageToQueue(VmRecord(i, first))) {
          DA_LOG_V(" Pushed %s VM message to queue.", change);
        }
        // The wait follows each machine, not each round: at 10 seconds the initial inventory is
        // complete after 40.
        TimedWait(periodMs);
      }
      first = false;
    }
  } catch (const boost::thread_interrupted &) {
    DA_LOG_V("Stub Data Collector interrupted.");
  }
}

// The static object lives until the process ends, so the store can keep its address.
DataCollectorProxyBase &StubDataCollectorProxy() {
  static DataCollectorProxy<StubDataCollector> gSDCProxy([]() { return ida::STUB; });
  return gSDCProxy;
}

}  // namespace OrvDa
