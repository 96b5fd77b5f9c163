// One registration of a program with the bus agent: its TCP connection, the
// registration and payload documents it sends, and the reassembly and
// decoding of the frames it receives.
//
// Threads: Init, SendMessage and Close run on program threads;
// OnMessageReceived, ProcessMessage and DoMsgCallback only on the listen-loop
// thread, so the receive state needs no lock. _clientMutex guards the socket
// and the session id; it is held for the whole of Init, for each socket call
// of a send and for the socket read, never while the callback runs or a send
// pauses between retries. _sendMutex, taken before _clientMutex, is held for
// one frame's whole transmission, so that frames of several threads never
// interleave.
#ifndef ZUB_LIB_ZUB_LIB_CLIENT_H
#define ZUB_LIB_ZUB_LIB_CLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bson.h"
#include "busFrame.h"
#include "lunClientMsg.h"

namespace OrvZub {

class BSON;
class Socket;

// The largest frame accepted from the agent.
constexpr uint32_t kMaxFrameLen = kBusMaxFrameLen;

// Next value of the process-wide sequence counter, as decimal text ("1"
// first).
std::string GenerateSeqId();
// Session id, ':', sequence id ("no-session" / "no-seq" for empty parts).
std::string GenerateMsgId(const std::string &sessionId, const std::string &seqId);
// Pause in microseconds before retry 'factor' of a send that made no progress.
unsigned GetSafeUSleepTime(unsigned interval, unsigned factor);

class ZubLibClient {
 public:
  ZubLibClient();
  ZubLibClient(const std::string &appName, CLIENT_TYPE type, LUNNETCLIENT_CALLBACK_FN callback);
  virtual ~ZubLibClient();
  ZubLibClient(const ZubLibClient &) = delete;
  ZubLibClient &operator=(const ZubLibClient &) = delete;

  // Reads what the socket holds and delivers the frames it completes.
  // Returns 0, or a negative status when the connection must be dropped.
  virtual int OnMessageReceived();
  // Sends 'msg' as a payload document; fills 'msgId' (64 bytes) when given.
  virtual int SendMessage(const lunClientMessage *msg, const std::string &sessionId, char *msgId);
  // Closes the socket; with 'sendCloseMsg' the callback then receives a
  // close record on this thread.
  virtual int Close(bool sendCloseMsg);
  // Connects to the agent, checks it, and sends the registration. 'cookie'
  // becomes the socket descriptor, or -1 on failure.
  virtual int Init(const char *addr, const char *port, const bson *headers, COOKIE_ID &cookie);
  virtual int GetSocketHandle();
  virtual int GetUnsafeSocketHandle();
  virtual std::string GetSessionId();
  virtual void InitSocket();
  virtual int SendRegMessage(const bson *headers);

  void ClearRecvMsgBuffers();
  // Reassembles frames from one received chunk; one result per delivered
  // frame, negative when the connection must be dropped.
  std::vector<int> ProcessMessage(const uint8_t *bytes, size_t n);
  // After a read of 'n' bytes straight into the body of the frame in
  // progress (where m_frames.BodyRoom pointed): the same results.
  std::vector<int> ProcessBody(size_t n);
  int DoMsgCallback();
  int SendBSON(const BSON &doc);
  std::string GenerateSessionId();

  // Close in two steps, so that a registry can close under its lock and
  // deliver the close record after releasing it. CloseSocket returns the
  // close status, the old cookie id in 'cookie', and in 'wasOpen' whether
  // there was an open socket (only then is a close record due).
  int CloseSocket(COOKIE_ID &cookie, bool &wasOpen);
  int NotifyClosed(COOKIE_ID cookie);

  const std::string &GetAppName() const { return m_appName; }

  // Whether a frame begun more than kBusFrameTimeout before 'now' is still
  // incomplete (the connection must then be dropped; the reason is logged).
  // Otherwise lowers 'deadline' to the moment the frame in progress, if
  // any, runs out. Loop thread only.
  bool FrameStalled(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point &deadline);

 private:
  // The checks between connecting and registering: the descriptor must fit
  // a select() set and the agent's listener must belong to root.
  int CheckAgent();
  // Drops the frame being received (it is malformed); the connection stays.
  int DropFrame(const char *why);

  const char *_prefix;
  std::recursive_mutex _sendMutex;
  std::recursive_mutex _clientMutex;
  std::shared_ptr<Socket> m_socket;
  std::string m_appName;
  std::string m_sessionId;
  BusFrameAssembler m_frames;
  BusFrameClock m_frameClock;
  uint8_t *buffer;  // the frame being delivered, until the callback takes it
  uint32_t bufferLen;
  std::mutex _sessionIdMutex;
  LUNNETCLIENT_CALLBACK_FN m_fnCallback;
  CLIENT_TYPE m_clientType;
  std::unique_ptr<uint8_t[]> m_readArea;  // reads between frames, made on the first
};

}  // namespace OrvZub

#endif
