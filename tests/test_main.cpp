// test_main.cpp - the main of every unit-test binary.
//
// Runs GoogleTest with two additions:
//  - the process gets a temporary home directory (test_home.h), so a test
//    that forgets to point -datadir elsewhere still writes nowhere else;
//  - a listener compares the process-wide state (test_state.h) after each
//    test with the state before it. A test that left it changed fails, with
//    one line per changed setting, and the state is put back so that the
//    tests after it run as they would alone.
#include "test_home.h"
#include "test_state.h"
#include "test_state_listener.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    // A death test's re-executed child keeps its parent's home directory.
    bool fDeathTestChild = false;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
            fDeathTestChild = true;
    std::unique_ptr<testutil::CTempHome> home;
    if (!fDeathTestChild)
        home.reset(new testutil::CTempHome("kovrel-test"));

    testing::InitGoogleTest(&argc, argv);
    // Ahead of the result printer, so that a test failed by the listener is
    // printed as failed.
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new testutil::CStateListener());
    if (printer != nullptr)
        listeners.Append(printer);
    return RUN_ALL_TESTS();
}
