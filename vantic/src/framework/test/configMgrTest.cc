// The configuration manager: the controller-information file, controller
// lists from the management plane, restoring and reloading.
#include "framework/configMgr.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "configMgrTestSupport.h"
#include "core_types.pb.h"
#include "cpDomain/sessionApp/sessionApp.h"
#include "framework/logger.h"
#include "orvChannel/configuration.h"
#include "orvChannel/ioWorker.h"
#include "qen/qenKeyClient.h"

namespace Vantic {
namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;

// The channel and the two singletons the manager hands lists and files to.
class ChannelEnvironment : public testing::Environment {
 public:
  // The tests read log lines from standard output, so console output must be on, and the level
  // must admit the info lines they look for. Both singletons are created before the first test
  // builds a manager.
  void SetUp() override {
    Logger::outputToConsole = true;
    Logger::logLevel = LVL_VERBOSE;
    ORVChannel::Configuration::SetWorkGroupConfig(2, 8);
    ORVChannel::IOWorker::StartAll();
    SessionApp::createInstance(boost::property_tree::ptree(), com::dravon::orv::ProductVersionMsg());
    QenKeyClient::createInstance();
  }
  void TearDown() override { ORVChannel::IOWorker::StopAll(); }
};
// Registered during static initialization, so that it is in place before the tests run. gtest owns
// the environment and deletes it; the pointer is there just to make the call happen.
testing::Environment *const channel = testing::AddGlobalTestEnvironment(new ChannelEnvironment);

const char kOneController[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<config>\n"
    "\t<connectionList>\n"
    "\t\t<connection id=\"0\">\n"
    "\t\t\t<server>10.0.0.5</server>\n"
    "\t\t\t<port>1234</port>\n"
    "\t\t\t<sslEnabled>false</sslEnabled>\n"
    "\t\t</connection>\n"
    "\t</connectionList>\n"
    "</config>\n";

// Under the I/O lock, as the configuration asks: the request timers of the
// managers kept from earlier tests take it on the I/O threads meanwhile.
std::vector<std::string> ChannelList() {
  std::vector<ORVChannel::ConnConfig> list;
  {
    // The inner block limits the lock to the copy; the strings are made from the local list after
    // the release.
    std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
    ORVChannel::Configuration::GetControllerConfigs(&list);
  }
  std::vector<std::string> text;
  for (const ORVChannel::ConnConfig &c : list) {
    text.push_back(c.ToString());
  }
  return text;
}

// Returns the names in 'dir' without . and .., sorted because readdir promises no order. Comparing
// the whole list makes a temporary file left behind show up as an extra name.
std::vector<std::string> DirEntries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// gtest builds a new fixture for each test, so dir_ starts fresh, while the channel configuration
// belongs to the process and carries over. A test therefore applies its own list before it checks
// ChannelList.
class ConfigManagerTest : public testing::Test {
 protected:
  // A manager over dir_'s files; kept for the whole run, as the daemon's is.
  // The list is never freed: a manager and its request timer hold each
  // other, so once a list destroyed at exit let go of them, the leak check
  // would find them whenever no wait of the timer was pending.
  boost::intrusive_ptr<ConfigManager> Manager() {
    boost::intrusive_ptr<ConfigManager> m = ConfigManager::Create(dir_.MainConfig(), new FakeBus);
    EXPECT_TRUE(m);
    static auto *kept = new std::vector<boost::intrusive_ptr<ConfigManager>>;
    kept->push_back(m);
    return m;
  }

  // Runs 'f' and returns what the process wrote to standard output meanwhile, lines from other
  // threads included; tests thus look for substrings and not for an exact text. gtest allows one
  // capture at a time, so 'f' must not call Logged or Apply.
  template <typename F>
  static std::string Logged(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  // Delivers 'list' as a message from the bus with fixed correlation and reply values, and returns
  // the log. The callers look at the file and the channel right afterwards, so they rely on the
  // message being handled before HandleMpMessage returns.
  static std::string Apply(const boost::intrusive_ptr<ConfigManager> &m, const std::string &list,
                           const std::string &type = ConfigManager::kControllerListType) {
    return Logged([&] {
      m->HandleMpMessage(type, "corr", "reply", reinterpret_cast<const uint8_t *>(list.data()),
                         static_cast<uint32_t>(list.size()));
    });
  }

  // Makes a certificate and its key in the test's directory and returns the certificate's PEM
  // text; 'cert' receives a path, hence the read.
  std::string Pem(const std::string &name) {
    std::string cert;
    std::string key;
    EXPECT_TRUE(Testbed::MakeCertificate(dir_.Dir(), name, &cert, &key));
    return ReadText(cert);
  }

  ManagerDir dir_;
};

TEST(ConfigManagerRequest, FrameIsTypeLengthAndAnEmptySyncRequest) {
  uint8_t *frame = nullptr;
  uint32_t length = 0;
  ConfigManager::BuildControllerInfoRequest(&frame, &length);
  // The length field counts the whole frame: two bytes of type, two of length and two of payload
  // make 6.
  ASSERT_EQ(length, 6u);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + length), (std::vector<uint8_t>{0x00, 0x03, 0x00, 0x06, 0x0A, 0x00}));
  // The builder leaves the buffer to its caller, who releases it with free, not delete.
  free(frame);
}

TEST_F(ConfigManagerTest, CreateRefusesWhatStartUpCannotRunWith) {
  // Four ways to be refused: no main file, a main file without the manager's section, a controller
  // file in a directory that does not exist, and XML that breaks off. Create then returns null and
  // logs the reason.
  const struct {
    const char *main;  // null: no main file
    const char *why;
  } cases[] = {
      {nullptr, "does not exist"},
      {"<config><vantic/></config>", "No config.vantic.configManager"},
      {"<config><vantic><configManager><configFile>/no/such/dir/ci.xml</configFile>"
       "</configManager></vantic></config>",
       "Directory /no/such/dir of the controller information file does not exist"},
      {"<config><vantic>", "Failed to read"},
  };
  for (const auto &c : cases) {
    // Removes the previous case's file, so that a null 'main' really means no file.
    unlink(dir_.MainConfig().c_str());
    if (c.main != nullptr) {
      WriteText(dir_.MainConfig(), c.main);
    }
    boost::intrusive_ptr<ConfigManager> m;
    std::string log = Logged([&] { m = ConfigManager::Create(dir_.MainConfig(), new FakeBus); });
    EXPECT_FALSE(m) << c.why;
    EXPECT_THAT(log, HasSubstr(c.why));
  }
}

TEST_F(ConfigManagerTest, OneControllerListRewritesTheFileAndHandsItOn) {
  // The manager needs a loaded root element to write into: without one it leaves the file alone,
  // as WithoutAReadableFileNothingIsWritten shows.
  WriteText(dir_.ControllerInfo(), "<config/>");
  // A mode other than the usual 0644 shows whether the new file takes over the old one's mode.
  chmod(dir_.ControllerInfo().c_str(), 0640);
  boost::intrusive_ptr<ConfigManager> m = Manager();
  m->ConfigLoad();
  const std::string list = ControllerList({{0x0A000005, 1234, 0, ""}});

  std::string log = Apply(m, list);
  EXPECT_EQ(ReadText(dir_.ControllerInfo()), kOneController);
  EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.5:1234::ssl disabled"});
  EXPECT_THAT(log, HasSubstr("Received controller info message numConn 1"));
  EXPECT_THAT(log, HasSubstr("Added conn 10.0.0.5:1234::ssl disabled(updated by YOM)"));
  EXPECT_THAT(log, HasSubstr("Session: Receive new controller cfg list (#num 1)"));
  // Written through a temporary file that replaced the old one: nothing is
  // left beside it and the file kept its mode.
  EXPECT_EQ(DirEntries(dir_.Dir()), (std::vector<std::string>{"controller-info.xml", "vantic.xml"}));
  struct stat st;
  ASSERT_EQ(stat(dir_.ControllerInfo().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  log = Apply(m, list);
  EXPECT_THAT(log, HasSubstr("Updated conn 10.0.0.5:1234::ssl disabled(updated by YOM)"));
  EXPECT_THAT(log, Not(HasSubstr("Purged conn")));
  EXPECT_EQ(ReadText(dir_.ControllerInfo()), kOneController);

  // The second controller has no port: the message is abandoned, the file
  // and the channel keep the last complete list.
  log = Apply(m, ControllerList({{0x0A000006, 1, 0, ""}, {0x0A000007, 0, 0, ""}}));
  EXPECT_THAT(log, HasSubstr("no port in controller info message"));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP00205\""));
  EXPECT_EQ(ReadText(dir_.ControllerInfo()), kOneController);
  EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.5:1234::ssl disabled"});
}

TEST_F(ConfigManagerTest, ListsReplaceRestoredEntriesInListOrder) {
  // The first entry has no sslEnabled and is restored with SSL off; the second is named c, which
  // shows that the element's name does not matter to the restore.
  WriteText(dir_.ControllerInfo(),
            "<config>\n"
            "  <!-- restored -->\n"
            "  <connectionList>\n"
            "    <connection id=\"0\"><server>10.0.0.1</server><port>1</port></connection>\n"
            "    <c id=\"1\"><server>10.0.0.2</server><port>2</port><sslEnabled>false</sslEnabled></c>\n"
            "  </connectionList>\n"
            "  <transportNode><UUID>0a1b2c3d-0000-4000-8000-00000000abcd</UUID></transportNode>\n"
            "</config>\n");
  boost::intrusive_ptr<ConfigManager> m = Manager();
  std::string log = Logged([&] { m->ConfigLoad(); });
  EXPECT_THAT(log, HasSubstr("Restored conn 10.0.0.1:1::ssl disabled"));
  EXPECT_THAT(log, HasSubstr("Restored conn 10.0.0.2:2::ssl disabled"));

  log = Apply(m, ControllerList({{0x0A000002, 2, 0, ""}, {0x0A000003, 3, 0, ""}}));
  EXPECT_THAT(log, HasSubstr("Updated conn 10.0.0.2:2::ssl disabled(updated by YOM)"));
  EXPECT_THAT(log, HasSubstr("Added conn 10.0.0.3:3::ssl disabled(updated by YOM)"));
  EXPECT_THAT(log, HasSubstr("Purged conn 10.0.0.1:1::ssl disabled"));
  EXPECT_EQ(ChannelList(), (std::vector<std::string>{"10.0.0.2:2::ssl disabled", "10.0.0.3:3::ssl disabled"}));
  EXPECT_EQ(ReadText(dir_.ControllerInfo()),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<config>\n"
            "\t<connectionList>\n"
            "\t\t<connection id=\"1\">\n"
            "\t\t\t<server>10.0.0.2</server>\n"
            "\t\t\t<port>2</port>\n"
            "\t\t\t<sslEnabled>false</sslEnabled>\n"
            "\t\t</connection>\n"
            "\t\t<connection id=\"2\">\n"
            "\t\t\t<server>10.0.0.3</server>\n"
            "\t\t\t<port>3</port>\n"
            "\t\t\t<sslEnabled>false</sslEnabled>\n"
            "\t\t</connection>\n"
            "\t</connectionList>\n"
            "\t<transportNode>\n"
            "\t\t<UUID>0a1b2c3d-0000-4000-8000-00000000abcd</UUID>\n"
            "\t</transportNode>\n"
            "</config>\n");

  // Restored and rewritten again and again, the file keeps its layout: the
  // indentation it was written with does not become element text.
  for (int round = 0; round < 3; ++round) {
    boost::intrusive_ptr<ConfigManager> again = Manager();
    again->ConfigLoad();
    Apply(again, ControllerList({{0x0A000002, 2, 0, ""}, {0x0A000003, 3, 0, ""}}));
  }
  std::istringstream lines(ReadText(dir_.ControllerInfo()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // MatchesRegex must match the whole line: optional tabs, then markup from the first < to a
    // closing >. A blank line, or indentation by spaces, fails.
    EXPECT_THAT(line, testing::MatchesRegex("\t*<.*>")) << count;
    ++count;
  }
  // The XML declaration, two lines for config, two for connectionList, five for each of the two
  // connections and three for transportNode: 1 + 2 + 2 + 10 + 3 = 18.
  EXPECT_EQ(count, 18);
}

TEST_F(ConfigManagerTest, BadMessagesAreDroppedAndChangeNothing) {
  WriteText(dir_.ControllerInfo(), "<config/>");
  boost::intrusive_ptr<ConfigManager> m = Manager();
  m->ConfigLoad();
  Apply(m, ControllerList({{0x0A000005, 1234, 0, ""}}));
  // A message that parses but carries a sync request where controller information is expected.
  com::dravon::orv::config::MpLcpMsg syncOnly;
  syncOnly.mutable_sync_request();

  // The cases run in order against one manager, so something kept from one of them would show in a
  // later one. The first payload is three bytes with the continuation bit set, a varint that never
  // ends, so it cannot be parsed. An empty list is not an order to drop the controllers: it is
  // logged without a code and changes nothing.
  const struct {
    std::string payload;
    std::string type;
    const char *line;
    const char *code;  // "" for none
  } cases[] = {
      {"\xff\xff\xff", ConfigManager::kControllerListType, "Failed to parse controller info message", "LCP00205"},
      {syncOnly.SerializeAsString(), ConfigManager::kControllerListType, "Invalid message payload", "LCP00205"},
      {ControllerList({}), ConfigManager::kControllerListType, "Do nothing no change of controller info", ""},
      {ControllerList({{0, 1, 0, ""}}), ConfigManager::kControllerListType, "no IP in controller info message",
       "LCP00205"},
      {ControllerList({{0x0A000009, 1, 1, ""}}), ConfigManager::kControllerListType,
       "no certificate in controller info message", "LCP00205"},
      {ControllerList({{0x0A000009, 1, 1, "not a certificate"}}), ConfigManager::kControllerListType,
       "controller certificate format error", "LCP00205"},
      {ControllerList({{0x0A000009, 1, 0, ""}}), "com.dravon.orv.config.MpLcpMsgX",
       "Get unknown message type: com.dravon.orv.config.MpLcpMsgX", "LCP00204"},
      // A port that is no TCP port would wrap (70000 to 4464).
      {ControllerList({{0x0A000009, 70000, 0, ""}}), ConfigManager::kControllerListType,
       "invalid port 70000 in controller info message", "LCP00205"},
      {ControllerList({{0x0A000009, 0xFFFFFFFFu, 0, ""}}), ConfigManager::kControllerListType,
       "invalid port 4294967295 in controller info message", "LCP00205"},
      // A bad entry after good ones: the good ones are not taken either.
      {ControllerList({{0x0A000005, 1234, 1, Pem("half")}, {0x0A000006, 6, 0, ""}, {0x0A000007, 0, 0, ""}}),
       ConfigManager::kControllerListType, "no port in controller info message", "LCP00205"},
  };
  for (const auto &c : cases) {
    std::string log = Apply(m, c.payload, c.type);
    EXPECT_THAT(log, HasSubstr(c.line));
    if (*c.code != '\0') {
      EXPECT_THAT(log, HasSubstr(std::string("errorCode=\"") + c.code + "\"")) << c.line;
    }
    EXPECT_EQ(ReadText(dir_.ControllerInfo()), kOneController) << c.line;
    EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.5:1234::ssl disabled"}) << c.line;
    // Nothing of the message was kept either: what the manager hands on
    // next, and the next file it writes, are the last complete list.
    Logged([&] { m->ApplyConfig(); });
    EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.5:1234::ssl disabled"}) << c.line;
  }
  // The good list is accepted again and yields the same file, id 0 included: the cases above
  // neither replaced nor renumbered the entry.
  Apply(m, ControllerList({{0x0A000005, 1234, 0, ""}}));
  EXPECT_EQ(ReadText(dir_.ControllerInfo()), kOneController);

  // An unset SSL flag is only warned about: SSL is off.
  std::string log = Apply(m, ControllerList({{0x0A000005, 1234, -1, ""}}));
  // -1 leaves the flag out of the message, unlike 0, which sends false; the file still gets
  // sslEnabled false.
  EXPECT_THAT(log, HasSubstr("no sslEnabled in controller info message"));
  EXPECT_EQ(ReadText(dir_.ControllerInfo()), kOneController);
}

// Whatever a hand edit left in the file, a rewrite keeps what the next start
// needs: the saved controllers and the node UUID.
TEST_F(ConfigManagerTest, RewritesNeverLoseTheSavedControllersOrTheNodeUuid) {
  const char kUuid[] = "0a1b2c3d-0000-4000-8000-00000000abcd";
  // Stray text beside child elements does not grow from rewrite to rewrite.
  WriteText(dir_.ControllerInfo(),
            std::string("<config>x<connectionList>y <connection id=\"0\">z<server>10.0.0.5</server>"
                        "<port>1234</port></connection></connectionList>"
                        "<transportNode><UUID>") +
                kUuid + "</UUID></transportNode></config>");
  // Holds the text after the first rewrite, the standard for the later rounds. The first round may
  // tidy up the hand-made layout; after that x, y and z must not be added again at each load and
  // save.
  std::string first;
  for (int round = 0; round < 3; ++round) {
    boost::intrusive_ptr<ConfigManager> m = Manager();
    m->ConfigLoad();
    Apply(m, ControllerList({{0x0A000005, 1234, 0, ""}}));
    std::string text = ReadText(dir_.ControllerInfo());
    if (round == 0) {
      first = text;
    }
    EXPECT_EQ(text, first) << round;
  }
  EXPECT_THAT(first, HasSubstr(kUuid));
  EXPECT_THAT(first, HasSubstr("<server>10.0.0.5</server>"));

  // A control character in any value cannot be written as XML: the old
  // file stays, the error is told, and the list still reaches the channel.
  const std::string withNul = std::string(
                                  "<config><connectionList><connection id=\"0\"><server>10.0.0.5</server>"
                                  "<port>1234</port></connection></connectionList>"
                                  "<transportNode><UUID>") +
                              kUuid + "</UUID><note>a&#0;b</note></transportNode></config>";
  // The reference &#0; is read as a real NUL inside note, so the fault appears when the tree is
  // written, not when the file is loaded.
  WriteText(dir_.ControllerInfo(), withNul);
  boost::intrusive_ptr<ConfigManager> m = Manager();
  m->ConfigLoad();
  std::string log = Apply(m, ControllerList({{0x0A000006, 6, 0, ""}}));
  EXPECT_THAT(log, HasSubstr("Failed to write controller information file"));
  EXPECT_THAT(log, HasSubstr("control character in element note, old file kept"));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP00202\""));
  EXPECT_EQ(ReadText(dir_.ControllerInfo()), withNul);
  EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.6:6::ssl disabled"});
  EXPECT_EQ(DirEntries(dir_.Dir()), (std::vector<std::string>{"controller-info.xml", "vantic.xml"}));

  // The next start still has the saved controller and the node UUID.
  boost::intrusive_ptr<ConfigManager> next = Manager();
  log = Logged([&] { next->ConfigLoad(); });
  EXPECT_THAT(log, HasSubstr("Restored conn 10.0.0.5:1234::ssl disabled"));
  EXPECT_THAT(log, HasSubstr(std::string("Restored node UUID ") + kUuid));
}

// A saved port that is no TCP port, or no number at all, is not restored,
// at start-up nor on a reload; the others are.
TEST_F(ConfigManagerTest, SavedPortsOutOfRangeAreNotRestored) {
  // 70000 and -1 are read as numbers and fail the range test, so the log gives them bare. Four
  // others do not convert: letters, trailing text, nothing, and a value too big for the integer
  // read; the log quotes them as text. Port 3 alone is usable.
  const std::string file =
      "<config><connectionList>"
      "<connection id=\"0\"><server>10.0.0.1</server><port>70000</port></connection>"
      "<connection id=\"1\"><server>10.0.0.2</server><port>-1</port></connection>"
      "<connection id=\"2\"><server>10.0.0.3</server><port>3</port></connection>"
      "<connection id=\"3\"><server>10.0.0.4</server><port>https</port></connection>"
      "<connection id=\"4\"><server>10.0.0.5</server><port>443x</port></connection>"
      "<connection id=\"5\"><server>10.0.0.6</server><port></port></connection>"
      "<connection id=\"6\"><server>10.0.0.7</server><port>99999999999</port></connection>"
      "</connectionList></config>";
  WriteText(dir_.ControllerInfo(), file);
  boost::intrusive_ptr<ConfigManager> m = Manager();
  // Start-up runs first, then the reload on the same manager. ConfigLoad restores the entries and
  // ApplyConfig hands them to the channel; ReloadControllerList does both.
  for (bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "reload" : "start-up");
    std::string log = Logged([&] {
      if (reload) {
        // An empty path stands for the configured file.
        EXPECT_TRUE(m->ReloadControllerList(""));
      } else {
        m->ConfigLoad();
        m->ApplyConfig();
      }
    });
    EXPECT_THAT(log, HasSubstr("invalid port 70000 for server 10.0.0.1 in controller information file"));
    EXPECT_THAT(log, HasSubstr("invalid port -1 for server 10.0.0.2 in controller information file"));
    for (const char *line :
         {"invalid port \"https\" for server 10.0.0.4", "invalid port \"443x\" for server 10.0.0.5",
          "invalid port \"\" for server 10.0.0.6", "invalid port \"99999999999\" for server 10.0.0.7"}) {
      // Level, code and text are matched as one string, which proves that they stand on the same
      // line; separate checks could be met by different lines.
      EXPECT_THAT(log, HasSubstr(std::string("level=\"error\" errorCode=\"LCP00205\"] ") + line +
                                 " in controller information file"));
    }
    EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.3:3::ssl disabled"});
  }
}

TEST_F(ConfigManagerTest, ControllerCertificatesSurviveTheFile) {
  WriteText(dir_.ControllerInfo(), "<config/>");
  std::string pem = Pem("ctrl");
  const std::string list = ControllerList({{0x0A000008, 443, 1, pem}, {0x0A000009, 9, 0, ""}});
  boost::intrusive_ptr<ConfigManager> m = Manager();
  m->ConfigLoad();
  Apply(m, list);
  std::string file = ReadText(dir_.ControllerInfo());
  EXPECT_THAT(file, HasSubstr("<sslEnabled>true</sslEnabled>"));
  EXPECT_THAT(file, HasSubstr("<pemKey>-----BEGIN CERTIFICATE-----"));

  // A manager restoring that file gets the same certificate back, so the
  // same list finds its entry equal and leaves it in place (a changed entry
  // would move behind the other).
  boost::intrusive_ptr<ConfigManager> again = Manager();
  // The restore line names SSL but not the certificate, so a certificate lost on the way would
  // show in the order checked below, not here.
  std::string log = Logged([&] { again->ConfigLoad(); });
  EXPECT_THAT(log, HasSubstr("Restored conn 10.0.0.8:443::ssl enabled"));
  Apply(again, list);
  EXPECT_EQ(ChannelList(), (std::vector<std::string>{"10.0.0.8:443::ssl enabled", "10.0.0.9:9::ssl disabled"}));

  // A pemKey that is not a certificate: restored without one.
  WriteText(dir_.ControllerInfo(),
            "<config><connectionList><connection><server>10.0.0.8</server><port>443</port>"
            "<sslEnabled>true</sslEnabled><pemKey>junk</pemKey></connection></connectionList>"
            "</config>");
  boost::intrusive_ptr<ConfigManager> junk = Manager();
  log = Logged([&] { junk->ConfigLoad(); });
  EXPECT_THAT(log, HasSubstr("Read certificate for server 10.0.0.8 failed"));
  // The entry is kept, with SSL still enabled: a bad certificate neither drops the controller nor
  // turns encryption off.
  EXPECT_THAT(log, HasSubstr("Restored conn 10.0.0.8:443::ssl enabled"));
}

TEST_F(ConfigManagerTest, ConfigLoadRestoresTheNodeUuid) {
  // A missing transportNode gives the nil UUID with no message to look for, while an empty or
  // malformed UUID gives the nil UUID and a message. Upper case is accepted and comes back in
  // lower case.
  const struct {
    const char *node;  // the transportNode element, or ""
    const char *want;
    const char *line;
  } cases[] = {
      {"", "00000000-0000-0000-0000-000000000000", nullptr},
      {"<transportNode><UUID>0A1B2C3D-0000-4000-8000-00000000ABCD</UUID></transportNode>",
       "0a1b2c3d-0000-4000-8000-00000000abcd", nullptr},
      {"<transportNode><UUID>xyz</UUID></transportNode>", "00000000-0000-0000-0000-000000000000",
       "Invalid node UUID xyz"},
      {"<transportNode/>", "00000000-0000-0000-0000-000000000000", "Invalid node UUID "},
  };
  for (const auto &c : cases) {
    WriteText(dir_.ControllerInfo(), std::string("<config>") + c.node + "</config>");
    boost::intrusive_ptr<ConfigManager> m = Manager();
    std::string log = Logged([&] { m->ConfigLoad(); });
    EXPECT_THAT(log, HasSubstr(std::string("Restored node UUID ") + c.want));
    if (c.line != nullptr) {
      EXPECT_THAT(log, HasSubstr(c.line));
    }
    // Taken after ConfigLoad has returned and released at the end of the iteration, before the
    // next manager is built.
    std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
    EXPECT_EQ(UuidToString(ORVChannel::Configuration::GetNodeUuid(0)), c.want);
  }
}

TEST_F(ConfigManagerTest, WithoutAReadableFileNothingIsWritten) {
  WriteText(dir_.ControllerInfo(), "<config><unclosed>");
  boost::intrusive_ptr<ConfigManager> m = Manager();
  std::string log = Logged([&] { m->ConfigLoad(); });
  // A file that is there but cannot be parsed is an error; the missing file further down is logged
  // at level info.
  EXPECT_THAT(log, HasSubstr("level=\"error\" errorCode=\"LCP00205\"] Failed to load configuration : "));
  log = Apply(m, ControllerList({{0x0A000004, 4, 0, ""}}));
  // Loading failed, so there is no tree to put the list into and the write is skipped. The channel
  // gets the list all the same.
  EXPECT_THAT(log, HasSubstr("_configNode is NULL"));
  EXPECT_EQ(ReadText(dir_.ControllerInfo()), "<config><unclosed>");
  EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.4:4::ssl disabled"});

  // No file yet is no fault.
  unlink(dir_.ControllerInfo().c_str());
  log = Logged([&] { Manager()->ConfigLoad(); });
  EXPECT_THAT(log, HasSubstr("level=\"info\"] Failed to load configuration : "));
}

TEST_F(ConfigManagerTest, AFileThatCannotBeReplacedIsReportedAndTheListStillApplied) {
  WriteText(dir_.ControllerInfo(), "<config/>");
  boost::intrusive_ptr<ConfigManager> m = Manager();
  m->ConfigLoad();
  // A non-empty directory cannot be renamed over.
  unlink(dir_.ControllerInfo().c_str());
  // A directory takes the file's place: rename cannot put a plain file over it, so the replacement
  // fails.
  mkdir(dir_.ControllerInfo().c_str(), 0755);
  WriteText(dir_.ControllerInfo() + "/keep", "");
  std::string log = Apply(m, ControllerList({{0x0A000005, 1234, 0, ""}}));
  EXPECT_THAT(log, HasSubstr("Failed to write controller information file " + dir_.ControllerInfo()));
  EXPECT_THAT(log, HasSubstr("errorCode=\"LCP00202\""));
  EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.5:1234::ssl disabled"});
  // controller-info.xml is the directory here; the failed write has left no temporary file beside
  // it.
  EXPECT_EQ(DirEntries(dir_.Dir()), (std::vector<std::string>{"controller-info.xml", "vantic.xml"}));
}

TEST_F(ConfigManagerTest, ReloadTakesOnlyTheConnectionListOfTheConfiguredFile) {
  WriteText(dir_.ControllerInfo(),
            "<config><connectionList><connection><server>10.0.0.1</server><port>1</port>"
            "</connection></connectionList>"
            "<transportNode><UUID>11111111-1111-4111-8111-111111111111</UUID></transportNode>"
            "</config>");
  boost::intrusive_ptr<ConfigManager> m = Manager();
  m->ConfigLoad();

  // A path other than the configured file is refused, whatever it holds.
  WriteText(dir_.Dir() + "/other.xml", "<config/>");
  // Starts as true so that the false below can come only from the call.
  bool ok = true;
  std::string log = Logged([&] { ok = m->ReloadControllerList(dir_.Dir() + "/other.xml"); });
  EXPECT_FALSE(ok);
  EXPECT_THAT(log, HasSubstr("Failed to reload controller list: " + dir_.Dir() +
                             "/other.xml is not the controller information file"));
  // The configured path with one letter added: the paths are compared whole, not by prefix.
  log = Logged([&] { ok = m->ReloadControllerList(dir_.ControllerInfo() + "x"); });
  EXPECT_FALSE(ok);

  // The configured file changed on disk, its node UUID too: only the list
  // is taken.
  WriteText(dir_.ControllerInfo(),
            "<config><connectionList><connection><server>10.0.0.2</server><port>2</port>"
            "</connection></connectionList>"
            "<transportNode><UUID>22222222-2222-4222-8222-222222222222</UUID></transportNode>"
            "</config>");
  log = Logged([&] { ok = m->ReloadControllerList(""); });
  EXPECT_TRUE(ok);
  EXPECT_THAT(log, HasSubstr("Reload controller list from file " + dir_.ControllerInfo()));
  EXPECT_THAT(log, HasSubstr("Added conn 10.0.0.2:2::ssl disabled(updated by YOM)"));
  EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.2:2::ssl disabled"});
  // Writes the tree held in memory: the reloaded list next to the UUID loaded at start-up. The
  // UUID of twos on disk is overwritten.
  m->SaveConfigFile();
  std::string file = ReadText(dir_.ControllerInfo());
  EXPECT_THAT(file, HasSubstr("<server>10.0.0.2</server>"));
  EXPECT_THAT(file, HasSubstr("11111111-1111-4111-8111-111111111111"));
  EXPECT_THAT(file, Not(HasSubstr("22222222")));

  // An unreadable file: false, nothing changes.
  WriteText(dir_.ControllerInfo(), "<config>");
  // The path is the configured one, so it is accepted and the failure comes from the unclosed
  // element.
  log = Logged([&] { ok = m->ReloadControllerList(dir_.ControllerInfo()); });
  EXPECT_FALSE(ok);
  EXPECT_THAT(log, HasSubstr("level=\"error\" errorCode=\"LCP00205\"] Failed to reload controller list: "));
  EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.2:2::ssl disabled"});
}

TEST_F(ConfigManagerTest, ApplyConfigHandsOnHostFilesOnlyWhenBothExist) {
  WriteText(dir_.ControllerInfo(),
            "<config><connectionList><connection><server>10.0.0.3</server><port>3</port>"
            "</connection></connectionList></config>");
  boost::intrusive_ptr<ConfigManager> m = Manager();
  m->ConfigLoad();
  std::string cert;
  std::string key;
  ASSERT_TRUE(Testbed::MakeCertificate(dir_.Dir(), "host", &cert, &key));
  // Puts only the certificate under its expected name; the key is still under the name
  // MakeCertificate gave it, so the pair is incomplete.
  ASSERT_EQ(rename(cert.c_str(), (dir_.Dir() + "/host-cert.pem").c_str()), 0);

  std::string log = Logged([&] { m->ApplyConfig(); });
  // Half a pair is passed over without stopping the controller list.
  EXPECT_THAT(log, Not(HasSubstr("YOM configured")));
  EXPECT_EQ(ChannelList(), std::vector<std::string>{"10.0.0.3:3::ssl disabled"});

  // With the key in place too, the same call now hands both paths on, without a reload or a new
  // manager.
  ASSERT_EQ(rename(key.c_str(), (dir_.Dir() + "/host-privkey.pem").c_str()), 0);
  log = Logged([&] { m->ApplyConfig(); });
  EXPECT_THAT(log, HasSubstr("YOM configured privateKeyFile " + dir_.Dir() + "/host-privkey.pem, certificate " +
                             dir_.Dir() + "/host-cert.pem"));
  std::string gotKey;
  std::string gotCert;
  // GetHostCertFiles reads the shared configuration, so the lock stays until the test ends.
  std::lock_guard<std::recursive_mutex> lock(ORVChannel::IOWorker::GetMutex());
  ASSERT_TRUE(ORVChannel::Configuration::GetHostCertFiles(&gotKey, &gotCert));
  EXPECT_EQ(gotKey, dir_.Dir() + "/host-privkey.pem");
}

}  // namespace
}  // namespace test
}  // namespace Vantic
