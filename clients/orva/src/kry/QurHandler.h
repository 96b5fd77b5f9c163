// The driver of the second platform's management-API helper process. On a
// KVM host it exists and does nothing: it opens no socket, starts no thread.
#ifndef ORVA_KRY_QUR_HANDLER_H
#define ORVA_KRY_QUR_HANDLER_H

#include <string>

#include "Util.h"

class QurHandler : public Synchronizable {
 public:
  // Called once by start-up; a second call asserts.
  static void Init();
  static QurHandler *GetInstance();
  int GetSocket() const { return _sockFd; }

 private:
  QurHandler() = default;
  int _sockFd = -1;
  std::string _lastRequest;
  std::string _lastReply;
  static QurHandler *_instance;
};

#endif
