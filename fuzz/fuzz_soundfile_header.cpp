// Any bytes as a sound file: opening never crashes, never leaves the
// descriptor open on failure, and an opened file has a usable format whose
// frames convert.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "xq_soundfile.h"

namespace {

constexpr size_t max_frames = 64;

void require(bool condition)
{
    if (!condition)
        abort();
}

bool valid_width(int bytespersample)
{
    return bytespersample == 2 || bytespersample == 3 ||
        bytespersample == 4 || bytespersample == 8;
}

// Converts the first frames of an opened file, as the player would.
void convert_some(const t_xq_soundfile &sf)
{
    int nchannels = sf.nchannels < XQ_READSF_MAXCHANS ? sf.nchannels : XQ_READSF_MAXCHANS;
    t_xq_soundfile narrow = sf;
    size_t bpf = size_t(sf.bytesperframe);
    size_t frames = std::min<size_t>(max_frames, size_t(sf.bytelimit) / bpf);
    std::vector<unsigned char> data(frames * bpf);
    ssize_t got = xq_fd_read(sf.fd, sf.headersize, data.data(), data.size());
    frames = got > 0 ? size_t(got) / bpf : 0;
    std::vector<std::vector<t_sample>> outs(size_t(nchannels) + 1,
        std::vector<t_sample>(frames));
    std::vector<t_sample *> vecs;
    for (auto &o : outs)
        vecs.push_back(o.data());
    xq_soundfile_xferin_sample(&narrow, nchannels + 1, vecs.data(), 0,
        data.data(), frames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool registered = (xq_soundfile_type_setup(), true);
    (void)registered;
    int fd = memfd_create("xq_fuzz_soundfile", 0);
    require(fd >= 0);
    require(write(fd, data, size) == ssize_t(size));
    lseek(fd, 0, SEEK_SET);

    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    sf.headersize = -1;
    // the last byte, when there is one, also chooses a number of frames to skip
    size_t skip = size > 0 ? data[size - 1] % 4 : 0;
    int result = xq_open_soundfile_via_fd(fd, &sf, skip);
    if (result < 0) {
        require(sf.fd == -1);
        require(errno != 0);
        require(fcntl(fd, F_GETFD) == -1);  // closed by the failed open
        return 0;
    }
    require(result == fd && sf.fd == fd && sf.type == &wave);
    require(sf.nchannels > 0 && valid_width(sf.bytespersample));
    require(sf.bytesperframe == sf.nchannels * sf.bytespersample);
    require(sf.headersize >= 20 && sf.bytelimit >= 0);
    convert_some(sf);
    close(fd);
    return 0;
}
