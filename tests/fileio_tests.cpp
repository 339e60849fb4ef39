// Tests of the file seam: the real operations, installing a replacement,
// and the test replacement's failures and power loss (which other tests
// rely on to show what a crash leaves behind).
#include "fileio.h"

#include "file_faults.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = boost::filesystem;

namespace {

// Each test works in a directory of its own and reaches files through FileIO(), so whichever seam
// is installed at that moment handles the call.
class FileIOTest : public testing::Test
{
protected:
    fs::path dir = fs::temp_directory_path() / fs::unique_path("kovrel-fileio-%%%%-%%%%");

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Reads past the seam, so it neither counts as a call nor starts tracking a file; a missing
    // file reads as an empty string.
    static std::string Read(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The flush moves the bytes out of the FILE buffer into the file, where Read can see them and
    // a simulated power loss can drop them. A failed ASSERT here leaves only this helper, not the
    // calling test.
    static void WriteThrough(FILE* file, const std::string& str)
    {
        ASSERT_TRUE(FileIO().Write(file, str.data(), str.size()));
        ASSERT_TRUE(FileIO().Flush(file));
    }
};

TEST_F(FileIOTest, RealOperationsAndInstalling)
{
    CFileIO* preal = &FileIO();
    {
        CFileIOPtr file(FileIO().Open(dir / "a", "wb"));
        ASSERT_TRUE(file);
        WriteThrough(file.get(), "abc");
        EXPECT_TRUE(FileIO().Sync(file.get()));
    }
    EXPECT_EQ(Read(dir / "a"), "abc");
    errno = 0;
    EXPECT_EQ(FileIO().Open(dir / "missing" / "a", "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    {
        testutil::CFaultyFileIO faulty;
        EXPECT_EQ(&FileIO(), &faulty);
        // Seams nest like a stack: inner remembers faulty and is destroyed first, so faulty is
        // back in place before it restores the real one.
        testutil::CFaultyFileIO inner;
        EXPECT_EQ(&FileIO(), &inner);
    }
    EXPECT_EQ(&FileIO(), preal);
    EXPECT_EQ(SetFileIO(nullptr), preal);
    EXPECT_EQ(&FileIO(), preal);
}

TEST_F(FileIOTest, FailuresAfterACountUntilHealed)
{
    // Declared before the file handle, so the handle is destroyed while this seam is still
    // installed.
    testutil::CFaultyFileIO files;
    // With nAfter 1, "x" passes and uses up the allowance, "y" and "z" fail, and "w" passes after
    // Heal; Calls counts all 4.
    files.Fail(testutil::CFaultyFileIO::WRITE, 1, ENOSPC);
    CFileIOPtr file(FileIO().Open(dir / "a", "wb"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(FileIO().Write(file.get(), "x", 1));
    errno = 0;
    EXPECT_FALSE(FileIO().Write(file.get(), "y", 1));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(FileIO().Write(file.get(), "z", 1));
    files.Heal(testutil::CFaultyFileIO::WRITE);
    EXPECT_TRUE(FileIO().Write(file.get(), "w", 1));
    EXPECT_EQ(files.Calls(testutil::CFaultyFileIO::WRITE), 4);

    files.Fail(testutil::CFaultyFileIO::SYNC);
    errno = 0;
    EXPECT_FALSE(FileCommit(file.get()));
    EXPECT_EQ(errno, EIO);
}

// Appends, overwrites and truncating opens since the last sync are undone;
// a file created and never synced is removed.
TEST_F(FileIOTest, PowerLossKeepsOnlySyncedBytes)
{
    {
        // Written before the seam exists, so these ten bytes count as durable when the file is
        // first opened through it.
        std::ofstream out((dir / "old").string(), std::ios::binary);
        out << "0123456789";
    }
    testutil::CFaultyFileIO files;
    {
        CFileIOPtr file(FileIO().Open(dir / "append", "ab"));
        WriteThrough(file.get(), "kept");
        ASSERT_TRUE(FileIO().Sync(file.get()));
        WriteThrough(file.get(), "lost");
    }
    {
        CFileIOPtr file(FileIO().Open(dir / "old", "rb+"));
        ASSERT_EQ(fseek(file.get(), 2, SEEK_SET), 0);
        WriteThrough(file.get(), "ab");
        ASSERT_TRUE(FileIO().Sync(file.get()));
        // The durable size is now 10. Writing "XY" at 6 saves "67"; writing "ZZZZZ" at 7 saves
        // "Y89", the durable part of its range. Undoing newest first puts back "Y89", then "67",
        // and truncating to 10 drops the growth; the opposite order would leave the "Y" behind.
        ASSERT_EQ(fseek(file.get(), 6, SEEK_SET), 0);
        WriteThrough(file.get(), "XY");
        ASSERT_EQ(fseek(file.get(), 7, SEEK_SET), 0);
        WriteThrough(file.get(), "ZZZZZ"); // overwrites one synced byte, then grows the file
    }
    {
        // This stream bypasses the seam, so tracking starts at the "wb" open below, which saves
        // the content before truncating it.
        std::ofstream out((dir / "truncated").string(), std::ios::binary);
        out << "old content";
    }
    {
        CFileIOPtr file(FileIO().Open(dir / "truncated", "wb"));
        WriteThrough(file.get(), "new");
        CFileIOPtr fileNew(FileIO().Open(dir / "new", "wb"));
        WriteThrough(fileNew.get(), "never synced");
    }
    EXPECT_EQ(Read(dir / "old"), "01ab45XZZZZZ");

    files.DropUnsynced();
    EXPECT_EQ(Read(dir / "append"), "kept");
    EXPECT_EQ(Read(dir / "old"), "01ab456789");
    EXPECT_EQ(Read(dir / "truncated"), "old content");
    EXPECT_FALSE(fs::exists(dir / "new"));
}

} // namespace
