// Shared helpers of the sound file tests: a scratch folder, WAVE files
// built byte by byte, and the registry set up once per test process.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "pd_host_stub.h"
#include "xq_soundfile.h"

using bytes = std::vector<unsigned char>;

// The description of interleaved frames of one sample width.
inline t_xq_soundfile sample_layout(int bytespersample, int nchannels,
    int bigendian)
{
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    sf.nchannels = nchannels;
    sf.bytespersample = bytespersample;
    sf.bytesperframe = nchannels * bytespersample;
    sf.bigendian = bigendian;
    return sf;
}

inline void xq_test_register_types()
{
    static bool done = false;
    if (!done) {
        xq_soundfile_type_setup();
        done = true;
    }
}

// A folder of its own for each test, removed with everything in it.
class scratch_dir {
public:
    scratch_dir()
    {
        std::string name = xq_stub_temp_template("xq_sf_test");
        path_ = mkdtemp(name.data());
    }
    ~scratch_dir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline void write_bytes(const std::string &path, const bytes &b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()),
        static_cast<std::streamsize>(b.size()));
}

inline bytes read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool fd_is_open(int fd)
{
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

inline void append(bytes &b, const bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
inline bytes text(const char *s) { return bytes(s, s + std::char_traits<char>::length(s)); }
inline bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A chunk: identifier, declared size (the body's own unless given), body
// and the pad byte of an odd body.
inline bytes chunk(const char *id, const bytes &body, int64_t declared = -1)
{
    bytes b = text(id);
    append(b, le32(declared < 0 ? uint32_t(body.size()) : uint32_t(declared)));
    append(b, body);
    if (body.size() & 1)
        b.push_back(0);
    return b;
}

inline bytes fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits)
{
    bytes b = le16(tag);
    append(b, le16(channels));
    append(b, le32(rate));
    append(b, le32(rate * channels * (bits / 8)));
    append(b, le16(channels * (bits / 8)));
    append(b, le16(bits));
    return b;
}

// A 40-byte extensible format body with the given sub-format code.
inline bytes extensible_body(uint32_t channels, uint32_t rate, uint32_t bits,
    uint32_t subformat)
{
    bytes b = fmt_body(0xFFFE, channels, rate, bits);
    append(b, le16(22));
    append(b, le16(bits));
    append(b, le32(0));
    append(b, le16(subformat));
    append(b, {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                  0x00, 0x38, 0x9B, 0x71});
    return b;
}

inline bytes riff_wave(const std::vector<bytes> &chunks)
{
    bytes body = text("WAVE");
    for (const bytes &c : chunks)
        append(body, c);
    bytes b = text("RIFF");
    append(b, le32(uint32_t(body.size())));
    append(b, body);
    return b;
}

// A description that asks for the header to be detected.
inline t_xq_soundfile detect_description()
{
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    sf.headersize = -1;
    return sf;
}

// A WAVE description ready for xq_create_soundfile.
inline t_xq_soundfile description_to_write(int bytespersample, int nchannels,
    int samplerate = 48000)
{
    t_xq_soundfile sf;
    xq_soundfile_clear(&sf);
    sf.type = &wave;
    sf.samplerate = samplerate;
    sf.nchannels = nchannels;
    sf.bytespersample = bytespersample;
    sf.bytesperframe = nchannels * bytespersample;
    return sf;
}

// Opens a file through the descriptor path; errno after the call is kept
// in *error.
inline int open_path(const std::string &path, t_xq_soundfile *sf,
    size_t skip = 0, int *error = nullptr, int *fd_given = nullptr)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd_given)
        *fd_given = fd;
    int result = xq_open_soundfile_via_fd(fd, sf, skip);
    if (error)
        *error = errno;
    return result;
}
