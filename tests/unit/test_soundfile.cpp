// The sound file description, the type registry, byte order, positioned
// I/O, opening files (raw and detected) and creating them.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "pd_host_stub.h"
#include "test_soundfile_fixtures.h"

namespace {

// Checks the description record and the one-entry type registry first, then byte order and
// positioned I/O, and then opening and creating files in a scratch folder. A description carries
// the state between caller and library: the caller fills in what it knows, and the call completes
// the descriptor, header size and byte limit. A cleared description makes the opening calls treat
// a file as raw bytes, while one from detect_description makes them look for a header. The failure
// tests check the return of -1, the reason in errno, and that neither the description nor the
// process keeps a descriptor. Registration in SetUp has to come before any detection or creation.
class SoundFile : public ::testing::Test {
protected:
    void SetUp() override { xq_test_register_types(); }
    scratch_dir dir;
};

TEST(SoundFileRecord, ClearGivesTheClosedDescription)
{
    t_xq_soundfile sf;
    // Filled with a pattern first, so a field that the clear call missed would show.
    memset(&sf, 0x5a, sizeof sf);
    xq_soundfile_clear(&sf);
    EXPECT_EQ(sf.fd, -1);
    EXPECT_EQ(sf.type, nullptr);
    EXPECT_EQ(sf.samplerate, 0);
    EXPECT_EQ(sf.nchannels, 0);
    EXPECT_EQ(sf.bytespersample, 0);
    EXPECT_EQ(sf.headersize, 0);
    EXPECT_EQ(sf.bigendian, 0);
    EXPECT_EQ(sf.bytesperframe, 0);
    EXPECT_EQ(sf.bytelimit, INT32_MAX);

    t_xq_soundfile copy;
    // In field order: descriptor 7, 48000 Hz, 3 channels of 3 bytes, a 44-byte header, big-endian,
    // 9 bytes per frame and a limit of 1234.
    t_xq_soundfile src = {7, &wave, 48000, 3, 3, 44, 1, 9, 1234};
    xq_soundfile_copy(&copy, &src);
    // Compares the whole record, including the padding that 64-bit systems put between the
    // descriptor and the type pointer.
    EXPECT_EQ(memcmp(&copy, &src, sizeof src), 0);
}

// With 8-byte pointers the type pointer needs 4 bytes of padding before it, so bytelimit lies at
// 28 + 8 + 4 = 40. With 4-byte pointers there is no gap and it lies at 32.
TEST(SoundFileRecord, NineFieldsOfThirtyTwoBitsOrAPointer)
{
    EXPECT_EQ(offsetof(t_xq_soundfile, fd), 0u);
    EXPECT_EQ(offsetof(t_xq_soundfile, bytelimit),
        sizeof(int) * 7 + sizeof(void *) + (sizeof(void *) == 8 ? 4 : 0));
}

// The library's own codes are negative, so they cannot collide with errno values. A code that is
// not its own, such as -1005 right next to them, falls through to strerror. The expected texts are
// held as std::string, because strerror may reuse its buffer.
TEST(SoundFileRecord, ErrorTexts)
{
    struct { int code; std::string text; } cases[] = {
        {-1000, "unknown header format"},
        {-1001, "bad header format"},
        {-1002, "unsupported header format version"},
        {-1003, "unsupported sample format"},
        {-1020, "the sound file has 0 frames"},
        {ENOENT, strerror(ENOENT)},
        {2, strerror(2)},
        {-1004, "not a regular file (a pipe, a device or a socket)"},
        {-1005, strerror(-1005)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xq_soundfile_strerror(c.code), c.text) << c.code;
}

TEST_F(SoundFile, RegistryHoldsTheWaveTypeAlone)
{
    ASSERT_EQ(xq_sf_numtypes, 1);
    EXPECT_EQ(xq_sf_types[0], &wave);
    EXPECT_STREQ(xq_sf_typeargs, "-wave");
    EXPECT_EQ(xq_sf_minheadersize, 44u);
    EXPECT_STREQ(wave.name, "wave");
    EXPECT_EQ(wave.minheadersize, 44u);
}

// The registry has room for one type. The copy differs in name and minimum header size, so a
// partial registration would show in the argument text or in xq_sf_minheadersize.
TEST_F(SoundFile, SecondTypeIsRefusedAndChangesNothing)
{
    t_xq_soundfile_type other = wave;
    other.name = "aiff";
    other.minheadersize = 100;
    // Emptied so that the count below covers this call's message alone.
    xq_stub_console().clear();
    EXPECT_EQ(xq_soundfile_addtype(&other), 0);
    ASSERT_EQ(xq_stub_console().size(), 1u);
    EXPECT_EQ(xq_stub_console()[0],
        "error: soundfile: max number of type implementations reached");
    EXPECT_EQ(xq_sf_numtypes, 1);
    EXPECT_EQ(xq_sf_types[0], &wave);
    EXPECT_STREQ(xq_sf_typeargs, "-wave");
    EXPECT_EQ(xq_sf_minheadersize, 44u);
}

TEST(ByteOrder, Swaps)
{
    // The expectations of this test hold for a little-endian host, the needsbyteswap ones
    // included.
    EXPECT_EQ(xq_sys_isbigendian(), 0);
    EXPECT_EQ(xq_swap2(0x1234, 1), 0x3412);
    EXPECT_EQ(xq_swap2(0x1234, 0), 0x1234);
    EXPECT_EQ(xq_swap4(0x12345678u, 1), 0x78563412u);
    EXPECT_EQ(xq_swap4(0x12345678u, 0), 0x12345678u);
    // -2 is 0xFFFFFFFE; reversed, its bytes read FE FF FF FF.
    EXPECT_EQ(xq_swap4s(-2, 1), int32_t(0xFEFFFFFFu));
    EXPECT_EQ(xq_swap8(0x0102030405060708ull, 1), 0x0807060504030201ull);
    EXPECT_EQ(xq_swap8(0x0102030405060708ull, 0), 0x0102030405060708ull);
    EXPECT_EQ(xq_swap8s(-2, 1), int64_t(0xFEFFFFFFFFFFFFFFull));
    // Arrays rather than pointers to literals, since the string swaps work in place.
    char four[] = "abcd", eight[] = "abcdefgh";
    xq_swapstring4(four, 0);
    xq_swapstring8(eight, 0);
    EXPECT_STREQ(four, "abcd");
    EXPECT_STREQ(eight, "abcdefgh");
    xq_swapstring4(four, 1);
    xq_swapstring8(eight, 1);
    EXPECT_STREQ(four, "dcba");
    EXPECT_STREQ(eight, "hgfedcba");

    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    // A cleared description says little-endian, which matches the host, so no swap is needed until
    // bigendian is set.
    EXPECT_EQ(xq_soundfile_needsbyteswap(&sf), 0);
    sf.bigendian = 1;
    EXPECT_EQ(xq_soundfile_needsbyteswap(&sf), 1);
}

TEST_F(SoundFile, PositionedReadAndWrite)
{
    std::string path = dir.file("io.bin");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing at 4 first leaves a gap at the start that the next write fills, so each call must go
    // by its own offset and not by where the last one ended.
    EXPECT_EQ(xq_fd_write(fd, 4, "abcd", 4), 4);
    EXPECT_EQ(xq_fd_write(fd, 0, "wxyz", 4), 4);
    char got[8] = {};
    // The file has 8 bytes, so a read of 8 from offset 2 returns the 6 that exist and is not an
    // error.
    EXPECT_EQ(xq_fd_read(fd, 2, got, 8), 6);
    EXPECT_EQ(std::string(got, 6), "yzabcd");
    // A value that these calls have no cause to set; finding it again proves that short and empty
    // reads leave errno alone.
    errno = EDOM;
    EXPECT_EQ(xq_fd_read(fd, 100, got, 4), 0);  // past the end: lands, reads nothing
    EXPECT_EQ(errno, EDOM);                     // and that is no error
    EXPECT_EQ(xq_fd_read(fd, 6, got, 4), 2);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(xq_fd_read(fd, -1, got, 4), -1);   // the seek cannot land
    EXPECT_EQ(xq_fd_write(fd, -1, got, 4), -1);
    close(fd);
    // A closed descriptor gives -1, unlike a read past the end, which gives 0.
    EXPECT_EQ(xq_fd_read(fd, 0, got, 4), -1);
}

TEST_F(SoundFile, RawModeLimitsAndPositions)
{
    // L bytes, header H, skip s frames of 4 bytes
    std::string path = dir.file("raw.pcm");
    bytes content(1000);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = uint8_t(i);
    write_bytes(path, content);
    // The position is header + 4 * skip and the limit is what the 1000 bytes leave after it: 100 +
    // 40 = 140 leaves 860. In the last case the product would overflow, so the position stops at
    // INT32_MAX.
    struct { int headersize; size_t skip; int bytelimit; int position; } cases[] = {
        {0, 0, 1000, 0},
        {100, 0, 900, 100},
        {100, 10, 860, 140},
        {100, 225, 0, 1000},
        {100, 1000, 0, 4100},       // past the end: not an error, nothing left
        {2000, 0, 0, 2000},
        {0, SIZE_MAX / 2, 0, INT32_MAX},  // past the data: at most 2^31 - 1
    };
    for (const auto &c : cases) {
        t_xq_soundfile sf;
        xq_soundfile_clear(&sf);
        sf.headersize = c.headersize;
        sf.nchannels = 2;
        sf.bytespersample = 2;
        // In raw mode there is no header to take the format from, so the caller has to supply the
        // frame size that the skip is multiplied by.
        sf.bytesperframe = 4;
        int fd = open_path(path, &sf, c.skip);
        ASSERT_GE(fd, 0) << c.headersize << " " << c.skip;
        EXPECT_EQ(sf.fd, fd);
        EXPECT_EQ(sf.type, nullptr);
        EXPECT_EQ(sf.bytelimit, c.bytelimit) << c.headersize << " " << c.skip;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.position);
        close(fd);
    }
}

TEST_F(SoundFile, ClearedDescriptionReadsAWaveFileAsRawBytes)
{
    std::string path = dir.file("a.wav");
    write_bytes(path, riff_wave({chunk("fmt ", fmt_body(1, 1, 8000, 16)),
        chunk("data", bytes(10))}));
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    int fd = open_path(path, &sf);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sf.headersize, 0);
    // The 44 header bytes count as data here along with the 10 real ones.
    EXPECT_EQ(sf.bytelimit, 54);
    EXPECT_EQ(sf.type, nullptr);
    close(fd);

    // The same file again, now with detection: the limit drops to the 10 bytes of the data chunk
    // and reading starts after the header.
    sf = detect_description();
    fd = open_path(path, &sf);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sf.type, &wave);
    EXPECT_EQ(sf.headersize, 44);
    EXPECT_EQ(sf.bytelimit, 10);
    EXPECT_EQ(sf.samplerate, 8000);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 44);
    close(fd);
}

TEST_F(SoundFile, DetectedHeaderWithSkip)
{
    std::string path = dir.file("s.wav");
    write_bytes(path, riff_wave({chunk("fmt ", fmt_body(1, 2, 48000, 24)),
        chunk("data", bytes(60))}));
    // Two channels of 24 bits make 6-byte frames, so the 60 bytes hold 10. A skip of 3 leaves 42;
    // a skip of 11 leaves 0 and still opens, at offset 110 of a file of 104 bytes.
    struct { size_t skip; int bytelimit; } cases[] = {{0, 60}, {3, 42}, {10, 0}, {11, 0}};
    for (const auto &c : cases) {
        t_xq_soundfile sf = detect_description();
        int fd = open_path(path, &sf, c.skip);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sf.bytesperframe, 6);
        EXPECT_EQ(sf.bytelimit, c.bytelimit) << c.skip;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), int(44 + 6 * c.skip));
        close(fd);
    }
}

// Each failure: -1, fd -1 in the description, the descriptor closed and
// the reason in errno.
TEST_F(SoundFile, OpeningFailures)
{
    bytes good = riff_wave({chunk("fmt ", fmt_body(1, 1, 44100, 16)),
        chunk("data", bytes(4))});
    // Byte 30 lies inside the body of the fmt chunk, which runs from 20 to 36.
    bytes cut(good.begin(), good.begin() + 30);
    bytes not_wave = good;
    memcpy(&not_wave[8], "AVI ", 4);
    // The first four bytes decide between the errors. Without a full "RIFF" the type is unknown;
    // once it matches, whatever is wrong after it is a bad header, or an unsupported sample format
    // if the layout is sound.
    struct { const char *name; bytes content; int error; } cases[] = {
        {"empty", {}, XQ_SOUNDFILE_ERR_UNKNOWN_HEADER},
        {"three bytes", text("RIF"), XQ_SOUNDFILE_ERR_UNKNOWN_HEADER},
        {"not riff", text("FORM....AIFFCOMM................................"),
            XQ_SOUNDFILE_ERR_UNKNOWN_HEADER},
        {"riff alone", text("RIFF"), XQ_SOUNDFILE_ERR_BAD_HEADER},
        {"cut header", cut, XQ_SOUNDFILE_ERR_BAD_HEADER},
        {"not wave", not_wave, XQ_SOUNDFILE_ERR_BAD_HEADER},
        {"32-bit integer", riff_wave({chunk("fmt ", fmt_body(1, 1, 44100, 32)),
            chunk("data", bytes(4))}), XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("bad.wav");
        write_bytes(path, c.content);
        t_xq_soundfile sf = detect_description();
        int error = 0, fd = -1;
        errno = EIO;  // left from some earlier call: not the reason
        // The helper hands back errno and the number it opened, since the description no longer
        // holds that number after a failure.
        EXPECT_EQ(open_path(path, &sf, 0, &error, &fd), -1) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(sf.fd, -1) << c.name;
        EXPECT_FALSE(fd_is_open(fd)) << c.name;
    }
}

TEST_F(SoundFile, RawModeOnAnUnseekableFileGivesTheSystemError)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    // A stale number, so the -1 expected below has to come from the failing call.
    sf.fd = 42;
    EXPECT_EQ(xq_open_soundfile_via_fd(ends[0], &sf, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(sf.fd, -1);
    EXPECT_FALSE(fd_is_open(ends[0]));
    // Just the write end is left to close; the failing call has already closed the read end.
    close(ends[1]);
}

TEST_F(SoundFile, NamedTypeIsTheOnlyOneAsked)
{
    std::string path = dir.file("n.wav");
    write_bytes(path, riff_wave({chunk("fmt ", fmt_body(1, 1, 44100, 16)),
        chunk("data", bytes(4))}));
    t_xq_soundfile_type refuses = wave;
    // The file is a valid WAVE file that the registered type would accept. The copy refuses it, so
    // the open can fail only if the named type is asked and there is no fall back to the registry.
    refuses.isheader = [](const char *, size_t) { return 0; };
    t_xq_soundfile sf = detect_description();
    sf.type = &refuses;
    int error = 0, fd = -1;
    EXPECT_EQ(open_path(path, &sf, 0, &error, &fd), -1);
    EXPECT_EQ(error, XQ_SOUNDFILE_ERR_UNKNOWN_HEADER);
    EXPECT_FALSE(fd_is_open(fd));
}

TEST_F(SoundFile, OpeningByPathAndByPatch)
{
    write_bytes(dir.file("p.wav"), riff_wave({chunk("fmt ",
        fmt_body(1, 2, 22050, 16)), chunk("data", bytes(8))}));
    t_xq_soundfile sf = detect_description();
    int fd = xq_open_soundfile_via_namelist(dir.path().c_str(), "p.wav",
        nullptr, &sf, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sf.fd, fd);
    EXPECT_EQ(sf.samplerate, 22050);
    // One frame of 4 bytes is skipped, which leaves 4 of the 8 data bytes.
    EXPECT_EQ(sf.bytelimit, 4);
    close(fd);

    sf = detect_description();
    sf.fd = fd;  // still holding the number of the file closed above
    EXPECT_EQ(xq_open_soundfile_via_namelist(dir.path().c_str(), "missing.wav",
        nullptr, &sf, 0), -1);
    // A positive value is a system error; the library's own header codes are negative.
    EXPECT_GT(errno, 0);
    EXPECT_EQ(sf.fd, -1);

    // the stand-in host finds patch-relative names from the working folder
    sf = detect_description();
    fd = xq_open_soundfile_via_canvas(nullptr, dir.file("p.wav").c_str(), &sf, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sf.bytelimit, 8);
    close(fd);
    EXPECT_EQ(xq_open_soundfile_via_canvas(nullptr, "/nonexistent/x.wav", &sf, 0), -1);
}

TEST_F(SoundFile, CreatingAddsTheExtensionWhenItLacksOne)
{
    // Both ".wav" and the upper-case ".WAVE" count as the extension. The mixed-case ".Wav" does
    // not and gets a second one.
    struct { const char *given, *created; } cases[] = {
        {"take", "take.wav"},
        {"take.wav", "take.wav"},
        {"take.WAVE", "take.WAVE"},
        {"take.Wav", "take.Wav.wav"},
        {"take.wv", "take.wv.wav"},
    };
    for (const auto &c : cases) {
        t_xq_soundfile sf = description_to_write(2, 1);
        std::string given = dir.file(c.given);
        int fd = xq_create_soundfile(nullptr, given.c_str(), &sf);
        ASSERT_GE(fd, 0) << c.given;
        EXPECT_EQ(sf.fd, fd);
        EXPECT_EQ(sf.headersize, 44);
        close(fd);
        struct stat st;
        ASSERT_EQ(stat(dir.file(c.created).c_str(), &st), 0) << c.created;
        EXPECT_EQ(st.st_size, 44);
        // The first two cases create the same name, so a file left behind would let the second
        // pass without creating anything.
        std::filesystem::remove(dir.file(c.created));
    }
}

TEST_F(SoundFile, CreatingTruncatesAnOldFile)
{
    write_bytes(dir.file("old.wav"), bytes(5000, 1));
    // Four-byte samples take the 80-byte header, and that is all that remains of the 5000 old
    // bytes.
    t_xq_soundfile sf = description_to_write(4, 2);
    int fd = xq_create_soundfile(nullptr, dir.file("old.wav").c_str(), &sf);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(sf.headersize, 80);
    EXPECT_EQ(read_bytes(dir.file("old.wav")).size(), 80u);
}

TEST_F(SoundFile, CreatedFilesAreReadableAndWritableByEveryone)
{
    // The mask would hide permission bits, so it is cleared for the one call. It belongs to the
    // whole process and is put back before the assertion, which could leave the test early.
    mode_t old_mask = umask(0);
    t_xq_soundfile sf = description_to_write(2, 1);
    int fd = xq_create_soundfile(nullptr, dir.file("perm").c_str(), &sf);
    umask(old_mask);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(dir.file("perm.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(SoundFile, HeaderThatCannotBeWrittenLeavesNothingOpen)
{
    t_xq_soundfile_type fails = wave;
    // Stands in for a full disk. The opening itself succeeds, so the failure comes when a
    // descriptor is already open and has to be closed again.
    fails.writeheader = [](t_xq_soundfile *, size_t) { errno = ENOSPC; return -1; };
    t_xq_soundfile sf = description_to_write(2, 1);
    sf.type = &fails;
    // POSIX hands out the lowest free number, so the one just closed is the one that the new file
    // receives. The description cannot tell it afterwards because its fd is reset to -1.
    int next_fd = open("/dev/null", O_RDONLY);  // the number the new file gets
    ASSERT_GE(next_fd, 0);
    close(next_fd);
    EXPECT_EQ(xq_create_soundfile(nullptr, dir.file("full.wav").c_str(), &sf), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(sf.fd, -1);
    EXPECT_FALSE(fd_is_open(next_fd));
}

// A path of exactly `length` characters inside the scratch folder, its
// folders made (a single name may hold no more than 255 characters).
std::string long_path(const scratch_dir &dir, size_t length)
{
    std::string path = dir.path();
    // Each turn adds 200 characters and the loop stops when at most 200 remain for the last name,
    // which leaves room there for ".wav" too. `length` must exceed the folder's own path by at
    // least 2, or the subtraction below wraps or the name is empty.
    while (path.size() + 1 + 200 < length) {
        path += "/" + std::string(199, 'd');
        // An existing folder is not an error here, so the function can be called again for the
        // same path.
        std::filesystem::create_directory(path);
    }
    path += "/";
    return path + std::string(length - path.size(), 'n');
}

TEST_F(SoundFile, NameTooLongForTheExtensionFails)
{
    // 994 characters take ".wav" within the 998 that Pd's file calls
    // carry whole
    t_xq_soundfile sf = description_to_write(2, 1);
    int fd = xq_create_soundfile(nullptr, long_path(dir, 994).c_str(), &sf);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    EXPECT_TRUE(std::filesystem::exists(long_path(dir, 994) + ".wav"));

    // never cut to fit: 1000 characters whose first 990 end in ".wav"
    // would record into that shorter name
    std::string cut = long_path(dir, 986) + ".wav";
    cut += std::string(1000 - cut.size(), 'x');
    // 995 is the shortest length that fails, as 995 + 4 = 999 is over the 998; 1200 is too long
    // even without the extension.
    for (const std::string &name : {long_path(dir, 995), long_path(dir, 1200), cut}) {
        sf = description_to_write(2, 1);
        errno = 0;
        EXPECT_EQ(xq_create_soundfile(nullptr, name.c_str(), &sf), -1) << name.size();
        EXPECT_EQ(errno, ENAMETOOLONG) << name.size();
        EXPECT_EQ(sf.fd, -1);
    }
    // The shortened name must not exist, which shows that the long one was refused rather than
    // cut.
    EXPECT_FALSE(std::filesystem::exists(cut.substr(0, 990)));
}

TEST_F(SoundFile, NameOfAFolderFails)
{
    // "dir/" would become the hidden "dir/.wav", "." the file "..wav"
    std::filesystem::create_directory(dir.file("dir"));
    // A trailing slash and a last part of "." or ".." name a folder, whether directly or through
    // another folder, and are refused with EISDIR.
    for (const char *name : {"dir/", "dir/.", ".", "..", "dir/.."}) {
        t_xq_soundfile sf = description_to_write(2, 1);
        errno = 0;
        EXPECT_EQ(xq_create_soundfile(nullptr, dir.file(name).c_str(), &sf), -1) << name;
        EXPECT_EQ(errno, EISDIR) << name;
        EXPECT_EQ(sf.fd, -1);
    }
    // The error code alone would not show that a file was created before the refusal, so the names
    // that adding the extension would give are looked up too.
    EXPECT_FALSE(std::filesystem::exists(dir.file("dir/.wav")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("..wav")));
}

TEST_F(SoundFile, CreatingInAMissingFolderReportsTheSystemError)
{
    t_xq_soundfile sf = description_to_write(2, 1);
    // The missing parent folders are not made on the way; the error of the failed open reaches the
    // caller unchanged.
    EXPECT_EQ(xq_create_soundfile(nullptr, dir.file("no/such/x.wav").c_str(), &sf), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sf.fd, -1);
}

}  // namespace
