// Stand-in for the bus agent: listens on 127.0.0.1:9002 (or --port), reads
// the 4-byte big-endian length + BSON frames of its clients with libbson,
// acknowledges registrations with a type-2 document (unless --no-ack), and
// is scripted one command per line on standard input, one reply line each
// ("ok ..." or "err ...") on standard output:
//
//   conn APP_TYPE            newest connection that registered APP_TYPE
//   count C                  number of frames received on connection C
//   keys C F                 "PREFIX SIZE key:type ..." of frame F of C
//   get C F KEY              "TYPE VALUE" of KEY in frame F (binary as
//                            SUBTYPE:HEX, documents as extended JSON)
//   json C F                 frame F as canonical extended JSON
//   bytes C F                frame F as it arrived, length prefix included,
//                            in hex
//   push C JSON              send JSON (extended JSON) as a framed document
//   raw C HEX                write these bytes as they are, in one write
//   ack C                    send the registration acknowledgement
//   drop C                   close connection C
//   wait-reg N MS            wait until N registrations have arrived
//   wait-count C N MS        wait until connection C has N frames
//   wait-closed C MS         wait until the client closed connection C
//   auto-reply HEX [JSON]    from now on answer every frame whose amqp_payload
//                            begins with HEX with JSON at once, on its
//                            connection (no JSON: forget the rule for HEX)
//   quit
//
// --uid UID makes the listening socket (and the process) belong to UID.
#include <bson/bson.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Upper bound for the length a client may announce, checked before the body is awaited, so a bad
// prefix cannot make the input buffer grow without limit. A length of exactly this value is still
// accepted.
const uint32_t kMaxFrame = 64u * 1024 * 1024;

// One received frame. 'prefix' is the announced length, which does not count its own four bytes
// and equals doc.size(). Frames that fail BSON validation are kept too, with 'valid' false, so a
// test can still count them and look at their bytes.
struct Frame {
  uint32_t prefix;
  std::vector<uint8_t> doc;
  bool valid;
};

// One client connection. Entries are never removed from 'conns', so the index a test holds stays
// good and its frames stay readable after the socket is closed. An fd of -1 marks a closed socket,
// which poll skips. 'peerClosed' is set only when reading finds the end or an error, not when this
// side closes the socket.
struct Conn {
  int fd = -1;
  std::string appType;
  bool registered = false;
  bool peerClosed = false;
  // Bytes received but not yet cut into frames; 'out' below holds bytes the socket has not taken
  // yet.
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  std::vector<Frame> frames;
};

std::vector<Conn> conns;
// Counts registration frames over all connections, so a client that registers twice on one
// connection adds two.
int registrations = 0;
bool autoAck = true;
// Payload (hex) -> the extended JSON answered to it the moment it arrives.
std::vector<std::pair<std::string, std::string>> autoReplies;

// std::endl flushes, which matters because standard output is normally a pipe and the driver waits
// for each line before it goes on.
void Reply(const std::string &line) { std::cout << line << std::endl; }

const char *TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "utf8";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_INT64:
      return "int64";
    default:
      return "other";
  }
}

// The digits are lower case. Auto-reply rules are compared with this text as strings, so their HEX
// must be lower case as well.
std::string Hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

bool Unhex(const std::string &hex, std::vector<uint8_t> &out) {
  if (hex.size() % 2) {
    return false;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end;
    std::string byte = hex.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    // strtol leaves 'end' on the first character it could not use, so "0g" stops at the g and is
    // refused. Bytes decoded before that are already in 'out', so the caller must discard it on
    // failure.
    if (*end) {
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Sends as much as the socket takes. The accepted sockets are non-blocking, so a full send buffer
// ends the loop and the rest waits in 'out' until the main loop sees POLLOUT. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of a SIGPIPE that would end the process.
void Flush(Conn &c) {
  while (c.fd >= 0 && !c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
}

// Appends the document behind any bytes still waiting, so the order on the wire is the order of
// the calls. The big-endian prefix covers the document alone: a 5-byte document goes out as 9
// bytes starting 00 00 00 05.
void QueueDocument(Conn &c, const bson_t *doc) {
  uint32_t be = htonl(doc->len);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&be);
  c.out.insert(c.out.end(), p, p + 4);
  const uint8_t *data = bson_get_data(doc);
  c.out.insert(c.out.end(), data, data + doc->len);
  Flush(c);
}

// Echoes the app_type the connection registered with; before any registration that is an empty
// string.
void SendAck(Conn &c) {
  bson_t *ack = bson_new();
  BSON_APPEND_INT64(ack, "msg_type", 2);
  BSON_APPEND_UTF8(ack, "app_type", c.appType.c_str());
  BSON_APPEND_UTF8(ack, "app_id", "orv");
  QueueDocument(c, ack);
  bson_destroy(ack);
}

// Stores a complete frame, then reacts to it: first the auto-replies, then the registration. 'p'
// must point at 'prefix' readable bytes; they are copied, so the caller may erase its buffer
// afterwards.
void NoteFrame(Conn &c, uint32_t prefix, const uint8_t *p) {
  Frame f{prefix, std::vector<uint8_t>(p, p + prefix), false};
  bson_t doc;
  size_t offset;
  // Five bytes is the smallest BSON document: a 4-byte length and the terminator. 'doc' only
  // refers to the bytes of 'f', which lives until the end of this function, so the reads below do
  // not depend on the copy in 'frames'.
  f.valid = prefix >= 5 && bson_init_static(&doc, f.doc.data(), f.doc.size()) &&
            bson_validate(&doc, BSON_VALIDATE_NONE, &offset);
  c.frames.push_back(f);
  if (!f.valid) {
    return;
  }
  bson_iter_t it;
  int64_t type = -1;
  std::string app;
  if (bson_iter_init(&it, &doc)) {
    while (bson_iter_next(&it)) {
      // The BSON type has to match too: a msg_type sent as int32 is passed over and the frame does
      // not count as a registration.
      if (std::strcmp(bson_iter_key(&it), "msg_type") == 0 && BSON_ITER_HOLDS_INT64(&it)) {
        type = bson_iter_int64(&it);
      } else if (std::strcmp(bson_iter_key(&it), "app_type") == 0 && BSON_ITER_HOLDS_UTF8(&it)) {
        app = bson_iter_utf8(&it, nullptr);
      }
    }
  }
  if (!autoReplies.empty() && bson_iter_init(&it, &doc) && bson_iter_find(&it, "amqp_payload") &&
      BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t sub;
    uint32_t len;
    const uint8_t *data;
    bson_iter_binary(&it, &sub, &len, &data);
    std::string hex = Hex(data, len);
    for (const auto &rule : autoReplies) {
      // Prefix match on the hex text: rule "0a01" matches payload 0a 01 ff. A payload shorter than
      // the rule compares unequal. The loop does not stop at a hit, so several matching rules each
      // send their reply, in the order they were added.
      if (hex.compare(0, rule.first.size(), rule.first) != 0) {
        continue;
      }
      bson_error_t error;
      bson_t *reply = bson_new_from_json(reinterpret_cast<const uint8_t *>(rule.second.data()),
                                         static_cast<ssize_t>(rule.second.size()), &error);
      if (reply) {
        QueueDocument(c, reply);
        bson_destroy(reply);
      }
    }
  }
  if (type == 1 || type == 6) {
    c.appType = app;
    c.registered = true;
    registrations++;
    if (autoAck) {
      SendAck(c);
    }
  }
}

// Drains the socket, then cuts the collected bytes into frames. TCP keeps no message borders, so
// one call may yield no frame or several, and a partial one stays in 'in' for the next call. After
// a close the cutting still runs, so frames sent just before it are not lost.
void ReadFrom(Conn &c) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    // A client that closes with unread data resets the connection.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      c.peerClosed = true;
      close(c.fd);
      c.fd = -1;
      break;
    }
    if (n < 0) {
      break;
    }
    c.in.insert(c.in.end(), buf, buf + n);
  }
  while (c.in.size() >= 4) {
    // The bytes 00 00 01 02 give 258, so the frame is complete once 'in' holds 262 bytes.
    uint32_t prefix = static_cast<uint32_t>(c.in[0]) << 24 | c.in[1] << 16 | c.in[2] << 8 | c.in[3];
    if (prefix > kMaxFrame) {
      std::cerr << "zubAgent: frame length " << prefix << " out of bounds, dropping the connection\n";
      // With an impossible length the start of the next frame cannot be found, so the rest of the
      // input is dropped along with the socket.
      c.in.clear();
      if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
      }
      return;
    }
    if (c.in.size() < 4 + static_cast<size_t>(prefix)) {
      return;
    }
    NoteFrame(c, prefix, c.in.data() + 4);
    c.in.erase(c.in.begin(), c.in.begin() + 4 + prefix);
  }
}

// The pointer is good only until 'conns' grows; whatever outlives the current command must keep
// the index instead.
bool ParseConn(std::istringstream &args, Conn *&c) {
  size_t idx;
  if (!(args >> idx) || idx >= conns.size()) {
    return false;
  }
  c = &conns[idx];
  return true;
}

bool ParseFrame(std::istringstream &args, Conn *&c, Frame *&f) {
  size_t idx;
  if (!ParseConn(args, c) || !(args >> idx) || idx >= c->frames.size()) {
    return false;
  }
  f = &c->frames[idx];
  return true;
}

// Strips the leading spaces only; inner and trailing ones stay part of the JSON or name.
std::string RestOfLine(std::istringstream &args) {
  std::string rest;
  std::getline(args, rest);
  size_t b = rest.find_first_not_of(' ');
  return b == std::string::npos ? "" : rest.substr(b);
}

// Renders a value for the get command. Binary data with subtype 0 and bytes 01 02 becomes
// "00:0102"; types without a case here, such as double and array, give "?".
std::string Value(const bson_iter_t &cit) {
  bson_iter_t it = cit;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8:
      return bson_iter_utf8(&it, nullptr);
    case BSON_TYPE_INT64:
      return std::to_string(bson_iter_int64(&it));
    case BSON_TYPE_INT32:
      return std::to_string(bson_iter_int32(&it));
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it) ? "true" : "false";
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t len;
      const uint8_t *data;
      bson_iter_binary(&it, &sub, &len, &data);
      uint8_t s = static_cast<uint8_t>(sub);
      return Hex(&s, 1) + ":" + Hex(data, len);
    }
    case BSON_TYPE_DOCUMENT: {
      uint32_t len;
      const uint8_t *data;
      bson_iter_document(&it, &len, &data);
      bson_t sub;
      bson_init_static(&sub, data, len);
      char *json = bson_as_canonical_extended_json(&sub, nullptr);
      std::string s = json;
      bson_free(json);
      return s;
    }
    default:
      return "?";
  }
}

// A pending wait: the condition and its deadline.
struct Wait {
  // An empty function means no wait is pending, and the main loop tests it for just that.
  std::function<bool()> done;
  std::chrono::steady_clock::time_point deadline;
  std::string reply;
};

// Runs one line. It either replies at once and returns false, or fills 'wait' and returns true
// without replying; the main loop then sends that reply once the condition holds or the time is
// up.
bool Command(const std::string &line, Wait &wait, bool &quit) {
  std::istringstream args(line);
  std::string cmd;
  args >> cmd;
  Conn *c;
  Frame *f;
  auto waitFor = [&wait](long ms, std::function<bool()> done, std::string reply) {
    wait.done = std::move(done);
    wait.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    wait.reply = std::move(reply);
    return true;
  };

  if (cmd == "quit") {
    quit = true;
    Reply("ok");
  } else if (cmd == "conn") {
    std::string app = RestOfLine(args);
    // Searches from the newest, so after a reconnect the test gets the latest connection. A closed
    // connection still matches, since 'registered' is not reset.
    for (size_t i = conns.size(); i-- > 0;) {
      if (conns[i].registered && conns[i].appType == app) {
        Reply("ok " + std::to_string(i));
        return false;
      }
    }
    Reply("err no connection registered " + app);
  } else if (cmd == "count") {
    if (!ParseConn(args, c)) {
      Reply("err bad connection");
    } else {
      Reply("ok " + std::to_string(c->frames.size()));
    }
  } else if (cmd == "bytes") {
    if (!ParseFrame(args, c, f)) {
      Reply("err bad frame");
      return false;
    }
    // The prefix is rebuilt from the stored number, 258 becoming 00000102. This command works for
    // invalid documents too, unlike the three below.
    const uint8_t prefix[4] = {static_cast<uint8_t>(f->prefix >> 24), static_cast<uint8_t>(f->prefix >> 16),
                               static_cast<uint8_t>(f->prefix >> 8), static_cast<uint8_t>(f->prefix)};
    Reply("ok " + Hex(prefix, 4) + Hex(f->doc.data(), f->doc.size()));
  } else if (cmd == "keys" || cmd == "get" || cmd == "json") {
    if (!ParseFrame(args, c, f)) {
      Reply("err bad frame");
      return false;
    }
    if (!f->valid) {
      Reply("err invalid document " + std::to_string(f->prefix) + " " + Hex(f->doc.data(), f->doc.size()));
      return false;
    }
    bson_t doc;
    bson_init_static(&doc, f->doc.data(), f->doc.size());
    bson_iter_t it;
    bson_iter_init(&it, &doc);
    if (cmd == "json") {
      char *json = bson_as_canonical_extended_json(&doc, nullptr);
      Reply(std::string("ok ") + json);
      bson_free(json);
    } else if (cmd == "keys") {
      std::string out = "ok " + std::to_string(f->prefix) + " " + std::to_string(doc.len);
      while (bson_iter_next(&it)) {
        out += std::string(" ") + bson_iter_key(&it) + ":" + TypeName(bson_iter_type(&it));
      }
      Reply(out);
    } else {
      std::string key = RestOfLine(args);
      while (bson_iter_next(&it)) {
        if (key == bson_iter_key(&it)) {
          Reply(std::string("ok ") + TypeName(bson_iter_type(&it)) + " " + Value(it));
          return false;
        }
      }
      Reply("err no key " + key);
    }
  } else if (cmd == "push") {
    if (!ParseConn(args, c)) {
      Reply("err bad connection");
      return false;
    }
    std::string json = RestOfLine(args);
    bson_error_t error;
    bson_t *doc =
        bson_new_from_json(reinterpret_cast<const uint8_t *>(json.data()), static_cast<ssize_t>(json.size()), &error);
    if (!doc) {
      Reply(std::string("err json: ") + error.message);
      return false;
    }
    QueueDocument(*c, doc);
    Reply("ok " + std::to_string(doc->len));
    bson_destroy(doc);
  } else if (cmd == "auto-reply") {
    std::string hex;
    if (!(args >> hex)) {
      Reply("err bad auto-reply");
      return false;
    }
    std::string json = RestOfLine(args);
    if (!json.empty()) {
      // The JSON is parsed here only to check it, before any rule is touched, so a bad command
      // leaves the old rule in place.
      bson_error_t error;
      bson_t *doc =
          bson_new_from_json(reinterpret_cast<const uint8_t *>(json.data()), static_cast<ssize_t>(json.size()), &error);
      if (!doc) {
        Reply(std::string("err json: ") + error.message);
        return false;
      }
      bson_destroy(doc);
    }
    // Removing the rule for the same HEX first makes the new one a replacement; with no JSON the
    // removal is the whole effect.
    for (auto it = autoReplies.begin(); it != autoReplies.end();) {
      it = it->first == hex ? autoReplies.erase(it) : it + 1;
    }
    if (!json.empty()) {
      autoReplies.emplace_back(hex, json);
    }
    Reply("ok");
  } else if (cmd == "raw") {
    std::vector<uint8_t> bytes;
    if (!ParseConn(args, c) || !Unhex(RestOfLine(args), bytes)) {
      Reply("err bad raw command");
      return false;
    }
    // No length prefix is added, so a test can send split, joined or malformed frames.
    c->out.insert(c->out.end(), bytes.begin(), bytes.end());
    Flush(*c);
    Reply("ok");
  } else if (cmd == "ack") {
    if (!ParseConn(args, c)) {
      Reply("err bad connection");
    } else {
      SendAck(*c);
      Reply("ok");
    }
  } else if (cmd == "drop") {
    if (!ParseConn(args, c)) {
      Reply("err bad connection");
    } else {
      // Gives bytes still queued one last chance to go out before the close.
      Flush(*c);
      if (c->fd >= 0) {
        close(c->fd);
        c->fd = -1;
      }
      Reply("ok");
    }
  } else if (cmd == "wait-reg") {
    int n;
    long ms;
    if (args >> n >> ms) {
      return waitFor(
          ms, [n]() { return registrations >= n; }, "ok");
    }
    Reply("err bad wait");
  } else if (cmd == "wait-count") {
    size_t n;
    long ms;
    if (ParseConn(args, c) && args >> n >> ms) {
      // The condition runs in later passes, when a new connection may have made 'conns'
      // reallocate, so it captures the index and not the pointer.
      size_t idx = static_cast<size_t>(c - conns.data());
      return waitFor(
          ms, [idx, n]() { return conns[idx].frames.size() >= n; }, "ok");
    }
    Reply("err bad wait");
  } else if (cmd == "wait-closed") {
    long ms;
    if (ParseConn(args, c) && args >> ms) {
      size_t idx = static_cast<size_t>(c - conns.data());
      return waitFor(
          ms, [idx]() { return conns[idx].peerClosed; }, "ok");
    }
    Reply("err bad wait");
  } else {
    Reply("err unknown command " + cmd);
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  int port = 9002;
  long uid = -1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--uid" && i + 1 < argc) {
      uid = std::atol(argv[++i]);
    } else if (a == "--no-ack") {
      autoAck = false;
    } else {
      std::cerr << "usage: zubAgent [--port N] [--uid UID] [--no-ack]\n";
      return 2;
    }
  }
  // The group goes first, because once the user id is given up the process may no longer change
  // its group. Both precede socket(), so the listening socket belongs to UID.
  if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
    std::perror("zubAgent: setuid");
    return 1;
  }
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 128) != 0) {
    std::perror("zubAgent: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  // Reads back the port actually bound, which with --port 0 is the one the kernel chose. The line
  // printed next tells the parent that connecting will now work.
  getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len);
  Reply("listening " + std::to_string(ntohs(addr.sin_port)));

  std::string pending;
  Wait wait;
  bool quit = false;
  bool stdinOpen = true;
  while (!quit) {
    // Slot 0 is the listener, slot 1 standard input, and slot 2 + i connection i. The list is
    // rebuilt in each pass because sockets close and 'out' fills and empties.
    std::vector<pollfd> fds;
    fds.push_back({lfd, POLLIN, 0});
    // While a wait is pending standard input is left out, so the next command is not read before
    // this one has its reply.
    fds.push_back({stdinOpen && !wait.done ? 0 : -1, POLLIN, 0});
    for (Conn &c : conns) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }
    // A pending wait is checked about every 10 ms even without traffic, because its deadline does
    // not wake poll.
    poll(fds.data(), fds.size(), wait.done ? 10 : 200);
    if (fds[0].revents & POLLIN) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns.emplace_back();
        conns.back().fd = fd;
      }
    }
    // Connections accepted just now are polled from the next pass.
    for (size_t i = 0; i + 2 < fds.size(); i++) {
      short ev = fds[2 + i].revents;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        ReadFrom(conns[i]);
      }
      if (ev & POLLOUT) {
        Flush(conns[i]);
      }
    }
    if (wait.done) {
      // The condition is tested before the deadline, so one that became true in this very pass
      // still counts as met.
      if (wait.done()) {
        Reply(wait.reply);
        wait.done = nullptr;
      } else if (std::chrono::steady_clock::now() > wait.deadline) {
        Reply("err timeout");
        wait.done = nullptr;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      ssize_t n = read(0, buf, sizeof buf);
      // End of input stops the process, so it does not outlive the test that holds the other end
      // of the pipe.
      if (n <= 0) {
        stdinOpen = false;
        quit = true;
      } else {
        pending.append(buf, static_cast<size_t>(n));
      }
    }
    size_t nl;
    // One read may bring several lines or part of one. Lines after a wait command stay in
    // 'pending' until it is settled, and an unfinished line stays until its newline arrives.
    while (!wait.done && !quit && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Command(line, wait, quit);
    }
  }
  return 0;
}
