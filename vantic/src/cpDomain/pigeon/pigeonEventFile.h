// The record of a dispatcher's inputs (master controller messages and
// master-session changes), so that a run can be replayed later. The daemon
// builds its recorders disabled.
//
// Record: length (payload + 8) and kind, both 32-bit little-endian, then
// the payload: kind 1 a serialized PigeonMsg, kind 2 the publisher UUID's
// 36-character text.
#ifndef VANTIC_CPDOMAIN_PIGEON_PIGEONEVENTFILE_H
#define VANTIC_CPDOMAIN_PIGEON_PIGEONEVENTFILE_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "cpDomain/pigeon/pigeonItem.h"
#include "framework/textUtil.h"

namespace Vantic {

class PigeonDispatcher;

struct PigeonEvent {
  enum Kind : uint32_t { NONE = 0, MESSAGE = 1, CONNECTION = 2 };
  uint32_t kind = NONE;
  PigeonProto::PigeonMsg message;
  Uuid publisherId;
};

const uint32_t kPigeonEventHeaderLen = 8;
// Far above any controller message (the channel joins at most 16 MiB).
const uint32_t kPigeonEventMaxLen = (16u << 20) + kPigeonEventHeaderLen;

enum class PigeonEventStatus {
  OK,
  TRUNCATED,    // fewer bytes than the header or its length says
  BAD_LENGTH,   // length below 8 or above kPigeonEventMaxLen
  BAD_KIND,     // neither 1 nor 2
  BAD_MESSAGE,  // kind 1 payload is not a PigeonMsg
  BAD_UUID,     // kind 2 payload is not a UUID text
};

// One record from the 'size' bytes at 'data'. On OK '*used' is the record's
// length and '*out' the event; otherwise '*out' has kind NONE.
PigeonEventStatus DecodePigeonEvent(const uint8_t *data, size_t size, PigeonEvent *out, size_t *used);
// The record of an event of kind 1 or 2; "" for any other kind.
std::string EncodePigeonEvent(const PigeonEvent &event);

// Writes one record; false (logged) on an unknown kind or a stream error.
bool WriteEvent(const PigeonEvent &event, std::ostream &out);
// Reads one record; '*failed' is set, with an event of kind NONE, on a
// short read or a bad record (each logged).
PigeonEvent ReadEvent(std::istream &in, bool *failed);

// The recorder a dispatcher owns. Copyable: flag, directory and path.
class PigeonEventFile {
 public:
  // Files go into 'directory', which is made private to this user (0700)
  // and refused when it is a link or reachable by others.
  explicit PigeonEventFile(bool enabled, const std::string &directory = "/tmp/pigeon_events");

  bool Enabled() const { return enabled_; }
  const std::string &Path() const { return path_; }

  void RecordMessage(const PigeonProto::PigeonMsg &msg);
  void RecordConnection(const Uuid &publisher);

 private:
  void Record(const PigeonEvent &event);
  // Opens the file for one more record; -1 (logged) when it cannot.
  int Open();

  bool enabled_;
  std::string directory_;
  std::string path_;
  bool created_ = false;
};

// Feeds a recorded file into a dispatcher; run under the channel lock.
class PigeonEventReplayer {
 public:
  PigeonEventReplayer(const std::string &path, PigeonDispatcher *dispatcher) : path_(path), dispatcher_(dispatcher) {}

  void Replay();
  // One record into the dispatcher; false on a failed read or kind.
  bool FeedEvent(std::istream &in);

 private:
  std::string path_;
  PigeonDispatcher *dispatcher_;
};

}  // namespace Vantic

#endif
