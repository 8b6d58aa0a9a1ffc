// The server's entry: start, serve until SIGINT, shut down gracefully.
#ifndef LANYARD_APP_MAIN_H_
#define LANYARD_APP_MAIN_H_

#include "pkg/settings/load.h"

namespace app {

// Loads the settings from `environment`, builds the services, serves until
// SIGINT and shuts down gracefully. Returns the exit status: 0 after a
// graceful shutdown, or that of a refused start (its line logged); a failure
// once serving ends the process with status 1.
int Run(const settings::Environment& environment);

}  // namespace app

#endif  // LANYARD_APP_MAIN_H_
