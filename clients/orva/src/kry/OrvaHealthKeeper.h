// The agent's health as a host property of every hypervisor switch it
// serves: "up" once the helper is ready, the host daemon's socket is
// connected and the management-plane agent connection is up; "down" once
// any of them is lost after "up" was published.
//
// Every operation holds _mutex for its whole duration, publishing included;
// the helper driver calls in while holding its own lock, and the keeper
// never calls back.
#ifndef ORVA_KRY_ORVA_HEALTH_KEEPER_H
#define ORVA_KRY_ORVA_HEALTH_KEEPER_H

#include <mutex>
#include <string>
#include <vector>

class OrvaHealthKeeper {
 public:
  // Creates the keeper once (later calls keep the first); all flags false.
  static void Init(int retryCount);
  // Null before Init.
  static OrvaHealthKeeper *getOrvaHealthKeeper();

  void setOrvaQurReady();
  void setOrvaQurNotReady();
  void opaqueSocketConnected();
  void opaqueSocketDisconnected();
  void zubConnected();
  void zubDisconnected();
  void setQswNames(const std::vector<std::string> &names);
  bool isOrvaQurReady();
  bool isOrvaHealthy();

  // Callers hold _mutex.
  bool updateOrvaHealth(bool healthy);
  int ExecuteCmdWithRetry(const std::vector<std::string> &argv, std::string &reply);

 private:
  explicit OrvaHealthKeeper(int retryCount) : _healthUpdateRetryCount(retryCount) {}
  void PublishUpIfAll();
  void PublishDownIfHealthy();

  bool _isOrvaQurReady = false;
  bool _isOrvaHealthy = false;
  bool _isOpaqueSocketConnected = false;
  bool _isZubConncted = false;
  int _healthUpdateRetryCount;
  static OrvaHealthKeeper *_instance;
  std::mutex _mutex;
  std::vector<std::string> _qswNames;
};

#endif
