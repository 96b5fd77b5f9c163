// pairdump: monitor-pair logs printed as text, optionally filtered by pair
// name.
#ifndef TOOLS_PAIRDUMP_PAIRDUMP_H
#define TOOLS_PAIRDUMP_PAIRDUMP_H

#include <string>

#include "monitorLogReader.h"

namespace pairdump {

// Adds the names of a comma-separated list: empty pieces are dropped,
// nothing is trimmed.
void AddPairList(const std::string &list, FilterSet *filter);

// The whole tool; returns its exit status.
int PairdumpMain(int argc, char **argv);

}  // namespace pairdump

#endif
