/*
 * Sends one command to a daemon's unix control socket over JSON-RPC and hands back the text it
 * answers. Every query form ends in query_app_by, which checks the command and path, opens the
 * connection, runs transact_by and closes the connection again. One deadline spans the connect and
 * the exchange, so time spent on the first shortens the second. The rest is fixed host paths and
 * the start-up step that preserves the program's signal actions.
 */
#include <config.h>

#include "orv_app_ctl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <syslog.h>

#include <signal.h>
#include "daemon.h"
#include "fatal-signal.h"
#include "dirs.h"
#include "jsonrpc.h"
#include "le_rpc.h"
#include "openvswitch/json.h"
#include "util.h"

#define ORV_AGENT_CTL "/var/run/dravon/orv-agent/orva-ctl"
#define RUTD_NAME "ovs-rutd"
#define RUTD_PATH_MAX 100

const char *GetOvsRunDir(void) { return "/var/run/openvswitch"; }
const char *GetSoftwareStatusFile(void) { return "/etc/dravon/orv-wedra/software_status"; }
const char *GetOrvDefaultBridgeSocket(void) { return "/var/run/openvswitch/orv-managed.mgmt"; }
const char *GetOvsDakpSocket(void) { return "/var/run/openvswitch/dakp.sock"; }
const char *GetOrvAgentSocket(void) { return ORV_AGENT_CTL; }
const char *GetOvsBinDir(void) { return "/usr/bin"; }
const char *GetVanticCliSocket(void) { return "/var/run/dravon/vantic/vantic-cli"; }

/* Returns true when the whole "/var/run/openvswitch/BRIDGE.mgmt" fitted into
 * the 'len' bytes at 'sockName'. */
bool GetOvsBridgeSocket(char *sockName, size_t len, const char *bridgeName) {
  /* snprintf returns the length the whole text needs, without its nul, so n must stay below len.
     For "br0" the path has 29 characters: a buffer of 30 holds it, while one of 29 gives false and
     a cut path. */
  int n = snprintf(sockName, len, "/var/run/openvswitch/%s.mgmt", bridgeName);
  return n >= 0 && (size_t)n < len;
}

/* Runs 'command' with the 'argc' texts of 'argv' on 'client' until 'd', as
 * the library's unixctl client does. Returns 0 with the result text in
 * '*result' or the error text in '*err' (either may be NULL; the caller
 * frees both), or a positive errno value. */
static int transact_by(struct jsonrpc *client, const char *command, size_t argc, const char **argv, char **result,
                       char **err, const struct le_deadline *d) {
  struct json **json_args = xcalloc(argc ? argc : 1, sizeof *json_args);
  struct jsonrpc_msg *reply;
  int error;

  *result = NULL;
  *err = NULL;
  for (size_t i = 0; i < argc; i++) {
    json_args[i] = json_string_create(argv[i]);
  }
  /* The array takes over json_args and its strings, the request takes over the array, and
     le_rpc_transact_by consumes the request, so nothing is freed here even when the exchange
     fails. */
  struct json *params = json_array_create(json_args, argc);
  error = le_rpc_transact_by(client, jsonrpc_create_request(command, params, NULL), &reply, d);
  if (error) {
    return error;
  }
  /* An error in the reply wins over a result. Text of either kind is copied because the reply is
     destroyed below; a value that is not a string becomes EINVAL. */
  if (reply->error) {
    if (reply->error->type == JSON_STRING) {
      *err = xstrdup(json_string(reply->error));
    } else {
      error = EINVAL;
    }
  } else if (reply->result) {
    if (reply->result->type == JSON_STRING) {
      *result = xstrdup(json_string(reply->result));
    } else {
      error = EINVAL;
    }
  }
  jsonrpc_msg_destroy(reply);
  return error;
}

int query_app_by(const char *socket, const char **args, size_t num_args, string_type *result,
                 const struct le_deadline *d) {
  struct sockaddr_un sun;
  struct jsonrpc *client = NULL;
  char *cmd_result = NULL;
  char *cmd_error = NULL;
  int error;

  if (num_args < 1 || !args || !args[0]) {
    syslog(LOG_ERR, "Query to %s has no command", socket);
    return 0;
  }
  /* A path that does not fit a unix address would otherwise be cut and
   * reach some other socket. */
  if (strlen(socket) >= sizeof sun.sun_path) {
    syslog(LOG_ERR, "Socket path too long: %s", socket);
    return 0;
  }
  char *name = xasprintf("unix:%s", socket);
  error = le_rpc_open_by(name, &client, d);
  free(name);
  if (error) {
    syslog(LOG_ERR, "Unable to create socket to %s", socket);
    return 0;
  }
  /* args[0] is the command and the rest are its arguments, so {"a", "b", "c"} sends "a" with two
     parameters. The connection serves this one exchange and is closed before the outcome is
     examined. */
  error = transact_by(client, args[0], num_args - 1, args + 1, &cmd_result, &cmd_error, d);
  jsonrpc_close(client);

  if (error) {
    syslog(LOG_ERR, "Client transaction error %s", ovs_strerror(error));
    return 0;
  }
  if (cmd_error) {
    syslog(LOG_ERR, "Query to %s failed with %s", socket, cmd_error);
    free(cmd_error);
    free(cmd_result);
    return 0;
  }
  /* Reached when the exchange succeeded but the reply carried neither an error nor a result. */
  if (!cmd_result) {
    syslog(LOG_ERR, "Query to %s did not return a result", socket);
    return 0;
  }
  set_string_type(result, cmd_result);
  free(cmd_result);
  return 1;
}

int query_orv_agent_by(const char **args, size_t num_args, string_type *result, const struct le_deadline *d) {
  return query_app_by(ORV_AGENT_CTL, args, num_args, result, d);
}

int query_ovs_rutd_by(const char **args, size_t num_args, string_type *result, const struct le_deadline *d) {
  char pidfile_name[RUTD_PATH_MAX];
  char socket_name[RUTD_PATH_MAX];
  const char *rundir = ovs_rundir();
  pid_t pid;
  int n;

  n = snprintf(pidfile_name, sizeof pidfile_name, "%s/%s.pid", rundir, RUTD_NAME);
  if (n < 0 || (size_t)n >= sizeof pidfile_name) {
    syslog(LOG_ERR, "Unable to create pidfile_name string");
    return 0;
  }
  pid = read_pidfile(pidfile_name);
  if (pid < 0) {
    syslog(LOG_ERR, "Unable to read pidfile for ovs-rutd");
    return 0;
  }
  /* The socket name contains the daemon's process id, which is why the pidfile is read first: pid
     4021 gives "ovs-rutd.4021.ctl" in the run directory. The id is read again for each query, so a
     restarted daemon is found under its new name. */
  n = snprintf(socket_name, sizeof socket_name, "%s/%s.%ld.ctl", rundir, RUTD_NAME, (long)pid);
  if (n < 0 || (size_t)n >= sizeof socket_name) {
    syslog(LOG_ERR, "Unable to create rutd socket string");
    return 0;
  }
  return query_app_by(socket_name, args, num_args, result, d);
}

int query_app(const char *socket, const char **args, size_t num_args, string_type *result) {
  struct le_deadline d = le_budget_from_now();
  return query_app_by(socket, args, num_args, result, &d);
}

int query_orv_agent(const char **args, size_t num_args, string_type *result) {
  struct le_deadline d = le_budget_from_now();
  return query_orv_agent_by(args, num_args, result, &d);
}

int query_ovs_rutd(const char **args, size_t num_args, string_type *result) {
  struct le_deadline d = le_budget_from_now();
  return query_ovs_rutd_by(args, num_args, result, &d);
}

void keep_signal_actions(void) {
  static const int sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM};
  struct sigaction old[sizeof sigs / sizeof sigs[0]];
  for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; i++) {
    sigaction(sigs[i], NULL, &old[i]);
  }
  /* The actions must be saved before this call, which installs the library's handlers, and
     restored after it. The library sets itself up once only, so its later uses do not replace the
     restored actions. */
  fatal_signal_init();
  for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; i++) {
    sigaction(sigs[i], &old[i], NULL);
  }
}
