// test_main.cpp - the main of the unit-test executable.
//
// Every tests/<module>_tests.cpp is linked into one executable, unit_tests;
// one run takes the tests of one source file:
//     unit_tests --kovreld_file=<module>_tests [GoogleTest flags]
// or, equivalently, the executable started under that name (the build
// makes a <module>_tests link to unit_tests for each file). The tests of a
// file are those whose TEST macro stands in it (TestInfo::file()). With
//     unit_tests --kovreld_other_than=<name>,<name>,...
// it takes the tests that stand in none of the named files (a TEST in a
// header, say), so that no test is left out of the per-file runs. Without
// either it runs every test; an explicit --gtest_filter chooses among all
// tests of the executable.
//
// GoogleTest runs with two additions:
//  - the process gets a temporary home directory (test_home.h), so a test
//    that forgets to point -datadir elsewhere still writes nowhere else;
//  - a listener compares the process-wide state (test_state.h) after each
//    test with the state before it. A test that left it changed fails, with
//    one line per changed setting, and the state is put back so that the
//    tests after it run as they would alone.
#include "test_state.h"

#include "test_home.h"
#include "test_state_listener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

const char FILE_FLAG[] = "--kovreld_file=";
const char OTHER_FLAG[] = "--kovreld_other_than=";
const char EXECUTABLE_NAME[] = "unit_tests";

// "/a/b/wallet_tests.cpp" -> "wallet_tests"
std::string Stem(const std::string& strPath)
{
    std::string str = strPath;
    const size_t nSlash = str.find_last_of('/');
    if (nSlash != std::string::npos)
        str = str.substr(nSlash + 1);
    const size_t nDot = str.find('.');
    if (nDot != std::string::npos)
        str = str.substr(0, nDot);
    return str;
}

// The GoogleTest filter that selects the registered tests whose file is in
// (fInclude) or not in (!fInclude) setFiles; a filter matching nothing when
// there is none.
std::string FilterFor(const std::set<std::string>& setFiles, bool fInclude, size_t& nSelected)
{
    std::string strFilter;
    nSelected = 0;
    testing::UnitTest* unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); i++) {
        const testing::TestSuite* suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); j++) {
            const testing::TestInfo* info = suite->GetTestInfo(j);
            if ((setFiles.count(Stem(info->file())) != 0) != fInclude)
                continue;
            if (!strFilter.empty())
                strFilter += ':';
            strFilter += std::string(info->test_suite_name()) + "." + info->name();
            nSelected++;
        }
    }
    return strFilter.empty() ? std::string("-*") : strFilter;
}

std::set<std::string> SplitNames(const std::string& str)
{
    std::set<std::string> setNames;
    size_t nStart = 0;
    while (nStart <= str.size()) {
        size_t nComma = str.find(',', nStart);
        if (nComma == std::string::npos)
            nComma = str.size();
        if (nComma > nStart)
            setNames.insert(str.substr(nStart, nComma - nStart));
        nStart = nComma + 1;
    }
    return setNames;
}

} // namespace

int main(int argc, char** argv)
{
    // A death test's re-executed child keeps its parent's home directory and
    // runs the one test GoogleTest names on its command line.
    bool fDeathTestChild = false;
    bool fOwnFilter = false;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0)
            fDeathTestChild = true;
        if (strncmp(argv[i], "--gtest_filter", 14) == 0)
            fOwnFilter = true;
    }

    // Take our own flags out before GoogleTest sees the command line (a
    // death test's child gets the command line GoogleTest kept).
    std::string strFile;
    std::string strOthers;
    bool fOthers = false;
    int nKept = 1;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], FILE_FLAG, sizeof(FILE_FLAG) - 1) == 0) {
            strFile = argv[i] + sizeof(FILE_FLAG) - 1;
        } else if (strncmp(argv[i], OTHER_FLAG, sizeof(OTHER_FLAG) - 1) == 0) {
            strOthers = argv[i] + sizeof(OTHER_FLAG) - 1;
            fOthers = true;
        } else {
            argv[nKept++] = argv[i];
        }
    }
    argc = nKept;
    argv[argc] = nullptr;
    if (strFile.empty() && !fOthers && Stem(argv[0]) != EXECUTABLE_NAME)
        strFile = Stem(argv[0]);

    std::unique_ptr<testutil::CTempHome> home;
    if (!fDeathTestChild)
        home.reset(new testutil::CTempHome("kovrel-test"));

    testing::InitGoogleTest(&argc, argv);
    if (!fDeathTestChild && !fOwnFilter && (!strFile.empty() || fOthers)) {
        size_t nSelected = 0;
        if (fOthers) {
            GTEST_FLAG_SET(filter, FilterFor(SplitNames(strOthers), false, nSelected));
            std::printf("%u tests outside the listed files\n", (unsigned)nSelected);
        } else {
            GTEST_FLAG_SET(filter, FilterFor({strFile}, true, nSelected));
            if (nSelected == 0) {
                std::fprintf(stderr, "no tests in a file named %s\n", strFile.c_str());
                return 1;
            }
        }
    }
    // Ahead of the result printer, so that a test failed by the listener is
    // printed as failed.
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new testutil::CStateListener());
    if (printer != nullptr)
        listeners.Append(printer);
    return RUN_ALL_TESTS();
}
