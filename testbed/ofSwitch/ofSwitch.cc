// The OpenFlow switch stand-in as a program, for the demo:
//   orv_of_switch SOCKET RULE:PACKETS:BYTES[:new]...
// answers every flow-statistics request with one reply holding one entry
// per argument; prints "listening" once it accepts, and serves until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ofSwitchStandIn.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SOCKET RULE:PACKETS:BYTES[:new]...\n", argv[0]);
    return 2;
  }
  Testbed::OfReply reply;
  for (int i = 2; i < argc; i++) {
    unsigned rule = 0;
    unsigned long long packets = 0;
    unsigned long long bytes = 0;
    char flag[8] = "";
    if (sscanf(argv[i], "%u:%llu:%llu:%7s", &rule, &packets, &bytes, flag) < 3) {
      fprintf(stderr, "bad entry %s\n", argv[i]);
      return 2;
    }
    Testbed::OfEntry e;
    e.reg7 = rule;
    e.packets = packets;
    e.bytes = bytes;
    if (std::string(flag) == "new") {
      e.ctState = std::make_pair(0x21u, 0x21u);
    }
    reply.entries.push_back(e);
  }
  Testbed::OfSwitchStandIn sw(argv[1]);
  sw.SetReplies({reply});
  printf("listening\n");
  fflush(stdout);
  for (;;) {
    pause();
  }
}
