// A caller built without large-file support: on 32-bit ARM its off_t is a
// 32-bit long, and xq_fd_read and xq_fd_write under their plain names take
// it so (callers built with _FILE_OFFSET_BITS=64, like the library and
// the other tests, reach the 64-bit forms).  On 64-bit systems nothing
// differs.
#undef _FILE_OFFSET_BITS
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "pd_host_stub.h"
#include "xq_soundfile.h"

namespace {

TEST(OffsetCallers, CallersWithTheCLibrarysOwnOffTKeepWorking)
{
    static_assert(sizeof(off_t) == sizeof(long), "the C library's default off_t");
    std::string path = xq_stub_temp_template("xq_off32");
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    unlink(path.c_str());
    unsigned char bytes[100];
    for (int i = 0; i < 100; i++)
        bytes[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(write(fd, bytes, sizeof bytes), ssize_t(sizeof bytes));
    unsigned char got[4] = {};
    EXPECT_EQ(xq_fd_read(fd, off_t(10), got, 4), 4);
    EXPECT_EQ(got[0], 10);
    EXPECT_EQ(got[3], 13);
    const unsigned char mark[2] = {0xAA, 0xBB};
    EXPECT_EQ(xq_fd_write(fd, off_t(50), mark, 2), 2);
    EXPECT_EQ(xq_fd_read(fd, off_t(49), got, 4), 4);
    EXPECT_EQ(std::memcmp(got, "\x31\xAA\xBB\x34", 4), 0);
    // the sign of a 32-bit offset survives: no seek to 4 GiB - 1
    EXPECT_EQ(xq_fd_read(fd, off_t(-1), got, 4), -1);
    EXPECT_EQ(xq_fd_write(fd, off_t(-1), mark, 2), -1);
    // the largest positions such a caller can name
    EXPECT_EQ(xq_fd_write(fd, off_t(0x7FFFFFF0), mark, 2), 2);
    EXPECT_EQ(xq_fd_read(fd, off_t(0x7FFFFFF0), got, 2), 2);
    EXPECT_EQ(std::memcmp(got, mark, 2), 0);
    close(fd);
}

}  // namespace
