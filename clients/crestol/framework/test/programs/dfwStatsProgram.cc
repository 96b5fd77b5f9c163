// A single-vertical program with a firewall vertical: one rule whose "hits"
// counter is read from a file at every poll. Runs until SIGTERM.
//   crestol_dfw_program [APP_NAME [COUNTER_FILE]]
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "crestolClient.h"
#include "verticalBases.h"

namespace {

class FileCounterDfw : public Crestol::DFWVertical {
 public:
  FileCounterDfw(const std::string &name, const std::string &file) : DFWVertical(name), file_(file) {}
  void GetPollStatistics(Crestol::PollStatType, Crestol::spIStatsStoreFactory store) override {
    int64_t hits = 0;
    std::ifstream in(file_);
    in >> hits;
    auto rule = store->GetTargetStatsStore("rule-1", "DfwRule", "", "");
    if (rule) {
      rule->AddStat("hits", hits);
    }
  }

 private:
  std::string file_;
};

}  // namespace

int main(int argc, char **argv) {
  std::string name = argc > 1 ? argv[1] : "DfwTest";
  std::string file = argc > 2 ? argv[2] : "/run/dravon/dfw-hits";
  auto vertical = std::make_shared<FileCounterDfw>(name, file);
  auto client = std::make_shared<Crestol::CrestolClient>(vertical);
  vertical->Register(client);
  int rc = client->Start();
  std::cout << "Start returned " << rc << std::endl;
  return rc;
}
