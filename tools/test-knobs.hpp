// The programs' time constants, which the tests may shorten.
//
// A test about a time-out should not sit through the shipped one. When
// ADDON_MANAGER_TEST_TIMEOUTS is set, it holds NAME=MILLISECONDS entries
// separated by commas, such as "auth=300,busy=100,hand-over=300" for
// addon-managerd or "connect=200" for addonctl; a program takes the names
// it knows and leaves the others, so one variable serves every process a
// test starts. Unset (as anywhere but in the tests), nothing is read and
// every constant is the shipped one. It is for the tests only: it is not
// documented to users and no option sets it.
#pragma once

namespace test_knobs {

// @shipped_ms, unless ADDON_MANAGER_TEST_TIMEOUTS gives @name another
// value (a positive number of milliseconds); an entry of @name that is no
// such number is said on standard error and left out.
int timeout_ms (const char *name, int shipped_ms);

} // namespace test_knobs
