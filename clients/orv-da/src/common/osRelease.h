// The host's os-release file: which distribution and release this is, as
// every current distribution ships it. Read when the distribution command
// of host detection gives no answer.
#ifndef ORVDA_COMMON_OS_RELEASE_H
#define ORVDA_COMMON_OS_RELEASE_H

#include <cstddef>
#include <map>
#include <string>

namespace OrvDa {

// The file, and where it is when a host has no /etc copy.
constexpr const char *OS_RELEASE_PATH = "/etc/os-release";
constexpr const char *OS_RELEASE_FALLBACK_PATH = "/usr/lib/os-release";
// Real files are under 1 KiB; anything larger is not one.
constexpr size_t OS_RELEASE_MAX_SIZE = 64 * 1024;

using OsReleaseFields = std::map<std::string, std::string>;

// Decodes 'size' bytes at 'data' as an os-release file: lines of KEY=value,
// the value bare or in single or double quotes, backslash escapes as the
// shell takes them, "#" comment lines and blank lines. A line that is none
// of these is skipped; a later assignment of a key replaces an earlier one.
// Returns true with the assignments in 'fields'; false when the input is
// larger than OS_RELEASE_MAX_SIZE or holds a NUL byte, with 'error' saying
// which. The caller owns 'data'; nothing is kept of it.
bool DecodeOsRelease(const char *data, size_t size, OsReleaseFields &fields, std::string &error);

// Reads and decodes the file at 'path' (at most OS_RELEASE_MAX_SIZE + 1
// bytes are read). Returns false with 'error' when it cannot be read or
// decoded.
bool ReadOsRelease(const std::string &path, OsReleaseFields &fields, std::string &error);

// The distribution as host detection names it: "Ubuntu" for the Debian
// family (ID or ID_LIKE ubuntu or debian; they share the network files the
// collector reads), "Red Hat Enterprise Linux" for ID or ID_LIKE rhel, and
// otherwise the file's NAME (or ID), which detection then refuses. The
// version is VERSION_ID. Returns false when the file names no distribution
// at all (neither NAME nor ID).
bool DistributionOf(const OsReleaseFields &fields, std::string &name, std::string &version);

}  // namespace OrvDa

#endif
