// Tests of the start-up module's option help text.
#include "init.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

// Every option row starts its description in column 26: the option, after two
// spaces, is padded to 25 characters.
TEST(InitTest, HelpRowsAreAligned)
{
    const std::string strHelp = HelpMessage();
    ASSERT_EQ(strHelp.back(), '\n');
    int nRows = 0;
    for (const std::string& line : Lines(strHelp)) {
        if (line.compare(0, 3, "  -") != 0)
            continue;
        nRows++;
        SCOPED_TRACE(line);
        size_t nOptionEnd = line.find(' ', 2);
        ASSERT_NE(nOptionEnd, std::string::npos);
        ASSERT_GT(line.size(), 25u);
        EXPECT_LE(nOptionEnd, 25u);
        EXPECT_EQ(line.find_first_not_of(' ', nOptionEnd), 25u);
    }
    EXPECT_GE(nRows, 10);
}

TEST(InitTest, HelpListsNoFrontEndOnlyRows)
{
    const std::string strHelp = HelpMessage();
    EXPECT_EQ(strHelp.compare(0, 9, "Options:\n"), 0);
    for (const char* pszOption : {"  -server", "  -daemon"})
        EXPECT_EQ(strHelp.find(pszOption), std::string::npos) << pszOption;
    // The category list is one line ending with a full stop, without "qt".
    EXPECT_NE(strHelp.find("\n<category> can be: addrman, alert, db, lock, rand, rpc, selectcoins, mempool, net,"
                           " coinage, coinstake, creation, stakemodifier.\n"),
              std::string::npos);
    EXPECT_EQ(strHelp.find("qt"), std::string::npos);
}
