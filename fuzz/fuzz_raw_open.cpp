// Raw sample files as the player's "open" describes them: any header size,
// channel count, sample width, byte order and onset over any bytes.  An
// open either fails cleanly (descriptor closed, a reason in errno) or
// gives a description whose data size is exactly what the file holds past
// the header and the onset, positioned there; and the frames of a
// description the player can play convert exactly as a plain reference
// decoder says, in both byte orders.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// The sample at p, as the host's float, by the book.
float reference(const unsigned char *p, int width, bool big)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v |= static_cast<uint64_t>(p[big ? i : width - 1 - i]) << (8 * (width - 1 - i));
    switch (width) {
    case 2:
        return static_cast<float>(static_cast<int16_t>(v)) / 32768.0f;
    case 3: {
        int32_t s = static_cast<int32_t>(v << 8) >> 8;
        return static_cast<float>(s) / 8388608.0f;
    }
    case 4: {
        uint32_t b = static_cast<uint32_t>(v);
        float f;
        memcpy(&f, &b, 4);
        return f;
    }
    default: {
        double d;
        memcpy(&d, &v, 8);
        return static_cast<float>(d);
    }
    }
}

bool same(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

void convert_and_compare(const t_xq_soundfile &sf, const std::vector<unsigned char> &file,
    int64_t start)
{
    const int nout = sf.nchannels + 1;  // one outlet more than channels: zeros
    const size_t bpf = static_cast<size_t>(sf.bytesperframe);
    size_t frames = static_cast<size_t>((static_cast<int64_t>(file.size()) - start)
        / static_cast<int64_t>(bpf));
    if (frames > 64)
        frames = 64;
    const unsigned char *bytes = file.data() + start;
    std::vector<std::vector<t_sample>> outs(static_cast<size_t>(nout),
        std::vector<t_sample>(frames + 3, 12345.0f));
    std::vector<t_sample *> vecs;
    for (auto &o : outs)
        vecs.push_back(o.data());
    xq_soundfile_xferin_sample(&sf, nout, vecs.data(), 3, bytes, frames);
    for (int c = 0; c < nout; c++) {
        for (size_t i = 0; i < 3; i++)
            require(outs[c][i] == 12345.0f, "nothing before the offset is written");
        for (size_t k = 0; k < frames; k++) {
            float want = c < sf.nchannels
                ? reference(bytes + k * bpf + static_cast<size_t>(c * sf.bytespersample),
                    sf.bytespersample, sf.bigendian != 0)
                : 0.0f;
            require(same(outs[c][k + 3], want), "the conversion matches the reference");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int widths[] = {2, 3, 4, 8};
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    sf.headersize = in.ConsumeIntegralInRange<int>(0, in.ConsumeBool() ? 64 : 1 << 30);
    sf.nchannels = in.ConsumeIntegralInRange<int>(1, in.ConsumeBool() ? 8 : 70000);
    sf.bytespersample = widths[in.ConsumeIntegralInRange<int>(0, 3)];
    sf.bytesperframe = sf.nchannels * sf.bytespersample;
    sf.bigendian = in.ConsumeBool();
    size_t skip = in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 16 : SIZE_MAX);
    std::vector<unsigned char> file = in.ConsumeRemainingBytes<unsigned char>();

    int fd = memfd_create("xq_fuzz_raw", 0);
    require(fd >= 0, "a memory file");
    require(write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()),
        "the file is written");
    lseek(fd, 0, SEEK_SET);
    int64_t bytes = -1;
    errno = 0;
    int result = xq_open_soundfile_sized_fd(fd, &sf, skip, &bytes);
    if (result < 0) {
        require(sf.fd == -1 && errno != 0, "a failure says why");
        require(fcntl(fd, F_GETFD) == -1, "a failed open closes the file");
        return 0;
    }
    require(result == fd && sf.fd == fd, "the descriptor");
    // the data past the header and the skipped frames, none when the skip
    // goes past the end
    const int64_t length = static_cast<int64_t>(file.size());
    const long double skipped = static_cast<long double>(skip) * sf.bytesperframe;
    const int64_t start = skipped + sf.headersize < length
        ? sf.headersize + static_cast<int64_t>(skip) * sf.bytesperframe : length;
    const int64_t left = length - start > 0 ? length - start : 0;
    require(bytes == left, "the data size is what the file holds");
    require(sf.bytelimit == (left < 2147483647 ? left : 2147483647), "the byte limit");
    if (left > 0)
        require(lseek(fd, 0, SEEK_CUR) == start, "positioned at the first frame");
    if (sf.nchannels <= XQ_READSF_MAXCHANS && left > 0)
        convert_and_compare(sf, file, start);
    close(fd);
    return 0;
}
