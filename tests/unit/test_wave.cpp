// The WAVE type: headers built byte by byte for the reader, the exact bytes
// of written and finished headers, and the file name extensions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "test_soundfile_fixtures.h"

namespace {

// Checks the WAVE code from both ends, through real files and by calling its functions directly.
// Reader tests build a file from chunks, open it with detection on, and compare the resulting
// description, errno and descriptor with a table row. Writer tests go the other way: they create a
// file, add sample bytes, finish or commit the header, and compare the bytes on disk with headers
// assembled field by field in this file. One test closes the loop by reading back what the writer
// produced. The fixture registers the sound file types before a test body runs and gives each test
// its own folder, so fixed names such as "h.wav" do not collide.
class Wave : public ::testing::Test {
protected:
    void SetUp() override { xq_test_register_types(); }
    scratch_dir dir;
};

// One accepted file and the description expected from it. headersize is the offset of the first
// sample byte, not a fixed constant: 12 bytes of RIFF header, plus each chunk in front of the
// data, plus the 8-byte data chunk header. bytelimit is the number of sample bytes the reader
// should report.
struct header_case {
    const char *name;
    bytes content;
    int samplerate, nchannels, bytespersample, headersize, bytelimit;
};

// A complete integer fmt chunk of 24 bytes, 8 of chunk header and 16 of body. Placed first in a
// file it puts the next chunk at offset 36 and that chunk's size field at 40, which is where the
// size 40 passed to with_size_field comes from.
bytes fmt16(uint32_t channels = 2, uint32_t rate = 48000, uint32_t bits = 16)
{
    return chunk("fmt ", fmt_body(1, channels, rate, bits));
}

// Overwrites four bytes in little-endian order and returns the changed copy; the argument is taken
// by value, so the caller's bytes stay as they were. The range at to at + 3 must already exist,
// since nothing is grown here. Offset 4 is the RIFF size, and 40 is the data size when a 24-byte
// fmt chunk comes directly before the data.
bytes with_size_field(bytes file, size_t at, uint32_t value)
{
    bytes v = le32(value);
    std::copy(v.begin(), v.end(), file.begin() + long(at));
    return file;
}

// Each row isolates one rule of the chunk walk. An odd chunk is followed by a pad byte: 12 + 24 +
// (8 + 7 + 1) + 8 gives a header size of 60. The walk stops at the data chunk, so a fmt chunk
// behind it is ignored and 44100 Hz, mono, 2 bytes are expected. A data size of 0xFFFFFFFF means
// the rest of the file in whole frames: 100 bytes at 6 per frame give 96. The size 0xFFFFFFFE gets
// no such treatment and is capped at INT32_MAX, although only 4 bytes follow.
TEST_F(Wave, ReadsHeadersBuiltByteByByte)
{
    // The first 40 bytes remain a valid extensible body and the rest is filler. The walk must
    // still skip by the declared size, so the samples start at 12 + 208 + 8 = 228.
    bytes long_fmt_body = extensible_body(2, 96000, 24, 1);
    long_fmt_body.resize(200, 0xAB);  // longer than the reader's buffer
    header_case cases[] = {
        {"plain", riff_wave({fmt16(), chunk("data", bytes(40))}), 48000, 2, 2, 44, 40},
        {"odd chunk between fmt and data",
            riff_wave({fmt16(1, 44100, 24), chunk("LIST", bytes(7, 'x')),
                chunk("data", bytes(30))}), 44100, 1, 3, 60, 30},
        {"data before any fmt", riff_wave({chunk("data", bytes(12)), fmt16(6, 8000, 24)}),
            44100, 1, 2, 20, 12},
        {"odd data size", riff_wave({fmt16(1, 48000, 24), chunk("data", bytes(15))}),
            48000, 1, 3, 44, 16},
        {"data size never filled in",
            with_size_field(riff_wave({fmt16(), chunk("data", bytes(100))}), 40, 0xFFFFFFFF),
            48000, 2, 2, 44, 100},
        // a take cut off in the middle of a frame, before its first commit
        {"data size never filled in, a frame cut short",
            with_size_field(with_size_field(riff_wave({fmt16(2, 48000, 24),
                chunk("data", bytes(100))}), 40, 0xFFFFFFFF), 4, 0xFFFFFFFF),
            48000, 2, 3, 44, 96},
        {"format tag 3 with 16-bit samples",
            riff_wave({chunk("fmt ", fmt_body(3, 1, 22050, 16)), chunk("data", bytes(8))}),
            22050, 1, 2, 44, 8},
        {"format tag 3 with 24-bit samples",
            riff_wave({chunk("fmt ", fmt_body(3, 2, 44100, 24)), chunk("data", bytes(12))}),
            44100, 2, 3, 44, 12},
        {"bits rounded down to whole bytes",
            riff_wave({chunk("fmt ", fmt_body(1, 1, 48000, 20)), chunk("data", bytes(8))}),
            48000, 1, 2, 44, 8},
        {"float tag, 32 bits", riff_wave({chunk("fmt ", fmt_body(3, 2, 48000, 32)),
            chunk("fact", le32(4)), chunk("data", bytes(16))}), 48000, 2, 4, 56, 16},
        {"float tag, 64 bits", riff_wave({chunk("fmt ", fmt_body(3, 1, 48000, 64)),
            chunk("data", bytes(16))}), 48000, 1, 8, 44, 16},
        {"extensible integer 24 bits",
            riff_wave({chunk("fmt ", extensible_body(4, 48000, 24, 1)), chunk("data", bytes(24))}),
            48000, 4, 3, 68, 24},
        {"extensible float sub-format with 16-bit samples",
            riff_wave({chunk("fmt ", extensible_body(2, 48000, 16, 3)), chunk("data", bytes(8))}),
            48000, 2, 2, 68, 8},
        {"extensible float 32 bits",
            riff_wave({chunk("fmt ", extensible_body(1, 48000, 32, 3)), chunk("data", bytes(8))}),
            48000, 1, 4, 68, 8},
        {"extensible float 64 bits",
            riff_wave({chunk("fmt ", extensible_body(3, 44100, 64, 3)), chunk("data", bytes(48))}),
            44100, 3, 8, 68, 48},
        {"format chunk longer than the buffer",
            riff_wave({chunk("fmt ", long_fmt_body), chunk("data", bytes(12))}),
            96000, 2, 3, 228, 12},
        {"fmt chunk repeated: the last one before data counts",
            riff_wave({fmt16(1, 8000, 16), fmt16(2, 16000, 24), chunk("data", bytes(6))}),
            16000, 2, 3, 68, 6},
        {"data size past the largest file position",
            with_size_field(riff_wave({fmt16(), chunk("data", bytes(4))}), 40, 0xFFFFFFFE),
            48000, 2, 2, 44, INT32_MAX},
    };
    for (const auto &c : cases) {
        // The same name is reused for each row; write_bytes truncates the file, so nothing of a
        // longer earlier row remains.
        std::string path = dir.file("h.wav");
        write_bytes(path, c.content);
        t_xq_soundfile sf = detect_description();
        int fd = open_path(path, &sf);
        // A failed open ends the whole test here, because the checks below need a valid descriptor
        // and a filled description.
        ASSERT_GE(fd, 0) << c.name << ": " << xq_soundfile_strerror(errno);
        EXPECT_EQ(sf.fd, fd);
        EXPECT_EQ(sf.type, &wave) << c.name;
        EXPECT_EQ(sf.samplerate, c.samplerate) << c.name;
        EXPECT_EQ(sf.nchannels, c.nchannels) << c.name;
        EXPECT_EQ(sf.bytespersample, c.bytespersample) << c.name;
        EXPECT_EQ(sf.bytesperframe, c.nchannels * c.bytespersample) << c.name;
        EXPECT_EQ(sf.headersize, c.headersize) << c.name;
        EXPECT_EQ(sf.bytelimit, c.bytelimit) << c.name;
        EXPECT_EQ(sf.bigendian, 0) << c.name;
        // The open must also leave the file position on the first sample byte, so that a caller
        // can read on without seeking.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.headersize) << c.name;
        // After a successful open the descriptor still belongs to the caller.
        close(fd);
    }
}

// One file that must not open, with the error code expected in errno.
struct refused_case {
    const char *name;
    bytes content;
    int error;
};

TEST_F(Wave, RefusesHeadersWithTheirReason)
{
    // Cutting the body to 24 bytes removes the sub-format code, which starts exactly at byte 24,
    // while the tag still says extensible.
    bytes ext24 = extensible_body(2, 48000, 24, 1);
    ext24.resize(24);
    // Built by hand because only the chunk header is wanted: an identifier and a size of 0, with
    // no body.
    bytes zero_size_fmt = text("fmt ");
    append(zero_size_fmt, le32(0));
    // a chunk whose size makes the walk wrap around 32 bits back to "fmt "
    bytes wrap = riff_wave({fmt16(), chunk("JUNK", {}, 0xFFFFFFF8u - 36 + 12),
        chunk("data", bytes(4))});
    bytes only_fmt = riff_wave({fmt16()});
    // In the wrapping case JUNK starts at offset 36 and declares 0xFFFFFFE0 bytes. The next chunk
    // would be at 36 + 8 + 0xFFFFFFE0 = 0x10000000C, which is 12 in 32-bit arithmetic, the offset
    // of "fmt ". A walk computed in 32 bits would circle there without end. The last row keeps 30
    // of 36 bytes, so 10 of the 16 format bytes are present.
    refused_case cases[] = {
        {"32-bit integer", riff_wave({fmt16(1, 48000, 32), chunk("data", bytes(4))}),
            XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
        {"8-bit integer", riff_wave({fmt16(1, 48000, 8), chunk("data", bytes(4))}),
            XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
        {"extensible integer 32 bits",
            riff_wave({chunk("fmt ", extensible_body(2, 48000, 32, 1)), chunk("data", bytes(8))}),
            XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
        {"extensible integer 64 bits",
            riff_wave({chunk("fmt ", extensible_body(1, 48000, 64, 1)), chunk("data", bytes(8))}),
            XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
        {"extensible with an unknown sub-format",
            riff_wave({chunk("fmt ", extensible_body(2, 48000, 16, 2)), chunk("data", bytes(8))}),
            XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
        {"extensible format chunk of 24 bytes",
            riff_wave({chunk("fmt ", ext24), chunk("data", bytes(8))}),
            XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
        {"format tag 2", riff_wave({chunk("fmt ", fmt_body(2, 1, 8000, 16)),
            chunk("data", bytes(8))}), XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
        {"empty format chunk", riff_wave({zero_size_fmt, chunk("data", bytes(8))}),
            XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
        {"zero channels", riff_wave({fmt16(0), chunk("data", bytes(8))}),
            XQ_SOUNDFILE_ERR_BAD_HEADER},
        {"no data chunk", riff_wave({fmt16()}), XQ_SOUNDFILE_ERR_BAD_HEADER},
        {"chunk runs past the end", riff_wave({fmt16(), chunk("LIST", bytes(4), 4000),
            chunk("data", bytes(8))}), XQ_SOUNDFILE_ERR_BAD_HEADER},
        {"chunk size wraps 32 bits", wrap, XQ_SOUNDFILE_ERR_BAD_HEADER},
        {"chunk size of 0xFFFFFFFF", riff_wave({fmt16(), chunk("JUNK", {}, 0xFFFFFFFF),
            chunk("data", bytes(8))}), XQ_SOUNDFILE_ERR_BAD_HEADER},
        {"format body cut short", bytes(only_fmt.begin(), only_fmt.begin() + 30),
            XQ_SOUNDFILE_ERR_BAD_HEADER},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("r.wav");
        write_bytes(path, c.content);
        t_xq_soundfile sf = detect_description();
        // open_path copies errno directly after the call, before the checks and messages below can
        // change it.
        int error = 0, fd = -1;
        EXPECT_EQ(open_path(path, &sf, 0, &error, &fd), -1) << c.name;
        EXPECT_EQ(error, c.error) << c.name << ": " << xq_soundfile_strerror(error);
        EXPECT_EQ(sf.fd, -1) << c.name;
        // On refusal the open call closes the descriptor it was given, so the test must not close
        // it again.
        EXPECT_FALSE(fd_is_open(fd)) << c.name;
    }
}

// Called directly, the reader stores an error code only for a format it
// refuses; a header cut short leaves errno as the caller had it.
TEST_F(Wave, ReaderSetsErrnoOnlyForARefusedFormat)
{
    bytes good = riff_wave({fmt16(), chunk("data", bytes(8))});
    bytes not_wave = good;
    // Bytes 8 to 11 hold the form type. "RIFF" stays in place, so only the reader's own check of
    // the form can turn this file down.
    memcpy(&not_wave[8], "AVI ", 4);
    // The cuts fall at different stages: 11 bytes is one short of the 12-byte RIFF header, 16
    // leaves half of the first chunk header, and 30 leaves 10 of the 16 format bytes.
    refused_case cases[] = {
        {"eleven bytes", bytes(good.begin(), good.begin() + 11), EDOM},
        {"not wave", not_wave, EDOM},
        {"chunk header cut", bytes(good.begin(), good.begin() + 16), EDOM},
        {"format body cut", bytes(good.begin(), good.begin() + 30), EDOM},
        {"no data chunk", riff_wave({fmt16()}), EDOM},
        {"32-bit integer", riff_wave({fmt16(1, 48000, 32), chunk("data", bytes(4))}),
            XQ_SOUNDFILE_ERR_SAMPLE_FORMAT},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("e.wav");
        write_bytes(path, c.content);
        t_xq_soundfile sf = detect_description();
        // The reader works on the descriptor stored in the description. Calling it this way
        // bypasses the open function, so the code it leaves in errno is seen unaltered.
        sf.fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(sf.fd, 0);
        // EDOM is an arithmetic error that file reading does not produce, so finding it afterwards
        // shows that errno was left alone. It has to be set after open, directly before the call
        // under test.
        errno = EDOM;
        EXPECT_EQ(xq_wave_readheader(&sf), 0) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        // The reader itself does not take over the descriptor on failure, unlike the open
        // function, so it is closed here.
        close(sf.fd);
    }
}

// Only the first four characters decide, and fewer than four are not enough. The endianness result
// stays 0 for the requests -1, 0 and 1, as WAVE samples are little-endian.
TEST(WaveType, RecognisesRiffOnly)
{
    EXPECT_EQ(xq_wave_isheader("RIFF", 4), 1);
    EXPECT_EQ(xq_wave_isheader("RIFFxxxxAVI ", 12), 1);  // the form is the reader's
    EXPECT_EQ(xq_wave_isheader("RIF", 3), 0);
    EXPECT_EQ(xq_wave_isheader("RIFX", 4), 0);
    EXPECT_EQ(xq_wave_isheader("FORM", 4), 0);
    EXPECT_EQ(xq_wave_endianness(-1, 2), 0);
    EXPECT_EQ(xq_wave_endianness(1, 4), 0);
    EXPECT_EQ(xq_wave_endianness(0, 3), 0);
}

TEST(WaveType, Extensions)
{
    // Both spellings count in all lower or all upper case, but not mixed as in "a.Wav". Something
    // must stand before the dot, so ".wav" alone has no extension.
    struct { const char *name; int has; } names[] = {
        {"a.wav", 1}, {"a.WAV", 1}, {"a.wave", 1}, {"a.WAVE", 1},
        {".wav", 0}, {".wave", 0}, {"x.wave", 1}, {"a.Wav", 0}, {"a.wv", 0},
        {"a.wav.txt", 0}, {"wav", 0}, {"", 0},
    };
    // The size of 1000 is far beyond the names, so the scan has to stop at the terminator.
    for (const auto &n : names)
        EXPECT_EQ(xq_wave_hasextension(n.name, 1000), n.has) << n.name;
    // only `size` characters are looked at
    EXPECT_EQ(xq_wave_hasextension("take.wav.aiff", 8), 1);
    // Seven characters leave "take.wa".
    EXPECT_EQ(xq_wave_hasextension("take.wav", 7), 0);

    // The size given includes the terminator: 5 characters, 4 for ".wav" and 1 for the end make
    // 10. With 9 the call refuses and must leave the name unchanged.
    char name[20] = "abcde";
    EXPECT_EQ(xq_wave_addextension(name, 9), 0);
    EXPECT_STREQ(name, "abcde");
    EXPECT_EQ(xq_wave_addextension(name, 10), 1);
    EXPECT_STREQ(name, "abcde.wav");
}

// The expected 44-byte header for 2- and 3-byte integer samples. It is spelled out field by field,
// apart from fmt_body and chunk, so that a mistake in those helpers cannot hide one in the writer.
// datafield is the data size already rounded up to even.
bytes plain_header(uint32_t channels, uint32_t rate, uint32_t bytespersample, uint32_t datafield)
{
    bytes h = text("RIFF");
    // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 = 36, plus the data.
    append(h, le32(36 + datafield));
    append(h, text("WAVEfmt "));
    append(h, le32(16));
    append(h, le16(1));
    append(h, le16(channels));
    append(h, le32(rate));
    append(h, le32(rate * channels * bytespersample));
    append(h, le16(channels * bytespersample));
    append(h, le16(bytespersample * 8));
    append(h, text("data"));
    append(h, le32(datafield));
    return h;
}

// The expected 80-byte header for 4- and 8-byte float samples: 12 for RIFF, 48 for the fmt chunk,
// 12 for fact and 8 for the data chunk header. samples counts over all channels, so 1000 stereo
// frames give 2000.
bytes extensible_header(uint32_t channels, uint32_t rate, uint32_t bytespersample,
    uint32_t samples, uint32_t datafield)
{
    bytes h = text("RIFF");
    append(h, le32(72 + datafield));
    append(h, text("WAVEfmt "));
    append(h, le32(40));
    append(h, le16(0xFFFE));
    append(h, le16(channels));
    append(h, le32(rate));
    append(h, le32(rate * channels * bytespersample));
    append(h, le16(channels * bytespersample));
    append(h, le16(bytespersample * 8));
    // Counts the extension bytes that follow: 2 for the valid bits, 4 for the channel mask and 16
    // for the sub-format.
    append(h, le16(22));
    append(h, le16(bytespersample * 8));
    append(h, le32(0));
    // The first two bytes are the format code, 3 for float; the other 14 are the fixed tail that
    // extensible_body also appends.
    append(h, {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                  0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    append(h, text("fact"));
    append(h, le32(4));
    append(h, le32(samples));
    append(h, text("data"));
    append(h, le32(datafield));
    return h;
}

// Creates a file, writes nframes of counter bytes after the header and
// finishes the header; returns the file's bytes.
bytes record(const std::string &path, t_xq_soundfile sf, size_t nframes)
{
    // The description is this function's own copy, so the header size stored by the call does not
    // reach the caller. The checks are EXPECT because the ASSERT macros cannot be used in a
    // function that returns a value.
    int fd = xq_create_soundfile(nullptr, path.c_str(), &sf);
    EXPECT_GE(fd, 0);
    bytes data(nframes * size_t(sf.bytesperframe));
    // The pattern ends in a nonzero byte for the odd lengths used here, 99 for 15 bytes and 179
    // for 63, so a zero pad byte cannot be mistaken for data.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + 1);
    EXPECT_EQ(xq_fd_write(fd, sf.headersize, data.data(), data.size()),
        ssize_t(data.size()));
    // Finishing comes after the data, since it fills in the sizes and adds the pad byte behind an
    // odd number of data bytes.
    EXPECT_EQ(xq_wave_updateheader(&sf, nframes), 1);
    close(fd);
    return read_bytes(path);
}

TEST_F(Wave, WrittenHeadersMatchTheLayoutsByteForByte)
{
    // Widths 2 and 3 lead to the plain layout, 4 and 8 to the extensible one. The odd totals are 3
    // x 1 x 5 = 15 and 3 x 3 x 7 = 63 bytes; two rows record no frames at all.
    struct { int bps, channels, rate; size_t frames; } cases[] = {
        {2, 1, 44100, 0}, {2, 2, 48000, 100}, {3, 1, 48000, 5}, {3, 3, 96000, 7},
        {4, 2, 48000, 1000}, {8, 1, 44100, 3}, {4, 64, 48000, 2}, {3, 1, 8000, 0},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("w.wav");
        t_xq_soundfile sf = description_to_write(c.bps, c.channels, c.rate);
        // first the provisional header for 0 frames
        int fd = xq_create_soundfile(nullptr, path.c_str(), &sf);
        ASSERT_GE(fd, 0);
        close(fd);
        bool extensible = c.bps >= 4;
        bytes zero = extensible ? extensible_header(c.channels, c.rate, c.bps, 0, 0)
                                : plain_header(c.channels, c.rate, c.bps, 0);
        EXPECT_EQ(read_bytes(path), zero) << c.bps << "x" << c.channels;
        EXPECT_EQ(sf.headersize, int(zero.size()));

        // Starts from a fresh description, because creating the file above has already changed sf.
        bytes file = record(path, description_to_write(c.bps, c.channels, c.rate), c.frames);
        uint32_t databytes = uint32_t(c.frames * c.bps * c.channels);
        // Rounds up to even, so 63 data bytes give a field of 64 and a file of 44 + 64 = 108
        // bytes. The size field counts the pad byte too.
        uint32_t field = databytes + (databytes & 1);
        bytes header = extensible
            ? extensible_header(c.channels, c.rate, c.bps, uint32_t(c.channels * c.frames), field)
            : plain_header(c.channels, c.rate, c.bps, field);
        // Must hold before the slice below, which would run past the end of a shorter file.
        ASSERT_EQ(file.size(), header.size() + field) << c.bps << "x" << c.channels;
        EXPECT_EQ(bytes(file.begin(), file.begin() + long(header.size())), header)
            << c.bps << "x" << c.channels << " " << c.frames;
        if (databytes & 1) {
            EXPECT_EQ(file.back(), 0);
        }
    }
}

TEST_F(Wave, RecordedFilesOfTheExamples)
{
    // 24-bit mono, 5 frames: data size field 16, RIFF size 52, pad at 59
    bytes mono = record(dir.file("m.wav"), description_to_write(3, 1, 48000), 5);
    ASSERT_EQ(mono.size(), 60u);
    EXPECT_EQ(bytes(mono.begin() + 40, mono.begin() + 44), le32(16));
    EXPECT_EQ(bytes(mono.begin() + 4, mono.begin() + 8), le32(52));
    EXPECT_EQ(mono[59], 0);

    // 32-bit float stereo, 1000 frames: fact 2000, data 8000, RIFF 8072
    bytes stereo = record(dir.file("s.wav"), description_to_write(4, 2, 48000), 1000);
    ASSERT_EQ(stereo.size(), 8080u);
    // In the extensible layout the fact chunk starts at 60 with its count at 68, and the data
    // chunk starts at 72 with its size at 76.
    EXPECT_EQ(bytes(stereo.begin() + 68, stereo.begin() + 72), le32(2000));
    EXPECT_EQ(bytes(stereo.begin() + 76, stereo.begin() + 80), le32(8000));
    EXPECT_EQ(bytes(stereo.begin() + 4, stereo.begin() + 8), le32(8072));
}

TEST_F(Wave, FinishingTakesTheLayoutFromTheSampleWidth)
{
    // the header size left in the description does not move the fields
    std::string path = dir.file("f.wav");
    t_xq_soundfile sf = description_to_write(4, 2, 48000);
    int fd = xq_create_soundfile(nullptr, path.c_str(), &sf);
    ASSERT_GE(fd, 0);
    // 44 is the size of the plain layout, while 4-byte samples use the 80-byte one. Field offsets
    // derived from this value would land inside the fmt chunk.
    sf.headersize = 44;
    // No samples were written: the sizes come from the frame count alone, 3 x 2 = 6 samples and 24
    // bytes. The data size is even, so no pad byte is added and the file stays 80 bytes long.
    EXPECT_EQ(xq_wave_updateheader(&sf, 3), 1);
    close(fd);
    EXPECT_EQ(read_bytes(path), extensible_header(2, 48000, 4, 6, 24));
}

// A take while it records: created with sizes "not known yet", then
// committed while its data still grows, a frame cut short behind it.
TEST_F(Wave, CommittedHeadersCountTheFramesAndTouchNoData)
{
    for (bool rf64 : {false, true}) {
        std::string path = dir.file("c.wav");
        t_xq_soundfile sf = description_to_write(3, 1, 48000);
        // The last argument replaces the default header writer with one that marks the sizes as
        // unknown.
        int fd = xq_create_soundfile(nullptr, path.c_str(), &sf,
            rf64 ? xq_wave_writeheader_unknown_rf64 : xq_wave_writeheader_unknown);
        ASSERT_GE(fd, 0);
        const int header = rf64 ? 80 : 44;
        ASSERT_EQ(sf.headersize, header);
        bytes unknown = with_size_field(with_size_field(plain_header(1, 48000, 3, 0),
            4, 0xFFFFFFFF), 40, 0xFFFFFFFF);
        bytes file = read_bytes(path);
        EXPECT_EQ(bytes(file.begin(), file.begin() + 4), text("RIFF")) << rf64;
        EXPECT_EQ(bytes(file.begin() + 4, file.begin() + 8), le32(0xFFFFFFFF)) << rf64;
        // Nothing follows the header yet, and in both variants it ends with the data size field,
        // so the last four bytes of the file are that field.
        EXPECT_EQ(bytes(file.end() - 4, file.end()), le32(0xFFFFFFFF)) << rf64;
        if (!rf64) {
            EXPECT_EQ(file, unknown);
        }
        // 5 whole frames (15 bytes, odd) and 2 bytes of the sixth
        bytes data(17, 0x5A);
        ASSERT_EQ(xq_fd_write(fd, header, data.data(), data.size()), ssize_t(data.size()));
        // Commits only the whole frames; the two bytes of the sixth are on disk but not counted.
        ASSERT_EQ(xq_wave_commitheader(&sf, 5, rf64), 1);
        close(fd);
        file = read_bytes(path);
        // The length must stay at header + 17. Padding the 15 counted bytes, as finishing does,
        // would put a zero over the first byte of the sixth frame.
        ASSERT_EQ(file.size(), size_t(header) + 17) << rf64;
        EXPECT_EQ(bytes(file.begin() + header, file.end()), data) << "no pad byte over the data";
        // The field still holds the even size, 15 rounded up to 16, although the byte at that
        // place belongs to the next frame.
        EXPECT_EQ(bytes(file.begin() + header - 4, file.begin() + header), le32(16)) << rf64;
        // The RIFF size follows the same rounded value: 44 - 8 + 16 = 52, or 88 with the 80-byte
        // header.
        EXPECT_EQ(bytes(file.begin() + 4, file.begin() + 8), le32(uint32_t(header - 8 + 16)));
        if (!rf64) {
            EXPECT_EQ(bytes(file.begin(), file.begin() + 44), plain_header(1, 48000, 3, 16));
        }
    }
}

TEST_F(Wave, OurReaderReadsWhatWeWrite)
{
    for (int bps : {2, 3, 4, 8}) {
        std::string path = dir.file("rw.wav");
        record(path, description_to_write(bps, 3, 32000), 11);
        t_xq_soundfile sf = detect_description();
        int fd = open_path(path, &sf);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sf.samplerate, 32000);
        EXPECT_EQ(sf.nchannels, 3);
        EXPECT_EQ(sf.bytespersample, bps);
        EXPECT_EQ(sf.headersize, bps >= 4 ? 80 : 44);
        // 11 frames of 3 channels are 33 samples. Only the 3-byte width gives an odd total, 99,
        // for which the reader reports 100 because the size field includes the pad byte.
        int databytes = 33 * bps;
        EXPECT_EQ(sf.bytelimit, databytes + (databytes & 1));
        close(fd);
    }
}

TEST_F(Wave, WriteFailuresAreReported)
{
    std::string path = dir.file("ro.wav");
    write_bytes(path, {});
    t_xq_soundfile sf = description_to_write(2, 1, 48000);
    // A read-only descriptor makes the writes fail whatever the permissions of the file are. The
    // two functions report this differently: -1 from writing the header, 0 from updating it.
    sf.fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(xq_wave_writeheader(&sf, 0), -1);
    EXPECT_EQ(xq_wave_updateheader(&sf, 10), 0);
    close(sf.fd);
}

}  // namespace
