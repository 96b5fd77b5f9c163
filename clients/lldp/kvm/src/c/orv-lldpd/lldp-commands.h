/* Checks of the control commands' arguments. */
#ifndef LLDP_COMMANDS_H
#define LLDP_COMMANDS_H 1

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The folder that "lldpd/save" writes into. */
#define LLDP_SAVE_DIR "/var/run/dravon/orv-lldp"

/* Returns the name, relative to LLDP_SAVE_DIR, under which "lldpd/save" may
 * write 'path' (a bare file name, or a path directly in that folder), or
 * NULL when it may not.  The result points into 'path'. */
const char *lldp_save_name(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* lldp-commands.h */
