// The library entry, the sound file description and type registry, opening
// and creating files.  The entry runs once on Pd's thread at load; the
// opening and creating functions run on the disk threads.  They touch only
// the description and the descriptor they are given; the type registry is
// read-only after the entry.
#include "xq_soundfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <g_canvas.h>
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
// The longest path of a file to create: the host's file calls hold paths
// in buffers of XQ_SF_MAXFILENAME bytes, and one that fills its buffer may
// have been cut to another name.
constexpr size_t longest_path = XQ_SF_MAXFILENAME - 2;

struct error_text {
    int code;
    const char *text;
};

constexpr error_text error_texts[] = {
    {XQ_SOUNDFILE_ERR_NO_FRAMES, "the sound file has 0 frames"},
    {XQ_SOUNDFILE_ERR_SAMPLE_FORMAT, "unsupported sample format"},
    {XQ_SOUNDFILE_ERR_NOT_REGULAR, "not a regular file (a pipe, a device or a socket)"},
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

// headersize + bytesperframe * skipframes, within 64 bits.
int64_t skip_offset(int headersize, int bytesperframe, size_t skipframes)
{
    constexpr int64_t largest = INT64_MAX / 2;
    if (bytesperframe > 0 &&
        skipframes > static_cast<uint64_t>(largest / bytesperframe))
        return largest;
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
bool seek_lands(int fd, int64_t offset)
{
    off_t landed = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    return landed >= 0 && landed == offset;
}

// A name whose last part is empty, "." or "..": a folder's, never a file's.
bool names_folder(const char *name)
{
    const char *last = strrchr(name, '/');
    last = last ? last + 1 : name;
    return !*last || !strcmp(last, ".") || !strcmp(last, "..");
}

int clamp_to_int32(int64_t n)
{
    return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

// The header of a registered type, with its data size in 64 bits where
// the type reads it so (WAVE), else as `bytelimit` holds it.
bool read_header(const t_xq_soundfile_type *type, t_xq_soundfile *sf,
    int64_t *databytes)
{
    if (type == &wave)
        return xq_wave_read_header(sf, databytes);
    if (!type->readheader(sf))
        return false;
    *databytes = sf->bytelimit;
    return true;
}

// Raw samples (headersize >= 0: the caller described the format) or a
// header that a registered type recognises and reads; then the file is
// positioned at the first frame to read.  `bytelimit` holds what it can of
// the data bytes left, `databytes` all of them.
bool open_and_position(int fd, t_xq_soundfile *sf, size_t skipframes,
    int64_t *databytes)
{
    int64_t bytes;
    if (sf->headersize >= 0) {
        off_t length = lseek(fd, 0, SEEK_END);
        if (length < 0)
            return false;
        bytes = static_cast<int64_t>(length) - sf->headersize;
        sf->fd = fd;
    } else {
        char probe[probe_size];
        size_t want = std::min<size_t>(xq_sf_minheadersize, sizeof probe);
        ssize_t got = xq_read_all(fd, probe, want);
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
        if (lseek(fd, 0, SEEK_SET) != 0 || !read_header(type, sf, &bytes))
            return false;
    }
    // A skip past the end of the data leaves nothing to read, and the file
    // is positioned there, but no further than 2^31 - 1 or the data's end,
    // which every file system can seek to.
    bytes = std::max<int64_t>(bytes, 0);
    const int64_t end = static_cast<int64_t>(sf->headersize) + bytes;
    int64_t offset = skip_offset(sf->headersize, sf->bytesperframe, skipframes);
    if (offset > end)
        offset = std::max<int64_t>(end, std::min<int64_t>(offset, INT32_MAX));
    if (!seek_lands(fd, offset))
        return false;
    bytes = std::max<int64_t>(end - offset, 0);
    sf->bytelimit = clamp_to_int32(bytes);
    *databytes = bytes;
    return true;
}

// What a look for a file to read found under one name.
enum class lookup { missing, opened, refused };

// Opens a regular file for reading with large-file support, which the
// host's own open functions lack on 32-bit systems (there they cannot open
// a file over 2 GiB at all).  A folder (EISDIR) and any other file that is
// not a regular one, a named pipe among them, whose open would wait for a
// writer for ever, are refused without waiting.
lookup open_for_reading(const char *path, int *fd)
{
    struct stat st;
    *fd = -1;
    if (stat(path, &st) != 0)
        return lookup::missing;
    if (S_ISREG(st.st_mode)) {
        *fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (*fd < 0)
            return lookup::refused;
        // the name may have been given to another kind of file meanwhile
        const int flags = fcntl(*fd, F_GETFL);
        if (fstat(*fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0
            && fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            return lookup::opened;
        close(*fd);
        *fd = -1;
    }
    errno = S_ISDIR(st.st_mode) ? EISDIR : XQ_SOUNDFILE_ERR_NOT_REGULAR;
    return lookup::refused;
}

// The patch's folder and the folders of its search path ([declare -path]
// among them); an absolute name is tried as it stands.  The first folder
// that holds the name decides.  A name too long for every folder leaves
// ENAMETOOLONG, one found nowhere ENOENT.
lookup open_in_folders(const char *dirname, const t_namelist *nl,
    const char *filename, int *fd)
{
    if (sys_isabsolutepath(filename))
        return open_for_reading(filename, fd);
    bool too_long = false;
    auto try_in = [&](const char *folder) {
        char path[PATH_MAX];
        if (snprintf(path, sizeof path, "%s/%s", folder, filename)
            >= static_cast<int>(sizeof path)) {
            too_long = true;
            return lookup::missing;
        }
        const lookup found = open_for_reading(path, fd);
        if (found == lookup::missing && errno == ENAMETOOLONG)
            too_long = true;
        return found;
    };
    lookup found = try_in(dirname);
    for (; found == lookup::missing && nl; nl = nl->nl_next)
        found = try_in(nl->nl_string);
    if (found == lookup::missing)
        errno = too_long ? ENAMETOOLONG : ENOENT;
    return found;
}

// Opens a file to read: from the folders above, else from where the
// host's own search (`search`) finds it.  The host's search is not asked
// for a name too long for the folders, which it would cut to another
// name; what it opens must be a regular file too.
template <typename Search>
int open_to_read(const char *dirname, const t_namelist *nl,
    const char *filename, Search search)
{
    int fd;
    const lookup found = open_in_folders(dirname, nl, filename, &fd);
    if (found != lookup::missing || errno == ENAMETOOLONG)
        return fd;
    fd = search();
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        sys_close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : XQ_SOUNDFILE_ERR_NOT_REGULAR;
        return -1;
    }
    return fd;
}

int append_folder(const char *path, void *folders)
{
    auto *list = static_cast<t_namelist **>(folders);
    *list = namelist_append(*list, path, 0);
    return 1;
}

// Opens the file that a host search finds; only the descriptor it returns
// is used, not the folder and name it found.
template <typename Search>
int open_found(t_xq_soundfile *sf, size_t skipframes, int64_t *databytes,
    Search search)
{
    char dirresult[filename_size];
    char *nameresult = nullptr;
    int fd = search(dirresult, &nameresult);
    if (fd < 0) {
        // a description left from an earlier file must not look open
        sf->fd = -1;
        return -1;
    }
    return xq_open_soundfile_sized_fd(fd, sf, skipframes, databytes);
}

}  // namespace

// A signal or a transfer cut short is no failure: the transfer goes on.
// Only a failed call leaves its errno; the end of the file, a write that
// took nothing and a signal met on the way leave errno as it was.
template <typename Transfer>
ssize_t transfer_all(size_t size, Transfer transfer)
{
    const int entry_errno = errno;
    size_t done = 0;
    while (done < size) {
        ssize_t n = transfer(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done == 0 ? n : static_cast<ssize_t>(done);
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    errno = entry_errno;
    return static_cast<ssize_t>(done);
}

ssize_t xq_read_all(int fd, void *dst, size_t size)
{
    auto *p = static_cast<unsigned char *>(dst);
    return transfer_all(size, [&](size_t done) {
        return read(fd, p + done, size - done);
    });
}

ssize_t xq_write_all(int fd, const void *src, size_t size)
{
    const auto *p = static_cast<const unsigned char *>(src);
    return transfer_all(size, [&](size_t done) {
        return write(fd, p + done, size - done);
    });
}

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

ssize_t xq_fd_read64(int fd, int64_t offset, void *dst, size_t size)
{
    if (!seek_lands(fd, offset))
        return -1;
    return xq_read_all(fd, dst, size);
}

ssize_t xq_fd_write64(int fd, int64_t offset, const void *src, size_t size)
{
    if (!seek_lands(fd, offset))
        return -1;
    return xq_write_all(fd, src, size);
}

#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && \
    __SIZEOF_LONG__ < 8
// The plain names for callers built without large-file support, whose
// off_t is a 32-bit long; the header sends the others to the 64-bit forms.
XQ_API ssize_t xq_fd_read_off32(int fd, long offset, void *dst, size_t size)
    __asm__("xq_fd_read");
XQ_API ssize_t xq_fd_write_off32(int fd, long offset, const void *src,
    size_t size) __asm__("xq_fd_write");

ssize_t xq_fd_read_off32(int fd, long offset, void *dst, size_t size)
{
    return xq_fd_read64(fd, offset, dst, size);
}

ssize_t xq_fd_write_off32(int fd, long offset, const void *src, size_t size)
{
    return xq_fd_write64(fd, offset, src, size);
}
#else
ssize_t xq_fd_read(int fd, off_t offset, void *dst, size_t size)
{
    return xq_fd_read64(fd, offset, dst, size);
}

ssize_t xq_fd_write(int fd, off_t offset, const void *src, size_t size)
{
    return xq_fd_write64(fd, offset, src, size);
}
#endif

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
    int64_t databytes;
    return xq_open_soundfile_sized_fd(fd, sf, skipframes, &databytes);
}

int xq_open_soundfile_via_namelist(const char *dirname, const char *filename,
    struct _namelist *nl, t_xq_soundfile *sf, size_t skipframes)
{
    int64_t databytes;
    return xq_open_soundfile_sized(dirname, filename, nl, sf, skipframes,
        &databytes);
}

int xq_open_soundfile_via_canvas(t_canvas *canvas, const char *filename,
    t_xq_soundfile *sf, size_t skipframes)
{
    int64_t databytes;
    return open_found(sf, skipframes, &databytes,
        [&](char *dirresult, char **nameresult) {
            t_namelist *folders = nullptr;
            if (canvas)
                canvas_path_iterate(canvas, append_folder, &folders);
            const char *dirname = canvas ? canvas_getdir(canvas)->s_name : ".";
            int fd = open_to_read(dirname, folders, filename, [&] {
                return canvas_open(canvas, filename, "", dirresult, nameresult,
                    filename_size, 1);
            });
            if (folders) {
                const int error = errno;
                namelist_free(folders);
                errno = error;
            }
            return fd;
        });
}

}  // extern "C"

int xq_open_soundfile_sized_fd(int fd, t_xq_soundfile *sf, size_t skipframes,
    int64_t *databytes)
{
    errno = 0;
    if (fd >= 0)
        xq_fd_largefile(fd);
    if (open_and_position(fd, sf, skipframes, databytes))
        return fd;
    if (errno == 0)
        errno = XQ_SOUNDFILE_ERR_BAD_HEADER;
    sf->fd = -1;
    if (fd >= 0)
        close_keeping_errno(fd);
    return -1;
}

int xq_open_soundfile_sized(const char *dirname, const char *filename,
    struct _namelist *nl, t_xq_soundfile *sf, size_t skipframes,
    int64_t *databytes)
{
    return open_found(sf, skipframes, databytes,
        [&](char *dirresult, char **nameresult) {
            return open_to_read(dirname, nl, filename, [&] {
                return open_via_path(dirname, filename, "", dirresult,
                    nameresult, filename_size, 1);
            });
        });
}

bool xq_fd_reopen(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    int fdflags = fcntl(fd, F_GETFD);
    if (flags < 0 || fdflags < 0)
        return false;
    // the descriptor's own entry finds the file whatever its name
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    off_t position = lseek(fd, 0, SEEK_CUR);
    int again = open(path, (flags & (O_ACCMODE | O_APPEND)) | O_LARGEFILE);
    if (again < 0)
        return false;
    bool done = dup2(again, fd) == fd;
    close(again);
    if (done) {
        fcntl(fd, F_SETFD, fdflags);
        if (position > 0)
            lseek(fd, position, SEEK_SET);
    }
    return done;
}

void xq_fd_largefile(int fd)
{
    if (O_LARGEFILE == 0)
        return;  // 64-bit systems: every descriptor has it
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_LARGEFILE))
        return;
    // fcntl cannot add the flag; without it the kernel ends writes at
    // 2^31 - 1 bytes.  Where /proc is missing the descriptor stays as it
    // is and serves below 2 GiB.
    int saved = errno;
    xq_fd_reopen(fd);
    errno = saved;
}

int xq_create_soundfile(t_canvas *canvas, const char *filename,
    t_xq_soundfile *sf)
{
    return xq_create_soundfile(canvas, filename, sf, nullptr);
}

int xq_soundfile_path(t_canvas *canvas, const char *filename,
    const t_xq_soundfile_type *type, char *path, size_t size)
{
    // A name is never cut to fit, nor made a hidden file in a folder
    // ("dir/" would become "dir/.wav"): both would record somewhere else.
    if (names_folder(filename))
        return EISDIR;
    char name[filename_size];
    if (strlen(filename) >= sizeof name)
        return ENAMETOOLONG;
    strcpy(name, filename);
    if (!type->hasextension(name, sizeof name) && !type->addextension(name, sizeof name))
        return ENAMETOOLONG;
    canvas_makefilename(canvas, name, path, static_cast<int>(size));
    if (strlen(path) > longest_path)
        return ENAMETOOLONG;
    return 0;
}

int xq_create_soundfile_at(const char *path, t_xq_soundfile *sf,
    int (*writeheader)(t_xq_soundfile *, uint64_t))
{
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return -1;
    xq_fd_largefile(fd);
    sf->fd = fd;
    int headersize = writeheader ? writeheader(sf, 0)
        : sf->type->writeheader(sf, 0);
    if (headersize < 0) {
        // a file without its header is no sound file: none is left behind
        int error = errno;
        sf->fd = -1;
        sys_close(fd);
        unlink(path);
        errno = error;
        return -1;
    }
    sf->headersize = headersize;
    return fd;
}

int xq_create_soundfile(t_canvas *canvas, const char *filename,
    t_xq_soundfile *sf, int (*writeheader)(t_xq_soundfile *, uint64_t))
{
    char path[XQ_SF_PATHSIZE];
    const int error = xq_soundfile_path(canvas, filename, sf->type, path, sizeof path);
    if (error) {
        errno = error;
        return -1;
    }
    return xq_create_soundfile_at(path, sf, writeheader);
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
