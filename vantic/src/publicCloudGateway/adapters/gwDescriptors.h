// The graph of configuration types the gateway adapter serves: one
// descriptor per type, parents before their children, with the field
// getters that read related ids from a message.
#ifndef VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWDESCRIPTORS_H
#define VANTIC_PUBLICCLOUDGATEWAY_ADAPTERS_GWDESCRIPTORS_H

#include <vector>

#include "publicCloudGateway/adapters/gwTypes.h"

namespace Vantic {
namespace PublicCloud {

// A fresh list of the 17 descriptors in registration order; no state.
std::vector<ConfigurationDesc> GatewayConfigurationDescs();

}  // namespace PublicCloud
}  // namespace Vantic

#endif
