// The domain-description reader, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "libvirtCollectorUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Parsed on the first input only and shared by all later ones, which keeps each run short.
  static const OrvDa::NeighbourTable neighbours =
      OrvDa::ParseNeighbourTable("10.0.0.5 dev eth0 lladdr 52:54:00:aa:bb:cc REACHABLE\n");
  const std::string uuid = "4f7a2c1e-9b3d-4e68-a5c0-7d21e9b60f38";
  OrvDa::DomainInterfaces out;
  bool ok = OrvDa::ReadDomainInterfaces(std::string(reinterpret_cast<const char *>(data), size), uuid, neighbours,
                                        com::dravon::orv::ida::VmIdentifier(), out);
  // A refused description must leave no interfaces behind; abort is what makes the fuzzer record
  // the input.
  if (!ok && !out.vnis.empty()) {
    abort();
  }
  std::set<std::string> ids;
  for (const auto &v : out.vnis) {
    // Every id is the domain's, and no two interfaces share one.
    if (v.id().compare(0, uuid.size() + 1, uuid + "-") != 0 || !ids.insert(v.id()).second) {
      abort();
    }
    // The address block must be present exactly once, even when no neighbour matches the MAC.
    if (v.entry_size() < 4 || v.ip_address_info_size() != 1) {
      abort();
    }
  }
  return 0;
}
