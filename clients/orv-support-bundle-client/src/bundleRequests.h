// The three requests of the management plane (generate, status, cancel) and
// the answer each gets, applied to the shared request record.
//
// Runs on the bus listen-loop thread, one message at a time; takes the
// record's lock for each check-and-change and returns the answer to send
// after the lock is released.
#ifndef SBUNDLE_BUNDLE_REQUESTS_H
#define SBUNDLE_BUNDLE_REQUESTS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "workerInfo.h"

namespace OrvSb {

struct BundleAnswer {
  std::string generateId;
  BundleStatus status;
  std::string info;
};

// The request named by 'typeId' with its serialized payload of 'len' bytes;
// no answer for a type id that names none of the three requests.
std::optional<BundleAnswer> HandleBundleRequest(WorkerInfo &info, const std::string &typeId, const uint8_t *payload,
                                                size_t len);

// True for a generate id that is a plain, non-empty file name.
bool ValidGenerateId(const std::string &id);

}  // namespace OrvSb

#endif
