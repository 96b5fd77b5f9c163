// Builders of LLDP frames for the tests: a frame is the Ethernet header and
// TLVs given as bytes, so that a test can state a damaged TLV exactly.
#ifndef LLDP_TEST_FRAMES_H
#define LLDP_TEST_FRAMES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lldptest {

using Bytes = std::vector<uint8_t>;

inline const Bytes kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xb1};

// Appends 'part' byte by byte: GCC 12 at -O3 warns falsely about
// vector::insert of a small vector.
inline void Append(Bytes &out, const Bytes &part) {
  for (uint8_t b : part) {
    out.push_back(b);
  }
}

inline Bytes Tlv(unsigned type, const Bytes &value) {
  Bytes b = {uint8_t((type << 1) | (value.size() >> 8)), uint8_t(value.size())};
  Append(b, value);
  return b;
}

// A header that declares 'length' whatever follows.
inline Bytes TlvHeader(unsigned type, unsigned length) {
  return {uint8_t((type << 1) | (length >> 8)), uint8_t(length)};
}

inline Bytes Text(const std::string &s, bool nul = true) {
  Bytes b(s.begin(), s.end());
  if (nul) {
    b.push_back(0);
  }
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    Append(out, p);
  }
  return out;
}

inline Bytes EthHeader(const Bytes &src = kPeerMac) {
  return Cat({{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, src, {0x88, 0xcc}});
}

// Chassis ID by interface name, port ID by MAC, TTL: what the daemon sends.
inline Bytes Mandatory(const std::string &name = "eth1", const Bytes &mac = kPeerMac, uint16_t ttl = 120) {
  return Cat({Tlv(1, Cat({{6}, Text(name)})), Tlv(2, Cat({{3}, mac})), Tlv(3, {uint8_t(ttl >> 8), uint8_t(ttl)})});
}

inline Bytes End() { return {0, 0}; }

inline Bytes Frame(std::initializer_list<Bytes> tlvs, const Bytes &src = kPeerMac) {
  Bytes f = EthHeader(src);
  for (const Bytes &t : tlvs) {
    Append(f, t);
  }
  return f;
}

}  // namespace lldptest

#endif
