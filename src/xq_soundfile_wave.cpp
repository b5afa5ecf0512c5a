// The WAVE sound file type: recognising, reading, writing and finishing
// RIFF WAVE headers for 16/24-bit integer and 32/64-bit float samples.
#include "xq_soundfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int plain_header_size = 44;
constexpr int extensible_header_size = 80;
constexpr size_t riff_header_size = 12;
constexpr size_t chunk_header_size = 8;
// Room for the body of any format chunk the library writes or knows;
// longer ones are read as far as this and skipped with their chunk.
constexpr size_t format_body_size = 120;
constexpr uint32_t unknown_data_size = 0xFFFFFFFF;

constexpr uint16_t format_integer = 1;
constexpr uint16_t format_float = 3;
constexpr uint16_t format_extensible = 0xFFFE;
// An extensible format chunk this short ends before its sub-format.
constexpr uint32_t extensible_without_subformat_size = 24;

constexpr unsigned char float_subformat_guid[16] = {0x03, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t get2(const unsigned char *p, int swap)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return xq_swap2(v, swap);
}

uint32_t get4(const unsigned char *p, int swap)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return xq_swap4(v, swap);
}

void put2(unsigned char *p, uint32_t v, int swap)
{
    uint16_t w = xq_swap2(static_cast<uint16_t>(v), swap);
    memcpy(p, &w, sizeof w);
}

void put4(unsigned char *p, uint32_t v, int swap)
{
    uint32_t w = xq_swap4(v, swap);
    memcpy(p, &w, sizeof w);
}

bool is_id(const unsigned char *p, const char *id)
{
    return memcmp(p, id, 4) == 0;
}

bool read_fully(int fd, int64_t offset, void *dst, size_t size)
{
    return xq_fd_read(fd, static_cast<off_t>(offset), dst, size) ==
        static_cast<ssize_t>(size);
}

bool write_fully(int fd, int64_t offset, const void *src, size_t size)
{
    return xq_fd_write(fd, static_cast<off_t>(offset), src, size) ==
        static_cast<ssize_t>(size);
}

bool accepted_format(uint16_t tag, uint32_t chunksize, uint16_t subformat,
    int bytespersample)
{
    bool integer_width = bytespersample == 2 || bytespersample == 3;
    bool float_width = bytespersample == 4 || bytespersample == 8;
    switch (tag) {
    case format_integer:
        return integer_width;
    case format_float:
        return integer_width || float_width;
    case format_extensible:
        if (chunksize == extensible_without_subformat_size)
            return false;
        if (subformat == format_integer)
            return integer_width;
        if (subformat == format_float)
            return integer_width || float_width;
        return false;
    default:
        return false;
    }
}

struct wave_format {
    int samplerate = 44100;
    int nchannels = 1;
    int bytespersample = 2;
};

// Takes the fields of a "fmt " chunk body; false (errno set) when the
// library cannot play the format.
bool parse_format(const unsigned char *body, uint32_t chunksize, int swap,
    wave_format *format)
{
    uint16_t tag = get2(body, swap);
    int nchannels = get2(body + 2, swap);
    int bytespersample = get2(body + 14, swap) / 8;
    if (!accepted_format(tag, chunksize, get2(body + 24, swap),
            bytespersample)) {
        errno = XQ_SOUNDFILE_ERR_SAMPLE_FORMAT;
        return false;
    }
    if (nchannels == 0) {
        // a frame of no bytes: nothing downstream could step through it
        errno = XQ_SOUNDFILE_ERR_BAD_HEADER;
        return false;
    }
    format->nchannels = nchannels;
    format->samplerate = static_cast<int>(get4(body + 4, swap));
    format->bytespersample = bytespersample;
    return true;
}

// The sizes of a header describing nframes frames.
struct wave_sizes {
    int headersize;
    uint32_t databytes;
    uint32_t datafield;  // the data bytes with the pad byte of an odd count
    uint32_t riffsize;
};

wave_sizes sizes_for(const t_xq_soundfile *sf, size_t nframes)
{
    wave_sizes s;
    bool extensible = sf->bytespersample == 4 || sf->bytespersample == 8;
    s.headersize = extensible ? extensible_header_size : plain_header_size;
    s.databytes = static_cast<uint32_t>(
        static_cast<uint64_t>(sf->bytesperframe) * nframes);
    s.datafield = s.databytes + (s.databytes & 1);
    s.riffsize = s.headersize + s.datafield - 8;
    return s;
}

int data_size_offset(const wave_sizes &s)
{
    return s.headersize - 4;
}

constexpr int fact_value_offset = 68;
constexpr int max_header_size = extensible_header_size;

// The complete header for nframes frames; returns its size.
int build_header(const t_xq_soundfile *sf, size_t nframes, unsigned char *h)
{
    int swap = xq_soundfile_needsbyteswap(sf);
    wave_sizes s = sizes_for(sf, nframes);
    bool extensible = s.headersize == extensible_header_size;
    uint32_t bits = static_cast<uint32_t>(sf->bytespersample) * 8;
    memset(h, 0, max_header_size);
    memcpy(h, "RIFF", 4);
    put4(h + 4, s.riffsize, swap);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    put4(h + 16, extensible ? 40 : 16, swap);
    put2(h + 20, extensible ? format_extensible : format_integer, swap);
    put2(h + 22, static_cast<uint32_t>(sf->nchannels), swap);
    put4(h + 24, static_cast<uint32_t>(sf->samplerate), swap);
    put4(h + 28, static_cast<uint32_t>(sf->bytesperframe) *
        static_cast<uint32_t>(sf->samplerate), swap);
    put2(h + 32, static_cast<uint32_t>(sf->bytesperframe), swap);
    put2(h + 34, bits, swap);
    if (extensible) {
        put2(h + 36, 22, swap);
        put2(h + 38, bits, swap);
        put4(h + 40, 0, swap);
        memcpy(h + 44, float_subformat_guid, sizeof float_subformat_guid);
        memcpy(h + 60, "fact", 4);
        put4(h + 64, 4, swap);
        put4(h + fact_value_offset, static_cast<uint32_t>(
            static_cast<uint64_t>(sf->nchannels) * nframes), swap);
    }
    memcpy(h + s.headersize - 8, "data", 4);
    put4(h + data_size_offset(s), s.datafield, swap);
    return s.headersize;
}

}  // namespace

extern "C" {

int xq_wave_isheader(const char *buf, size_t size)
{
    return size >= 4 && memcmp(buf, "RIFF", 4) == 0;
}

int xq_wave_readheader(t_xq_soundfile *sf)
{
    int swap = xq_sys_isbigendian();
    unsigned char riff[riff_header_size];
    if (!read_fully(sf->fd, 0, riff, sizeof riff) || !is_id(riff + 8, "WAVE"))
        return 0;
    wave_format format;
    int64_t offset = riff_header_size;
    unsigned char chunk[chunk_header_size];
    if (!read_fully(sf->fd, offset, chunk, sizeof chunk))
        return 0;
    while (!is_id(chunk, "data")) {
        uint32_t size = get4(chunk + 4, swap);
        if (is_id(chunk, "fmt ")) {
            unsigned char body[format_body_size] = {};
            size_t want = std::min<size_t>(size, sizeof body);
            if (!read_fully(sf->fd, offset + chunk_header_size, body, want) ||
                !parse_format(body, size, swap, &format))
                return 0;
        }
        // Every chunk moves the walk forward; one that would take it past
        // the largest file position is a broken header, not a wrap-around.
        offset += chunk_header_size + static_cast<int64_t>(size) + (size & 1);
        if (offset > INT32_MAX - static_cast<int64_t>(chunk_header_size)) {
            errno = XQ_SOUNDFILE_ERR_BAD_HEADER;
            return 0;
        }
        if (!read_fully(sf->fd, offset, chunk, sizeof chunk))
            return 0;
    }
    int headersize = static_cast<int>(offset + chunk_header_size);
    uint32_t size = get4(chunk + 4, swap);
    int64_t databytes;
    if (size == unknown_data_size) {
        off_t length = lseek(sf->fd, 0, SEEK_END);
        if (length < 0)
            return 0;
        databytes = std::max<int64_t>(static_cast<int64_t>(length) -
            headersize, 0);
    } else
        databytes = static_cast<int64_t>(size) + (size & 1);
    sf->samplerate = format.samplerate;
    sf->nchannels = format.nchannels;
    sf->bytespersample = format.bytespersample;
    sf->headersize = headersize;
    sf->bigendian = 0;
    sf->bytesperframe = format.nchannels * format.bytespersample;
    sf->bytelimit = static_cast<int>(std::min<int64_t>(databytes, INT32_MAX));
    return 1;
}

int xq_wave_writeheader(t_xq_soundfile *sf, size_t nframes)
{
    unsigned char h[max_header_size];
    const int headersize = build_header(sf, nframes, h);
    if (!write_fully(sf->fd, 0, h, static_cast<size_t>(headersize)))
        return -1;
    return headersize;
}

// The pad byte comes first: on a full disk it may find no room, and then
// the header is left as it was rather than counting a byte that is not
// there.  The sizes are rewritten with the whole header in one write, so
// that its fields never disagree.
int xq_wave_updateheader(t_xq_soundfile *sf, size_t nframes)
{
    wave_sizes s = sizes_for(sf, nframes);
    if (s.databytes & 1) {
        const unsigned char pad = 0;
        const off_t padat = static_cast<off_t>(s.headersize) + s.databytes;
        // a zero byte can also come from making the file one byte longer,
        // which needs no room on the disk
        if (!write_fully(sf->fd, padat, &pad, 1) && ftruncate(sf->fd, padat + 1) != 0)
            return 0;
    }
    unsigned char h[max_header_size];
    build_header(sf, nframes, h);
    return write_fully(sf->fd, 0, h, static_cast<size_t>(s.headersize)) ? 1 : 0;
}

int xq_wave_hasextension(const char *filename, size_t size)
{
    size_t n = strnlen(filename, size);
    auto ends_in = [&](const char *ext) {
        size_t len = strlen(ext);
        return n > len && memcmp(filename + n - len, ext, len) == 0;
    };
    return ends_in(".wav") || ends_in(".WAV") || ends_in(".wave") ||
        ends_in(".WAVE");
}

int xq_wave_addextension(char *filename, size_t size)
{
    size_t n = strnlen(filename, size);
    if (n + 4 >= size)
        return 0;
    memcpy(filename + n, ".wav", 5);
    return 1;
}

int xq_wave_endianness(int, int)
{
    return 0;
}

const t_xq_soundfile_type wave = {
    "wave",
    plain_header_size,
    xq_wave_isheader,
    xq_wave_readheader,
    xq_wave_writeheader,
    xq_wave_updateheader,
    xq_wave_hasextension,
    xq_wave_addextension,
    xq_wave_endianness,
};

void xq_soundfile_wave_setup(void)
{
    xq_soundfile_addtype(&wave);
}

}  // extern "C"
