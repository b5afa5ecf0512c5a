// The WAVE sound file type: recognising, reading, writing and finishing
// RIFF WAVE headers for 16/24-bit integer and 32/64-bit float samples, and
// their RF64 form (EBU Tech 3306) for takes past 4 GiB.  The disk threads
// call it while they open, create, commit and finish files; each function
// touches only the description and the descriptor it is given.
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
// The largest RIFF size a 32-bit field counts.
constexpr uint64_t riff_size_limit = 0xFFFFFFFF;
// The "JUNK" chunk a header that may grow reserves right after "WAVE": the
// room of the "ds64" chunk (64-bit RIFF size, data size and sample count,
// and an empty table) that replaces it once the take passes 4 GiB.
constexpr int ds64_body_size = 28;
constexpr int reserved_chunk_size = 8 + ds64_body_size;
// The part of a "ds64" body that a reader needs: the RIFF and data sizes
// and the sample count.
constexpr uint32_t ds64_least_body = 24;
// The largest ds64 data size read: with its pad byte after a header of up
// to 2^31 bytes, it stays within a file offset's signed 64 bits.
constexpr uint64_t largest_ds64_datasize = INT64_MAX - INT32_MAX - 1;

constexpr uint16_t format_integer = 1;
constexpr uint16_t format_float = 3;
constexpr uint16_t format_extensible = 0xFFFE;
// An extensible format chunk this short ends before its sub-format.
constexpr uint32_t extensible_without_subformat_size = 24;

constexpr unsigned char float_subformat_guid[16] = {0x03, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Copied with memcpy because p may point at any byte of a header, aligned or not.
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

uint64_t get8(const unsigned char *p, int swap)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return xq_swap8(v, swap);
}

// Only the low 16 bits of v are stored.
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

void put8(unsigned char *p, uint64_t v, int swap)
{
    uint64_t w = xq_swap8(v, swap);
    memcpy(p, &w, sizeof w);
}

bool is_id(const unsigned char *p, const char *id)
{
    return memcmp(p, id, 4) == 0;
}

// A short read counts as failure, so callers never work on a partly filled header or chunk.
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

// Decides by format tag and sample width together; an extensible chunk is judged by its sub-format
// instead of its tag.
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
        // A body of 24 bytes covers offsets 0 to 23, so it holds no sub-format at offset 24 to
        // judge by.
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

// These defaults stand when the walk in xq_wave_readheader() reaches the data chunk without having
// met a format chunk.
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
    // The file gives bits: 24 becomes 3 bytes, while 8 becomes 1, a width that no accepted format
    // has.
    int bytespersample = get2(body + 14, swap) / 8;
    // A plain format chunk ends before offset 24. The caller's buffer must therefore be
    // zero-filled and longer than that, so this read gives 0 instead of stray memory.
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
    // Stored only after both checks have passed, so a refused chunk leaves *format as it was.
    format->nchannels = nchannels;
    format->samplerate = static_cast<int>(get4(body + 4, swap));
    format->bytespersample = bytespersample;
    return true;
}

// The sizes of a header describing nframes frames; `reserved` is the
// chunk kept for the 64-bit sizes (0 in a plain header).
struct wave_sizes {
    int headersize;
    int reserved;
    uint64_t databytes;
    uint64_t datafield;  // the data bytes with the pad byte of an odd count
    uint64_t riffsize;
    uint64_t samples;    // over all channels, as the fact chunk counts them
    bool fits() const { return riffsize <= riff_size_limit; }
};

wave_sizes sizes_for(const t_xq_soundfile *sf, uint64_t nframes, int reserved)
{
    wave_sizes s;
    bool extensible = sf->bytespersample == 4 || sf->bytespersample == 8;
    s.reserved = reserved;
    s.headersize = (extensible ? extensible_header_size : plain_header_size) +
        reserved;
    s.databytes = static_cast<uint64_t>(sf->bytesperframe) * nframes;
    s.datafield = s.databytes + (s.databytes & 1);
    s.riffsize = s.headersize + s.datafield - 8;
    s.samples = static_cast<uint64_t>(sf->nchannels) * nframes;
    return s;
}

// The data size is the last field of either header, at offset 40 or 76.
int data_size_offset(const wave_sizes &s)
{
    return s.headersize - 4;
}

constexpr int fact_value_offset = 68;
uint32_t field32(uint64_t v)
{
    return v < unknown_data_size ? static_cast<uint32_t>(v) : unknown_data_size;
}

// The whole header for nframes frames into h (room for 128 bytes).  With a
// reserved chunk it is a "JUNK" chunk while the sizes fit 32 bits, and the
// header is RF64 with a "ds64" chunk once they do not: the 32-bit RIFF and
// data sizes then say 0xFFFFFFFF, and a fact count that does not fit too.
void build_header(unsigned char *h, const t_xq_soundfile *sf,
    const wave_sizes &s, uint64_t nframes, bool unknown = false)
{
    int swap = xq_soundfile_needsbyteswap(sf);
    bool extensible = s.headersize - s.reserved == extensible_header_size;
    bool rf64 = s.reserved > 0 && !s.fits();
    uint32_t bits = static_cast<uint32_t>(sf->bytespersample) * 8;
    memset(h, 0, static_cast<size_t>(s.headersize));
    memcpy(h, rf64 ? "RF64" : "RIFF", 4);
    put4(h + 4, rf64 ? unknown_data_size : field32(s.riffsize), swap);
    memcpy(h + 8, "WAVE", 4);
    if (s.reserved > 0) {
        memcpy(h + 12, rf64 ? "ds64" : "JUNK", 4);
        put4(h + 16, ds64_body_size, swap);
        if (rf64) {
            put8(h + 20, s.riffsize, swap);
            put8(h + 28, s.datafield, swap);
            put8(h + 36, nframes, swap);
        }
    }
    unsigned char *f = h + s.reserved;
    memcpy(f + 12, "fmt ", 4);
    put4(f + 16, extensible ? 40 : 16, swap);
    put2(f + 20, extensible ? format_extensible : format_integer, swap);
    put2(f + 22, static_cast<uint32_t>(sf->nchannels), swap);
    put4(f + 24, static_cast<uint32_t>(sf->samplerate), swap);
    put4(f + 28, static_cast<uint32_t>(sf->bytesperframe) *
        static_cast<uint32_t>(sf->samplerate), swap);
    put2(f + 32, static_cast<uint32_t>(sf->bytesperframe), swap);
    put2(f + 34, bits, swap);
    if (extensible) {
        put2(f + 36, 22, swap);
        put2(f + 38, bits, swap);
        put4(f + 40, 0, swap);
        memcpy(f + 44, float_subformat_guid, sizeof float_subformat_guid);
        memcpy(f + 60, "fact", 4);
        put4(f + 64, 4, swap);
        put4(f + fact_value_offset, field32(s.samples), swap);
    }
    memcpy(h + s.headersize - 8, "data", 4);
    put4(h + data_size_offset(s), rf64 ? unknown_data_size : field32(s.datafield),
        swap);
    if (unknown) {
        // sizes not known yet: readers take the data to the end of the file
        put4(h + 4, unknown_data_size, swap);
        put4(h + data_size_offset(s), unknown_data_size, swap);
    }
}

int write_header(t_xq_soundfile *sf, uint64_t nframes, int reserved,
    bool unknown = false)
{
    wave_sizes s = sizes_for(sf, nframes, reserved);
    if (reserved == 0 && !s.fits()) {
        // a plain header cannot count the frames: never a wrapped size
        errno = EFBIG;
        return -1;
    }
    unsigned char h[128];
    build_header(h, sf, s, nframes, unknown);
    if (!write_fully(sf->fd, 0, h, static_cast<size_t>(s.headersize)))
        return -1;
    return s.headersize;
}

// A zero byte can also come from making the file one byte longer, which
// needs no room on a full disk.
bool write_pad(const t_xq_soundfile *sf, const wave_sizes &s)
{
    if (!(s.databytes & 1))
        return true;
    const unsigned char pad = 0;
    const int64_t padat = static_cast<int64_t>(s.headersize) +
        static_cast<int64_t>(s.databytes);
    return write_fully(sf->fd, padat, &pad, 1) ||
        ftruncate(sf->fd, static_cast<off_t>(padat + 1)) == 0;
}

}  // namespace

extern "C" {

int xq_wave_isheader(const char *buf, size_t size)
{
    return size >= 4 && (memcmp(buf, "RIFF", 4) == 0 ||
        memcmp(buf, "RF64", 4) == 0);
}

int xq_wave_readheader(t_xq_soundfile *sf)
{
    int64_t databytes;
    if (!xq_wave_read_header(sf, &databytes))
        return 0;
    sf->bytelimit = static_cast<int>(std::min<int64_t>(databytes, INT32_MAX));
    return 1;
}

int xq_wave_writeheader(t_xq_soundfile *sf, size_t nframes)
{
    return write_header(sf, nframes, 0);
}

// The pad byte comes first: on a full disk it may find no room, and then
// the header is left as it was rather than counting a byte that is not
// there.  The sizes are rewritten with the whole header in one write, so
// that its fields never disagree.
int xq_wave_updateheader(t_xq_soundfile *sf, size_t nframes)
{
    wave_sizes s = sizes_for(sf, nframes, 0);
    if (!s.fits()) {
        errno = EFBIG;
        return 0;
    }
    if (!write_pad(sf, s))
        return 0;
    return write_header(sf, nframes, 0) < 0 ? 0 : 1;
}

// The name must be longer than the extension, so ".wav" alone does not match. Only all-lower and
// all-upper case are known; "a.Wav" is refused.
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
    // Needs room for four characters and the terminator: "abc" fits in 8 bytes but not in 7. A
    // name without a terminator within size is refused as well.
    if (n + 4 >= size)
        return 0;
    memcpy(filename + n, ".wav", 5);
    return 1;
}

// Whatever byte order is asked for, the answer is 0, little-endian, matching the bigendian = 0 set
// by the reader.
int xq_wave_endianness(int, int)
{
    return 0;
}

// The entries are matched by position, so they must keep the field order of t_xq_soundfile_type.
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

// The reader behind xq_wave_readheader, with the data size in 64 bits.
int xq_wave_read_header(t_xq_soundfile *sf, int64_t *databytes)
{
    int swap = xq_sys_isbigendian();
    unsigned char riff[riff_header_size];
    if (!read_fully(sf->fd, 0, riff, sizeof riff) || !is_id(riff + 8, "WAVE"))
        return 0;
    const bool rf64 = is_id(riff, "RF64");
    wave_format format;
    int64_t offset = riff_header_size;
    int64_t ds64_datasize = -1;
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
        } else if (rf64 && is_id(chunk, "ds64")) {
            unsigned char body[ds64_least_body];
            if (size < ds64_least_body) {
                errno = XQ_SOUNDFILE_ERR_BAD_HEADER;
                return 0;
            }
            if (!read_fully(sf->fd, offset + chunk_header_size, body,
                    sizeof body))
                return 0;
            // Kept exact, for it is reported.  A size that file offsets
            // (signed 64 bits) could not reach after the header is no
            // file's: a broken header.
            const uint64_t datasize = get8(body + 8, swap);
            if (datasize > largest_ds64_datasize) {
                errno = XQ_SOUNDFILE_ERR_BAD_HEADER;
                return 0;
            }
            ds64_datasize = static_cast<int64_t>(datasize);
        }
        // Every chunk moves the walk forward; one that would take it past
        // the largest header size is a broken header, not a wrap-around.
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
    int64_t bytes;
    if (size == unknown_data_size && ds64_datasize >= 0)
        bytes = ds64_datasize + (ds64_datasize & 1);
    else if (size == unknown_data_size) {
        // a take still recording, or cut off before its first commit: the
        // whole frames up to the end of the file
        off_t length = lseek(sf->fd, 0, SEEK_END);
        if (length < 0)
            return 0;
        bytes = std::max<int64_t>(static_cast<int64_t>(length) - headersize, 0);
        bytes -= bytes % (static_cast<int64_t>(format.nchannels) * format.bytespersample);
    } else
        bytes = static_cast<int64_t>(size) + (size & 1);
    sf->samplerate = format.samplerate;
    sf->nchannels = format.nchannels;
    sf->bytespersample = format.bytespersample;
    sf->headersize = headersize;
    sf->bigendian = 0;
    sf->bytesperframe = format.nchannels * format.bytespersample;
    *databytes = bytes;
    return 1;
}

int xq_wave_writeheader_rf64(t_xq_soundfile *sf, uint64_t nframes)
{
    return write_header(sf, nframes, reserved_chunk_size);
}

int xq_wave_updateheader_rf64(t_xq_soundfile *sf, uint64_t nframes)
{
    wave_sizes s = sizes_for(sf, nframes, reserved_chunk_size);
    if (!write_pad(sf, s))
        return 0;
    return write_header(sf, nframes, reserved_chunk_size) < 0 ? 0 : 1;
}

int xq_wave_writeheader_unknown(t_xq_soundfile *sf, uint64_t)
{
    return write_header(sf, 0, 0, true);
}

int xq_wave_writeheader_unknown_rf64(t_xq_soundfile *sf, uint64_t)
{
    return write_header(sf, 0, reserved_chunk_size, true);
}

int xq_wave_commitheader(t_xq_soundfile *sf, uint64_t nframes, bool rf64)
{
    return write_header(sf, nframes, rf64 ? reserved_chunk_size : 0) < 0 ? 0 : 1;
}

uint64_t xq_wave_maxframes(const t_xq_soundfile *sf, bool rf64)
{
    if (rf64 || sf->bytesperframe <= 0)
        return UINT64_MAX;
    // the data with its pad byte and the header after the RIFF size field
    // must stay within what the 32-bit RIFF size counts
    wave_sizes s = sizes_for(sf, 0, 0);
    uint64_t room = riff_size_limit - static_cast<uint64_t>(s.headersize - 8);
    uint64_t frames = room / static_cast<uint64_t>(sf->bytesperframe);
    if (sizes_for(sf, frames, 0).fits())
        return frames;
    return frames - 1;
}
