// The console's version text: what the version command prints and (read by the build) the
// Windows executable's version resource.
#ifndef VESK_ADM_CLI_VERSION_H
#define VESK_ADM_CLI_VERSION_H

#define VESK_ADM_CLI_VERSION "0.0.1"

#endif
