// What addonctl writes: a reply as text or as one JSON object on stdout, a
// failure as one line on stderr (and as JSON on stdout), and the exit status
// that goes with it.
#pragma once

#include "errors.hpp"

#include "addonmanager.hpp"

namespace addonctl {

constexpr int exit_success = 0;
constexpr int exit_nonzero_value = 1;
constexpr int exit_dbus_failure = 2;

// How a reply is written.
struct Output
{
  bool json;     // --json
  bool terminal; // stdout is a terminal
};

// Writes the reply of @command and gives the exit status.
int print_reply (const char *command, const addon_manager::Reply &reply, Output output);
int print_formats (const char *command, const addon_manager::Formats &formats, Output output);

// Writes the one line of a D-Bus failure on stderr and, with --json, the
// object {"error": {"name": ..., "message": ...}} on stdout, and gives the
// exit status.
int report_failure (const char *command, const Failure &failure, Stage stage, bool json);
int report_failure (const char *command, const addon_manager::Error &error, Stage stage, bool json);

} // namespace addonctl
