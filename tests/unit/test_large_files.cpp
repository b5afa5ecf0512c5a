// Files past 2 and 4 GiB: sizes read from byte-built headers on sparse
// files, the WAVE header that grows into RF64, the plain header's limit,
// and 64-bit positions through the exported functions.  Built for 32-bit
// ARM too, where off_t, long and size_t are 32-bit without large-file
// support.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "test_soundfile_fixtures.h"

namespace {

// Builds small WAVE and RF64 headers byte by byte, stretches the files to several GiB as sparse
// files, and checks what the library reads, seeks to or writes there. The helpers at the top make
// the header bytes, and write_sparse puts them on disk. The reading tests then go through
// xq_open_soundfile_sized_fd, whose 64-bit byte count is compared with the clamped 32-bit
// bytelimit. The writing tests compare the plain header, which refuses too many frames, with the
// growing one, which reserves 36 bytes and turns them into a ds64 chunk when the 32-bit sizes run
// out.
constexpr int64_t GiB = int64_t{1} << 30;

class LargeFiles : public ::testing::Test {
protected:
    // Detection looks through the type registry, so the wave type has to be registered before a
    // test opens or creates a file.
    void SetUp() override { xq_test_register_types(); }
    scratch_dir dir;
};

// Low half first, each half little-endian, which gives the eight bytes of a little-endian 64-bit
// field. The narrowing cast keeps just the low 32 bits.
bytes le64(uint64_t v)
{
    bytes b = le32(uint32_t(v));
    append(b, le32(uint32_t(v >> 32)));
    return b;
}

// Three 64-bit sizes and a zero table count: 8 + 8 + 8 + 4 = 28 bytes. With its 8-byte chunk head
// the chunk takes 36, so a 44-byte header becomes the 80 that the cases below subtract.
bytes ds64_body(uint64_t riffsize, uint64_t datasize, uint64_t samples)
{
    bytes b = le64(riffsize);
    append(b, le64(datasize));
    append(b, le64(samples));
    append(b, le32(0));
    return b;
}

// The header bytes, and the file made as long as `length` without
// writing the rest (a sparse file).
void write_sparse(const std::string &path, const bytes &header, int64_t length)
{
    write_bytes(path, header);
    // A failed ASSERT leaves this helper only; the calling test runs on with the file as it is. A
    // length below the header's size would cut the header.
    ASSERT_EQ(truncate(path.c_str(), off_t(length)), 0) << strerror(errno);
}

// Takes the file by value, so the caller's bytes keep their old id. The file and the id must both
// hold at least four bytes.
bytes with_id(bytes file, const char *id)
{
    std::memcpy(file.data(), id, 4);
    return file;
}

bytes fmt_float(uint32_t channels)
{
    return chunk("fmt ", fmt_body(3, channels, 48000, 32));
}

// With an unknown size in a plain header the data runs to the file's end: 5368709120 - 44 =
// 5368709076 bytes. A size that is given is kept even when the file is shorter, so 0x90000000
// stays 2415919104 on a file of 1000 bytes. In RF64 the ds64 size counts only where the data
// chunk's own field is all ones; a field of 4000 wins over 5 GiB in ds64.
TEST_F(LargeFiles, ReaderCountsTheDataOfEveryHeaderSize)
{
    // All ones in the 32-bit field stand for a size that is not given there.
    const uint32_t unknown = 0xFFFFFFFF;
    struct {
        const char *name;
        bytes header;
        int64_t length;
        int64_t databytes;  // -1: refused
    } cases[] = {
        {"size field above 2^31 on a small file",
            riff_wave({fmt_float(1), chunk("data", {}, 0x90000000)}), 1000, 0x90000000},
        {"largest size field", riff_wave({fmt_float(1), chunk("data", {}, 0xFFFFFFFE)}),
            1000, 0xFFFFFFFE},
        {"size never filled in, 5 GiB file",
            riff_wave({fmt_float(1), chunk("data", {}, unknown)}), 5 * GiB, 5 * GiB - 44},
        {"RF64 sizes from ds64",
            with_id(riff_wave({chunk("ds64", ds64_body(5 * GiB, 5 * GiB - 80, 0)),
                fmt_float(2), chunk("data", {}, unknown)}), "RF64"),
            5 * GiB, 5 * GiB - 80},
        {"RF64 odd data size rounds up as in WAVE",
            with_id(riff_wave({chunk("ds64", ds64_body(0, 5 * GiB + 1, 0)), fmt_float(1),
                chunk("data", {}, unknown)}), "RF64"),
            1000, 5 * GiB + 2},
        {"RF64 with a 32-bit data size that fits",
            with_id(riff_wave({chunk("ds64", ds64_body(0, 5 * GiB, 0)), fmt_float(1),
                chunk("data", {}, 4000)}), "RF64"), 10000, 4000},
        {"RF64 without ds64 plays to the file's end",
            with_id(riff_wave({fmt_float(1), chunk("data", {}, unknown)}), "RF64"),
            5 * GiB, 5 * GiB - 44},
        // sizes far beyond the file are kept exact (they are reported);
        // one that no file offset reaches after the header is broken
        {"RF64 data size of 2^62",
            with_id(riff_wave({chunk("ds64", ds64_body(0, uint64_t{1} << 62, 0)),
                fmt_float(1), chunk("data", {}, unknown)}), "RF64"),
            1000, int64_t{1} << 62},
        {"RF64 data size of 2^64 - 1",
            with_id(riff_wave({chunk("ds64", ds64_body(0, UINT64_MAX, 0)), fmt_float(1),
                chunk("data", {}, unknown)}), "RF64"), 1000, -1},
        {"ds64 too short for the sizes",
            with_id(riff_wave({chunk("ds64", bytes(20)), fmt_float(1),
                chunk("data", {}, unknown)}), "RF64"), 1000, -1},
        {"ds64 in a RIFF file is just a chunk",
            riff_wave({chunk("ds64", ds64_body(0, 5 * GiB, 0)), fmt_float(1),
                chunk("data", {}, 4000)}), 10000, 4000},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("h.wav");
        write_sparse(path, c.header, c.length);
        t_xq_soundfile sf = detect_description();
        int fd = open(path.c_str(), O_RDONLY);
        int64_t databytes = 0;
        // Success returns the same descriptor that went in, now placed at the data, and the 64-bit
        // count goes to the last argument.
        int result = xq_open_soundfile_sized_fd(fd, &sf, 0, &databytes);
        if (c.databytes < 0) {
            EXPECT_EQ(result, -1) << c.name;
            // errno is read straight after the call, because a later library call might overwrite
            // it.
            EXPECT_EQ(errno, XQ_SOUNDFILE_ERR_BAD_HEADER) << c.name;
            continue;
        }
        ASSERT_EQ(result, fd) << c.name;
        EXPECT_EQ(databytes, c.databytes) << c.name;
        // The minimum is taken in 64 bits before the cast to int. A count of 2415919104 gives
        // 2147483647, while 4000 stays 4000; casting first would turn large counts negative or
        // into small wrong values.
        EXPECT_EQ(sf.bytelimit, int(std::min<int64_t>(c.databytes, INT32_MAX))) << c.name;
        EXPECT_EQ(sf.type, &wave) << c.name;
        close(fd);
        // the exported reader gives what the 32-bit field holds
        fd = open(path.c_str(), O_RDONLY);
        t_xq_soundfile plain = detect_description();
        // Unlike the opening call, xq_wave_readheader takes the descriptor from the description,
        // so it has to be set first. The file was opened anew, so reading starts at offset 0.
        plain.fd = fd;
        ASSERT_EQ(xq_wave_readheader(&plain), 1) << c.name;
        EXPECT_EQ(plain.bytelimit, sf.bytelimit) << c.name;
        close(fd);
    }
}

// Frames are 4 bytes, so a skip of 2^29 frames moves 2 GiB and one of 2^30 + 12345 moves 4 GiB +
// 49380 bytes. The second product no longer fits 32 bits and would wrap to 49380 if it were worked
// out in a 32-bit size_t.
TEST_F(LargeFiles, SkipsLandExactlyFarIntoTheFile)
{
    std::string path = dir.file("far.wav");
    const int64_t length = 6 * GiB + 1000;
    write_sparse(path, with_id(riff_wave({chunk("ds64", ds64_body(0, length - 80, 0)),
        fmt_float(1), chunk("data", {}, 0xFFFFFFFF)}), "RF64"), length);
    const int headersize = 80;
    struct { size_t skip; int64_t left; } cases[] = {
        {0, length - headersize},
        {size_t(1) << 29, length - headersize - 2 * GiB},       // 2 GiB in
        {(size_t(1) << 30) + 12345, length - headersize - 4 * GiB - 4 * 12345},
        {size_t(1) << 31, 0},                                    // past the end
    };
    for (const auto &c : cases) {
        t_xq_soundfile sf = detect_description();
        int fd = open(path.c_str(), O_RDONLY);
        // Starts at -1, so a call that left the count unset could not pass for the case that
        // expects 0.
        int64_t databytes = -1;
        ASSERT_EQ(xq_open_soundfile_sized_fd(fd, &sf, c.skip, &databytes), fd);
        EXPECT_EQ(databytes, c.left) << c.skip;
        // The skip is widened before the multiplication, since size_t may have 32 bits. A skip of
        // 2^31 frames would reach 8 GiB; the position then is the file's end, which is also where
        // the data ends (80 + length - 80).
        int64_t expected = c.left > 0 ? headersize + 4 * int64_t(c.skip) : length;
        EXPECT_EQ(int64_t(lseek(fd, 0, SEEK_CUR)), expected) << c.skip;
        close(fd);
    }
}

TEST_F(LargeFiles, PositionedReadsAndWritesPast4GiB)
{
    std::string path = dir.file("pos.bin");
    write_sparse(path, {}, 0);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const unsigned char out[4] = {1, 2, 3, 4};
    unsigned char in[4] = {};
    // Cut to 32 bits this position would be 1 GiB + 3, which is a valid place in a file, so a
    // wrong offset would not fail by itself.
    const int64_t at = 5 * GiB + 3;
    EXPECT_EQ(xq_fd_write64(fd, at, out, 4), 4);
    EXPECT_EQ(xq_fd_read64(fd, at, in, 4), 4);
    EXPECT_EQ(std::memcmp(in, out, 4), 0);
    // the off_t forms take this build's off_t: 64-bit here, on ARM too
    static_assert(sizeof(off_t) == 8, "the library is built with 64-bit offsets");
    // Cleared so that the next comparison cannot succeed on the bytes left from the first read.
    std::memset(in, 0, 4);
    EXPECT_EQ(xq_fd_read(fd, off_t(at), in, 4), 4);
    EXPECT_EQ(std::memcmp(in, out, 4), 0);
    EXPECT_EQ(xq_fd_write(fd, off_t(at + 4), out, 4), 4);
    // A write and a read that both lost the high bits would still agree with each other. The
    // file's length shows where the bytes really went: the second write ends at 5 GiB + 11.
    EXPECT_EQ(int64_t(lseek(fd, 0, SEEK_END)), at + 8);
    close(fd);
}

TEST_F(LargeFiles, ReopenedDescriptorKeepsItsNumberPositionAndFlags)
{
    std::string path = dir.file("re.bin");
    write_bytes(path, bytes(200, 7));
    for (int mode : {O_RDONLY, O_WRONLY, O_RDWR}) {
        int fd = open(path.c_str(), mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
        // Close-on-exec is set for one mode and cleared for the others, so a reopen that forced
        // the flag either way would be noticed.
        fcntl(fd, F_SETFD, mode == O_WRONLY ? FD_CLOEXEC : 0);
        ASSERT_TRUE(xq_fd_reopen(fd)) << mode;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123) << mode;
        // F_GETFL also returns status flags, so the access mode has to be masked out before it is
        // compared.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, mode);
        EXPECT_EQ(fcntl(fd, F_GETFD), mode == O_WRONLY ? FD_CLOEXEC : 0);
        close(fd);
    }
    EXPECT_FALSE(xq_fd_reopen(-1));
}

// The plain layout's sizes, worked out here: the RIFF size counts the
// header after its first 8 bytes and the data with an odd count's pad.
bool plain_header_fits(int bytespersample, int channels, uint64_t frames)
{
    // Samples of 4 or 8 bytes are written as float with an 80-byte header, the shorter integer
    // ones with 44.
    uint64_t header = bytespersample >= 4 ? 80 : 44;
    uint64_t data = uint64_t(bytespersample) * channels * frames;
    // The pad can decide. With 3 bytes and one channel, 1431655752 frames make 4294967256 bytes,
    // and 36 more give 4294967292, which fits. One frame more makes 4294967259 bytes, an odd
    // count; 36 more would just fit at 4294967295, but the pad byte takes it to 4294967296.
    return header - 8 + data + (data & 1) <= 0xFFFFFFFFu;
}

TEST_F(LargeFiles, PlainHeadersCountUpTo4GiBAndRefuseMore)
{
    struct { int bps, channels; uint64_t most; } cases[] = {
        {4, 64, 16777215}, {2, 1, 2147483629}, {3, 1, 1431655752}, {3, 3, 477218584},
        {8, 2, 268435451}, {2, 64, 33554431},
    };
    for (const auto &c : cases) {
        t_xq_soundfile sf = description_to_write(c.bps, c.channels);
        EXPECT_EQ(xq_wave_maxframes(&sf, false), c.most) << c.bps << "x" << c.channels;
        EXPECT_TRUE(plain_header_fits(c.bps, c.channels, c.most));
        EXPECT_FALSE(plain_header_fits(c.bps, c.channels, c.most + 1));
        // With the second argument true the 32-bit sizes set no limit.
        EXPECT_EQ(xq_wave_maxframes(&sf, true), UINT64_MAX);

        // one frame more is refused, never written with a wrapped size
        std::string path = dir.file("p.wav");
        int fd = xq_create_soundfile(nullptr, path.c_str(), &sf);
        ASSERT_GE(fd, 0);
        // The header as created, kept to show that neither refused call below changes a byte of
        // the file.
        bytes first = read_bytes(path);
        errno = 0;
        // The two calls report refusal differently: updateheader returns 0 for failure and 1 for
        // success, writeheader returns -1.
        EXPECT_EQ(xq_wave_updateheader(&sf, size_t(c.most + 1)), 0);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(xq_wave_writeheader(&sf, size_t(c.most + 1)), -1);
        EXPECT_EQ(read_bytes(path), first);
        EXPECT_EQ(xq_wave_updateheader(&sf, size_t(c.most)), 1);
        close(fd);
    }
}

// The header that may grow: the plain one with a "JUNK" chunk of 28 zero
// bytes right after "WAVE".
bytes junk_header(const bytes &plain)
{
    // The first 12 bytes are the id, the RIFF size and "WAVE". The size is copied unchanged, so a
    // caller that compares whole headers must add the chunk's 36 bytes to it.
    bytes h(plain.begin(), plain.begin() + 12);
    append(h, chunk("JUNK", bytes(28)));
    append(h, bytes(plain.begin() + 12, plain.end()));
    return h;
}

// The first n bytes of a file, which may be a large sparse one.
bytes head_bytes(const std::string &path, size_t n)
{
    bytes b(n);
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = pread(fd, b.data(), n, 0);
    close(fd);
    // A failed read gives an empty result and a short file gives fewer than n bytes, so the size
    // of the result tells how much was there.
    b.resize(got > 0 ? size_t(got) : 0);
    return b;
}

// Gives the raw bytes for comparison with le32(), not a number. The caller must make sure that b
// holds at least four bytes from `at` on.
bytes le32_at(const bytes &b, size_t at) { return bytes(b.begin() + long(at), b.begin() + long(at) + 4); }

TEST_F(LargeFiles, GrowingHeaderStaysPlainWaveUnder4GiB)
{
    for (int bps : {2, 3, 4, 8}) {
        std::string plainpath = dir.file("plain.wav"), path = dir.file("grow.wav");
        t_xq_soundfile plain = description_to_write(bps, 3);
        t_xq_soundfile sf = description_to_write(bps, 3);
        int pfd = xq_create_soundfile(nullptr, plainpath.c_str(), &plain);
        // The last argument picks the header writer; the matching update call,
        // xq_wave_updateheader_rf64, has to be used on this file afterwards.
        int fd = xq_create_soundfile(nullptr, path.c_str(), &sf, xq_wave_writeheader_rf64);
        ASSERT_GE(pfd, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sf.headersize, plain.headersize + 36);
        // Seven frames of 3 channels at 3 bytes are 63 bytes, the one odd count here, so the pad
        // byte is covered as well as the empty file.
        for (size_t frames : {size_t(0), size_t(7)}) {
            ASSERT_EQ(xq_wave_updateheader(&plain, frames), 1);
            ASSERT_EQ(xq_wave_updateheader_rf64(&sf, frames), 1);
            bytes p = read_bytes(plainpath), g = read_bytes(path);
            // the same bytes but for the chunk and a RIFF size 36 larger
            bytes expected = junk_header(bytes(p.begin(), p.begin() + plain.headersize));
            // Reads the plain RIFF size as little-endian and adds the chunk. For 7 frames of
            // 16-bit samples it is 36 + 42 = 78, so the growing header must say 114.
            bytes riff = le32(uint32_t(p[4] | p[5] << 8 | p[6] << 16 | p[7] << 24) + 36);
            std::copy(riff.begin(), riff.end(), expected.begin() + 4);
            EXPECT_EQ(bytes(g.begin(), g.begin() + sf.headersize), expected)
                << bps << " " << frames;
            // Whatever follows the header, such as a pad byte, must be equally long in both files.
            EXPECT_EQ(g.size(), size_t(sf.headersize) + (p.size() - size_t(plain.headersize)));
        }
        close(pfd);
        close(fd);
    }
}

TEST_F(LargeFiles, GrowingHeaderTurnsIntoRF64PastTheLimitAndBack)
{
    // 64 channels of float: the plain header counts 16777215 frames
    t_xq_soundfile sf = description_to_write(4, 64);
    std::string path = dir.file("rf.wav");
    int fd = xq_create_soundfile(nullptr, path.c_str(), &sf, xq_wave_writeheader_rf64);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sf.headersize, 116);
    // The order crosses the limit in both directions on one file, so each update has to replace
    // what the one before it left.
    struct { uint64_t frames; bool rf64; } cases[] = {
        {17600000, true}, {16777215, false}, {16777216, true}, {1000, false},
    };
    for (const auto &c : cases) {
        const uint64_t data = 256 * c.frames;
        // Gives the file the length that the frame count claims without writing samples; for the
        // last case it shrinks to 116 + 256000 bytes.
        ASSERT_EQ(ftruncate(fd, off_t(116 + data)), 0);
        ASSERT_EQ(xq_wave_updateheader_rf64(&sf, c.frames), 1) << c.frames;
        bytes h = head_bytes(path, 116);
        EXPECT_EQ(bytes(h.begin(), h.begin() + 4), text(c.rf64 ? "RF64" : "RIFF"));
        EXPECT_EQ(bytes(h.begin() + 12, h.begin() + 16), text(c.rf64 ? "ds64" : "JUNK"));
        // Both chunks have a 28-byte body, so one can replace the other in place and the samples
        // need not move.
        EXPECT_EQ(le32_at(h, 16), le32(28));
        if (c.rf64) {
            // In RF64 the 32-bit RIFF and data sizes are all ones and the real values stand in
            // ds64: the RIFF size at 20, the data size at 28 and the frame count at 36.
            EXPECT_EQ(le32_at(h, 4), le32(0xFFFFFFFF));
            EXPECT_EQ(bytes(h.begin() + 20, h.begin() + 28), le64(116 + data - 8));
            EXPECT_EQ(bytes(h.begin() + 28, h.begin() + 36), le64(data));
            EXPECT_EQ(bytes(h.begin() + 36, h.begin() + 44), le64(c.frames));
            EXPECT_EQ(le32_at(h, 44), le32(0));
            EXPECT_EQ(le32_at(h, 112), le32(0xFFFFFFFF));
        } else {
            EXPECT_EQ(le32_at(h, 4), le32(uint32_t(116 + data - 8)));
            // The body is zero again, so sizes from an earlier RF64 state do not survive the way
            // back.
            EXPECT_EQ(bytes(h.begin() + 20, h.begin() + 48), bytes(28));
            EXPECT_EQ(le32_at(h, 112), le32(uint32_t(data)));
        }
        // Counts samples over all 64 channels, not frames: 17600000 frames give 1126400000, which
        // still fits 32 bits.
        EXPECT_EQ(le32_at(h, 104), le32(uint32_t(64 * c.frames)));  // fact
        // our reader finds every byte again
        t_xq_soundfile back = detect_description();
        int rfd = open(path.c_str(), O_RDONLY);
        int64_t databytes = 0;
        ASSERT_EQ(xq_open_soundfile_sized_fd(rfd, &back, 0, &databytes), rfd);
        EXPECT_EQ(databytes, int64_t(data)) << c.frames;
        EXPECT_EQ(back.headersize, 116);
        EXPECT_EQ(back.nchannels, 64);
        close(rfd);
    }
    close(fd);
}

TEST_F(LargeFiles, GrowingHeaderKeepsThePadOfAnOddTake)
{
    t_xq_soundfile sf = description_to_write(3, 1);
    std::string path = dir.file("odd.wav");
    int fd = xq_create_soundfile(nullptr, path.c_str(), &sf, xq_wave_writeheader_rf64);
    ASSERT_GE(fd, 0);
    const uint64_t frames = 1431655753;  // one past the plain limit, odd bytes
    // The data ends at 80 + 4294967259 bytes with no pad yet; the header update has to add it.
    ASSERT_EQ(ftruncate(fd, off_t(80 + 3 * frames)), 0);
    ASSERT_EQ(xq_wave_updateheader_rf64(&sf, frames), 1);
    close(fd);
    bytes h = head_bytes(path, 80);
    EXPECT_EQ(bytes(h.begin(), h.begin() + 4), text("RF64"));
    // The ds64 data size counts the pad too, 4294967260 rather than 4294967259.
    EXPECT_EQ(bytes(h.begin() + 28, h.begin() + 36), le64(3 * frames + 1));
    int rfd = open(path.c_str(), O_RDONLY);
    // The file is one byte longer than it was made above, so the pad is in the file and not just
    // in the sizes.
    ASSERT_EQ(int64_t(lseek(rfd, 0, SEEK_END)), int64_t(80 + 3 * frames + 1));
    close(rfd);
}

}  // namespace
