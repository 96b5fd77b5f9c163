/*
 * Accepts RPC connections over TCP, reads one length-prefixed frame after another and hands each
 * request to a registered service. One callback serves both reads, and a flag in the connection's
 * incoming frame tells it whether a length or a body has arrived. A request becomes a shared call
 * object that holds its frame, messages, controller and reply bytes until the answer is sent. The
 * registry finds service and method by name, then either refuses the call or runs it with a
 * completion closure that encodes the result. Read callbacks run under the server's shared lock,
 * and so does the dispatch they start.
 */
#include "cpDomain/rpc/rpcServer.h"

#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <google/protobuf/descriptor.h>

#include "framework/logger.h"

namespace Vantic {

using com::dravon::orv::Headers;
using com::dravon::orv::RPCError;
using ORVChannel::LogArg;

void LcpRpcController::Reset() {
  failed_ = false;
  errorText_.clear();
}

void LcpRpcController::SetFailed(const std::string &reason) {
  failed_ = true;
  errorText_ = reason;
}

// The call owns both messages, so they live as long as the last shared pointer to it, which covers
// a service that completes later.
RpcCall::~RpcCall() {
  delete request;
  delete response;
}

void RpcCall::CreateMessages(google::protobuf::Service *service, const google::protobuf::MethodDescriptor *method) {
  // The prototypes supply the concrete types for this method; New() returns heap objects that the
  // destructor deletes.
  request = service->GetRequestPrototype(method).New();
  request->ParsePartialFromString(requestFrame.serialized_payload());
  response = service->GetResponsePrototype(method).New();
}

// Answers without running a service: the reply carries the request's correlation id, so the peer
// can match it, and an empty payload.
void RpcCall::Refuse(RPCError::Error code, const std::string &text) {
  replyBytes = EncodeRpcReply(requestFrame.headers().correlationid(), code, text, std::string());
  OnComplete();
}

void RpcCallOverTcp::OnComplete() {
  VANTIC_LOG(LVL_VERBOSE, "RpcCallOverTcp::OnComplete()");
  connection_->Send(replyBytes);
}

RpcServiceRegistry::~RpcServiceRegistry() {
  for (auto &entry : services_) {
    delete entry.second;
  }
}

void RpcServiceRegistry::RegisterService(google::protobuf::Service *service) {
  if (!service) {
    throw std::invalid_argument("RpcServiceRegistry: null service");
  }
  // The registry takes ownership, keyed by the short service name without its package. On a
  // duplicate name the first service stays and the new one is deleted, so the caller must not use
  // its pointer afterwards.
  if (!services_.emplace(service->GetDescriptor()->name(), service).second) {
    delete service;
  }
}

void RpcServiceRegistry::Dispatch(const std::shared_ptr<RpcCall> &call) {
  const Headers &headers = call->requestFrame.headers();
  auto it = services_.find(headers.servicename());
  if (it == services_.end()) {
    VANTIC_LOG(LVL_VERBOSE, "RPC: no service %1", LogArg::FromString(headers.servicename()));
    call->Refuse(RPCError::UNKNOWN_SERVICE, "unknown service " + headers.servicename());
    return;
  }
  google::protobuf::Service *service = it->second;
  const google::protobuf::MethodDescriptor *method = service->GetDescriptor()->FindMethodByName(headers.methodname());
  if (!method) {
    VANTIC_LOG(LVL_VERBOSE, "RPC: no method %1 in service %2", LogArg::FromString(headers.methodname()),
               LogArg::FromString(headers.servicename()));
    call->Refuse(RPCError::UNKNOWN_METHOD, "unknown method " + headers.methodname());
    return;
  }
  call->CreateMessages(service, method);
  // The closure holds its own shared pointer to the call, which keeps the messages alive until the
  // service runs it. It deletes itself after that run, so a service must run it exactly once; the
  // registry must still exist by then.
  google::protobuf::Closure *done = google::protobuf::NewCallback(this, &RpcServiceRegistry::CallDone, call);
  service->CallMethod(method, &call->controller, call->request, call->response, done);
}

void RpcServiceRegistry::CallDone(std::shared_ptr<RpcCall> call) {
  int32_t id = call->requestFrame.headers().correlationid();
  // A failed call sends the controller's text and drops whatever the service had put in the
  // response.
  if (call->controller.Failed()) {
    call->replyBytes = EncodeRpcReply(id, RPCError::SERVICE_ERROR, call->controller.ErrorText(), std::string());
  } else {
    call->replyBytes = EncodeRpcReply(id, RPCError::SUCCESS, std::string(), call->response->SerializeAsString());
  }
  call->OnComplete();
}

TcpConnection *RpcTcpConnection::Create(boost::asio::io_context *io, TcpServer *server, std::recursive_mutex *lock) {
  // The cast relies on this factory being passed to the base server by RpcTcpServer alone; with
  // another server type it would be invalid.
  return new RpcTcpConnection(io, static_cast<RpcTcpServer *>(server), lock);
}

RpcTcpConnection::RpcTcpConnection(boost::asio::io_context *io, RpcTcpServer *server, std::recursive_mutex *lock)
    : TcpConnection(io, server, lock), registry_(server->GetServiceRegistry()) {}

void RpcTcpConnection::Start() {
  VANTIC_LOG(LVL_VERBOSE, "TcpConnection::Start()");
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  ReadLength();
}

void RpcTcpConnection::ReadLength() {
  _incomingFrame.expectingLength = true;
  // The handler's copy of this pointer keeps the connection and its read buffers alive while the
  // read is pending.
  std::shared_ptr<TcpConnection> self = shared_from_this();
  boost::asio::async_read(socket_, boost::asio::buffer(&_incomingFrame.lengthField, sizeof _incomingFrame.lengthField),
                          [self](const boost::system::error_code &e, size_t n) { self->ReadCallback(e, n); });
}

void RpcTcpConnection::ReadCallback(const boost::system::error_code &error, size_t bytes) {
  VANTIC_LOG(LVL_VERBOSE, "TcpConnection::ReadCallback error=%1, bytes=%2", LogArg::FromString(error.message()),
             LogArg::FromULong(bytes));
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (error || !socket_.is_open()) {
    server_->CloseConnection(shared_from_this());
    return;
  }
  if (_incomingFrame.expectingLength) {
    uint32_t size = _incomingFrame.GetSize();
    // Checked before anything is allocated: a peer cannot make the server
    // reserve up to 4 GiB.
    if (size > kRpcMaxBody) {
      VANTIC_LOG(LVL_ERROR, "RPC: body length %1 is above %2, connection closed", LogArg::FromUInt(size),
                 LogArg::FromUInt(kRpcMaxBody));
      // Returning without a new read ends the loop; a body of exactly the limit is still accepted.
      server_->CloseConnection(shared_from_this());
      return;
    }
    _incomingFrame.expectingLength = false;
    // The string must have its final size before the read starts, since the read writes into its
    // storage. A size of 0 completes at once and reaches HandleBody as a frame without headers.
    _incomingFrame.body.resize(size);
    std::shared_ptr<TcpConnection> self = shared_from_this();
    boost::asio::async_read(socket_, boost::asio::buffer(&_incomingFrame.body[0], size),
                            [self](const boost::system::error_code &e, size_t n) { self->ReadCallback(e, n); });
    return;
  }
  HandleBody();
  // The next read starts after the body has been parsed, because it reuses the same buffer. A
  // dropped body also comes back here, so the connection stays open.
  ReadLength();
}

void RpcTcpConnection::HandleBody() {
  // Each body gets its own call, so a request still being served keeps its frame when the next one
  // arrives.
  std::shared_ptr<RpcCall> call = std::make_shared<RpcCallOverTcp>(shared_from_this());
  const std::string &body = _incomingFrame.body;
  switch (DecodeRpcRequest(reinterpret_cast<const uint8_t *>(body.data()), body.size(), &call->requestFrame)) {
    case RpcDecode::kNotAFrame:
      VANTIC_LOG(LVL_WARNING, "RPC: dropped a body of %1 bytes that is not a Frame", LogArg::FromULong(body.size()));
      return;
    case RpcDecode::kNotARequest:
      // Only requests are answered; other frame types have no caller
      // waiting here.
      VANTIC_LOG(LVL_WARNING, "RPC: dropped a frame of type %1 that is not a request",
                 LogArg::FromInt(call->requestFrame.headers().type()));
      return;
    case RpcDecode::kRequest:
      registry_->Dispatch(call);
      return;
  }
}

boost::asio::ip::tcp::endpoint RpcTcpServer::DefaultEndpoint() {
  // The loopback address makes the default endpoint reachable from the same host only.
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), kPort);
}

RpcTcpServer::RpcTcpServer(boost::asio::io_context &io, RpcServiceRegistry *registry, std::recursive_mutex *lock,
                           const boost::asio::ip::tcp::endpoint &endpoint)
    : TcpServer(io, endpoint, RpcTcpConnection::Create, lock), registry_(registry) {
  // Accepting starts in the body, after registry_ is set, because each new connection copies that
  // pointer from the server in its constructor.
  StartAccept();
}

}  // namespace Vantic
