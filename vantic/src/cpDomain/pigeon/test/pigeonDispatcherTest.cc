// The dispatcher's deliveries at barriers within and across publisher
// sessions, deduplication, and the event file with its replay.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cpDomain/pigeon/pigeonDispatcher.h"

namespace Vantic {
namespace {

// One delivery as a module saw it, items as sorted byte strings.
struct Delivery {
  uint32_t module;
  // Multisets keep repeated items, so a module that gets the same item twice shows it twice, as in
  // "+x+x".
  std::multiset<std::string> added, removed;
  uint64_t runtimeVersion;
};

// Stands in for a module and appends what it is told to a log. Several recorders may share one
// log, which then also holds the order between modules. The log belongs to the test and must
// outlive the recorder.
class Recorder : public PigeonReceiver {
 public:
  Recorder(uint32_t id, std::vector<Delivery> *log) : id_(id), log_(log) {}
  void OnUpdate(const Uuid &, const PigeonProto::AtomicUpdateVersionMsg &version,
                const PigeonUpdateContainer &update) override {
    // An empty update is logged too, so a test can tell a module that heard of a barrier without
    // changes from one that was not called.
    Delivery d{id_, {}, {}, version.runtime_state_version()};
    for (const Item &item : update.Added()) d.added.insert(item.GetBytes());
    for (const Item &item : update.Removed()) d.removed.insert(item.GetBytes());
    log_->push_back(d);
  }
  std::string GetName() const override { return "Recorder" + std::to_string(id_); }
  uint32_t GetReceiverModuleId() const override { return id_; }

 private:
  uint32_t id_;
  std::vector<Delivery> *log_;
};

// A step of a script: "U pub module +a +b -c", "D pub", "B version", "R",
// "M" (master session up).
PigeonProto::PigeonMsg Parse(const std::string &step) {
  // Turns one step into the message a controller would send. "U 1 1 +c -a" becomes an update of
  // publication 1 for module 1 that adds c and removes a.
  std::istringstream in(step);
  std::string op;
  in >> op;
  PigeonProto::PigeonMsg msg;
  if (op == "U") {
    uint64_t pub;
    uint32_t module;
    in >> pub >> module;
    msg.mutable_update()->set_pub_id(pub);
    msg.mutable_update()->set_receiver_module_id(module);
    std::string item;
    while (in >> item) {
      // The first character is the sign and is cut off. Anything but a plus counts as a removal.
      if (item[0] == '+')
        msg.mutable_update()->add_added_items(item.substr(1));
      else
        msg.mutable_update()->add_removed_items(item.substr(1));
    }
  } else if (op == "D") {
    uint64_t pub;
    in >> pub;
    msg.mutable_deletion()->set_pub_id(pub);
  } else if (op == "B") {
    // A "B" without a number gives version 0.
    uint64_t version = 0;
    in >> version;
    msg.mutable_barrier()->mutable_version()->set_runtime_state_version(version);
  } else if (op == "R") {
    msg.mutable_reset()->set_reason("again");
  }
  // An unknown step gives a message with no part set. "M" is not a message and is handled by
  // RunScript before it gets here.
  return msg;
}

void RunScript(PigeonDispatcher &dispatcher, const std::vector<std::string> &steps) {
  for (const std::string &step : steps) {
    if (step == "M") {
      // The publisher id is the same each time, so a second "M" in a script starts a new session
      // under an unchanged id.
      dispatcher.OnMasterSessionEstablished(Uuid{1, 2});
    } else {
      dispatcher.HandleControllerMsg(Parse(step));
    }
  }
}

// Writes the log as module@version{+added-removed}. Items come out sorted because they sit in
// multisets, with additions ahead of removals. A space follows each delivery, the last one
// included, so the expected strings end in one.
std::string Describe(const std::vector<Delivery> &log) {
  std::string out;
  for (const Delivery &d : log) {
    out += std::to_string(d.module) + "@" + std::to_string(d.runtimeVersion) + "{";
    for (const std::string &a : d.added) out += "+" + a;
    for (const std::string &r : d.removed) out += "-" + r;
    out += "} ";
  }
  return out;
}

struct Case {
  const char *name;
  bool deduplicate;
  // For cases that start from an existing state: the log is cleared after these steps, while the
  // dispatcher keeps what they committed.
  std::vector<std::string> setup;  // deliveries during these are not checked
  std::vector<std::string> steps;
  std::string expected;  // deliveries of 'steps', sorted by module
};

TEST(PigeonDispatcherTest, DeliversConsistentStepsToModules) {
  // The first barrier and barriers within a session reach all three receivers, with empty braces
  // where nothing changed. The first barrier of a new session compares it with the last committed
  // state and calls only modules with state in either one, so module 5 is missing there. For
  // example, after a, b for module 1 and s for module 3, a new session with just s and t gives
  // module 1 "-a-b" and module 3 "+t".
  const Case cases[] = {
      {"first barrier gives additions to every module, empty to the others",
       false,
       {},
       {"M", "U 1 1 +a +b", "U 2 3 +s", "B 7"},
       "1@7{+a+b} 3@7{+s} 5@7{} "},
      {"within-session barrier gives only the changes",
       false,
       {"M", "U 1 1 +a +b", "B 1"},
       {"U 1 1 +c -a", "B 2"},
       "1@2{+c-a} 3@2{} 5@2{} "},
      {"reset and identical republication give empty differences to modules with state",
       false,
       {"M", "U 1 1 +a", "U 2 3 +s", "B 1"},
       {"R", "U 1 1 +a", "U 2 3 +s", "B 2"},
       "1@2{} 3@2{} "},
      {"a module without state in the new session loses everything",
       false,
       {"M", "U 1 1 +a +b", "U 2 3 +s", "B 1"},
       {"M", "U 2 3 +s +t", "B 2"},
       "1@2{-a-b} 3@2{+t} "},
      {"first data of a module in the new session",
       false,
       {"M", "U 1 1 +a", "B 1"},
       {"R", "U 1 1 +a", "U 2 3 +s", "B 2"},
       "1@2{} 3@2{+s} "},
      {"an unfinished first session is never delivered",
       false,
       {},
       {"M", "U 1 1 +lost", "R", "U 1 1 +kept", "B 1"},
       "1@1{+kept} 3@1{} 5@1{} "},
      {"an unfinished new session is dropped, the previous one stays",
       false,
       {"M", "U 1 1 +a", "B 1"},
       {"R", "U 1 1 +lost", "R", "U 1 1 +a", "B 2"},
       "1@2{} "},
      {"changes after the last barrier of the old session are dropped",
       false,
       {"M", "U 1 1 +a", "B 1", "U 1 1 +late"},
       {"R", "U 1 1 +a", "B 2"},
       "1@2{} "},
      {"deletion removes the publication at the barrier",
       false,
       {"M", "U 1 1 +a", "U 2 1 +b", "B 1"},
       {"D 1", "B 2"},
       "1@2{-a} 3@2{} 5@2{} "},
      {"a message with update and barrier applies the update only",
       false,
       {"M"},
       {"U 1 1 +a", "B 3"},
       "1@3{+a} 3@3{} 5@3{} "},
      {"deduplication: one add for two publications, one remove for the last",
       true,
       {"M", "U 1 1 +x", "U 2 1 +x", "B 1"},
       {"D 1", "B 2", "D 2", "B 3"},
       "1@2{} 1@3{-x} 3@2{} 3@3{} 5@2{} 5@3{} "},
      {"without deduplication both copies arrive",
       false,
       {},
       {"M", "U 1 1 +x", "U 2 1 +x", "B 1"},
       "1@1{+x+x} 3@1{} 5@1{} "},
      {"deduplication carries across sessions",
       true,
       {"M", "U 1 1 +x", "B 1"},
       {"M", "U 9 1 +x +y", "B 2"},
       "1@2{+y} "},
      {"items for a module without receiver are not delivered",
       false,
       {"M"},
       {"U 1 4 +q", "B 1"},
       "1@1{} 3@1{} 5@1{} "},
  };
  for (const Case &c : cases) {
    PigeonDispatcherOptions options;
    // With deduplication a module hears of an item when its count leaves or reaches zero. Two
    // publications with x give one addition; deleting the first lowers the count from 2 to 1 and
    // gives an empty delivery, deleting the second lowers it to 0 and gives "-x".
    options.deduplicate = c.deduplicate;
    PigeonDispatcher dispatcher(options);
    std::vector<Delivery> log;
    // Module 5 never gets an item in the table, so its entries show who is called when there is
    // nothing to say. Module 4 has no receiver, so items sent to it appear nowhere.
    Recorder fw(1, &log), svc(3, &log), idle(5, &log);
    dispatcher.RegisterReceiver(&fw);
    dispatcher.RegisterReceiver(&svc);
    dispatcher.RegisterReceiver(&idle);
    RunScript(dispatcher, c.setup);
    log.clear();
    RunScript(dispatcher, c.steps);
    // The order between modules is not part of the check. The sort has to be stable, since the
    // order of barriers within one module is: "1@2{} 1@3{-x}" must not be swapped.
    std::stable_sort(log.begin(), log.end(), [](const Delivery &a, const Delivery &b) { return a.module < b.module; });
    EXPECT_EQ(Describe(log), c.expected) << c.name;
  }
}

TEST(PigeonDispatcherTest, BothPartsInOneMessageApplyTheUpdateOnly) {
  PigeonDispatcher dispatcher;
  std::vector<Delivery> log;
  Recorder fw(1, &log);
  dispatcher.RegisterReceiver(&fw);
  dispatcher.OnMasterSessionEstablished(Uuid{1, 1});
  PigeonProto::PigeonMsg both = Parse("U 1 1 +a");
  // The same message now carries an update and a barrier. The log stays empty below, so the
  // barrier part had no effect, and the separate barrier then delivers a, so the update part did.
  both.mutable_barrier();
  dispatcher.HandleControllerMsg(both);
  EXPECT_TRUE(log.empty());
  dispatcher.HandleControllerMsg(Parse("B 1"));
  EXPECT_EQ(Describe(log), "1@1{+a} ");
  // A message without parts changes nothing.
  dispatcher.HandleControllerMsg(PigeonProto::PigeonMsg());
  EXPECT_EQ(log.size(), 1u);
}

TEST(PigeonDispatcherTest, PublisherIdFollowsMasterAndSurvivesReset) {
  PigeonDispatcher dispatcher;
  // Without a master session the id is zero.
  EXPECT_EQ(dispatcher.GetCurrentPublisherId().left, 0u);
  dispatcher.OnMasterSessionEstablished(Uuid{5, 6});
  // A reset starts a new publication session but comes from the same controller, so the id stays.
  dispatcher.HandleControllerMsg(Parse("R"));
  EXPECT_EQ(dispatcher.GetCurrentPublisherId().left, 5u);
  EXPECT_EQ(dispatcher.GetCurrentPublisherId().right, 6u);
}

// Reads two hex digits per byte. An odd digit at the end is dropped, so "08000000010" gives five
// bytes.
std::string Bytes(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(PigeonEventFileTest, RecordsHaveLengthKindAndPayload) {
  PigeonEvent empty;
  empty.kind = PigeonEvent::MESSAGE;
  // A record starts with two little-endian 32-bit numbers: the length, which counts these 8 header
  // bytes as well, and the kind. With no payload the length is 8.
  EXPECT_EQ(StringToHex(EncodePigeonEvent(empty)), "0800000001000000");

  PigeonEvent conn;
  conn.kind = PigeonEvent::CONNECTION;
  ASSERT_TRUE(UuidFromString(&conn.publisherId, "0a1b2c3d-0000-4000-8000-00000000abcd"));
  // The payload is the id as 36 characters of text, so the length is 8 + 36 = 44, or 0x2c.
  EXPECT_EQ(EncodePigeonEvent(conn), Bytes("2c00000002000000") + "0a1b2c3d-0000-4000-8000-00000000abcd");
  // An event of kind NONE has no record form and encodes to nothing.
  EXPECT_EQ(EncodePigeonEvent(PigeonEvent()), "");
}

TEST(PigeonEventFileTest, DecoderRefusesBadRecords) {
  const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000abcd";
  struct Case {
    const char *name;
    std::string bytes;
    PigeonEventStatus status;
    // Bytes consumed, which lets a caller step to the next record. In the case with a trailing
    // record the length says 10 and 11 bytes are given, so 10 are used and the last is left. A
    // refused record uses 0.
    size_t used;
  } cases[] = {
      {"empty message", Bytes("0800000001000000"), PigeonEventStatus::OK, 8},
      {"message with trailing record", Bytes("0a00000001000000280108"), PigeonEventStatus::OK, 10},
      {"connection", Bytes("2c00000002000000") + uuid, PigeonEventStatus::OK, 44},
      {"short header", Bytes("08000000010000"), PigeonEventStatus::TRUNCATED, 0},
      {"short payload", Bytes("0a0000000100000028"), PigeonEventStatus::TRUNCATED, 0},
      {"length below header", Bytes("0700000001000000"), PigeonEventStatus::BAD_LENGTH, 0},
      {"length above cap", Bytes("ffffffff01000000"), PigeonEventStatus::BAD_LENGTH, 0},
      {"unknown kind", Bytes("0800000003000000"), PigeonEventStatus::BAD_KIND, 0},
      {"bad message", Bytes("0900000001000000ff"), PigeonEventStatus::BAD_MESSAGE, 0},
      {"short uuid", Bytes("2b00000002000000") + uuid.substr(1), PigeonEventStatus::BAD_UUID, 0},
      {"bad uuid text", Bytes("2c00000002000000") + std::string(36, 'z'), PigeonEventStatus::BAD_UUID, 0},
  };
  for (const Case &c : cases) {
    PigeonEvent event;
    // Starts at a value no case expects, so a decoder that leaves it untouched on failure is
    // caught.
    size_t used = 99;
    EXPECT_EQ(DecodePigeonEvent(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &event, &used),
              c.status)
        << c.name;
    EXPECT_EQ(used, c.used) << c.name;
    // The event must stay NONE exactly when the status is not OK, so a refused record leaves no
    // half-filled event behind.
    EXPECT_EQ(event.kind == PigeonEvent::NONE, c.status != PigeonEventStatus::OK) << c.name;
  }
}

TEST(PigeonEventFileTest, ReadEventDetectsShortReads) {
  // Four ways to fail: 3 bytes and 5 bytes, both short of the 8-byte header; a length of 12 with
  // none of its 4 payload bytes present; and a length of 4, less than the header itself.
  const std::string records[] = {Bytes("080000"), Bytes("08000000010"), Bytes("0c00000001000000"),
                                 Bytes("0400000001000000")};
  for (const std::string &bytes : records) {
    std::istringstream in(bytes);
    bool failed = false;
    EXPECT_EQ(ReadEvent(in, &failed).kind, static_cast<uint32_t>(PigeonEvent::NONE));
    EXPECT_TRUE(failed) << StringToHex(bytes);
  }
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be an array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pigeonTestXXXXXX";
    path = mkdtemp(tmpl);
  }
  // Removes the directory with its contents, as the recorder makes a subdirectory and files in it.
  // The result is ignored because a destructor has nobody to report it to.
  ~TempDir() { (void)system(("rm -rf " + path).c_str()); }
  std::string path;
};

TEST(PigeonEventFileTest, DisabledRecorderNamesAFileAndWritesNone) {
  TempDir dir;
  PigeonEventFile file(false, dir.path + "/events");
  EXPECT_EQ(file.Path().rfind(dir.path + "/events/pigeon_events.", 0), 0u);
  // A UUID is written with hyphens, so the last underscore is the one right before it.
  EXPECT_EQ(file.Path().size() - file.Path().rfind('_') - 1, 36u + 4u);  // UUID and ".log"
  file.RecordConnection(Uuid{1, 2});
  struct stat st;
  // Even the directory is missing: a disabled recorder leaves the file system alone.
  EXPECT_NE(stat((dir.path + "/events").c_str(), &st), 0);
  // The arguments are the same, but each recorder draws its own UUID for the name.
  EXPECT_NE(PigeonEventFile(false).Path(), PigeonEventFile(false).Path());
}

TEST(PigeonEventFileTest, RecordedRunReplaysToTheSameDeliveries) {
  TempDir dir;
  PigeonEventFile file(true, dir.path + "/events");
  // Covers a connection, changes within a session, and a reset with republication. Module 2 gets
  // an item that must not end up in the file.
  const std::vector<std::string> script = {"M",   "U 1 1 +a +b", "U 2 2 +secret", "B 1", "U 1 1 -a",
                                           "B 2", "R",           "U 1 1 +b +c",   "B 3"};
  std::vector<Delivery> recorded;
  {
    PigeonDispatcher dispatcher(file);
    Recorder fw(1, &recorded), qen(2, &recorded);
    dispatcher.RegisterReceiver(&fw);
    dispatcher.RegisterReceiver(&qen);
    RunScript(dispatcher, script);
  }
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/events").c_str(), &st), 0);
  // Only the owner may enter the directory the recorder made or read the file in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(file.Path(), std::ios::binary);
  // The parentheses around the first iterator keep the line from being read as a function
  // declaration. The recorder still exists at this point, so the records must already have been
  // written out.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.find("secret"), std::string::npos);

  std::vector<Delivery> replayed;
  PigeonDispatcher dispatcher;
  Recorder fw(1, &replayed), qen(2, &replayed);
  dispatcher.RegisterReceiver(&fw);
  dispatcher.RegisterReceiver(&qen);
  // The master session is replayed from the file as well, so the new dispatcher needs no set-up
  // beyond its receivers.
  PigeonEventReplayer(file.Path(), &dispatcher).Replay();
  // The firewall module sees the recorded run again; the encryption
  // module's items were kept out of the file, so it sees none.
  auto of = [](const std::vector<Delivery> &log, uint32_t module) {
    std::vector<Delivery> out;
    for (const Delivery &d : log) {
      if (d.module == module) out.push_back(d);
    }
    return Describe(out);
  };
  // Barrier 1 commits a and b, barrier 2 drops a. The new session then brings b and c; b was
  // already there, so barrier 3 delivers only c.
  EXPECT_EQ(of(recorded, 1), "1@1{+a+b} 1@2{-a} 1@3{+c} ");
  EXPECT_EQ(of(replayed, 1), of(recorded, 1));
  // The session after the reset has no publication for module 2, so its item is removed at barrier
  // 3. In the replay the publication exists without its item: module 2 is still called at barrier
  // 3, which happens at a change of session only for modules with a publication.
  EXPECT_EQ(of(recorded, 2), "2@1{+secret} 2@2{} 2@3{-secret} ");
  EXPECT_EQ(of(replayed, 2), "2@1{} 2@2{} 2@3{} ");
}

TEST(PigeonEventFileTest, RecorderRefusesALinkOrAnOpenDirectory) {
  TempDir dir;
  std::string target = dir.path + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // The target itself is an owner-only directory, so the link is the only reason to refuse.
  ASSERT_EQ(symlink(target.c_str(), (dir.path + "/link").c_str()), 0);
  PigeonEventFile linked(true, dir.path + "/link");
  linked.RecordConnection(Uuid{1, 2});
  struct stat st;
  // Had a file been written to the target, it would be found through the link too, so this covers
  // both places.
  EXPECT_NE(stat(linked.Path().c_str(), &st), 0);

  std::string open = dir.path + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // Set with chmod because the mode given to mkdir is reduced by the umask, which could hide the
  // wider access that the test needs.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  PigeonEventFile shared(true, open);
  shared.RecordConnection(Uuid{1, 2});
  EXPECT_NE(stat(shared.Path().c_str(), &st), 0);
}

TEST(PigeonEventFileTest, ReplayStopsAtABadRecordKeepingTheOnesBefore) {
  TempDir dir;
  std::string path = dir.path + "/bad.log";
  {
    // The inner block closes the stream, so both records are on disk before the replay opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    PigeonEvent conn;
    conn.kind = PigeonEvent::CONNECTION;
    conn.publisherId = Uuid{3, 4};
    ASSERT_TRUE(WriteEvent(conn, out));
    // A well-formed header, length 9 and kind 1, followed by one payload byte that does not parse
    // as a message.
    out << Bytes("0900000001000000ff");
  }
  PigeonDispatcher dispatcher;
  PigeonEventReplayer(path, &dispatcher).Replay();
  // The connection record before the bad one took effect; otherwise the id would still be 0.
  EXPECT_EQ(dispatcher.GetCurrentPublisherId().left, 3u);
}

}  // namespace
}  // namespace Vantic
