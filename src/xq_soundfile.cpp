// The library entry, the sound file description and type registry, opening
// and creating files.
#include "xq_soundfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <s_stuff.h>
}

/* ------------------------------------------------------------------ */
/* The type registry                                                    */
/* ------------------------------------------------------------------ */

const t_xq_soundfile_type *xq_sf_types[XQ_SF_MAXTYPES];
int xq_sf_numtypes = 0;
char xq_sf_typeargs[XQ_SF_TYPEARGS_SIZE];
unsigned int xq_sf_minheadersize = 0;

namespace {

// Room for the bytes read from a file's start to recognise its header:
// xq_sf_minheadersize of them, but never more than this.
constexpr size_t probe_size = 128;
constexpr size_t filename_size = XQ_SF_MAXFILENAME;
// The longest name that still leaves room for a file name extension.
constexpr size_t extension_name_size = 990;

struct error_text {
    int code;
    const char *text;
};

constexpr error_text error_texts[] = {
    {XQ_SOUNDFILE_ERR_NO_FRAMES, "the sound file has 0 frames"},
    {XQ_SOUNDFILE_ERR_SAMPLE_FORMAT, "unsupported sample format"},
    {XQ_SOUNDFILE_ERR_HEADER_VERSION, "unsupported header format version"},
    {XQ_SOUNDFILE_ERR_BAD_HEADER, "bad header format"},
    {XQ_SOUNDFILE_ERR_UNKNOWN_HEADER, "unknown header format"},
};

// Closes a descriptor without letting close() change the errno that
// explains why it is being closed.
void close_keeping_errno(int fd)
{
    int saved = errno;
    sys_close(fd);
    errno = saved;
}

// headersize + bytesperframe * skipframes, saturated at the largest file
// position the library handles.
int64_t skip_offset(int headersize, int bytesperframe, size_t skipframes)
{
    int64_t room = INT32_MAX - static_cast<int64_t>(headersize);
    if (bytesperframe > 0 &&
        skipframes > static_cast<uint64_t>(room / bytesperframe))
        return INT32_MAX;
    return headersize + static_cast<int64_t>(bytesperframe) *
        static_cast<int64_t>(skipframes);
}

void reverse_bytes(char *p, int n)
{
    for (int i = 0, j = n - 1; i < j; i++, j--) {
        char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

// A failed seek answers -1, which a negative offset must not mistake for
// landing.
bool seek_lands(int fd, off_t offset)
{
    off_t landed = lseek(fd, offset, SEEK_SET);
    return landed >= 0 && landed == offset;
}

int clamp_to_int32(int64_t n)
{
    return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}


// Raw samples (headersize >= 0: the caller described the format) or a
// header that a registered type recognises and reads; then the file is
// positioned at the first frame to read.
bool open_and_position(int fd, t_xq_soundfile *sf, size_t skipframes)
{
    if (sf->headersize >= 0) {
        off_t length = lseek(fd, 0, SEEK_END);
        if (length < 0)
            return false;
        sf->bytelimit = clamp_to_int32(static_cast<int64_t>(length) -
            sf->headersize);
        sf->fd = fd;
    } else {
        char probe[probe_size];
        size_t want = std::min<size_t>(xq_sf_minheadersize, sizeof probe);
        ssize_t got = read(fd, probe, want);
        size_t count = got > 0 ? static_cast<size_t>(got) : 0;
        const t_xq_soundfile_type *type = nullptr;
        if (sf->type) {
            if (sf->type->isheader(probe, count))
                type = sf->type;
        } else {
            for (int i = 0; i < xq_sf_numtypes && !type; i++)
                if (xq_sf_types[i]->isheader(probe, count))
                    type = xq_sf_types[i];
        }
        if (!type) {
            errno = XQ_SOUNDFILE_ERR_UNKNOWN_HEADER;
            return false;
        }
        sf->type = type;
        sf->fd = fd;
        if (lseek(fd, 0, SEEK_SET) != 0 || !type->readheader(sf))
            return false;
    }
    int64_t offset = skip_offset(sf->headersize, sf->bytesperframe,
        skipframes);
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < offset)
        return false;
    int64_t left = static_cast<int64_t>(sf->bytelimit) -
        (offset - sf->headersize);
    sf->bytelimit = clamp_to_int32(std::max<int64_t>(left, 0));
    return true;
}

// The folders of a patch's search path ([declare -path] among them) that
// the host's own search from the patch's folder does not cover.
int open_in_folders(const t_namelist *nl, const char *filename)
{
    for (; nl; nl = nl->nl_next) {
        char path[filename_size];
        if (snprintf(path, sizeof path, "%s/%s", nl->nl_string, filename)
            >= static_cast<int>(sizeof path))
            continue;
        int fd = sys_open(path, O_RDONLY);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
            return fd;
        sys_close(fd);
    }
    return -1;
}

// Opens the file that a host search finds; only the descriptor it returns
// is used, not the folder and name it found.
template <typename Search>
int open_found(t_xq_soundfile *sf, size_t skipframes, Search search)
{
    char dirresult[filename_size];
    char *nameresult = nullptr;
    int fd = search(dirresult, &nameresult);
    if (fd < 0) {
        // a description left from an earlier file must not look open
        sf->fd = -1;
        return -1;
    }
    return xq_open_soundfile_via_fd(fd, sf, skipframes);
}

}  // namespace

extern "C" {

void xq_soundfile_clear(t_xq_soundfile *sf)
{
    sf->fd = -1;
    sf->type = nullptr;
    sf->samplerate = 0;
    sf->nchannels = 0;
    sf->bytespersample = 0;
    sf->headersize = 0;
    sf->bigendian = 0;
    sf->bytesperframe = 0;
    sf->bytelimit = INT32_MAX;
}

void xq_soundfile_copy(t_xq_soundfile *dst, const t_xq_soundfile *src)
{
    *dst = *src;
}

const char *xq_soundfile_strerror(int errnum)
{
    for (const error_text &e : error_texts)
        if (e.code == errnum)
            return e.text;
    return strerror(errnum);
}

int xq_soundfile_addtype(const t_xq_soundfile_type *type)
{
    if (xq_sf_numtypes >= XQ_SF_MAXTYPES) {
        pd_error(nullptr, "soundfile: max number of type implementations reached");
        return 0;
    }
    xq_sf_types[xq_sf_numtypes] = type;
    if (type->minheadersize > xq_sf_minheadersize)
        xq_sf_minheadersize = type->minheadersize;
    const char *separator = xq_sf_numtypes == 0 ? "-" : " -";
    xq_sf_numtypes++;
    size_t used = strlen(xq_sf_typeargs);
    snprintf(xq_sf_typeargs + used, sizeof xq_sf_typeargs - used, "%s%s",
        separator, type->name);
    return 1;
}

void xq_soundfile_type_setup(void)
{
    xq_soundfile_wave_setup();
}

/* ------------------------------------------------------------------ */
/* Positioned reads and writes, byte order                             */
/* ------------------------------------------------------------------ */

ssize_t xq_fd_read(int fd, off_t offset, void *dst, size_t size)
{
    if (!seek_lands(fd, offset))
        return -1;
    return read(fd, dst, size);
}

ssize_t xq_fd_write(int fd, off_t offset, const void *src, size_t size)
{
    if (!seek_lands(fd, offset))
        return -1;
    return write(fd, src, size);
}

int xq_sys_isbigendian(void)
{
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

int xq_soundfile_needsbyteswap(const t_xq_soundfile *sf)
{
    return (sf->bigendian != 0) != (xq_sys_isbigendian() != 0);
}

uint16_t xq_swap2(uint16_t n, int doit)
{
    return doit ? static_cast<uint16_t>((n >> 8) | (n << 8)) : n;
}

uint32_t xq_swap4(uint32_t n, int doit)
{
    return doit ? __builtin_bswap32(n) : n;
}

int32_t xq_swap4s(int32_t n, int doit)
{
    return static_cast<int32_t>(xq_swap4(static_cast<uint32_t>(n), doit));
}

uint64_t xq_swap8(uint64_t n, int doit)
{
    return doit ? __builtin_bswap64(n) : n;
}

int64_t xq_swap8s(int64_t n, int doit)
{
    return static_cast<int64_t>(xq_swap8(static_cast<uint64_t>(n), doit));
}

void xq_swapstring4(char *foo, int doit)
{
    if (doit)
        reverse_bytes(foo, 4);
}

void xq_swapstring8(char *foo, int doit)
{
    if (doit)
        reverse_bytes(foo, 8);
}

/* ------------------------------------------------------------------ */
/* Opening and creating files                                          */
/* ------------------------------------------------------------------ */

int xq_open_soundfile_via_fd(int fd, t_xq_soundfile *sf, size_t skipframes)
{
    errno = 0;
    if (open_and_position(fd, sf, skipframes))
        return fd;
    if (errno == 0)
        errno = XQ_SOUNDFILE_ERR_BAD_HEADER;
    sf->fd = -1;
    if (fd >= 0)
        close_keeping_errno(fd);
    return -1;
}

int xq_open_soundfile_via_namelist(const char *dirname, const char *filename,
    struct _namelist *nl, t_xq_soundfile *sf, size_t skipframes)
{
    return open_found(sf, skipframes, [&](char *dirresult, char **nameresult) {
        int fd = open_via_path(dirname, filename, "", dirresult, nameresult,
            filename_size, 1);
        if (fd < 0 && !sys_isabsolutepath(filename)) {
            int searcherror = errno;
            fd = open_in_folders(nl, filename);
            if (fd < 0)
                errno = searcherror;
        }
        return fd;
    });
}

int xq_open_soundfile_via_canvas(t_canvas *canvas, const char *filename,
    t_xq_soundfile *sf, size_t skipframes)
{
    return open_found(sf, skipframes, [&](char *dirresult, char **nameresult) {
        return canvas_open(canvas, filename, "", dirresult, nameresult,
            filename_size, 1);
    });
}

}  // extern "C"

int xq_create_soundfile(t_canvas *canvas, const char *filename,
    t_xq_soundfile *sf)
{
    char name[filename_size + 1];
    strncpy(name, filename, filename_size);
    name[filename_size] = '\0';
    if (!sf->type->hasextension(name, extension_name_size) &&
        !sf->type->addextension(name, extension_name_size)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    name[extension_name_size] = '\0';
    char path[filename_size];
    canvas_makefilename(canvas, name, path, filename_size);
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return -1;
    sf->fd = fd;
    int headersize = sf->type->writeheader(sf, 0);
    if (headersize < 0) {
        sf->fd = -1;
        close_keeping_errno(fd);
        return -1;
    }
    sf->headersize = headersize;
    return fd;
}

extern "C" {

// Called once by Pd after loading the library: sound file types first,
// then every class, in a fixed order.
void xq_soundfile_setup(void)
{
    xq_soundfile_type_setup();
    xq_readsf_tilde_setup();
    xq_writesf_tilde_setup();
    xq_time_anchor_setup();
    xq_ftc_add_setup();
    xq_ftc_mult_setup();
    xq_ftc_cycles_setup();
    xq_ftc_compare_setup();
}

}  // extern "C"
