// What the program vantic itself offers the rest of the agent.
#ifndef VANTIC_VANTIC_H
#define VANTIC_VANTIC_H

#include <cstdint>

namespace Vantic {

// The instance id given with "-i" (0 without it). Nothing depends on it.
int32_t GetInstanceId();

}  // namespace Vantic

#endif
