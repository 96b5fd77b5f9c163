// Fuzz entry for what the support bundle client decodes from outside: the
// first byte picks the decoder, the rest is its input.
//   0..2  a generation, status or cancellation request payload
//   3     a bus record's headers document
//   4     a uname output
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bundleRequests.h"
#include "busHeaders.h"
#include "orvLogger.h"
#include "util.h"
#include "fuzzCheck.h"

namespace {

namespace sb = com::dravon::orv::support_bundle;

const char *const kTypes[] = {
    "com.dravon.orv.support_bundle.BundleGenerationRequestMsg",
    "com.dravon.orv.support_bundle.BundleStatusRequestMsg",
    "com.dravon.orv.support_bundle.BundleGenerationCancellationRequestMsg",
};

using orvfuzz::Check;

void Request(int kind, const uint8_t *data, size_t size) {
  OrvSb::WorkerInfo info([] { return int64_t(0); });
  auto a = OrvSb::HandleBundleRequest(info, kTypes[kind], data, size);
  Check(a.has_value());
  if (kind == 0 && a->status == sb::RUNNING) {
    // Only a plain file name is ever scheduled, and it is then followed.
    Check(OrvSb::ValidGenerateId(a->generateId));
    Check(info.status == sb::SCHEDULING && info.request.generateId == a->generateId);
    sb::BundleStatusRequestMsg s;
    s.set_generateid(a->generateId);
    std::string wire = s.SerializeAsString();
    auto f = OrvSb::HandleBundleRequest(info, kTypes[1], reinterpret_cast<const uint8_t *>(wire.data()), wire.size());
    Check(f && f->status == sb::SCHEDULING && f->generateId == a->generateId);
  } else if (kind == 0) {
    Check(info.status == sb::NOT_FOUND);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  orv::Logger::logLevel = orv::LVL_NONE;
  if (size < 1) {
    return 0;
  }
  // An exact-size copy, so that a read past the end is seen.
  std::vector<uint8_t> rest(data + 1, data + size);
  const uint8_t *p = rest.empty() ? nullptr : rest.data();
  switch (data[0] % 5) {
    case 0:
    case 1:
    case 2:
      Request(data[0] % 5, p, rest.size());
      break;
    case 3: {
      OrvSb::BusHeaders h;
      if (OrvSb::ReadBusHeaders(p, rest.size(), h)) {
        for (const auto &kv : h.strings) {
          Check(kv.first.size() < rest.size() && kv.second.size() < rest.size());
        }
      }
      break;
    }
    case 4: {
      std::string text(rest.begin(), rest.end()), kernel, release;
      if (OrvSb::Util::ParseUname(text, kernel, release)) {
        Check(text.size() <= 49 && !kernel.empty() && !release.empty());
      }
      break;
    }
  }
  return 0;
}
