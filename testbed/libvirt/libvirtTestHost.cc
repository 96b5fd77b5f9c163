/*
 * Turns a list of domains into the XML text of a libvirt test-driver node and puts it on disk.
 * NodeXml builds the whole text in memory, WriteNodeFile hands that to a temporary file and
 * renames it, and TestUuid and TestMac give callers repeatable ids for the domains. Nothing is
 * kept between calls.
 */
#include "libvirtTestHost.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvtest {

std::string NodeXml(const std::vector<TestDomain> &domains) {
  std::ostringstream x;
  x << "<node>\n";
  for (const TestDomain &d : domains) {
    x << "  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>\n"
      << "    <name>" << d.name << "</name>\n"
      << "    <uuid>" << d.uuid << "</uuid>\n"
      << "    <memory>8192</memory>\n"
      << "    <os><type>hvm</type></os>\n"
      << "    <devices>\n";
    for (const TestNic &n : d.nics) {
      // A network name decides the type, even when a bridge is set too; with neither, the type is
      // bridge and no source element follows.
      x << "      <interface type='" << (n.network.empty() ? "bridge" : "network") << "'>\n"
        << "        <mac address='" << n.mac << "'/>\n";
      if (!n.bridge.empty()) {
        x << "        <source bridge='" << n.bridge << "'/>\n";
      }
      if (!n.network.empty()) {
        x << "        <source network='" << n.network << "'/>\n";
      }
      if (!n.interfaceId.empty()) {
        x << "        <virtualport type='openvswitch'><parameters interfaceid='" << n.interfaceId
          << "'/></virtualport>\n";
      }
      if (!n.targetDev.empty()) {
        x << "        <target dev='" << n.targetDev << "'/>\n";
      }
      if (n.pciAddress) {
        char slot[8];
        std::snprintf(slot, sizeof slot, "0x%02x", n.slot);
        x << "        <address type='pci' domain='0x0000' bus='0x00' slot='" << slot << "' function='0x0'/>\n";
      }
      x << "      </interface>\n";
    }
    x << "    </devices>\n";
    if (!d.running) {
      x << "    <test:runstate>5</test:runstate>\n";
    }
    x << "  </domain>\n";
  }
  x << "</node>\n";
  return x.str();
}

void WriteNodeFile(const std::string &path, const std::vector<TestDomain> &domains) {
  // The temporary file sits in the same folder, because rename cannot cross file systems.
  std::string tmp = path + ".new";
  {
    // The inner scope closes the stream, and so flushes it, before the rename.
    std::ofstream out(tmp);
    out << NodeXml(domains);
    if (!out) {
      throw std::runtime_error("cannot write " + tmp);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot rename " + tmp);
  }
}

std::string TestUuid(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-1111-4222-8333-%012x", n, n);
  return buf;
}

std::string TestMac(unsigned n) {
  char buf[20];
  // Only the low 24 bits count: 0x010203 gives 52:54:00:01:02:03, and so does 0x01010203.
  std::snprintf(buf, sizeof buf, "52:54:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  return buf;
}

}  // namespace orvtest
