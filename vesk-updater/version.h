// The updater's version text: what -version prints, the version of every built-in service
// entry, and (read by the build) the Windows executable's version resource.
#ifndef VESK_UPDATER_VERSION_H
#define VESK_UPDATER_VERSION_H

#define VESK_UPDATER_VERSION "beta-0.0.1"

#endif
