// The WAVE type against readers and writers that no one here wrote: files
// made by sox open with the right format and convert to the samples that
// libsndfile reads from them; files we write are read back by libsndfile
// and soxi with the right format, frame count and samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sndfile.h>
#include <sys/stat.h>

#include "test_soundfile_fixtures.h"

namespace {

class WaveOracle : public ::testing::Test {
protected:
    void SetUp() override { xq_test_register_types(); }
    scratch_dir dir;
};

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Every frame of a file as libsndfile reads it, channels interleaved.
std::vector<float> libsndfile_samples(const std::string &path, SF_INFO *info)
{
    *info = SF_INFO{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, info);
    if (!f)
        return {};
    std::vector<float> samples(size_t(info->frames * info->channels));
    sf_readf_float(f, samples.data(), info->frames);
    sf_close(f);
    return samples;
}

// Opens a file with our reader and converts all of its frames.
std::vector<float> our_samples(const std::string &path, t_xq_soundfile *sf)
{
    *sf = detect_description();
    int fd = open_path(path, sf);
    if (fd < 0)
        return {};
    size_t nframes = size_t(sf->bytelimit / sf->bytesperframe);
    bytes data(nframes * size_t(sf->bytesperframe));
    xq_fd_read(fd, sf->headersize, data.data(), data.size());
    close(fd);
    std::vector<std::vector<t_sample>> channels(size_t(sf->nchannels),
        std::vector<t_sample>(nframes));
    std::vector<t_sample *> vecs;
    for (auto &c : channels)
        vecs.push_back(c.data());
    xq_soundfile_xferin_sample(sf, sf->nchannels, vecs.data(), 0, data.data(), nframes);
    std::vector<float> interleaved;
    for (size_t j = 0; j < nframes; j++)
        for (auto &c : channels)
            interleaved.push_back(c[j]);
    return interleaved;
}

struct sox_case {
    int channels;
    const char *options;
    int bytespersample;
    bool extensible;  // extensible format chunk, as sndfile-info tells
};

TEST_F(WaveOracle, SoxFilesOpenWithTheirFormatAndSamples)
{
    constexpr int frames = 100;
    sox_case cases[] = {
        {1, "-b 16 -e signed-integer", 2, false},
        {2, "-b 16 -e signed-integer", 2, false},
        {4, "-b 16 -e signed-integer", 2, true},
        {4, "-b 16 -e signed-integer -t wavpcm", 2, false},
        {1, "-b 24 -e signed-integer", 3, true},
        {2, "-b 24 -e signed-integer -t wavpcm", 3, false},
        {6, "-b 24 -e signed-integer", 3, true},
        {1, "-b 32 -e floating-point", 4, false},
        {2, "-b 32 -e floating-point", 4, false},
        {3, "-b 32 -e floating-point", 4, false},
        {1, "-b 64 -e floating-point", 8, false},
        {8, "-b 64 -e floating-point", 8, false},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("sox.wav");
        std::string label = std::to_string(c.channels) + " channels " + c.options;
        // a different signal in each channel, at a rate the defaults lack
        std::string command = "sox -D -r 22050 -c " + std::to_string(c.channels) +
            " -n " + c.options + " " + path + " synth " + std::to_string(frames) +
            "s sine 100-9000 sine 3000 square 200 sawtooth 50 sine 10 sine 7000"
            " sine 11 sine 50-20 gain -1 2>&1";
        ASSERT_EQ(run(command), "") << command;
        std::string info = run("sndfile-info " + path);
        ASSERT_EQ(info.find("WAVE_FORMAT_EXTENSIBLE") != std::string::npos, c.extensible)
            << label << "\n" << info;

        t_xq_soundfile sf;
        std::vector<float> ours = our_samples(path, &sf);
        int bpf = c.channels * c.bytespersample;
        EXPECT_EQ(sf.samplerate, 22050) << label;
        EXPECT_EQ(sf.nchannels, c.channels) << label;
        EXPECT_EQ(sf.bytespersample, c.bytespersample) << label;
        EXPECT_EQ(sf.bytelimit, frames * bpf) << label;
        // sox puts the sample data last
        EXPECT_EQ(sf.headersize, file_size(path) - frames * bpf) << label;

        SF_INFO sfinfo;
        std::vector<float> theirs = libsndfile_samples(path, &sfinfo);
        ASSERT_EQ(sfinfo.frames, frames);
        EXPECT_GT(*std::max_element(theirs.begin(), theirs.end()), 0.1f) << label;
        EXPECT_EQ(ours, theirs) << label;
    }
}

struct write_case {
    int bytespersample, channels;
    size_t frames;
    int subtype;
};

TEST_F(WaveOracle, WrittenFilesReadBackInLibsndfileAndSox)
{
    write_case cases[] = {
        {2, 1, 1000, SF_FORMAT_PCM_16},
        {2, 2, 777, SF_FORMAT_PCM_16},
        {3, 1, 5, SF_FORMAT_PCM_24},       // odd data: a pad byte
        {3, 2, 300, SF_FORMAT_PCM_24},
        {3, 5, 33, SF_FORMAT_PCM_24},
        {4, 2, 1000, SF_FORMAT_FLOAT},
        {4, 7, 10, SF_FORMAT_FLOAT},
        {8, 1, 250, SF_FORMAT_DOUBLE},
        {8, 3, 64, SF_FORMAT_DOUBLE},
        {2, 1, 0, SF_FORMAT_PCM_16},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("ours.wav");
        t_xq_soundfile sf = description_to_write(c.bytespersample, c.channels, 44100);
        int fd = xq_create_soundfile(nullptr, path.c_str(), &sf);
        ASSERT_GE(fd, 0);

        // a distinct value in every sample, each a multiple of 1/32768
        std::vector<std::vector<t_sample>> channels(size_t(c.channels),
            std::vector<t_sample>(c.frames));
        std::vector<t_sample *> vecs;
        for (int ch = 0; ch < c.channels; ch++) {
            for (size_t j = 0; j < c.frames; j++)
                channels[ch][j] = float(int((j * 13 + ch * 4099) % 65535) - 32767) / 32768;
            vecs.push_back(channels[ch].data());
        }
        bytes data(c.frames * size_t(sf.bytesperframe));
        xq_soundfile_xferout_sample(&sf, vecs.data(), data.data(), c.frames);
        ASSERT_EQ(xq_fd_write(fd, sf.headersize, data.data(), data.size()),
            ssize_t(data.size()));
        ASSERT_EQ(xq_wave_updateheader(&sf, c.frames), 1);
        close(fd);

        std::string label = std::to_string(c.bytespersample) + " bytes x " +
            std::to_string(c.channels) + ", " + std::to_string(c.frames) + " frames";
        SF_INFO info;
        std::vector<float> theirs = libsndfile_samples(path, &info);
        int container = c.bytespersample >= 4 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
        EXPECT_EQ(info.format, container | c.subtype) << label;
        EXPECT_EQ(info.channels, c.channels) << label;
        EXPECT_EQ(info.samplerate, 44100) << label;
        EXPECT_EQ(info.frames, sf_count_t(c.frames)) << label;
        std::vector<float> expected;
        for (size_t j = 0; j < c.frames; j++)
            for (int ch = 0; ch < c.channels; ch++)
                expected.push_back(channels[ch][j]);
        EXPECT_EQ(theirs, expected) << label;

        // soxi warns "wave header missing extended part of fmt chunk" on
        // the extensible float layout, and reads it all the same
        std::string soxi = run("soxi -s " + path + " 2>/dev/null; soxi -c " + path +
            " 2>/dev/null; soxi -b " + path + " 2>/dev/null");
        EXPECT_EQ(soxi, std::to_string(c.frames) + "\n" + std::to_string(c.channels) + "\n" +
            std::to_string(c.bytespersample * 8) + "\n") << label;
        if (c.frames > 0) {  // it complains of a short read on no samples
            std::string warnings = run("sndfile-info " + path +
                " 2>&1 | grep -i -E 'warn|error|bad' ");
            EXPECT_EQ(warnings, "") << label;
        }
    }
}

TEST_F(WaveOracle, FilesOfPdsOwnRecorderReadAsRecorded)
{
    // Pd's [writesf~] records a counter n / 32768 (left) and its negation
    // (right) for 100 ms in three widths, all three at once.
    std::string patch = std::string(XQ_TEST_DATA_DIR) + "/patches/sf_peer_writesf.pd";
    std::string command;
    for (int width : {2, 3, 4})
        command += "timeout 20 pd -nogui -nosound -noprefs -stderr -r 48000 -open " + patch +
            " -send \"xq_peer_open list -bytes " + std::to_string(width) + " " +
            dir.file("pd" + std::to_string(width) + ".wav") + "\" >/dev/null 2>&1 & ";
    ASSERT_EQ(std::system((command + "wait").c_str()), 0);
    for (int width : {2, 3, 4}) {
        std::string path = dir.file("pd" + std::to_string(width) + ".wav");
        t_xq_soundfile sf;
        std::vector<float> samples = our_samples(path, &sf);
        EXPECT_EQ(sf.samplerate, 48000) << width;
        EXPECT_EQ(sf.nchannels, 2) << width;
        EXPECT_EQ(sf.bytespersample, width) << width;
        EXPECT_EQ(sf.headersize, width == 4 ? 80 : 44) << width;
        size_t frames = samples.size() / 2;
        ASSERT_GE(frames, 4000u) << width;  // some 4800 frames
        EXPECT_EQ(int(file_size(path)), sf.headersize + sf.bytelimit);
        // consecutive counts: no frame dropped, doubled or shifted
        float first = samples[0] * 32768;
        for (size_t j = 0; j < frames; j++) {
            ASSERT_EQ(samples[2 * j], (first + float(j)) / 32768) << width << " frame " << j;
            ASSERT_EQ(samples[2 * j + 1], -(first + float(j)) / 32768) << width << " frame " << j;
        }
    }
}

}  // namespace

// The header that may grow past 4 GiB (open -rf64): under the limit a
// plain WAVE file with a "JUNK" chunk, past it RF64; libsndfile (and soxi,
// under the limit) count every frame.  The large takes are sparse files.
TEST_F(WaveOracle, GrowingHeadersReadInLibsndfileAndSox)
{
    struct { int bytespersample, channels; size_t frames; int container; } cases[] = {
        {2, 2, 1000, SF_FORMAT_WAV},
        {3, 1, 5, SF_FORMAT_WAV},
        {4, 64, 100, SF_FORMAT_WAVEX},
        {4, 64, 17600000, SF_FORMAT_RF64},   // 4.5 GB
        {2, 1, 2500000000u, SF_FORMAT_RF64}, // 5 GB, more frames than 2^31
    };
    for (const auto &c : cases) {
        std::string path = dir.file("grow.wav");
        t_xq_soundfile sf = description_to_write(c.bytespersample, c.channels, 44100);
        int fd = xq_create_soundfile(nullptr, path.c_str(), &sf, xq_wave_writeheader_rf64);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(sf.headersize + int64_t(sf.bytesperframe) *
            int64_t(c.frames))), 0);
        ASSERT_EQ(xq_wave_updateheader_rf64(&sf, c.frames), 1);
        close(fd);
        std::string label = std::to_string(c.bytespersample) + " bytes x " +
            std::to_string(c.channels) + ", " + std::to_string(c.frames) + " frames";
        SF_INFO info = {};
        SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << label << ": " << sf_strerror(nullptr);
        sf_close(f);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.container) << label;
        EXPECT_EQ(info.frames, sf_count_t(c.frames)) << label;
        EXPECT_EQ(info.channels, c.channels) << label;
        // sox reads the whole of an RF64 file to find its chunks: the large
        // takes are left to the scenarios, which read them once
        if (c.container != SF_FORMAT_RF64) {
            std::string soxi = run("soxi -s " + path + " 2>/dev/null");
            EXPECT_EQ(soxi, std::to_string(c.frames) + "\n") << label;
        }
        std::remove(path.c_str());
    }
}
