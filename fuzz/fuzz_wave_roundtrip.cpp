// WAVE header write -> samples -> update -> read, as the recorder makes a
// take: any format it can record, a header for some first count of frames
// (plain, or the growing kind that turns into RF64), the samples that
// reached the file, and an update for the frames written.  Reading the
// file back, with the library's reader and with libsndfile (a reader no
// one here wrote), gives the format and exactly the frames written, and
// every header field is consistent with the file.  Sizes past 4 GiB are
// reached with sparse files.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "xq_soundfile.h"

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

uint32_t le32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const unsigned char *p)
{
    return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// libsndfile reads the memory file through its descriptor.
void check_with_libsndfile(int fd, const t_xq_soundfile &sf, uint64_t frames)
{
    lseek(fd, 0, SEEK_SET);
    SF_INFO info{};
    SNDFILE *file = sf_open_fd(fd, SFM_READ, &info, 0);
    require(file != nullptr, "libsndfile opens what was written");
    require(info.channels == sf.nchannels, "libsndfile: the channel count");
    require(info.samplerate == sf.samplerate, "libsndfile: the sample rate");
    require(static_cast<uint64_t>(info.frames) == frames, "libsndfile: the frames written");
    int subtype = info.format & SF_FORMAT_SUBMASK;
    const int want[] = {0, 0, SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT, 0, 0, 0,
                        SF_FORMAT_DOUBLE};
    require(subtype == want[sf.bytespersample], "libsndfile: the sample format");
    sf_close(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool registered = (xq_soundfile_type_setup(), true);
    (void)registered;
    FuzzedDataProvider in(data, size);
    const int widths[] = {2, 3, 4, 8};
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    sf.type = &wave;
    sf.nchannels = in.ConsumeIntegralInRange<int>(1, XQ_WRITESF_MAXCHANS);
    sf.bytespersample = widths[in.ConsumeIntegralInRange<int>(0, 3)];
    sf.bytesperframe = sf.nchannels * sf.bytespersample;
    sf.samplerate = in.ConsumeIntegralInRange<int>(1, 768000);
    sf.bigendian = 0;
    const bool growing = in.ConsumeBool();
    const bool huge = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const uint64_t first = in.ConsumeIntegralInRange<uint64_t>(0, 1u << 20);
    // the frames that reach the file, and how many of them the update counts
    uint64_t written = huge
        ? in.ConsumeIntegralInRange<uint64_t>(0, (uint64_t(6) << 30) / sf.bytesperframe)
        : in.ConsumeIntegralInRange<uint64_t>(0, 4096);
    const int partial = in.ConsumeIntegralInRange<int>(0, sf.bytesperframe - 1);
    uint64_t counted = in.ConsumeBool() ? written
        : in.ConsumeIntegralInRange<uint64_t>(0, written);
    const uint64_t limit = xq_wave_maxframes(&sf, growing);
    if (counted > limit)
        counted = limit;

    int fd = memfd_create("xq_fuzz_roundtrip", 0);
    require(fd >= 0, "a memory file");
    sf.fd = fd;
    int headersize = growing ? xq_wave_writeheader_rf64(&sf, first)
        : xq_wave_writeheader(&sf, first);
    if (headersize < 0) {
        // only a plain header that cannot count its first frames is refused
        require(!growing && first > limit, "the header is written");
        close(fd);
        return 0;
    }
    sf.headersize = headersize;
    const uint64_t databytes = written * static_cast<uint64_t>(sf.bytesperframe);
    if (huge) {
        require(ftruncate(fd, static_cast<off_t>(headersize + databytes + partial)) == 0,
            "a sparse take");
    } else {
        std::vector<unsigned char> samples(databytes + static_cast<size_t>(partial));
        for (size_t i = 0; i < samples.size(); i++)
            samples[i] = static_cast<unsigned char>(i * 7 + 1);
        require(xq_fd_write64(fd, headersize, samples.data(), samples.size())
            == static_cast<ssize_t>(samples.size()), "the samples are written");
    }
    // a partial frame past the counted ones is dropped by the update
    int ok = growing ? xq_wave_updateheader_rf64(&sf, counted)
        : xq_wave_updateheader(&sf, counted);
    require(ok, "the header is updated");

    // the header's own fields
    unsigned char h[128] = {};
    require(xq_fd_read64(fd, 0, h, sizeof h) > 0, "the header reads back");
    const uint64_t countedbytes = counted * static_cast<uint64_t>(sf.bytesperframe);
    const uint64_t padded = countedbytes + (countedbytes & 1);
    const bool rf64 = !memcmp(h, "RF64", 4);
    require(rf64 ? growing && headersize + padded - 8 > 0xFFFFFFFFu : !memcmp(h, "RIFF", 4),
        "RF64 only once the sizes need it");
    if (rf64) {
        require(!memcmp(h + 12, "ds64", 4), "a ds64 chunk first");
        require(le64(h + 20) == headersize + padded - 8, "the ds64 RIFF size");
        require(le64(h + 28) == padded, "the ds64 data size");
    } else
        require(le32(h + 4) == headersize + padded - 8, "the RIFF size counts the take");
    require(!memcmp(h + headersize - 8, "data", 4), "the data chunk ends the header");
    // this library's data size counts an odd take's pad byte, as its
    // recorded files always have
    require(rf64 ? le32(h + headersize - 4) == 0xFFFFFFFFu
                 : le32(h + headersize - 4) == padded,
        "the data size counts the frames");

    // the library's reader
    lseek(fd, 0, SEEK_SET);
    t_xq_soundfile back;
    xq_soundfile_clear(&back);
    back.headersize = -1;
    int64_t bytes = -1;
    int dup_fd = dup(fd);
    require(xq_open_soundfile_sized_fd(dup_fd, &back, 0, &bytes) == dup_fd,
        "the take opens");
    require(back.nchannels == sf.nchannels && back.bytespersample == sf.bytespersample
        && back.samplerate == sf.samplerate && back.bytesperframe == sf.bytesperframe,
        "the format reads back");
    require(back.headersize == headersize, "the header size reads back");
    // the reader's data size keeps the pad byte too: whole frames count
    require(bytes == static_cast<int64_t>(padded)
        && static_cast<uint64_t>(bytes) / sf.bytesperframe == counted, "the frames read back");
    require(back.bytelimit == static_cast<int>(padded < 2147483647u ? padded : 2147483647u),
        "the byte limit");
    close(dup_fd);
    check_with_libsndfile(fd, sf, counted);
    close(fd);
    return 0;
}
