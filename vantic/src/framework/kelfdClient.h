// The agent's application on the management-plane bus, through which the
// configuration manager asks for and receives the controller list.
//
// Until the local bus client exists the app never registers with the zub
// agent: Open starts nothing and every send is refused as "not connected",
// which is what the real app does while it is unregistered.
#ifndef VANTIC_FRAMEWORK_KELFDCLIENT_H
#define VANTIC_FRAMEWORK_KELFDCLIENT_H

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "framework/dataplanePehklink.h"

namespace Vantic {

// One instance per name, created by the configuration manager and kept
// until the process ends. It shares the link interface of the local links;
// their handlers stay empty. Any thread.
class KelfdClient : public DataplaneLink {
 public:
  // Creates the instance for 'name'; one already there stops the process.
  static void CreateInstance(const std::string &name);
  // The instance for 'name', or null.
  static boost::intrusive_ptr<KelfdClient> GetInstance(const std::string &name);

  // Begins the registration with the zub agent; returns true.
  bool Open() override;
  void Close() override;
  void ScheduleReopen() override;
  // Offers one request frame (malloc'ed; its own length field is used).
  // Returns true when it was queued, which passes it to the app; false when
  // it was refused and freed.
  bool SendMsg(unsigned char *msg, int length) override;

 protected:
  explicit KelfdClient(const std::string &name);

  std::string name_;
};

}  // namespace Vantic

#endif
