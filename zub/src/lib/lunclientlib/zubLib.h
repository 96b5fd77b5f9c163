// The process's bus library object: the registry of clients and the listener
// whose loop serves them, and the operations behind the plain functions.
//
// Threads: StartLib runs the loop on its caller's thread in BC mode; every
// other operation may come from any program thread. _initLock (recursive)
// serialises start, stop, client creation, sends' lookup and closes. Lock
// order: _initLock, then the listener's _loopMutex or the registry's
// _registryMutex, then a client's _clientMutex. The loop thread never takes
// _initLock. Close records are delivered after every library lock is
// released, so a callback may register again.
#ifndef ZUB_LIB_ZUB_LIB_H
#define ZUB_LIB_ZUB_LIB_H

#include <memory>
#include <mutex>
#include <string>

#include "bson.h"
#include "lunClientMsg.h"

namespace OrvZub {

class ZubLibClient;
class ZubLibListener;
class ZubLibRegistry;

class ZubLib {
 public:
  // 'OldAPI' sets BC mode: the listen loop runs on the thread that starts
  // the library.
  explicit ZubLib(bool OldAPI);
  virtual ~ZubLib();
  ZubLib(const ZubLib &) = delete;
  ZubLib &operator=(const ZubLib &) = delete;

  // Placeholders; CreateClient is the one that builds clients.
  virtual int SetListener();
  virtual void SetRegistry();
  virtual ZubLibRegistry *GetRegistry();
  virtual int InitClient();
  virtual std::shared_ptr<ZubLibClient> CreateClient(const std::string &name, CLIENT_TYPE type,
                                                     LUNNETCLIENT_CALLBACK_FN callback);

  bool IsLibInit();
  // Creates registry and listener and starts the loop; in BC mode returns
  // when the loop has ended.
  void StartLib();
  void StopLib(bool willCloseClients);
  bool IsHealthy();
  bool IsListening();
  // Connects and registers a client of 'appType'; returns its cookie id or
  // a negative status.
  COOKIE_ID InitClient(const char *appType, CLIENT_TYPE type, const bson *headers, LUNNETCLIENT_CALLBACK_FN callback,
                       const NETClientInitSettings *settings);
  int CloseClient(COOKIE_ID id, bool sendCloseMsg);
  int SendToORV(const lunClientMessage *msg, char *msgId);
  int IsMessageValid(const lunClientMessage *msg);
  int IsBsonObjectValid(const bson *doc);

 private:
  std::shared_ptr<ZubLibListener> _listener;
  std::shared_ptr<ZubLibRegistry> _registry;
  std::recursive_mutex _initLock;
  const char *_prefix;
  bool _BCMode;
};

}  // namespace OrvZub

#endif
