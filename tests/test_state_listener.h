// test_state_listener.h - the GoogleTest listener that fails a test which
// leaves the process-wide state (test_state.h) changed. Installed by
// test_main.cpp for every unit-test binary.
#ifndef KOVRELD_TESTS_TEST_STATE_LISTENER_H
#define KOVRELD_TESTS_TEST_STATE_LISTENER_H

#include "test_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testutil {

class CStateListener : public testing::EmptyTestEventListener
{
public:
    void OnTestStart(const testing::TestInfo&) override { before = CProcessState::Capture(); }

    // A failure raised here counts against the test that just ended.
    void OnTestEnd(const testing::TestInfo&) override
    {
        const std::vector<std::string> vChanged = before.Diff(CProcessState::Capture());
        if (vChanged.empty())
            return;
        std::string strChanged;
        for (const std::string& str : vChanged)
            strChanged += "\n  " + str;
        ADD_FAILURE() << "the test left process-wide state changed (put it back, e.g. with "
                         "testutil::CStateGuard):"
                      << strChanged;
        before.Restore();
    }

private:
    CProcessState before;
};

} // namespace testutil

#endif // KOVRELD_TESTS_TEST_STATE_LISTENER_H
