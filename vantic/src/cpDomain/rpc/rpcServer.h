// Protobuf generic services over TCP: RpcTcpServer accepts, each
// RpcTcpConnection reads length-prefixed Frames, RpcServiceRegistry finds
// the service and method a request names and calls it, and an RpcCall
// carries one call from its request to its reply on the same connection.
// The daemon starts none of this; a caller fills a registry, then builds
// the server on an I/O service of its own.
//
// Threads: the connection's handlers run on the I/O service's threads
// under the connection's lock; a service that completes later runs the
// call's closure on its own thread, and the reply's Send then takes the
// lock itself. The registry is filled before the server exists and only
// read afterwards.
//
// Ownership: the read handler and the closure hold the call by shared
// pointer; the call holds its connection, so a reply outlives nothing it
// needs. A reply to a closed connection is dropped.
#ifndef VANTIC_CPDOMAIN_RPC_RPCSERVER_H
#define VANTIC_CPDOMAIN_RPC_RPCSERVER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/service.h>

#include "cpDomain/rpc/rpcFrame.h"
#include "publicCloudGateway/tcpServer.h"

namespace Vantic {

class LcpRpcController : public google::protobuf::RpcController {
 public:
  void Reset() override;
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return errorText_; }
  void StartCancel() override {}
  void SetFailed(const std::string &reason) override;
  bool IsCanceled() const override { return false; }
  // The closure is never run: calls are not cancelled.
  void NotifyOnCancel(google::protobuf::Closure *) override {}

 private:
  bool failed_ = false;
  std::string errorText_;
};

class RpcCall {
 public:
  virtual ~RpcCall();
  // Sends the reply bytes.
  virtual void OnComplete() = 0;

  // Makes the request message from the method's prototype, parses the
  // request's payload into it (what parses is taken) and makes the
  // response message.
  void CreateMessages(google::protobuf::Service *service, const google::protobuf::MethodDescriptor *method);
  // Fills the reply bytes with a reply that carries no payload and 'code',
  // then calls OnComplete.
  void Refuse(com::dravon::orv::RPCError::Error code, const std::string &text);

  com::dravon::orv::Frame requestFrame;
  std::string replyBytes;
  LcpRpcController controller;
  google::protobuf::Message *request = nullptr;
  google::protobuf::Message *response = nullptr;
};

class RpcCallOverTcp : public RpcCall {
 public:
  explicit RpcCallOverTcp(const std::shared_ptr<TcpConnection> &connection) : connection_(connection) {}
  void OnComplete() override;

 private:
  std::shared_ptr<TcpConnection> connection_;
};

class RpcServiceRegistry {
 public:
  RpcServiceRegistry() = default;
  ~RpcServiceRegistry();
  RpcServiceRegistry(const RpcServiceRegistry &) = delete;
  RpcServiceRegistry &operator=(const RpcServiceRegistry &) = delete;

  // Takes 'service' over under its descriptor's simple name; a name
  // already present keeps its service and 'service' is destroyed. Raises
  // std::invalid_argument for a null service.
  void RegisterService(google::protobuf::Service *service);
  // Calls the service and method the call's request names; an unknown
  // name is answered with UNKNOWN_SERVICE or UNKNOWN_METHOD.
  void Dispatch(const std::shared_ptr<RpcCall> &call);
  // The completion of a dispatched call: builds and sends its reply,
  // SERVICE_ERROR with the controller's text when the service failed it.
  void CallDone(std::shared_ptr<RpcCall> call);

 private:
  std::map<std::string, google::protobuf::Service *> services_;
};

class RpcTcpServer;

class RpcTcpConnection : public TcpConnection {
 public:
  static TcpConnection *Create(boost::asio::io_context *io, TcpServer *server, std::recursive_mutex *lock);

  RpcTcpConnection(boost::asio::io_context *io, RpcTcpServer *server, std::recursive_mutex *lock);
  void Start() override;
  void ReadCallback(const boost::system::error_code &error, size_t bytes) override;

 private:
  void ReadLength();
  // Handles one whole body; the lock is held.
  void HandleBody();

  RpcTcpFrame _incomingFrame;
  RpcServiceRegistry *registry_;
};

class RpcTcpServer : public TcpServer {
 public:
  static constexpr unsigned short kPort = 20248;
  // 127.0.0.1 port 20248: the server takes calls from this host only.
  static boost::asio::ip::tcp::endpoint DefaultEndpoint();

  // Listens on 'endpoint' and accepts from here on; raises
  // boost::system::system_error when it cannot listen. 'registry' is not
  // owned and must outlive the server; 'lock' is every connection's lock.
  RpcTcpServer(boost::asio::io_context &io, RpcServiceRegistry *registry, std::recursive_mutex *lock,
               const boost::asio::ip::tcp::endpoint &endpoint = DefaultEndpoint());

  RpcServiceRegistry *GetServiceRegistry() const { return registry_; }

 private:
  RpcServiceRegistry *registry_;
};

}  // namespace Vantic

#endif
