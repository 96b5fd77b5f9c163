/*
 * Writes a dispatcher's inputs to a file as length-prefixed records and feeds such a file back
 * through the same two dispatcher entry points. For recording, an event is encoded and appended
 * with one open and close per record. For replay, records are read from a stream one at a time,
 * checked, decoded and passed on as a message or a new master session. Recording returns no
 * result, so its failures are logged and do not stop the dispatcher.
 */
#include "cpDomain/pigeon/pigeonEventFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "cpDomain/pigeon/pigeonDispatcher.h"
#include "framework/logger.h"
#include "orvChannel/logArg.h"

namespace Vantic {

using ORVChannel::LogArg;

namespace {

const size_t kUuidTextLen = 36;

uint32_t GetLe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Low byte first, the counterpart of GetLe32: 44 becomes 2C 00 00 00.
void PutLe32(std::string &out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// The encryption module's payloads carry key material; they stay out of
// the file.
PigeonProto::PigeonMsg WithoutSecrets(const PigeonProto::PigeonMsg &msg) {
  // The filter works on a copy, as the dispatcher goes on to process the original with its items
  // intact.
  PigeonProto::PigeonMsg copy(msg);
  if (copy.has_update() && copy.update().receiver_module_id() == 2) {
    // Clearing the item lists leaves the update itself set, so a replay still sees an update for
    // this module, only without items.
    copy.mutable_update()->clear_added_items();
    copy.mutable_update()->clear_removed_items();
  }
  return copy;
}

}  // namespace

// The event is built locally and copied out on success, so a payload that fails halfway leaves
// nothing behind in the output. Bytes after the record are not looked at.
PigeonEventStatus DecodePigeonEvent(const uint8_t *data, size_t size, PigeonEvent *out, size_t *used) {
  *out = PigeonEvent();
  *used = 0;
  if (size < kPigeonEventHeaderLen) {
    return PigeonEventStatus::TRUNCATED;
  }
  uint32_t length = GetLe32(data);
  uint32_t kind = GetLe32(data + 4);
  // Checked before the subtraction below, which would wrap for a length under 8. The upper bound
  // also keeps the payload length within the range of the int cast.
  if (length < kPigeonEventHeaderLen || length > kPigeonEventMaxLen) {
    return PigeonEventStatus::BAD_LENGTH;
  }
  if (length > size) {
    return PigeonEventStatus::TRUNCATED;
  }
  const uint8_t *payload = data + kPigeonEventHeaderLen;
  size_t payloadLen = length - kPigeonEventHeaderLen;
  PigeonEvent event;
  if (kind == PigeonEvent::MESSAGE) {
    if (!event.message.ParseFromArray(payload, static_cast<int>(payloadLen))) {
      return PigeonEventStatus::BAD_MESSAGE;
    }
  } else if (kind == PigeonEvent::CONNECTION) {
    if (payloadLen != kUuidTextLen ||
        !UuidFromString(&event.publisherId, std::string(reinterpret_cast<const char *>(payload), payloadLen))) {
      return PigeonEventStatus::BAD_UUID;
    }
  } else {
    return PigeonEventStatus::BAD_KIND;
  }
  event.kind = kind;
  *out = event;
  *used = length;
  return PigeonEventStatus::OK;
}

// The stored length counts the header: a connection's 36 characters give 44, and a message that
// serializes to nothing still gives 8. An empty result can therefore stand for an unknown kind
// without ambiguity.
std::string EncodePigeonEvent(const PigeonEvent &event) {
  std::string payload;
  if (event.kind == PigeonEvent::MESSAGE) {
    payload = event.message.SerializeAsString();
  } else if (event.kind == PigeonEvent::CONNECTION) {
    payload = UuidToString(event.publisherId);
  } else {
    return "";
  }
  std::string record;
  PutLe32(record, static_cast<uint32_t>(payload.size() + kPigeonEventHeaderLen));
  PutLe32(record, event.kind);
  return record + payload;
}

bool WriteEvent(const PigeonEvent &event, std::ostream &out) {
  std::string record = EncodePigeonEvent(event);
  if (record.empty()) {
    VANTIC_LOG(LVL_ERROR, std::string("Unknown event type. This is a bug")).AddTag("errorCode:LCP01202");
    return false;
  }
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
  if (out.bad() || out.fail()) {
    VANTIC_LOG(LVL_ERROR, std::string("Writing pigeon event failed")).AddTag("errorCode:LCP01204");
    return false;
  }
  return true;
}

PigeonEvent ReadEvent(std::istream &in, bool *failed) {
  *failed = true;
  // The failure flag is already set and is cleared in the OK case alone, so each early return
  // reports failure with an event of kind NONE.
  PigeonEvent event;
  uint8_t header[kPigeonEventHeaderLen];
  in.read(reinterpret_cast<char *>(header), 4);
  if (in.gcount() != 4) {
    VANTIC_LOG(LVL_ERROR, std::string("Failed while reading length")).AddTag("errorCode:LCP01205");
    return event;
  }
  in.read(reinterpret_cast<char *>(header + 4), 4);
  if (in.gcount() != 4) {
    VANTIC_LOG(LVL_ERROR, std::string("Failed while reading type")).AddTag("errorCode:LCP01206");
    return event;
  }
  uint32_t length = GetLe32(header);
  uint32_t kind = GetLe32(header + 4);
  // Tested before the buffer is sized, since a corrupt length could otherwise ask for almost 4
  // GiB.
  if (length < kPigeonEventHeaderLen || length > kPigeonEventMaxLen) {
    VANTIC_LOG(LVL_ERROR, "Bad pigeon event length %1", LogArg::FromUInt(length)).AddTag("errorCode:LCP01205");
    return event;
  }
  // The header goes back in front of the payload because DecodePigeonEvent expects a whole record.
  std::vector<uint8_t> record(header, header + kPigeonEventHeaderLen);
  record.resize(length);
  in.read(reinterpret_cast<char *>(record.data() + kPigeonEventHeaderLen),
          static_cast<std::streamsize>(length - kPigeonEventHeaderLen));
  if (static_cast<size_t>(in.gcount()) != length - kPigeonEventHeaderLen) {
    VANTIC_LOG(LVL_ERROR, "Pigeon event file ends inside a record of length %1", LogArg::FromUInt(length))
        .AddTag("errorCode:LCP01205");
    return event;
  }
  size_t used = 0;
  switch (DecodePigeonEvent(record.data(), record.size(), &event, &used)) {
    case PigeonEventStatus::OK:
      *failed = false;
      break;
    case PigeonEventStatus::BAD_MESSAGE:
      VANTIC_LOG(LVL_ERROR, std::string("Failed to parse message event from event file")).AddTag("errorCode:LCP01207");
      break;
    case PigeonEventStatus::BAD_UUID:
      VANTIC_LOG(LVL_ERROR, std::string("Failed to parse connection event from event file"))
          .AddTag("errorCode:LCP01208");
      break;
    // The checks above have ruled out a truncated record and a bad length, so what lands here is
    // an unknown kind.
    default:
      VANTIC_LOG(LVL_ERROR, "Unknown message type %1", LogArg::FromUInt(kind)).AddTag("errorCode:LCP00006");
      break;
  }
  return event;
}

PigeonEventFile::PigeonEventFile(bool enabled, const std::string &directory)
    : enabled_(enabled), directory_(directory) {
  // The path is fixed at construction, before any file exists, so later records go to the same
  // file. The random UUID keeps apart recorders made in the same second.
  boost::uuids::random_generator generate;
  path_ = directory_ + StringPrintf("/pigeon_events.%lld_%s.log", static_cast<long long>(time(nullptr)),
                                    boost::uuids::to_string(generate()).c_str());
}

void PigeonEventFile::RecordMessage(const PigeonProto::PigeonMsg &msg) {
  if (!enabled_) {
    return;
  }
  PigeonEvent event;
  event.kind = PigeonEvent::MESSAGE;
  event.message = WithoutSecrets(msg);
  Record(event);
}

void PigeonEventFile::RecordConnection(const Uuid &publisher) {
  if (!enabled_) {
    return;
  }
  PigeonEvent event;
  event.kind = PigeonEvent::CONNECTION;
  event.publisherId = publisher;
  Record(event);
}

int PigeonEventFile::Open() {
  if (!created_) {
    // The files tell what the controller configured: only this user may
    // read them, and nobody may plant a link or a file in their place.
    if (mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
      VANTIC_LOG(LVL_INFO, "Failed to open pigeon event file %1", LogArg::FromString(path_));
      return -1;
    }
    struct stat st;
    // mkdir's EEXIST is accepted above, so whatever already has that name is examined here. lstat
    // does not follow a link, which then fails S_ISDIR. The mask 077 picks the group and other
    // bits: mode 0750 leaves 050 and is refused, 0700 leaves 0.
    if (lstat(directory_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
      VANTIC_LOG(LVL_INFO, "Failed to open pigeon event file %1", LogArg::FromString(path_));
      return -1;
    }
  }
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  // The first open must create the file, and O_EXCL makes it fail if the name is taken. Later
  // opens lack O_CREAT, so a file removed in between is not made again and further records are not
  // written.
  if (!created_) {
    flags |= O_CREAT | O_EXCL;
  }
  int fd = open(path_.c_str(), flags, 0600);
  if (fd < 0) {
    VANTIC_LOG(LVL_INFO, "Failed to open pigeon event file %1", LogArg::FromString(path_));
    return -1;
  }
  created_ = true;
  return fd;
}

void PigeonEventFile::Record(const PigeonEvent &event) {
  int fd = Open();
  if (fd < 0) {
    return;
  }
  std::string record = EncodePigeonEvent(event);
  const char *p = record.data();
  size_t left = record.size();
  // write may take part of the data: if 20 of 44 bytes go out, p moves on by 20 and 24 are left. A
  // call interrupted by a signal is repeated from the same place.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      VANTIC_LOG(LVL_ERROR, std::string("Writing pigeon event failed")).AddTag("errorCode:LCP01204");
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

void PigeonEventReplayer::Replay() {
  std::ifstream in(path_, std::ios::in | std::ios::binary);
  if (!in) {
    VANTIC_LOG(LVL_ERROR, "Failed to open event file %1 for reading", LogArg::FromString(path_))
        .AddTag("errorCode:LCP00003");
    return;
  }
  // Peeking finds the end of the file between records, where ReadEvent would report a short read.
  // The first bad record ends the replay; events before it have already been dispatched.
  for (uint64_t record = 0; in.peek() != std::char_traits<char>::eof(); ++record) {
    if (!FeedEvent(in)) {
      VANTIC_LOG(LVL_ERROR, std::string("Unknown event type. There is a bug")).AddTag("errorCode:LCP01202");
      return;
    }
    VANTIC_LOG(LVL_INFO, "Successfully read pigeon event %1", LogArg::FromULongLong(record));
  }
}

bool PigeonEventReplayer::FeedEvent(std::istream &in) {
  bool failed = false;
  PigeonEvent event = ReadEvent(in, &failed);
  if (failed) {
    return false;
  }
  // A file needs a connection record ahead of its messages, or the dispatcher, if it has no
  // session yet, ignores them.
  if (event.kind == PigeonEvent::MESSAGE) {
    dispatcher_->HandleControllerMsg(event.message);
    VANTIC_LOG(LVL_INFO, "Feed %1 to dispatcher", LogArg::FromString(PigeonMsgToString(event.message)));
    return true;
  }
  if (event.kind == PigeonEvent::CONNECTION) {
    dispatcher_->OnMasterSessionEstablished(event.publisherId);
    return true;
  }
  VANTIC_LOG(LVL_ERROR, std::string("Unknown event type. There is a bug")).AddTag("errorCode:LCP01202");
  return false;
}

}  // namespace Vantic
