#include "vanticRoad.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include "lcp_dp.pb.h"

namespace Testbed {

const char VanticRoad::kMainConfig[] = "/etc/dravon/orv/vantic.xml";
const char VanticRoad::kControllerInfo[] = "/etc/dravon/orv/controller-info.xml";
const char VanticRoad::kOrvaLink[] = "/var/run/dravon/orv-agent/orva_link";

namespace {

const uint16_t kSessionAppType = 257;
const uint16_t kSessionCtrl = 4;
const uint16_t kUpdate = 7;

// The name goes into the XML as it stands, so it must hold no markup characters.
std::string App(const std::string &name) {
  return "<app><name>" + name + "</name><enabled>true</enabled><config/></app>";
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
// With 120 ms it is polled at about 0, 50, 100 and 150 ms before false is returned.
bool WaitUntil(const std::function<bool()> &done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int RunDemo(const std::string &name, const std::string &apps, const Bytes &helloTlvs,
            const std::function<std::string(VanticRoad &road, std::string *line)> &steps) {
  // Both strings live outside the try block, so they outlast the road, which is already destroyed
  // when the result is printed.
  std::string line;
  std::string failed;
  try {
    VanticRoad road(apps, helloTlvs);
    failed = road.Up();
    if (failed.empty()) {
      failed = steps(road, &line);
    }
  } catch (const std::exception &e) {
    failed = std::string("stand-in failure: ") + e.what();
  }
  if (!failed.empty()) {
    std::printf("%s: FAILED %s\n", name.c_str(), failed.c_str());
    return 1;
  }
  std::printf("%s: %s\n", name.c_str(), line.c_str());
  return 0;
}

uint32_t FrameSessionId(const Frame &frame) {
  const Bytes &b = frame.bytes;
  if (b.size() < 9) {
    return 0;
  }
  // The bytes are big-endian: 00 00 01 02 gives 258. The 0 returned above for a short frame looks
  // the same as a real id of 0.
  return static_cast<uint32_t>(b[5]) << 24 | static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 8 |
         b[8];
}

std::string FrameBody(const Frame &frame) {
  const Bytes &b = frame.bytes;
  return b.size() > 16 ? std::string(b.begin() + 16, b.end()) : std::string();
}

VanticRoad::VanticRoad(const std::string &apps, const Bytes &helloTlvs) : apps_(apps) {
  ControllerStandin::Options options;
  options.address = "127.0.0.2";
  options.onAccept = HelloFrame(1, helloTlvs);
  options.answerSessionOpen = true;
  master_.reset(new ControllerStandin(options));
  std::filesystem::create_directories(std::filesystem::path(kOrvaLink).parent_path());
  orva_.reset(new orvtest::OrvAgentStandIn(kOrvaLink));
  vantic_.reset(new VanticRunner());
}

VanticRoad::~VanticRoad() = default;

std::string VanticRoad::MasterEndpoint() const { return master_->Address() + ":" + std::to_string(master_->Port()); }

// Each of the seven waits gets the full timeout, so the default can add up to 140 seconds. The
// first miss returns at once, and the later steps are not tried.
std::string VanticRoad::Up(int timeoutMs) {
  VanticRunner::WriteFile(kMainConfig, VanticRunner::MainConfig(5, App("session") + App("config") + apps_));
  VanticRunner::WriteFile(kControllerInfo, "<config><connectionList><connection id=\"0\"><server>" +
                                               master_->Address() + "</server><port>" +
                                               std::to_string(master_->Port()) +
                                               "</port><sslEnabled>false</sslEnabled></connection>"
                                               "</connectionList></config>\n");
  vantic_->Start({"-c", kMainConfig});
  if (!orva_->WaitConns(1, timeoutMs)) {
    return "vantic did not connect to " + std::string(kOrvaLink);
  }
  // orv-agent's first frame is its local full sync; an empty local state
  // will do.
  com::dravon::orv::lcp::LcpDpMsg local;
  local.set_atomic_update_end(true);
  orva_->Send(1, local.SerializeAsString());
  // A negative result counts as not seen. The texts waited for here and below must match the
  // daemon's log wording, or Up() fails although the daemon works.
  if (vantic_->WaitForLog("ProcessDPInitialSyncDone", 0, timeoutMs) < 0) {
    return "vantic did not apply orv-agent's first frame";
  }
  if (vantic_->WaitForLog("Controller is ready: " + master_->Address(), 0, timeoutMs) < 0) {
    return "the controller at " + MasterEndpoint() + " did not become ready";
  }
  if (!WaitFrames(kSessionAppType, kSessionCtrl, 1, timeoutMs)) {
    return "no session Open at " + MasterEndpoint();
  }
  if (vantic_->WaitForLog("Get physical master session status change to up", 0, timeoutMs) < 0) {
    return "the master session did not come up";
  }
  if (vantic_->WaitForLog("Done dataplane initial full sync after CCP full sync is done", 0, timeoutMs) < 0) {
    return "the master's FullSync End did not open the data-plane gate";
  }
  // The gate's opening sends the whole remote state in one frame.
  if (!orva_->WaitCount(1, timeoutMs)) {
    return "no full-sync frame at orv-agent";
  }
  // The agent already holds at least one frame here, so a run that looks for its own frames should
  // note the count first and pass it to AgentFrames().
  return "";
}

uint32_t VanticRoad::MasterSessionId() {
  std::vector<Frame> opens = FramesOf(kSessionAppType, kSessionCtrl);
  // The newest matching frame wins, so a later Open replaces the earlier id; 0 means that none has
  // arrived.
  return opens.empty() ? 0 : FrameSessionId(opens.back());
}

bool VanticRoad::SendUpdate(uint16_t msgType, uint32_t sessionId, const std::string &body) {
  FrameFields f;
  f.msgType = msgType;
  f.protocolId = kUpdate;
  f.sessionId = sessionId;
  // This leading byte is the last of the 16 that FrameBody() skips; a body of "ab" is sent as 00
  // 61 62.
  f.payload = {0};
  f.payload.insert(f.payload.end(), body.begin(), body.end());
  return master_->Send(BuildFrame(f));
}

bool VanticRoad::SendSessionCtrl(uint16_t msgType, uint32_t sessionId, uint8_t type, const std::string &body) {
  FrameFields f;
  f.msgType = msgType;
  f.protocolId = kSessionCtrl;
  f.sessionId = sessionId;
  f.payload = {type};
  f.payload.insert(f.payload.end(), body.begin(), body.end());
  return master_->Send(BuildFrame(f));
}

std::vector<Frame> VanticRoad::FramesOf(uint16_t msgType, uint16_t protocol) {
  std::vector<Frame> out;
  for (Frame &f : master_->Frames()) {
    if (f.MsgType() == msgType && f.ProtocolId() == protocol) {
      out.push_back(std::move(f));
    }
  }
  return out;
}

bool VanticRoad::WaitFrames(uint16_t msgType, uint16_t protocol, size_t n, int timeoutMs) {
  return master_->WaitFor(
      [&](const std::vector<Frame> &frames) {
        // The count restarts over the full list on each call, so frames that came earlier count
        // too. To wait for one more, pass the present number plus one.
        size_t count = 0;
        for (const Frame &f : frames) {
          count += f.MsgType() == msgType && f.ProtocolId() == protocol;
        }
        return count >= n;
      },
      std::chrono::milliseconds(timeoutMs));
}

std::vector<orvtest::OrvAgentStandIn::Frame> VanticRoad::AgentFrames(int from) {
  std::vector<orvtest::OrvAgentStandIn::Frame> out;
  // The count is read once, so frames arriving during the loop are left for the next call; a start
  // at or past the end gives an empty list.
  for (int i = from, n = orva_->Count(); i < n; ++i) {
    out.push_back(orva_->Get(i));
  }
  return out;
}

bool VanticRoad::SettleAgent(int n, int timeoutMs) {
  if (!orva_->WaitCount(n, timeoutMs)) {
    return false;
  }
  // True still means at least n frames, so a caller that expects exactly n must compare the count
  // after this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}

}  // namespace Testbed
