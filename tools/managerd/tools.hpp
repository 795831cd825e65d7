// The operator's tools: --export prints the registry as a key file of 0.1
// (for reading, and as a copy to restore from), --import loads one into an
// empty registry. Each takes the state folder's lock as a service does, so
// neither runs beside a service on the same folder.
#pragma once

#include "config.hpp"

namespace managerd {

// Runs --export or --import as @options say; the process's exit status.
int run_operator_tool (const Options &options);

} // namespace managerd
