#include <config.h>

#include "orv_app_ctl.h"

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
#include "unixctl.h"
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
  int n = snprintf(sockName, len, "/var/run/openvswitch/%s.mgmt", bridgeName);
  return n >= 0 && (size_t)n < len;
}

int query_app(const char *socket, const char **args, size_t num_args, string_type *result) {
  struct sockaddr_un sun;
  struct jsonrpc *client = NULL;
  char *cmd_result = NULL;
  char *cmd_error = NULL;
  char **argv;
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
  error = unixctl_client_create(socket, &client);
  if (error) {
    syslog(LOG_ERR, "Unable to create socket to %s", socket);
    return 0;
  }

  argv = xcalloc(num_args, sizeof *argv);
  for (size_t i = 1; i < num_args; i++) {
    argv[i - 1] = xstrdup(args[i]);
  }
  error = unixctl_client_transact(client, args[0], (int)(num_args - 1), argv, &cmd_result, &cmd_error);
  for (size_t i = 1; i < num_args; i++) {
    free(argv[i - 1]);
  }
  free(argv);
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
  if (!cmd_result) {
    syslog(LOG_ERR, "Query to %s did not return a result", socket);
    return 0;
  }
  set_string_type(result, cmd_result);
  free(cmd_result);
  return 1;
}

int query_orv_agent(const char **args, size_t num_args, string_type *result) {
  return query_app(ORV_AGENT_CTL, args, num_args, result);
}

int query_ovs_rutd(const char **args, size_t num_args, string_type *result) {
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
  n = snprintf(socket_name, sizeof socket_name, "%s/%s.%ld.ctl", rundir, RUTD_NAME, (long)pid);
  if (n < 0 || (size_t)n >= sizeof socket_name) {
    syslog(LOG_ERR, "Unable to create rutd socket string");
    return 0;
  }
  return query_app(socket_name, args, num_args, result);
}

void keep_signal_actions(void) {
  static const int sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGALRM};
  struct sigaction old[sizeof sigs / sizeof sigs[0]];
  for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; i++) {
    sigaction(sigs[i], NULL, &old[i]);
  }
  fatal_signal_init();
  for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; i++) {
    sigaction(sigs[i], &old[i], NULL);
  }
}
