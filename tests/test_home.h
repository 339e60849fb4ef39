// test_home.h - a private temporary home directory for a whole test,
// benchmark or fuzz process.
//
// The node's default data directory is $HOME/.Kovrel, and its debug log is
// written there unless a test points -datadir elsewhere. CTempHome makes a
// fresh directory, points HOME at it for the rest of the process (child
// processes inherit it) and deletes it when the process that made it ends
// normally, so that nothing a test forgets to redirect reaches the user's
// real home. A forked child (a death test) leaves the directory alone.
#ifndef KOVRELD_TESTS_TEST_HOME_H
#define KOVRELD_TESTS_TEST_HOME_H

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace testutil {

class CTempHome
{
public:
    explicit CTempHome(const std::string& strName)
    {
        boost::system::error_code ec;
        dir = boost::filesystem::temp_directory_path(ec) /
              boost::filesystem::unique_path(strName + "-home-%%%%-%%%%-%%%%");
        if (!boost::filesystem::create_directories(dir, ec) || setenv("HOME", dir.string().c_str(), 1) != 0) {
            fprintf(stderr, "cannot make a temporary home directory %s\n", dir.string().c_str());
            abort();
        }
        pidOwner = getpid();
    }
    ~CTempHome()
    {
        if (getpid() != pidOwner)
            return;
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    CTempHome(const CTempHome&) = delete;
    CTempHome& operator=(const CTempHome&) = delete;

    const boost::filesystem::path& Dir() const { return dir; }

private:
    boost::filesystem::path dir;
    pid_t pidOwner = 0;
};

} // namespace testutil

#endif // KOVRELD_TESTS_TEST_HOME_H
