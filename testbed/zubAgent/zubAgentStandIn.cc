#include "zubAgentStandIn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace orvtest {

ZubAgentStandIn::ZubAgentStandIn(const std::vector<std::string> &args)
{
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("zubAgent: pipe failed");
    }
    std::vector<std::string> argv = {ZUB_AGENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv) {
        cargv.push_back(&a[0]);
    }
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("zubAgent: fork failed");
    }
    if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    to_ = fdopen(toChild[1], "w");
    from_ = fdopen(fromChild[0], "r");
    char line[256];
    if (!fgets(line, sizeof line, from_) || std::sscanf(line, "listening %d", &port_) != 1) {
        throw std::runtime_error("zubAgent did not start listening");
    }
}

ZubAgentStandIn::~ZubAgentStandIn()
{
    if (to_) {
        std::fputs("quit\n", to_);
        std::fclose(to_);
    }
    if (from_) {
        std::fclose(from_);
    }
    if (pid_ > 0) {
        int status;
        waitpid(pid_, &status, 0);
    }
}

std::string ZubAgentStandIn::Command(const std::string &line)
{
    if (std::fputs((line + "\n").c_str(), to_) < 0 || std::fflush(to_) != 0) {
        throw std::runtime_error("zubAgent: cannot write command " + line);
    }
    std::string reply;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, from_)) {
        reply += buf;
        if (!reply.empty() && reply.back() == '\n') {
            reply.pop_back();
            return reply;
        }
    }
    throw std::runtime_error("zubAgent: no reply to " + line);
}

std::string ZubAgentStandIn::Ok(const std::string &line)
{
    std::string reply = Command(line);
    if (reply == "ok") {
        return "";
    }
    if (reply.compare(0, 3, "ok ") != 0) {
        throw std::runtime_error("zubAgent: '" + line + "' gave '" + reply + "'");
    }
    return reply.substr(3);
}

int ZubAgentStandIn::ConnOf(const std::string &appType, int timeoutMs)
{
    for (int waited = 0;; waited += 20) {
        std::string reply = Command("conn " + appType);
        if (reply.compare(0, 3, "ok ") == 0) {
            return std::stoi(reply.substr(3));
        }
        if (waited >= timeoutMs) {
            throw std::runtime_error("zubAgent: no registration of " + appType);
        }
        usleep(20000);
    }
}

int ZubAgentStandIn::FrameCount(int conn)
{
    return std::stoi(Ok("count " + std::to_string(conn)));
}

bool ZubAgentStandIn::WaitFrames(int conn, int n, int timeoutMs)
{
    return Command("wait-count " + std::to_string(conn) + " " + std::to_string(n) + " " + std::to_string(timeoutMs)) ==
           "ok";
}

bool ZubAgentStandIn::WaitClosed(int conn, int timeoutMs)
{
    return Command("wait-closed " + std::to_string(conn) + " " + std::to_string(timeoutMs)) == "ok";
}

std::string ZubAgentStandIn::Keys(int conn, int frame)
{
    return Ok("keys " + std::to_string(conn) + " " + std::to_string(frame));
}

std::string ZubAgentStandIn::Get(int conn, int frame, const std::string &key)
{
    return Ok("get " + std::to_string(conn) + " " + std::to_string(frame) + " " + key);
}

void ZubAgentStandIn::Push(int conn, const std::string &json)
{
    Ok("push " + std::to_string(conn) + " " + json);
}

void ZubAgentStandIn::Raw(int conn, const std::vector<uint8_t> &bytes)
{
    Ok("raw " + std::to_string(conn) + " " + Hex(bytes));
}

void ZubAgentStandIn::Drop(int conn)
{
    Ok("drop " + std::to_string(conn));
}

std::string ZubAgentStandIn::Hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string ZubAgentStandIn::Base64(const std::vector<uint8_t> &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int k = 18; k >= 0; k -= 6) {
            out += alphabet[(v >> k) & 63];
        }
    }
    if (i < bytes.size()) {
        uint32_t v = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string ZubAgentStandIn::BinaryJson(const std::vector<uint8_t> &bytes)
{
    return "{\"$binary\": {\"base64\": \"" + Base64(bytes) + "\", \"subType\": \"00\"}}";
}

}  // namespace orvtest
