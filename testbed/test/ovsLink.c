/* Builds and links against the Open vSwitch library from C: the JSON and
 * poll-loop modules the daemons use must be callable as installed. */
#include <config.h>

#include <stdio.h>
#include <string.h>

#include "openvswitch/json.h"
#include "openvswitch/poll-loop.h"
#include "unixctl.h"
#include "vswitch-idl.h"

int main(void) {
  struct json *j = json_from_string("{\"a\": [1, 2]}");
  char *text = json_to_string(j, 0);
  int ok = !strcmp(text, "{\"a\":[1,2]}");
  free(text);
  json_destroy(j);
  poll_immediate_wake();
  poll_block();
  if (!ok || !ovsrec_idl_class.n_tables) {
    fprintf(stderr, "libopenvswitch did not behave\n");
    return 1;
  }
  printf("1 passed, 0 failed\n");
  return 0;
}
