/*
 * Turns raw bytes from the kernel link into something that can be logged, in two stages that must
 * run in order. ParseGombbMsg checks the lengths and records where each item starts, using the
 * minimum tables at the top. DescribeGombbMsg then hands those offsets to one helper per message
 * type, and the helpers read fixed positions without bounds checks of their own, so each minimum
 * must cover the furthest byte its helper reads. The hex dump needs only the bytes and a length.
 * No state outlives a call.
 */
#include "cpDomain/gombb/gombbMsg.h"

#include <cctype>
#include <cstring>

#include "framework/textUtil.h"

namespace Vantic {

namespace {

// The room for lines after the first text of a description.
const size_t kDescribeRoom = 499;

// The shortest item of 'itemType' inside a message of 'msgType' whose read
// fields all lie inside it.
uint32_t MinItemLen(uint16_t msgType, uint16_t itemType) {
  // Each value is the highest offset read plus one: an instance report is read as 32 bits at 20
  // and a byte at 24, hence 25. The message type matters because the helpers are chosen by it; a
  // controller item inside an UPDATE is printed from its header alone, so 4 is enough. A helper
  // that reads further needs a larger value here.
  switch (msgType) {
    case GOMB_MSG_CONFIGURE:
      return itemType == GOMB_ITEM_ROUTER_CONTROLLER ? 13 : kGombbItemHdrLen;
    case GOMB_MSG_UPDATE:
      switch (itemType) {
        case GOMB_ITEM_INSTANCE_REPORT:
          return 25;
        case GOMB_ITEM_LIF_UPDATE:
          return 10;
        case GOMB_ITEM_ROUTE_UPDATE:
          return 12;
        case GOMB_ITEM_CONNECTION_UPDATE:
          return 6;
        case GOMB_ITEM_TUNABLE_UPDATE:
          // Covers only the part before the records; their number is derived from the item length,
          // so 8 means zero records.
          return 8;
        default:
          return kGombbItemHdrLen;
      }
    case GOMB_MSG_QUERY:
      return itemType == GOMB_ITEM_GENERIC_QUERY ? 9 : kGombbItemHdrLen;
    case GOMB_MSG_FLUSH:
      return itemType == GOMB_ITEM_GENERIC_FLUSH ? 10 : kGombbItemHdrLen;
    default:
      return kGombbItemHdrLen;
  }
}

// The shortest message of a fixed-body type.
uint32_t MinFixedLen(uint16_t type) {
  // LINK CHANGE is read up to byte 8, and its record count subtracts 9 from the length, which
  // would wrap below that. The instance list likewise subtracts 8. INIT and unknown types need no
  // more than the header.
  switch (type) {
    case GOMB_MSG_LINK_CHANGE:
      return 9;
    case GOMB_MSG_INSTANCE_LIST:
      return 8;
    default:
      return kGombbHdrLen;
  }
}

// Collects description lines, cutting the first one that does not fit and
// ignoring everything after it.
class Description {
 public:
  Description() : text_("GOMB Message\n") {}

  void Add(const std::string &line) {
    if (full_) return;
    // Cannot wrap, since used_ grows only by lines that fit. With 480 used, a 30-character line is
    // cut to 19 and closes the description. The opening text is not counted.
    size_t room = kDescribeRoom - used_;
    if (line.size() > room) {
      text_.append(line, 0, room);
      full_ = true;
      return;
    }
    text_ += line;
    used_ += line.size();
  }

  const std::string &Text() const { return text_; }

 private:
  std::string text_;
  size_t used_ = 0;
  bool full_ = false;
};

std::string Dotted(const uint8_t *p) { return StringPrintf("%u.%u.%u.%u", p[0], p[1], p[2], p[3]); }

// A fixed 64-byte name field as text: up to its first zero byte.
std::string NameField(const uint8_t *p) {
  // The search stops at 64 bytes, so a name that fills the field without a zero is returned whole
  // instead of running into the next field.
  const void *end = std::memchr(p, 0, kGombbNameLen);
  size_t n = end ? static_cast<size_t>(static_cast<const uint8_t *>(end) - p) : kGombbNameLen;
  return std::string(reinterpret_cast<const char *>(p), n);
}

void DescribeConfigureItem(Description &d, const uint8_t *item, const GombbItemView &it) {
  if (it.type == GOMB_ITEM_MAX_MSG_LEN) {
    d.Add(StringPrintf("\tConfigure max message length: len = %u\n", it.length));
  } else if (it.type == GOMB_ITEM_ROUTER_CONTROLLER) {
    d.Add(StringPrintf("\tGOMBID:%u Controller IP: %s Operation:%s \n", GombbGet32(item + 4), Dotted(item + 8).c_str(),
                       item[12] == 0 ? "ADD" : "DEL"));
  } else {
    d.Add(StringPrintf("\tConfigure: unsupported item type %u, len %u", it.type, it.length));
  }
}

// The len printed for instance, LIF and route items is that of the whole message, which is why
// msgLen is passed in; connection and tunable items print their own.
void DescribeUpdateItem(Description &d, const uint8_t *item, const GombbItemView &it, uint16_t msgLen) {
  switch (it.type) {
    case GOMB_ITEM_INSTANCE_REPORT:
      d.Add(StringPrintf("\tINSTANCE REPORT: len = %u\n", msgLen));
      d.Add(StringPrintf("\tGOMBID: %u, Change: %s\n", GombbGet32(item + 20), item[24] == 1 ? "LEAVE" : "JOIN"));
      break;
    case GOMB_ITEM_LIF_UPDATE:
      d.Add(StringPrintf("\tLIF UPDATE: len = %u\n", msgLen));
      d.Add(StringPrintf("\tGombID:%u \n", GombbGet32(item + 4)));
      // The added count comes first in the item, at offset 8, though the removed count is logged
      // first.
      d.Add(StringPrintf("\tNum of removed entries: %u\n", item[9]));
      d.Add(StringPrintf("\tNum of added entries: %d\n", item[8]));
      break;
    case GOMB_ITEM_ROUTE_UPDATE:
      d.Add(StringPrintf("\tROUTE UPDATE: len = %u\n", msgLen));
      d.Add(StringPrintf("\tGombID:%u \n", GombbGet32(item + 4)));
      d.Add(StringPrintf("\tNum of removed entries: %u\n", GombbGet16(item + 8)));
      d.Add(StringPrintf("\tNum of added entries: %d\n", GombbGet16(item + 10)));
      break;
    case GOMB_ITEM_CONNECTION_UPDATE:
      d.Add(StringPrintf("\tCONNECTION UPDATE: len = %u\n", it.length));
      d.Add(StringPrintf("\tNum of removed entries: %u\n", item[5]));
      d.Add(StringPrintf("\tNum of added entries: %d\n\n", item[4]));
      break;
    case GOMB_ITEM_TUNABLE_UPDATE: {
      // A record is a 64-byte name and a 4-byte value. A length of 144 gives (144 - 8) / 68 = 2;
      // at 150 the 6 spare bytes are ignored. Rounding down keeps the last record inside the item.
      uint32_t count = (it.length - 8u) / 68u;
      d.Add(StringPrintf("\tTunable UPDATE: len = %u\n", it.length));
      d.Add(StringPrintf("\tGombID:%d\n", static_cast<int32_t>(GombbGet32(item + 4))));
      d.Add(StringPrintf("\tCount :%d \n", static_cast<int32_t>(count)));
      d.Add("\tEntries: \n");
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = item + 8 + 68 * i;
        const uint8_t *v = rec + kGombbNameLen;
        // The one little-endian integer of the format.
        uint32_t value = static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                         static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24;
        d.Add(StringPrintf("Tunable name: %s, Value: %d", NameField(rec).c_str(), static_cast<int32_t>(value)));
      }
      d.Add("\n");
      break;
    }
    default:
      d.Add(StringPrintf("\tUpdate: unsupported data type %u, len %u", it.type, it.length));
  }
}

void DescribeQueryItem(Description &d, const uint8_t *item, const GombbItemView &it, uint16_t msgLen) {
  if (it.type != GOMB_ITEM_GENERIC_QUERY) {
    d.Add(StringPrintf("\tQuery: unsupported data type %u, len %u", it.type, it.length));
    return;
  }
  static const char *const kCmds[] = {"\tCmd: UNSPECIFIED\n", "\tCmd: ALL FIB\n", "\tCmd: ALL LIF\n",
                                      "\tCmd: ALL ARP\n"};
  d.Add(StringPrintf("\tGENERIC QUERY: len = %u\n", msgLen));
  d.Add(StringPrintf("\tGombID:%d \n", static_cast<int32_t>(GombbGet32(item + 4))));
  // Values above 3 fall back to the first entry, which keeps the index inside the table.
  d.Add(kCmds[item[8] <= 3 ? item[8] : 0]);
}

void DescribeFlushItem(Description &d, const uint8_t *item, const GombbItemView &it, uint16_t msgLen) {
  if (it.type != GOMB_ITEM_GENERIC_FLUSH) {
    d.Add(StringPrintf("\tFlush: unsupported data type %u, len %u", it.type, it.length));
    return;
  }
  // The module's own words for the two bytes, not the controller's values.
  d.Add(StringPrintf("\tGENERIC FLUSH: len = %u\n", msgLen));
  d.Add(StringPrintf("\tGombID:%d \n", static_cast<int32_t>(GombbGet32(item + 4))));
  d.Add(StringPrintf("\tCmd: %s\n", item[8] == 1 ? "ALL FIB" : "UNSPECIFIED"));
  d.Add(StringPrintf("\tType:%s\n", item[9] != 0 ? "Soft" : "Hard"));
}

}  // namespace

// Selects the parser's branch: any type not listed, unknown ones included, is checked as a fixed
// body and gets no item views.
bool GombbHasItems(uint16_t type) {
  return type == GOMB_MSG_CONFIGURE || type == GOMB_MSG_UPDATE || type == GOMB_MSG_QUERY || type == GOMB_MSG_FLUSH ||
         type == GOMB_MSG_ERROR_NOTIFICATION;
}

GombbParsed ParseGombbMsg(const uint8_t *data, size_t length) {
  GombbParsed out;
  if (length < kGombbHdrLen) {
    out.error = StringPrintf("message of %zu bytes is shorter than its header", length);
    return out;
  }
  out.type = GombbGet16(data);
  out.length = GombbGet16(data + 2);
  // Equality lets the checks below use out.length as the buffer's real bound. It also refuses a
  // buffer holding two messages, or one over 65535 bytes.
  if (out.length != length) {
    out.error = StringPrintf("length field %u differs from the %zu bytes received", out.length, length);
    return out;
  }
  if (!GombbHasItems(out.type)) {
    if (out.length < MinFixedLen(out.type)) {
      out.error = StringPrintf("message type %u of %u bytes is too short", out.type, out.length);
      return out;
    }
    out.ok = true;
    return out;
  }
  uint32_t off = kGombbHdrLen;
  // A message of just the header skips the loop and is accepted with no items.
  while (off < out.length) {
    uint32_t left = out.length - off;
    if (left < kGombbItemHdrLen) {
      out.error = StringPrintf("%u stray bytes after the last item", left);
      out.items.clear();
      return out;
    }
    GombbItemView it;
    it.offset = off;
    it.type = GombbGet16(data + off);
    it.length = GombbGet16(data + off + 2);
    // Every minimum is at least 4, so off advances on each pass and a zero length cannot loop
    // forever. The second test keeps off from passing the end, so the subtraction for left never
    // wraps.
    if (it.length < MinItemLen(out.type, it.type) || it.length > left) {
      out.error =
          StringPrintf("item type %u at offset %u has length %u with %u bytes left", it.type, off, it.length, left);
      // Drops the items already accepted, so a refused message exposes none; type and length stay
      // set.
      out.items.clear();
      return out;
    }
    out.items.push_back(it);
    off += it.length;
  }
  out.ok = true;
  return out;
}

// 'msg' must be the accepted result of parsing these same bytes, as its offsets and lengths are
// trusted here. An unknown type yields only the opening line.
std::string DescribeGombbMsg(const uint8_t *data, const GombbParsed &msg) {
  Description d;
  switch (msg.type) {
    case GOMB_MSG_INIT:
      d.Add(StringPrintf("\tINIT: len = %u\n", msg.length));
      break;
    case GOMB_MSG_CONFIGURE:
      d.Add(StringPrintf("\tCONFIGURE: len = %u\n", msg.length));
      for (const GombbItemView &it : msg.items) DescribeConfigureItem(d, data + it.offset, it);
      break;
    case GOMB_MSG_LINK_CHANGE: {
      // Records of 4 bytes id and 4 bytes address follow the operation byte: 17 bytes hold one, 9
      // hold none.
      uint32_t count = (msg.length - 9u) / 8u;
      d.Add(StringPrintf("\tLINK CHANGE: len = %u\n", msg.length));
      d.Add(StringPrintf("\tOP:%s\n", data[8] != 0 ? "DOWN" : "UP"));
      d.Add(StringPrintf("\tNumber of GOMBs: %u\n", count));
      d.Add("\tGOMBs:");
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = data + 9 + 8 * i;
        d.Add(StringPrintf("\tGOMB ID :%u", GombbGet32(rec)));
        d.Add(StringPrintf("\tIP: %s \n", Dotted(rec + 4).c_str()));
      }
      break;
    }
    case GOMB_MSG_UPDATE:
      for (const GombbItemView &it : msg.items) DescribeUpdateItem(d, data + it.offset, it, msg.length);
      break;
    case GOMB_MSG_QUERY:
      for (const GombbItemView &it : msg.items) DescribeQueryItem(d, data + it.offset, it, msg.length);
      break;
    case GOMB_MSG_FLUSH:
      for (const GombbItemView &it : msg.items) DescribeFlushItem(d, data + it.offset, it, msg.length);
      break;
    case GOMB_MSG_ERROR_NOTIFICATION:
      d.Add(StringPrintf("\tERROR NOTIFICATION: len = %u\n", msg.length));
      break;
    case GOMB_MSG_INSTANCE_LIST: {
      uint32_t count = (msg.length - 8u) / 68u;
      d.Add(StringPrintf("\tGOMB INSTANCE LIST: len = %u\n", msg.length));
      d.Add(StringPrintf("\tTYPE:%s\n", GombbGet16(data + 4) == 1 ? "ADD" : "DELETE"));
      d.Add(StringPrintf("\tNumber of GOMBs: %u\n", count));
      d.Add("\tGOMBs:");
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = data + 8 + 68 * i;
        // Here the id precedes the name, unlike the tunable records, where the name comes first.
        d.Add(StringPrintf("\tGOMB NAME : %s, GOMB ID :%u\n", NameField(rec + 4).c_str(), GombbGet32(rec)));
      }
      break;
    }
    default:
      break;
  }
  return d.Text();
}

std::vector<std::string> HexDumpGombbMsg(const uint8_t *data, size_t length) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < length; start += 16) {
    std::string hex, chars;
    for (size_t i = start; i < length && i < start + 16; ++i) {
      FormatToString(hex, "%02x ", data[i]);
      chars += std::isprint(data[i]) ? static_cast<char>(data[i]) : '.';
    }
    // Each byte takes three characters, so 16 fill the 48 exactly. For 20 bytes, the second line
    // has 12 characters of hex and gains 36 spaces, keeping the character column aligned.
    hex.resize(48, ' ');
    chars.resize(16, ' ');
    lines.push_back(": " + hex + " " + chars + "\n");
  }
  return lines;
}

}  // namespace Vantic
