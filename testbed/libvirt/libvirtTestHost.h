// Hosts for libvirt's test driver: a node file of domains with PCI-addressed
// network interfaces, written whole and renamed over the old one so that a
// reader that opens "test:///PATH" sees either the old or the new host.
#ifndef TESTBED_LIBVIRT_TEST_HOST_H
#define TESTBED_LIBVIRT_TEST_HOST_H

#include <string>
#include <vector>

namespace orvtest {

struct TestNic {
  std::string mac;
  unsigned slot = 3;
  std::string bridge;       // <source bridge=...> when set
  std::string network;      // <source network=...> when set
  std::string interfaceId;  // an openvswitch virtual port when set
  std::string targetDev;    // <target dev=...> when set
  bool pciAddress = true;   // false: no <address> element
};

struct TestDomain {
  std::string name;
  std::string uuid;
  bool running = true;
  std::vector<TestNic> nics;
};

std::string NodeXml(const std::vector<TestDomain> &domains);
// Writes the node file at 'path' atomically; throws std::runtime_error.
void WriteNodeFile(const std::string &path, const std::vector<TestDomain> &domains);
// A UUID text made from 'n', distinct for distinct n.
std::string TestUuid(unsigned n);
std::string TestMac(unsigned n);

}  // namespace orvtest

#endif
