/* Queries of the host daemons' control sockets, and the fixed host paths. */
#ifndef ORV_APP_CTL_H
#define ORV_APP_CTL_H 1

#include <stdbool.h>
#include <stddef.h>

#include "le_deadline.h"
#include "le_handles.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed host paths. */
const char *GetOvsRunDir(void);
const char *GetSoftwareStatusFile(void);
const char *GetOrvDefaultBridgeSocket(void);
bool GetOvsBridgeSocket(char *sockName, size_t len, const char *bridgeName);
const char *GetOvsDakpSocket(void);
const char *GetOrvAgentSocket(void);
const char *GetOvsBinDir(void);
const char *GetVanticCliSocket(void);

/* The switch library catches SIGTERM, SIGINT, SIGHUP and SIGALRM the first
 * time it is used, to re-raise them from a poll loop this program never runs.
 * Called once at start, this lets the library set up and then gives each
 * signal back the action it had, so they end the program as before. */
void keep_signal_actions(void);

/* Control-socket client. 'args' holds 'num_args' (at least 1) texts: the
 * command, then its arguments. Each returns 1 and replaces the string behind
 * 'result' by the reply's result text, or 0 with 'result' untouched after
 * one LOG_ERR record. The connection and the reply are waited for only until
 * 'd'; a server that has not answered by then fails the query. The forms
 * without 'd' wait LE_SWITCH_BUDGET_MS from the call. */
int query_app_by(const char *socket, const char **args, size_t num_args, string_type *result,
                 const struct le_deadline *d);
int query_orv_agent_by(const char **args, size_t num_args, string_type *result, const struct le_deadline *d);
int query_ovs_rutd_by(const char **args, size_t num_args, string_type *result, const struct le_deadline *d);
int query_app(const char *socket, const char **args, size_t num_args, string_type *result);
int query_orv_agent(const char **args, size_t num_args, string_type *result);
int query_ovs_rutd(const char **args, size_t num_args, string_type *result);

#ifdef __cplusplus
}
#endif

#endif /* orv_app_ctl.h */
