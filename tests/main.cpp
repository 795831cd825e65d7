// The main of every test program: gtest, with the program's private bus.
#include "common.hpp"

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  // Death tests fork: re-executing the program keeps the child free of the
  // threads that GIO and the fixtures start.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  // The re-executed child of a death test runs one statement and inherits
  // the bus address from its parent; it must not start a bus of its own.
  // Such a bus would hold the child's end of gtest's status pipe, and when
  // the child dies before GTestDBus's watcher has read the daemon's pid
  // (which happens under load), nothing stops the daemon: the parent then
  // waits for the pipe to close for ever.
  if (GTEST_FLAG_GET (internal_run_death_test).empty ())
    ::testing::AddGlobalTestEnvironment (new addon_manager::test::PrivateBus);
  return RUN_ALL_TESTS ();
}
