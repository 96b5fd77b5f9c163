// Platform set-up of the agent: builds the data-plane adapter from the
// configuration and starts its link to orv-agent. Library: vantic_apps.
#ifndef VANTIC_DPDOMAIN_PLATFORM_H
#define VANTIC_DPDOMAIN_PLATFORM_H

#include <boost/property_tree/ptree_fwd.hpp>

namespace Vantic {

// Reads "config.vantic.orvagentLink.path", "config.vantic.orvagentLink.user",
// "config.vantic.is_gw" and "config.vantic.gw.allowedAgents" from 'config', builds the process-wide data-plane
// adapter and the data-plane domain manager, and starts the adapter. Called
// once by start-up, on the main thread, after the channel, the state cache
// and the control-plane domain manager have started; both live until the
// process ends.
void InitPlatform(const boost::property_tree::ptree &config);
// Stops the data-plane domain manager and destroys the adapter; for an
// orderly end, which the daemon does not perform.
void UninitPlatform();

}  // namespace Vantic

#endif
