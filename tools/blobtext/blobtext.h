// blobtext: a rule-program file printed in the protobuf text format.
#ifndef TOOLS_BLOBTEXT_BLOBTEXT_H
#define TOOLS_BLOBTEXT_BLOBTEXT_H

#include <string>

#include "executable.pb.h"

namespace blobtext {

// Writes the text of the whole program, every field that is set, as the
// library's debug form prints it, to 'fd', streamed rather than built whole
// first. Returns 0, or the error number of the write that failed.
int WriteText(const controller::virt::executable::ExecutableMsg &program, int fd);

// The whole tool; returns its exit status (0 or 1). Diagnostics go to
// standard error.
int BlobtextMain(int argc, char **argv);

}  // namespace blobtext

#endif
