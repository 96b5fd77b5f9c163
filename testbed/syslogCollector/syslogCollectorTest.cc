// The collector itself: records in order with their arrival, the cursor,
// and the reading of a record's message and escaped parameters.
#include "syslogCollector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Sends one datagram to the loopback address from a socket of its own. The result of sendto is not
// checked, as a lost datagram shows up when the test reads the records.
void Send(uint16_t port, const std::string &datagram) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  close(fd);
}

TEST(SyslogCollector, KeepsRecordsInOrderAndReadsTheirParts) {
  // Port 0 keeps the test from clashing with another user of a fixed port.
  Testbed::SyslogCollector c(0);
  ASSERT_NE(0, c.Port());
  // The tag holds an escaped bracket and an escaped quote, so both the search for the element's
  // end and the unescaping are put to work.
  const std::string first =
      "<182>1 2026-01-01T00:00:00.000001Z host ORV 7 - [orv@32473 comp=\"x\" tag=\"a\\]b\\\"c\"] the text";
  Send(c.Port(), first);
  Send(c.Port(), "no structured data at all");

  size_t cursor = 0;
  EXPECT_EQ(first, c.Next(&cursor));
  EXPECT_EQ("no structured data at all", c.Next(&cursor));
  EXPECT_EQ("", c.Next(&cursor, 100)) << "nothing more came";
  EXPECT_EQ(2u, cursor);
  EXPECT_EQ(2u, c.Arrivals().size());
  // Two records can get the same clock reading, hence "less or equal".
  EXPECT_LE(c.Arrivals()[0], c.Arrivals()[1]);

  EXPECT_EQ("the text", Testbed::SyslogCollector::Message(first));
  EXPECT_EQ("a]b\"c", Testbed::SyslogCollector::Param(first, "tag"));
  EXPECT_EQ("", Testbed::SyslogCollector::Param(first, "level"));
  EXPECT_EQ("no structured data at all", Testbed::SyslogCollector::Message(c.Record(1)));

  EXPECT_EQ(1, c.WaitFor("no structured", 0, 100));
  // The text is in record 0, which a search from 1 leaves out.
  EXPECT_EQ(-1, c.WaitFor("the text", 1, 100));
  EXPECT_TRUE(c.WaitUntil([](const std::vector<std::string> &r) { return r.size() == 2; }, 100));
  c.Clear();
  EXPECT_EQ(0u, c.Count());
  EXPECT_TRUE(c.Arrivals().empty());
}

}  // namespace
