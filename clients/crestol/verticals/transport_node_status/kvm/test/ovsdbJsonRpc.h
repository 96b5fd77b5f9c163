// Writes to a test database held by a real ovsdb-server, for the reporter's
// tests and benchmark.
#ifndef TN_TEST_OVSDB_JSON_RPC_H
#define TN_TEST_OVSDB_JSON_RPC_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace tntest {

// A JSON-RPC connection to a database, for transactions sent
// straight to the server: ovs-vsctl takes minutes over thousands of rows,
// ovsdb-client takes no transaction longer than one argument may be, and
// neither keeps up a steady stream of commits.
class DbConnection {
 public:
  explicit DbConnection(const std::string &socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DbConnection() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  bool Ok() const { return fd_ >= 0; }

  // One transaction of 'ops' (JSON operations, comma-separated); the
  // reply, or "" when the connection failed.
  std::string Transact(const std::string &ops) {
    std::string req = R"({"id":1,"method":"transact","params":["Open_vSwitch",)" + ops + "]}";
    for (size_t off = 0; off < req.size();) {
      ssize_t n = write(fd_, req.data() + off, req.size() - off);
      if (n <= 0) {
        return "";
      }
      off += static_cast<size_t>(n);
    }
    // The reply is one JSON object: read until its outermost brace closes.
    std::string reply;
    int depth = 0;
    bool inString = false, escaped = false, done = false;
    char buf[4096];
    while (!done) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        return "";
      }
      for (ssize_t k = 0; k < n && !done; k++) {
        char c = buf[k];
        reply += c;
        if (inString) {
          escaped = !escaped && c == '\\';
          inString = escaped || c != '"';
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          done = --depth == 0;
        }
      }
    }
    return reply;
  }

 private:
  int fd_ = -1;
};

// Operations adding 'n' vxlan tunnels named PREFIX0.., each in its own port on br0.
inline std::string AddTunnelOps(const std::string &prefix, int n) {
  std::string ops, ports;
  for (int i = 0; i < n; i++) {
    std::string name = prefix + std::to_string(i), id = std::to_string(i);
    ops += R"({"op":"insert","table":"Interface","uuid-name":"i)" + id + R"(","row":{"name":")" + name +
           R"(","type":"vxlan","options":["map",[["remote_ip","10.1.0.1"]]]}},)";
    ops += R"({"op":"insert","table":"Port","uuid-name":"p)" + id + R"(","row":{"name":")" + name +
           R"(","interfaces":["named-uuid","i)" + id + R"("]}},)";
    ports += std::string(i ? "," : "") + R"(["named-uuid","p)" + id + R"("])";
  }
  return ops +
         R"({"op":"mutate","table":"Bridge","where":[["name","==","br0"]],"mutations":[["ports","insert",["set",[)" +
         ports + "]]]]}";
}

// Rewrites the BFD state of Interface 'name' back to back, one commit every
// 'period' on one connection, as a switch flapping a session would, until
// destroyed or stopped. 'error' says why it stopped early.
class FlappingWriter {
 public:
  FlappingWriter(const std::string &socketPath, const std::string &name, std::chrono::microseconds period)
      : thread([this, socketPath, name, period] { Run(socketPath, name, period); }) {}
  ~FlappingWriter() { Stop(); }
  void Stop() {
    stop = true;
    if (thread.joinable()) {
      thread.join();
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::string error;  // read after Stop()
  std::thread thread;

 private:
  void Run(const std::string &socketPath, const std::string &name, std::chrono::microseconds period) {
    DbConnection db(socketPath);
    if (!db.Ok()) {
      error = "no connection";
      stop = true;
      return;
    }
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop; i++) {
      std::string reply = db.Transact(R"({"op":"update","table":"Interface","where":[["name","==",")" + name +
                                      R"("]],"row":{"bfd_status":["map",[["state",")" +
                                      std::string(i % 2 ? "up" : "down") + R"("]]]}})");
      if (reply.empty() || reply.find(R"("error":")") != std::string::npos) {
        error = reply.empty() ? "connection lost" : reply.substr(0, 300);
        stop = true;
        return;
      }
      ++commits;
      next += period;
      std::this_thread::sleep_until(next);
    }
  }
};

}  // namespace tntest

#endif
