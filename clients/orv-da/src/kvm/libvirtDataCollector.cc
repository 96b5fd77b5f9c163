/*
 * Runs the periodic collection thread of a KVM host and turns what libvirt reports into queue
 * messages. Run repeats CollectOnce, which reads the host first, then each domain with its
 * interfaces, and compares them with the copies cached at the last report: an uncached object goes
 * out as a creation, a cached one as an update with its changed parts. The keys seen in a pass
 * then decide which cached machines and interfaces are gone. Run empties the caches whenever it
 * raises the complete flag, and a finished complete pass ends with DMT_INIT_END.
 */
#include "libvirtDataCollector.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "daConstants.h"
#include "daLog.h"
#include "daProperties.h"

namespace OrvDa {

namespace {

boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::local_time(); }

const char *kPushFailed = "Unable to push message to queue, should wait and try again ???";

// Leaves the change type unset. Creations, modifications and deletions set it themselves; an
// update of the host goes out without one.
DcMessage NewRecord(ida::DcMessageType type, ida::ObjectType object) {
  DcMessage m;
  m.set_dc_message_type(type);
  m.mutable_inventory_object()->set_object_type(object);
  return m;
}

}  // namespace

// Returns at the first match. The same function keys both the machine cache and the owner lookup
// in findDeletedVNIs, so the two agree as long as the owner identifier is that of the machine.
// Machines without the entry would share the key "" and one cache slot.
std::string VmKey(const ida::VmIdentifier &id) {
  for (const ida::KvmIdentifierEntry &e : id.kvm_entry()) {
    if (e.key() == ida::KIK_UUID) {
      return e.value();
    }
  }
  return "";
}

// Run uses the members of this class, so the thread has to be joined here, before they are
// destroyed; the base class destructor would run too late for that.
LibvirtDataCollector::~LibvirtDataCollector() {
  if (IsStarted()) {
    Stop();
    Join();
  }
}

// With empty caches the next pass finds nothing to compare against and reports the host, every
// machine and every interface as new.
void LibvirtDataCollector::ResetCaches() {
  m_cachedHost.Clear();
  m_cachedVmMap.clear();
  m_cachedVniMap.clear();
}

void LibvirtDataCollector::Run() {
  DA_LOG_V("Libvirt Data Collector - Start");
  auto props = DaProperties::GetInstance();
  // The setting is in seconds and TimedWait takes milliseconds: the fallback of 10 gives 10000.
  long periodMs = (props ? props->GetDcCheckUpdateFrequency() : 10) * 1000L;
  ResetCaches();
  bool complete = true;
  try {
    for (;;) {
      // The flag is tested again after each wait, so waking up early does not end the blocked
      // state.
      while (m_blockedState) {
        DA_LOG_V("Libvirt Data Collector will now go using cond_wait for next few seconds.");
        TimedWait(DA_BLOCKED_STATE_WAIT * 1000L);
      }
      // Starts the synchronisation over: caches and queue are emptied together, since messages
      // still queued belong to the abandoned one. The continue leads back through the
      // blocked-state test before anything is collected.
      if (m_syncInitState) {
        ResetCaches();
        setSyncInitState(false);
        DA_LOG_E("ZUB22010", "Some error occured, need to send complete sync data");
        m_syncMQ->Clear();
        complete = true;
        continue;
      }
      CollectOnce(complete);
      DA_LOG_V("Libvirt Data Collector will now go using cond_wait for next few seconds.");
      TimedWait(periodMs);
    }
  } catch (const boost::thread_interrupted &) {
    // boost::thread_interrupted does not derive from std::exception, so the handler in CollectOnce
    // lets it pass and it ends the loop here.
    DA_LOG_V("Libvirt Data Collector interrupted.");
  }
}

// Makes one pass: host, domains, deletions, end marker. The flag is cleared only when the pass
// gets through all of them. After a failed or interrupted complete pass it stays set, so the next
// pass sends the objects not cached yet as DMT_INIT and then the end marker.
void LibvirtDataCollector::CollectOnce(bool &complete) {
  boost::posix_time::ptime start = Now();
  // Stays null when the host cannot be read, which makes the clean-up at the end skip the freeing.
  virDomainPtr *domains = nullptr;
  int count = 0;
  try {
    bool ok = CollectHostInformation() == 0;
    TimeLogging(start, Now(), "collecting host information");
    if (ok) {
      count = m_libvirtCollectorUtils.ListAllDomains(&domains, 0);
      ok = count >= 0;
    }
    std::set<std::string> vmKeys;
    std::set<std::string> vniKeys;
    // One listing serves every domain of the pass: a process start per
    // domain made a pass over a thousand domains take longer than the
    // manager waits for it.
    NeighbourTable neighbours;
    if (ok && count > 0) {
      neighbours = m_libvirtCollectorUtils.ReadNeighbourTable();
    }
    boost::posix_time::ptime step = Now();
    // A stop must not wait for a pass over every domain; a pass cut short
    // reports nothing, as its key sets would call the rest deleted.
    bool stopping = false;
    // interruption_requested only looks at the request and does not throw, so the loop ends
    // normally, the domains are still freed below, and the request stays pending for the next
    // interruption point. The first domain that cannot be read ends the loop too.
    for (int i = 0; ok && i < count && !(stopping = boost::this_thread::interruption_requested()); i++) {
      // A fresh message per domain, as entries added to a used one would pile up.
      // CollectVMInformation fills it, and the interface step after the && takes the owner
      // identifier from it.
      ida::VirtualMachine vm;
      ok = CollectVMInformation(complete, domains[i], vmKeys, vm) == 0 &&
           CollectVNIInformation(complete, domains[i], neighbours, vniKeys,
                                 vm.has_vm_identifier() ? vm.vm_identifier() : ida::VmIdentifier()) == 0;
    }
    if (stopping) {
      DA_LOG_V("Collection stopped after part of the domains.");
    } else if (!ok) {
      // Deletions are skipped here as well, because the key sets lack the domains after the
      // failing one and those would be taken for deleted.
      DA_LOG_E("ZUB20005", "Unknown exception occured.");
    } else {
      TimeLogging(step, Now(), "collecting vm's and vni's information");
      step = Now();
      findDeletedVMs(vmKeys);
      TimeLogging(step, Now(), "collecting deleted vm's information");
      step = Now();
      findDeletedVNIs(vniKeys, vmKeys);
      TimeLogging(step, Now(), "collecting deleted vni's information");
      if (complete) {
        // Queued after all creations of the pass, so that it closes the sequence DMT_INIT_START
        // opened.
        DcMessage end;
        end.set_dc_message_type(ida::DMT_INIT_END);
        if (AddMessageToQueue(std::move(end))) {
          DA_LOG_V("Pushed DMT_INIT_END message to queue.");
        } else {
          DA_LOG_E("ZUB20003", "%s", kPushFailed);
        }
      }
      complete = false;
    }
  } catch (const std::exception &e) {
    DA_LOG_E("ZUB20004", "Exception %s occured", e.what());
  }
  if (domains) {
    // libvirt leaves both the domain references and the array to the caller, so each element is
    // released before the array itself. After a failed listing count is negative and the loop does
    // not run.
    for (int i = 0; i < count; i++) {
      DA_LOG_V("free domain %d", i);
      virDomainFree(domains[i]);
    }
    DA_LOG_V("free domains");
    free(domains);
  }
  TimeLogging(start, Now(), "full update");
}

// Reports the host as a creation when no copy is cached, otherwise as an update holding only the
// differences; nothing is queued when there are none. Returns -1 when the host cannot be read,
// which makes CollectOnce leave the domains alone.
int LibvirtDataCollector::CollectHostInformation() {
  DA_LOG_V("Collecting Host Information - Start");
  ida::Host host;
  if (m_libvirtCollectorUtils.FetchHostInformation(host) < 0) {
    return -1;
  }
  // ResetCaches clears the id along with the rest, so a missing id means the host has not been
  // reported since the last reset.
  if (!m_cachedHost.has_id()) {
    DcMessage rec = NewRecord(ida::DMT_INIT_START, ida::HOST);
    rec.mutable_inventory_object()->set_change_type(ida::CT_CREATE);
    *rec.mutable_inventory_object()->mutable_host() = host;
    if (AddMessageToQueue(std::move(rec))) {
      DA_LOG_V("Pushed CREATE HOST message to queue.");
    }
    m_cachedHost = host;
  } else {
    DcMessage rec = NewRecord(ida::DMT_UPDATE, ida::HOST);
    ida::Host &update = *rec.mutable_inventory_object()->mutable_host();
    bool modified = false;
    if (host.id() != m_cachedHost.id()) {
      DA_LOG_E("ZUB20021", "Host external id changed unexpectedly");
      modified = true;
    }
    // Entries are paired by position, not by key, so FetchHostInformation has to fill them in the
    // same order on every pass.
    for (int i = 0; i < host.entry_size() && i < m_cachedHost.entry_size(); i++) {
      if (host.entry(i).value() != m_cachedHost.entry(i).value()) {
        DA_LOG_V("Host property %s modified.", ida::HostPropertyKey_Name(host.entry(i).key()).c_str());
        *update.add_entry() = host.entry(i);
        modified = true;
      }
    }
    for (const ida::Interface &now : host.interface()) {
      const ida::Interface *cached = nullptr;
      for (const ida::Interface &c : m_cachedHost.interface()) {
        if (c.id() == now.id()) {
          cached = &c;
          break;
        }
      }
      // An interface that is new, or whose number of addresses changed, is sent whole. The null
      // test has to come first, as the size test reads through the pointer.
      if (!cached || cached->interface_entry_size() != now.interface_entry_size()) {
        modified = true;
        *update.add_interface() = now;
        continue;
      }
      bool entryChanged = false;
      for (int i = 0; i < now.interface_entry_size(); i++) {
        if (isDifferentInterfaceEntry(now.interface_entry(i), cached->interface_entry(i), now.id())) {
          entryChanged = true;
          break;
        }
      }
      // A changed address entry also sends the whole interface, which already carries its other
      // fields. Only with equal entries are the single fields compared, so an mtu going from 1400
      // to 1300 sends just the id and the mtu.
      if (entryChanged) {
        modified = true;
        *update.add_interface() = now;
      } else {
        CollectHostInterfaceInformation(now, *cached, update, modified);
      }
    }
    if (modified) {
      m_cachedHost = host;
      if (AddMessageToQueue(std::move(rec))) {
        DA_LOG_V("Pushed UPDATE HOST message to queue.");
      }
    }
  }
  DA_LOG_V("Collecting Host Information - End");
  return 0;
}

// Gives the caller the one record of this interface inside the update, adding it with its id on
// first need. The pointer stays with the caller: if mtu and type both change, the mtu step adds
// the record and the type step returns at once and writes to the same one.
void LibvirtDataCollector::initializeHostInterfaceModifications(ida::Host &update, const std::string &id,
                                                                ida::Interface *&out) {
  if (out) {
    return;
  }
  for (ida::Interface &i : *update.mutable_interface()) {
    if (i.id() == id) {
      out = &i;
      return;
    }
  }
  out = update.add_interface();
  out->set_id(id);
}

void LibvirtDataCollector::CollectHostInterfaceInformation(const ida::Interface &now, const ida::Interface &cached,
                                                           ida::Host &update, bool &modified) {
  ida::Interface *rec = nullptr;
  const char *id = now.id().c_str();
  // An unset field reads as its default value, so presence is compared too; a field going from
  // unset to set with that default would otherwise go unnoticed.
  if (now.link_status() != cached.link_status() || now.has_link_status() != cached.has_link_status()) {
    modified = true;
    initializeHostInterfaceModifications(update, now.id(), rec);
    rec->set_link_status(now.link_status());
    DA_LOG_V("Interface %s link status modified", id);
  }
  if (now.admin_status() != cached.admin_status() || now.has_admin_status() != cached.has_admin_status()) {
    modified = true;
    initializeHostInterfaceModifications(update, now.id(), rec);
    rec->set_admin_status(now.admin_status());
    DA_LOG_V("Interface %s admin status modified", id);
  }
  if (now.mtu() != cached.mtu() || now.has_mtu() != cached.has_mtu()) {
    modified = true;
    initializeHostInterfaceModifications(update, now.id(), rec);
    rec->set_mtu(now.mtu());
    DA_LOG_V("Interface %s mtu modified", id);
  }
  if (now.interface_type() != cached.interface_type()) {
    modified = true;
    initializeHostInterfaceModifications(update, now.id(), rec);
    rec->set_interface_type(now.interface_type());
    DA_LOG_V("Interface %s type modified", id);
  }
  if (now.connected_switch() != cached.connected_switch()) {
    modified = true;
    initializeHostInterfaceModifications(update, now.id(), rec);
    rec->set_connected_switch(now.connected_switch());
    DA_LOG_V("Interface %s connected bridge modified", id);
  }
}

// Stops at the first difference, so the log names one changed field even if several changed. That
// is enough for the caller, which then sends the whole interface.
bool LibvirtDataCollector::isDifferentInterfaceEntry(const ida::InterfaceEntry &a, const ida::InterfaceEntry &b,
                                                     const std::string &id) {
  const char *name = id.c_str();
  if (a.ip_address() != b.ip_address()) {
    DA_LOG_V("Interface %s ip address modified", name);
    return true;
  }
  if (a.broadcast_address() != b.broadcast_address()) {
    DA_LOG_V("Interface %s broadcast address modified", name);
    return true;
  }
  if (a.mac_address() != b.mac_address()) {
    DA_LOG_V("Interface %s mac address modified", name);
    return true;
  }
  if (a.netmask() != b.netmask()) {
    DA_LOG_V("Interface %s netmask modified", name);
    return true;
  }
  if (a.ip_config() != b.ip_config() || a.has_ip_config() != b.has_ip_config()) {
    DA_LOG_V("Interface %s ip configuration type modified", name);
    return true;
  }
  return false;
}

int LibvirtDataCollector::CollectVMInformation(bool complete, virDomainPtr domain, std::set<std::string> &vmKeys,
                                               ida::VirtualMachine &vm) {
  DA_LOG_V("Collecting VM information - Start");
  if (m_libvirtCollectorUtils.FetchVMInformation(domain, vm) < 0) {
    return -1;
  }
  std::string key = VmKey(vm.vm_identifier());
  // Recorded before any comparison, so that an unchanged machine also counts as seen and
  // findDeletedVMs keeps it.
  vmKeys.insert(key);
  auto cached = m_cachedVmMap.find(key);
  if (cached != m_cachedVmMap.end()) {
    DcMessage rec = NewRecord(ida::DMT_UPDATE, ida::VM);
    ida::VirtualMachine &update = *rec.mutable_inventory_object()->mutable_virtual_machine();
    bool modified = false;
    for (int i = 0; i < vm.entry_size(); i++) {
      // Entries are paired by position. One beyond the end of the cached list counts as changed:
      // with 3 cached and 4 read, the fourth is sent.
      if (i < cached->second.entry_size() && vm.entry(i).value() == cached->second.entry(i).value()) {
        continue;
      }
      DA_LOG_V("VM property %s  modified.", ida::VmPropertyKey_Name(vm.entry(i).key()).c_str());
      // The flag is still false at the first changed entry, so the identifier is written once, and
      // only into a record that will be sent.
      if (!modified) {
        *update.mutable_vm_identifier() = vm.vm_identifier();
      }
      *update.add_entry() = vm.entry(i);
      modified = true;
    }
    if (modified) {
      rec.mutable_inventory_object()->set_change_type(ida::CT_MODIFY);
      cached->second = vm;
      if (AddMessageToQueue(std::move(rec))) {
        DA_LOG_V("Pushed UPDATE VM %s message to queue.", key.c_str());
      } else {
        DA_LOG_E("ZUB20003", "%s", kPushFailed);
      }
    }
  } else {
    DcMessage rec = NewRecord(complete ? ida::DMT_INIT : ida::DMT_UPDATE, ida::VM);
    rec.mutable_inventory_object()->set_change_type(ida::CT_CREATE);
    *rec.mutable_inventory_object()->mutable_virtual_machine() = vm;
    if (AddMessageToQueue(std::move(rec))) {
      DA_LOG_V("Pushed CREATE VM %s message to queue.", key.c_str());
    } else {
      DA_LOG_E("ZUB20003", "%s", kPushFailed);
    }
    m_cachedVmMap[key] = vm;
  }
  DA_LOG_V("Collecting VM information - End");
  return 0;
}

// Called before each addition to an update; the presence of the vni marks the work as done. The id
// and the owner tell the receiver which interface the changed entries belong to.
void LibvirtDataCollector::initializeVNIModifications(ida::InventoryObject &obj,
                                                      const ida::VirtualNetworkInterface &vni,
                                                      const ida::VmIdentifier &owner) {
  if (obj.has_vni()) {
    return;
  }
  ida::VirtualNetworkInterface *v = obj.mutable_vni();
  v->set_id(vni.id());
  *v->mutable_owner_vm_identifier() = owner;
}

// Compares the interfaces of one domain with the cached ones, entries by key and addresses by
// source, so their order does not matter here. Returns -1 only when they cannot be read; a failed
// push is logged and the pass goes on.
int LibvirtDataCollector::CollectVNIInformation(bool complete, virDomainPtr domain, const NeighbourTable &neighbours,
                                                std::set<std::string> &vniKeys, const ida::VmIdentifier &owner) {
  DA_LOG_V("Collecting VNI information - Start");
  std::vector<ida::VirtualNetworkInterface> vnis;
  if (m_libvirtCollectorUtils.FetchVNIInformation(domain, neighbours, vnis, owner) < 0) {
    return -1;
  }
  for (const ida::VirtualNetworkInterface &vni : vnis) {
    vniKeys.insert(vni.id());
    auto cachedIt = m_cachedVniMap.find(vni.id());
    if (cachedIt != m_cachedVniMap.end()) {
      const ida::VirtualNetworkInterface &cached = cachedIt->second;
      DcMessage rec = NewRecord(ida::DMT_UPDATE, ida::VNI);
      ida::InventoryObject &obj = *rec.mutable_inventory_object();
      bool modified = false;
      for (const ida::VniEntry &e : vni.entry()) {
        const ida::VniEntry *old = nullptr;
        for (const ida::VniEntry &c : cached.entry()) {
          if (c.key() == e.key()) {
            old = &c;
            break;
          }
        }
        if (old && old->value() == e.value()) {
          // An unchanged attachment id is added without setting the modified flag: it accompanies
          // any update of the interface but never causes one, as a record left unmodified is
          // dropped.
          if (e.key() == ida::LPORT_ATTACHMENT_ID) {
            initializeVNIModifications(obj, vni, owner);
            *obj.mutable_vni()->add_entry() = e;
            DA_LOG_V("VNI property %s added / modified.", ida::VniPropertyKey_Name(e.key()).c_str());
          }
          continue;
        }
        DA_LOG_V("VNI property %s added / modified.", ida::VniPropertyKey_Name(e.key()).c_str());
        initializeVNIModifications(obj, vni, owner);
        *obj.mutable_vni()->add_entry() = e;
        modified = true;
      }
      for (const ida::IpAddressInfo &ips : vni.ip_address_info()) {
        const ida::IpAddressInfo *old = nullptr;
        for (const ida::IpAddressInfo &c : cached.ip_address_info()) {
          if (c.source() == ips.source()) {
            old = &c;
            break;
          }
        }
        if (old && !isDifferentIpAddressInfo(ips, *old)) {
          continue;
        }
        DA_LOG_V("VNI ip address added / modified.");
        initializeVNIModifications(obj, vni, owner);
        // The whole address list is assigned, not appended, so a second changed source writes the
        // same list again without duplicating it.
        ida::VirtualNetworkInterface &v = *obj.mutable_vni();
        bool hasKey = false;
        for (const ida::VniEntry &e : v.entry()) {
          hasKey = hasKey || e.key() == ida::DEVICE_KEY;
        }
        // An update caused by addresses alone would lack the DEVICE_KEY entry. If the entry loop
        // did not add it, it found no change in it, so the cached one is used.
        if (!hasKey) {
          for (const ida::VniEntry &e : cached.entry()) {
            if (e.key() == ida::DEVICE_KEY) {
              *v.add_entry() = e;
            }
          }
        }
        *v.mutable_ip_address_info() = vni.ip_address_info();
        modified = true;
      }
      if (modified) {
        obj.set_change_type(ida::CT_MODIFY);
        // The name cached refers to this very map element, so it may be overwritten only after the
        // last comparison.
        cachedIt->second = vni;
        if (AddMessageToQueue(std::move(rec))) {
          DA_LOG_V("Pushed UPDATE VNI %s message to queue.", vni.id().c_str());
        } else {
          DA_LOG_E("ZUB20003", "%s", kPushFailed);
        }
      }
    } else {
      DcMessage rec = NewRecord(complete ? ida::DMT_INIT : ida::DMT_UPDATE, ida::VNI);
      rec.mutable_inventory_object()->set_change_type(ida::CT_CREATE);
      *rec.mutable_inventory_object()->mutable_vni() = vni;
      if (AddMessageToQueue(std::move(rec))) {
        DA_LOG_V("Pushed CREATE VNI %s message to queue.", vni.id().c_str());
      } else {
        DA_LOG_E("ZUB20003", "%s", kPushFailed);
      }
      m_cachedVniMap[vni.id()] = vni;
    }
  }
  DA_LOG_V("Collecting VNI information - End");
  return 0;
}

// Compares the addresses as sets, so a new order is no change. Sets drop duplicates, hence the
// size test first: a, a, b against a, b gives equal sets but sizes 3 and 2, and counts as
// different.
bool LibvirtDataCollector::isDifferentIpAddressInfo(const ida::IpAddressInfo &now, const ida::IpAddressInfo &cached) {
  if (now.ip_address_size() != cached.ip_address_size()) {
    return true;
  }
  std::set<std::string> a(now.ip_address().begin(), now.ip_address().end());
  std::set<std::string> b(cached.ip_address().begin(), cached.ip_address().end());
  return a != b;
}

void LibvirtDataCollector::findDeletedVMs(const std::set<std::string> &vmKeys) {
  DA_LOG_V("Find deleted VMs - Start");
  for (auto it = m_cachedVmMap.begin(); it != m_cachedVmMap.end();) {
    if (vmKeys.count(it->first)) {
      ++it;
      continue;
    }
    DcMessage rec = NewRecord(ida::DMT_UPDATE, ida::VM);
    rec.mutable_inventory_object()->set_change_type(ida::CT_DELETE);
    *rec.mutable_inventory_object()->mutable_virtual_machine()->mutable_vm_identifier() = it->second.vm_identifier();
    if (m_syncMQ->Push(std::move(rec))) {
      DA_LOG_V("Pushed DELETE VM %s message to queue.", it->first.c_str());
    } else {
      // The entry is erased below, so no later pass could repeat a lost deletion. The flag makes
      // Run empty the caches and send everything anew.
      m_syncInitState = true;
      DA_LOG_E("ZUB20003", "%s", kPushFailed);
    }
    // erase returns the next element, which is why the loop header has no increment. The record
    // and the log line read the entry, so they come before it.
    it = m_cachedVmMap.erase(it);
  }
  DA_LOG_V("Find deleted VMs - End");
}

void LibvirtDataCollector::findDeletedVNIs(const std::set<std::string> &vniKeys, const std::set<std::string> &vmKeys) {
  DA_LOG_V("Find deleted VNIs - Start");
  for (auto it = m_cachedVniMap.begin(); it != m_cachedVniMap.end();) {
    if (vniKeys.count(it->first)) {
      ++it;
      continue;
    }
    // Two interfaces of a vanished machine give no message of their own, as the machine's deletion
    // covers them; one unplugged from a machine still seen gets its own. Either way the cache
    // entry goes.
    if (!vmKeys.count(VmKey(it->second.owner_vm_identifier()))) {
      DA_LOG_V("VM itself was deleted, no need to send separate delete for VNI");
    } else {
      DcMessage rec = NewRecord(ida::DMT_UPDATE, ida::VNI);
      rec.mutable_inventory_object()->set_change_type(ida::CT_DELETE);
      ida::VirtualNetworkInterface *v = rec.mutable_inventory_object()->mutable_vni();
      v->set_id(it->first);
      *v->mutable_owner_vm_identifier() = it->second.owner_vm_identifier();
      if (AddMessageToQueue(std::move(rec))) {
        DA_LOG_V("Pushed DELETE VNI %s message to queue", it->first.c_str());
      } else {
        DA_LOG_E("ZUB20003", "%s", kPushFailed);
      }
    }
    it = m_cachedVniMap.erase(it);
  }
  DA_LOG_V("Find deleted VNIs - End");
}

// The proxy is built on the first call and shared afterwards. The lambda looks HostInfo up each
// time it is called and answers STUB while there is no instance.
DataCollectorProxyBase &LibvirtDataCollectorProxy() {
  static DataCollectorProxy<LibvirtDataCollector> gLDCProxy([]() {
    auto info = HostInfo::GetInstance();
    return info ? info->GetHostType() : ida::STUB;
  });
  return gLDCProxy;
}

}  // namespace OrvDa
