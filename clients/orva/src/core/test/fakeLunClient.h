// A fake of the bus library's plain functions for the client's unit tests:
// scripted registration results, a record of every close and send, sends
// that fail the way the library fails them (a close record delivered on the
// sending thread, inside the send call), and delivery of received records.
#ifndef ORVA_TEST_FAKE_LUN_CLIENT_H
#define ORVA_TEST_FAKE_LUN_CLIENT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BusHeaders.h"
#include "lunClientMsg.h"

namespace fakebus {

struct Sent {
  int type = 0;
  int cookie = 0;
  BusHeaders headers;
  bool hasRoutingKey = false;
  std::string routingKey;
  std::string contentType;
  std::string payload;
  int thread = 0;  // CurrentThreadNumber of the sender
};

struct Registration {
  std::string appType;
  int clientType = 0;
  int result = 0;
  int thread = 0;
};

// Forgets everything; registrations then return 1, 2, 3 ...
void Reset();
// The next registrations return these values, in order.
void ScriptInit(const std::vector<int> &results);
void FailSends(bool fail);
std::vector<Registration> Registrations();
std::vector<int> Closed();
std::vector<Sent> SentMessages();
// Waits until at least 'n' registrations (or sends) happened.
bool WaitRegistrations(size_t n, int ms);
bool WaitSent(size_t n, int ms);

// Delivers one received record to the registered callback on the calling
// thread: headers as (key, value) strings, 'payload' as bytes.
void Deliver(int type, const std::vector<std::pair<std::string, std::string>> &headers, const std::string &payload,
             bool withHeaders = true);
void DeliverClose(int cookie);

}  // namespace fakebus

#endif
