// The four key tokens of one policy that the key-manager benchmarks
// request, with a ticket of the size a controller signs.
#ifndef BENCH_QEN_KMBENCHTOKENS_H
#define BENCH_QEN_KMBENCHTOKENS_H

#include <string>

#include "qen/qenKey.h"

inline Vantic::QenKeyList KmBenchTokens() {
  Vantic::QenKeyList tokens(4);
  for (int i = 0; i < 4; ++i) {
    Vantic::QenKey &t = tokens[i];
    t.keyId = Vantic::QenKeyId{uint64_t(i + 1), 42};
    t.policyId = "01020304-0506-0708-090a-0b0c0d0e0f10";
    t.encAlgo = 2;
    t.macAlgo = 3;
    t.ticket.mutable_key_id()->set_left(uint64_t(i + 1));
    t.ticket.mutable_hv_id()->set_left(7);
    t.ticket.set_expire(3600);
    t.ticket.set_signature(std::string(256, 's'));
  }
  return tokens;
}

#endif
