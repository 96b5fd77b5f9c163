// Shared by the configuration manager's tests: a bus app that records and
// answers requests, controller-list messages, and a private directory with
// a main configuration file.
#ifndef VANTIC_FRAMEWORK_TEST_CONFIGMGRTESTSUPPORT_H
#define VANTIC_FRAMEWORK_TEST_CONFIGMGRTESTSUPPORT_H

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ctrlStandin.h"
#include "framework/kelfdClient.h"
#include "mp_lcp_config.pb.h"

namespace Vantic {
namespace test {

typedef std::chrono::steady_clock Clock;

// A bus app that never reaches a zub agent: it accepts or refuses each
// request as 'answers' says (the last answer repeats), and records when each
// one came and its bytes.
class FakeBus : public KelfdClient {
 public:
  explicit FakeBus(std::vector<bool> answers = {false}) : KelfdClient("test bus"), answers_(std::move(answers)) {}

  // Never registers with a zub agent.
  bool Open() override { return true; }

  bool SendMsg(unsigned char *msg, int length) override {
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(Clock::now());
    frames_.push_back(std::string(reinterpret_cast<char *>(msg), static_cast<size_t>(length)));
    bool ok = answers_[std::min(times_.size(), answers_.size()) - 1];
    free(msg);
    return ok;
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> answers_;
  std::vector<Clock::time_point> times_;
  std::vector<std::string> frames_;
};

// One controller of a list; port 0 leaves the port unset, ip 0 the address.
struct Controller {
  uint32_t ip;
  uint32_t port;
  int ssl;  // -1 unset, 0 false, 1 true
  std::string certificate;
};

// A serialized MpLcpMsg update with 'controllers'.
inline std::string ControllerList(const std::vector<Controller> &controllers) {
  com::dravon::orv::config::MpLcpMsg msg;
  com::dravon::orv::config::MpLcpUpdateMsg *update = msg.mutable_update();
  for (const Controller &c : controllers) {
    com::dravon::orv::config::ControllerInfoMsg *info = update->add_controller_list();
    if (c.ip != 0) {
      info->mutable_ip()->set_ipv4(c.ip);
    }
    if (c.port != 0) {
      info->set_port(c.port);
    }
    if (c.ssl >= 0) {
      info->set_ssl_enabled(c.ssl == 1);
    }
    if (!c.certificate.empty()) {
      info->set_certificate(c.certificate);
    }
  }
  return msg.SerializeAsString();
}

inline std::string ReadText(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// A private directory holding "vantic.xml", whose controller-information
// file is "controller-info.xml" of the same directory and whose host files
// are "host-privkey.pem" and "host-cert.pem" there.
class ManagerDir {
 public:
  ManagerDir() : dir_(Testbed::MakeTempDir()) {
    WriteText(MainConfig(),
              "<config><vantic><configManager>\n"
              "  <configFile>" +
                  ControllerInfo() +
                  "</configFile>\n"
                  "  <hostPrivateKeyFile>" +
                  dir_ +
                  "/host-privkey.pem</hostPrivateKeyFile>\n"
                  "  <hostCertificateFile>" +
                  dir_ +
                  "/host-cert.pem</hostCertificateFile>\n"
                  "</configManager></vantic></config>\n");
  }
  ~ManagerDir() { Testbed::RemoveTree(dir_); }

  const std::string &Dir() const { return dir_; }
  std::string MainConfig() const { return dir_ + "/vantic.xml"; }
  std::string ControllerInfo() const { return dir_ + "/controller-info.xml"; }

 private:
  std::string dir_;
};

}  // namespace test
}  // namespace Vantic

#endif
