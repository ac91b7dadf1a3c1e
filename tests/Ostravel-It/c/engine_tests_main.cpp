// Test driver of the engine tests: gtest's own main, with the process set up
// as the program sets itself up.
#include <gtest/gtest.h>

#include "korenv.h"

int main(int argc, char **argv)
{
    // Before any test starts a thread: a write into a closed pipe fails.
    if (EnvIgnoreBrokenPipes() != RC_SUCCESS) return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
