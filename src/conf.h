// The configuration record: defaults, the command line and the configuration file.
#pragma once

#include "broker.h"

void mqtt3_config_init(broker_config *config);
// Puts the settings a reload re-reads back to their defaults.
void mqtt3_config_reset(broker_config *config);
// Applies the command line (reading each -c file at once) and appends the default
// listener. 0, 1 or 3; -h gives 3 after the usage text.
[[nodiscard]] int mqtt3_config_parse_args(broker_config *config, int argc, char *argv[]);
// Reads config_file; with reload, only the reloadable settings. 0, 1 or 3. A reload
// changes the record only when the whole file was read; otherwise it keeps every
// setting and logs why.
[[nodiscard]] int mqtt3_config_read(broker_config *config, bool reload);
void mqtt3_config_cleanup(broker_config *config);
void print_usage();
