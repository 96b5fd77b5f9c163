/*
 * Turns the text of a controller listing into map entries in a single pass, noting why a chunk was
 * rejected and going on with the next.
 */
#include "controllerListing.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <sstream>

namespace Crestol {

namespace {

// What one fgets() into a 128-byte buffer would return.
const size_t kChunk = 127;

}  // namespace

void ParseControllerListing(const std::string &output, ControllerStatusMap &map, std::vector<ListingIssue> &issues) {
  size_t pos = 0;
  bool header = true;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    size_t end = nl == std::string::npos ? output.size() : nl + 1;
    // The newline counts toward the limit: a line of 200 characters with its newline gives chunks
    // of 127 and 73, and the second is parsed as a line of its own.
    if (end - pos > kChunk) {
      end = pos + kChunk;
    }
    std::string chunk = output.substr(pos, end - pos);
    pos = end;
    if (header) {
      header = false;
      continue;
    }
    std::istringstream words(chunk);
    std::vector<std::string> w;
    for (std::string s; words >> s && w.size() < 4;) {
      w.push_back(s);
    }
    if (w.empty()) {
      issues.push_back(ListingIssue::kNoWord);
      continue;
    }
    in_addr addr;
    if (inet_aton(w[0].c_str(), &addr) == 0) {
      issues.push_back(ListingIssue::kBadAddress);
      continue;
    }
    if (w.size() < 4) {
      issues.push_back(ListingIssue::kNoStatus);
      continue;
    }
    std::string status = w[3];
    for (char &c : status) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    map[ntohl(addr.s_addr)] = status;
  }
}

}  // namespace Crestol
