// Reading the controller listing of the host's command-line tool: a pure
// function from the tool's output to the controllers found, with what was
// wrong with each rejected line, so that the caller logs.
#ifndef CRESTOL_PLUGIN_CONTROLLER_LISTING_H
#define CRESTOL_PLUGIN_CONTROLLER_LISTING_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Crestol {

// Controller IPv4 address (first octet most significant) to its status word
// in upper case.
using ControllerStatusMap = std::unordered_map<uint32_t, std::string>;

enum class ListingIssue { kNoWord, kBadAddress, kNoStatus };

// The tool's output is read in chunks of at most 127 characters (a longer
// line arrives as several chunks, each taken as a line); the first chunk is
// the header. Each further chunk gives its first word as the address and its
// fourth word as the status; a later line for an address replaces an
// earlier one. Rejected chunks are listed in 'issues' in order.
void ParseControllerListing(const std::string &output, ControllerStatusMap &map, std::vector<ListingIssue> &issues);

}  // namespace Crestol

#endif
