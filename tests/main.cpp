// The main of every test program: gtest, with the program's private bus.
#include "common.hpp"

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  // Death tests fork: re-executing the program keeps the child free of the
  // threads that GIO and the fixtures start.
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  ::testing::AddGlobalTestEnvironment (new addon_manager::test::PrivateBus);
  return RUN_ALL_TESTS ();
}
