/* xq_soundfile: sample-exact sound file streaming for Pd.

   The one shared header: the records, the codes and every exported
   function of the library.  It is plain C so that other externals can use
   the frame time code, anchor and sound file functions directly. */
#ifndef XQ_SOUNDFILE_H
#define XQ_SOUNDFILE_H

#include <m_pd.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* Everything is hidden by default; only the C interface carries this. */
#define XQ_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct _namelist; /* the host's name list (s_stuff.h) */

/* ------------------------------------------------------------------ */
/* Frame time codes                                                     */
/* ------------------------------------------------------------------ */

/* value = sign * (epoch * 2^24 + frames); canonical: sign +-1,
   epoch 0..127, frames 0..16777215. */
typedef struct _xq_frame_time_code {
    t_float sign;
    t_float epoch;
    t_float frames;
} t_xq_frame_time_code;

enum { XQ_FTC_EPOCH_FRAMES = 16777216 };

XQ_API void xq_frame_time_code_init(t_xq_frame_time_code *code);
XQ_API void xq_frame_time_code_from_frames(int32_t frames,
    t_xq_frame_time_code *out);
XQ_API int32_t xq_frames_from_time_code(const t_xq_frame_time_code *code);
XQ_API void xq_frame_time_code_add(const t_xq_frame_time_code *a,
    const t_xq_frame_time_code *b, t_xq_frame_time_code *out);
XQ_API void xq_frame_time_code_multiply_scalar(const t_xq_frame_time_code *code,
    t_xq_frame_time_code *out, t_float factor);
XQ_API int xq_frame_time_code_compare(const t_xq_frame_time_code *a,
    const t_xq_frame_time_code *b);
XQ_API int xq_frame_time_code_from_atoms(int argc, t_atom *argv,
    t_xq_frame_time_code *out);
XQ_API void xq_frame_time_code_out(const t_xq_frame_time_code *code,
    t_outlet *outlet);
XQ_API void xq_frame_time_code_out_prepend_symbol(t_symbol *selector,
    const t_xq_frame_time_code *code, t_outlet *outlet);
XQ_API int xq_loop_position_from_clock_time(
    const t_xq_frame_time_code *loop_length, t_xq_frame_time_code *out,
    double clock_time);
XQ_API int xq_loop_start_from_clock_time(const t_xq_frame_time_code *offset,
    const t_xq_frame_time_code *loop_length, int loops, int extra_frames,
    double clock_time, t_xq_frame_time_code *out);
XQ_API int xq_loops_containing_duration(const t_xq_frame_time_code *duration,
    const t_xq_frame_time_code *loop_length, double *loops);

/* ------------------------------------------------------------------ */
/* Time anchor                                                          */
/* ------------------------------------------------------------------ */

typedef struct _xq_time_anchor {
    t_object x_obj;
    t_symbol *name;
    unsigned char usedindsp;
    double starttime; /* logical time; -1.0 = not fixed yet */
    t_outlet *outlet;
} t_xq_time_anchor;

XQ_API t_xq_time_anchor *xq_time_anchor_find(t_symbol *name);
XQ_API double xq_time_anchor_get_starttime(t_xq_time_anchor *anchor);
XQ_API uint32_t xq_time_anchor_get_time_since_start(t_xq_time_anchor *anchor);
XQ_API void xq_time_anchor_usedindsp(t_xq_time_anchor *anchor);
XQ_API void xq_time_anchor_setup(void);

/* Internal: a sample count rounded up and saturated to the unsigned frame
   count that anchors and the streaming objects' own time bases read. */
uint32_t xq_frames_since_from_samples(double samples);
/* Internal: a time since start as the signed frame count a frame time code
   carries, saturated at 2147483647 (1 127 16777215) so that a long-running
   anchor never reports a negative time. */
int32_t xq_frame_count_from_frames_since(uint32_t frames_since);

/* ------------------------------------------------------------------ */
/* Frame time code operators                                            */
/* ------------------------------------------------------------------ */

typedef struct _xq_ftc_add {
    t_object x_obj;
    t_outlet *outlet;
    t_xq_frame_time_code right;
    t_xq_frame_time_code result;
} t_xq_ftc_add;

typedef struct _xq_ftc_mult {
    t_object x_obj;
    t_outlet *outlet;
    t_float factor;
    t_xq_frame_time_code result;
} t_xq_ftc_mult;

typedef struct _xq_ftc_compare {
    t_object x_obj;
    t_outlet *outlet;
    t_xq_frame_time_code right;
    t_float result;
} t_xq_ftc_compare;

typedef struct _xq_ftc_cycles {
    t_object x_obj;
    t_outlet *outlet;
    t_symbol *anchor_name;
    t_xq_frame_time_code loop_length;
    t_xq_frame_time_code offset;
    int extra_frames;
} t_xq_ftc_cycles;

XQ_API void xq_ftc_add_setup(void);
XQ_API void xq_ftc_mult_setup(void);
XQ_API void xq_ftc_cycles_setup(void);
XQ_API void xq_ftc_compare_setup(void);

/* ------------------------------------------------------------------ */
/* Sound file description, types and opening                           */
/* ------------------------------------------------------------------ */

typedef struct _xq_soundfile_type t_xq_soundfile_type;

typedef struct _xq_soundfile {
    int fd;                           /* -1 when closed */
    const t_xq_soundfile_type *type;  /* header handler, or null */
    int samplerate;
    int nchannels;
    int bytespersample;               /* 2, 3, 4 or 8 */
    int headersize;                   /* < 0: detect the header */
    int bigendian;
    int bytesperframe;
    int bytelimit;                    /* sample bytes left to read, at
                                         most 2147483647 (more read as that) */
} t_xq_soundfile;

typedef int (*t_xq_soundfile_isheaderfn)(const char *buf, size_t size);
typedef int (*t_xq_soundfile_readheaderfn)(t_xq_soundfile *sf);
typedef int (*t_xq_soundfile_writeheaderfn)(t_xq_soundfile *sf,
    size_t nframes);
typedef int (*t_xq_soundfile_updateheaderfn)(t_xq_soundfile *sf,
    size_t nframes);
typedef int (*t_xq_soundfile_hasextensionfn)(const char *filename,
    size_t size);
typedef int (*t_xq_soundfile_addextensionfn)(char *filename, size_t size);
typedef int (*t_xq_soundfile_endiannessfn)(int endianness,
    int bytespersample);

struct _xq_soundfile_type {
    const char *name;
    unsigned int minheadersize;
    t_xq_soundfile_isheaderfn isheader;
    t_xq_soundfile_readheaderfn readheader;
    t_xq_soundfile_writeheaderfn writeheader;
    t_xq_soundfile_updateheaderfn updateheader;
    t_xq_soundfile_hasextensionfn hasextension;
    t_xq_soundfile_addextensionfn addextension;
    t_xq_soundfile_endiannessfn endianness;
};

enum {
    XQ_SOUNDFILE_ERR_UNKNOWN_HEADER = -1000,
    XQ_SOUNDFILE_ERR_BAD_HEADER = -1001,
    XQ_SOUNDFILE_ERR_HEADER_VERSION = -1002,
    XQ_SOUNDFILE_ERR_SAMPLE_FORMAT = -1003,
    XQ_SOUNDFILE_ERR_NOT_REGULAR = -1004,
    XQ_SOUNDFILE_ERR_NO_FRAMES = -1020
};

enum {
    XQ_SF_MAXTYPES = 1,
    XQ_SF_TYPEARGS_SIZE = 1000,
    XQ_SF_MAXFILENAME = 1000
};

/* The type registry, filled once by xq_soundfile_type_setup. */
XQ_API extern const t_xq_soundfile_type *xq_sf_types[XQ_SF_MAXTYPES];
XQ_API extern int xq_sf_numtypes;
XQ_API extern char xq_sf_typeargs[XQ_SF_TYPEARGS_SIZE];
XQ_API extern unsigned int xq_sf_minheadersize;

XQ_API void xq_soundfile_clear(t_xq_soundfile *sf);
XQ_API void xq_soundfile_copy(t_xq_soundfile *dst, const t_xq_soundfile *src);
XQ_API const char *xq_soundfile_strerror(int errnum);
XQ_API void xq_soundfile_type_setup(void);
XQ_API int xq_soundfile_addtype(const t_xq_soundfile_type *type);

/* Positioned reads and writes at any offset.  xq_fd_read and xq_fd_write
   take the caller's off_t: on a 32-bit system a caller built with
   _FILE_OFFSET_BITS=64 reaches the 64-bit forms under these names (as the
   C library's lseek does), one built without it the 32-bit ones.  On a
   64-bit system both forms are the same function. */
XQ_API ssize_t xq_fd_read64(int fd, int64_t offset, void *dst, size_t size);
XQ_API ssize_t xq_fd_write64(int fd, int64_t offset, const void *src,
    size_t size);
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && \
    __SIZEOF_LONG__ < 8
XQ_API ssize_t xq_fd_read(int fd, off_t offset, void *dst, size_t size)
    __asm__("xq_fd_read64");
XQ_API ssize_t xq_fd_write(int fd, off_t offset, const void *src,
    size_t size) __asm__("xq_fd_write64");
#else
XQ_API ssize_t xq_fd_read(int fd, off_t offset, void *dst, size_t size);
XQ_API ssize_t xq_fd_write(int fd, off_t offset, const void *src, size_t size);
#endif

XQ_API int xq_sys_isbigendian(void);
XQ_API int xq_soundfile_needsbyteswap(const t_xq_soundfile *sf);
XQ_API uint16_t xq_swap2(uint16_t n, int doit);
XQ_API uint32_t xq_swap4(uint32_t n, int doit);
XQ_API int32_t xq_swap4s(int32_t n, int doit);
XQ_API uint64_t xq_swap8(uint64_t n, int doit);
XQ_API int64_t xq_swap8s(int64_t n, int doit);
XQ_API void xq_swapstring4(char *foo, int doit);
XQ_API void xq_swapstring8(char *foo, int doit);

XQ_API int xq_open_soundfile_via_fd(int fd, t_xq_soundfile *sf,
    size_t skipframes);
XQ_API int xq_open_soundfile_via_namelist(const char *dirname,
    const char *filename, struct _namelist *nl, t_xq_soundfile *sf,
    size_t skipframes);
XQ_API int xq_open_soundfile_via_canvas(t_canvas *canvas,
    const char *filename, t_xq_soundfile *sf, size_t skipframes);

/* Internal to the library (not exported). */
/* read() and write() that go on after a signal and after a short count,
   until `size` bytes, the end of the file or an error: the bytes moved, or
   -1 (errno set) when the error came before any byte.  After fewer bytes
   than asked errno tells why (0 at the end of the file). */
ssize_t xq_read_all(int fd, void *dst, size_t size);
ssize_t xq_write_all(int fd, const void *src, size_t size);
int xq_create_soundfile(t_canvas *canvas, const char *filename,
    t_xq_soundfile *sf);
void xq_soundfile_xferin_sample(const t_xq_soundfile *sf, int noutputs,
    t_sample **outvecs, size_t vecoffset, const unsigned char *buf,
    size_t nframes);
void xq_soundfile_xferout_sample(const t_xq_soundfile *sf, t_sample **invecs,
    unsigned char *buf, size_t nframes);

/* A way to run both conversions: the plain one-sample loops or kernels
   for one instruction set.  Every path gives the same bytes and floats. */
typedef struct _xq_conversion_path {
    const char *name;
    void (*xferin)(const t_xq_soundfile *sf, int noutputs,
        t_sample **outvecs, size_t vecoffset, const unsigned char *buf,
        size_t nframes);
    void (*xferout)(const t_xq_soundfile *sf, t_sample **invecs,
        unsigned char *buf, size_t nframes);
} t_xq_conversion_path;

enum { XQ_CONVERSION_MAXPATHS = 8 };
/* The paths this processor runs, the plain one first and the one the two
   conversions above use last; answers their count. */
int xq_conversion_paths(const t_xq_conversion_path **paths);
/* Each instruction set's path, or null where the build has none. */
const t_xq_conversion_path *xq_conversion_path_sse2(void);
const t_xq_conversion_path *xq_conversion_path_sse41(void);
const t_xq_conversion_path *xq_conversion_path_avx2(void);
const t_xq_conversion_path *xq_conversion_path_neon(void);

/* The WAVE type. */
XQ_API extern const t_xq_soundfile_type wave;
XQ_API int xq_wave_isheader(const char *buf, size_t size);
XQ_API int xq_wave_readheader(t_xq_soundfile *sf);
XQ_API int xq_wave_writeheader(t_xq_soundfile *sf, size_t nframes);
XQ_API int xq_wave_updateheader(t_xq_soundfile *sf, size_t nframes);
XQ_API int xq_wave_hasextension(const char *filename, size_t size);
XQ_API int xq_wave_addextension(char *filename, size_t size);
XQ_API int xq_wave_endianness(int endianness, int bytespersample);
XQ_API void xq_soundfile_wave_setup(void);

/* ------------------------------------------------------------------ */
/* Streaming objects: player and recorder                               */
/* ------------------------------------------------------------------ */

enum {
    XQ_READSF_MAXCHANS = 64,
    XQ_READSF_DEFBUFPERCHAN = 262144,
    XQ_READSF_MINBUFSIZE = 262144,
    XQ_READSF_MAXBUFSIZE = 16777216,
    XQ_READSF_READSIZE = 65536,
    XQ_READSF_FIFOBLOCK = 128
};

enum {
    XQ_WRITESF_MAXCHANS = 64,
    XQ_WRITESF_DEFBUFPERCHAN = 262144,
    XQ_WRITESF_MINBUFSIZE = 262144,
    XQ_WRITESF_MAXBUFSIZE = 16777216,
    XQ_WRITESF_WRITESIZE = 65536,
    XQ_WRITESF_FIFOBLOCK = 128,
    XQ_WRITESF_WAKEUPS = 16
};

/* request codes, host thread <-> disk thread */
enum {
    SF_REQ_NOTHING = 0,
    SF_REQ_OPEN = 1,
    SF_REQ_CLOSE = 2,
    SF_REQ_QUIT = 3,
    SF_REQ_BUSY = 4
};

/* states; READY is the player's, STOPPING and STARTWAIT the recorder's */
enum {
    SF_STATE_IDLE = 0,
    SF_STATE_STARTUP = 1,
    SF_STATE_STREAM = 2,
    SF_STATE_READY = 3,
    SF_STATE_STOPPING = 4,
    SF_STATE_STARTWAIT = 5
};

/* A console message found where Pd's console may not be used (a disk
   thread, or perform, which must not wait); a clock posts it on the
   scheduler thread. */
typedef struct _xq_sfstream_note {
    int kind;       /* which text */
    int error;      /* errno value or sound file error code */
    int frames;     /* the frames the text names: those a take given up
                       without a reason keeps, the take's limit, a block's */
    int bytes;      /* the buffer's size, for blocks that do not fit it */
    const char *filename;
    const struct _xq_soundfile_type *type;
} t_xq_sfstream_note;

enum { XQ_SFSTREAM_NOTES = 8 };

/* The one record of both streaming classes; each leaves the other's
   fields at zero. */
typedef struct _xq_sfstream {
    t_object x_obj;
    t_canvas *canvas;
    t_clock *clock;
    unsigned char *buf;
    int bufsize;
    int nvecs;
    t_sample *vecs[XQ_READSF_MAXCHANS];
    int vecsize;
    t_outlet *frames_outlet;
    t_outlet *start_outlet;
    t_outlet *bang_outlet;
    int state;
    t_float samplerate;
    int request;
    const char *filename;
    int fileerror;
    t_xq_soundfile soundfile;
    unsigned int onsetframes;
    int fifosize;
    int fifohead;
    int fifotail;
    int eof;
    int wakecountdown;
    int wakeperiod;
    int frameswritten;
    t_float f;
    pthread_mutex_t mutex;
    pthread_cond_t requestcondition;
    pthread_cond_t answercondition;
    pthread_t childthread;
    struct _namelist *namelist;
    t_clock *frames_clock;
    t_clock *start_clock;
    int frames_report;
    int closedframes;
    double start_report;
    double fifo_starttime;
    double fifo_tailtime;
    t_symbol *anchor_name;
    t_xq_time_anchor *anchor;
    double start_logicaltime;
    int looplength;
    unsigned char changed; /* kept for the record's layout; the player's
                              schedule is `schedule`, below */
    int loopstart;
    double starttime;
    double endtime;
    int history;
    t_float threshold;
    /* private fields */
    int closepending; /* recorder: a CLOSE came before the disk thread took
                         the OPEN; it follows the creation */
    double block_logicaltime; /* logical time of the last block */
    int block_offset; /* frames of the earlier blocks in that tick */
    int gaveup; /* recorder: the disk thread gave up a file it had open */
    int unfinished; /* recorder: the last file could not be finished (its
                       header, flush or close failed) */
    t_xq_sfstream_note notes[XQ_SFSTREAM_NOTES]; /* recorder: messages for
                       the console, oldest first */
    int nnotes;
    int lostnotes; /* messages that found the list full */
    t_clock *notes_clock;
    unsigned int fifo_restarts; /* player: counts restarts of the FIFO, so
                                   that a chunk read before one is dropped */
    int64_t databytes; /* player: the sample data bytes after the onset
                          that the open found, -1 before; `bytelimit`
                          holds at most 2147483647 of them */
    unsigned char rf64; /* recorder: the header may grow into RF64 */
    int64_t takeframes; /* recorder: frames queued for the take */
    int64_t maxframes; /* recorder: the most frames the header counts */
    unsigned char *framesbuf; /* player: the FIFO of a file whose frames
                                 `buf` holds too few of, or null */
    int framesbufsize;
    int schedule; /* where the playback or the take stands between its
                     messages and the FIFO (src/player/xq_player.h,
                     src/recorder/xq_recorder.h) */
    int committedframes; /* recorder: the frames the last commit's header
                            counts, 0 before the take's first commit */
    int headerframes; /* recorder: the frames the header of a closed file
                         counts, or that a reader finds to its end */
    int64_t writtenbytes; /* recorder: the take's data bytes the disk thread
                             has written */
    int diskcall; /* recorder: the disk thread is inside a file call, with
                     the lock released */
    double stop_logicaltime; /* recorder: the logical time of a bare "stop"
                                that no block has followed yet, else
                                XQ_TIME_UNSET */
    unsigned int serial; /* recorder: its number among the recorders made,
                            which names it to the report of a take finished
                            on a thread of its own */
    void *handover; /* recorder: a take handed over to its own thread that
                       still takes the frames up to its stop's sample from
                       the next block, or null */
    int unreported; /* recorder: takes handed over whose frames report has
                       not come yet; a later take's waits for them */
    void *disk; /* recorder: what the disk thread and the messages share
                   outside the record, which a disk thread inside a file
                   call still finds once the recorder is gone */
} t_xq_sfstream;

/* The largest finite double: "never" for end times, "at the level" for
   the recorder's start. */
static const double XQ_TIME_NEVER = 1.7976931348623157e308;
/* Markers kept apart from every reading, for readings are signed (a block
   may begin before its time base's origin): a start time not set yet (at
   the start message's sample), an end time not set yet (with the cycle in
   progress), and an end at once. */
static const double XQ_TIME_UNSET = -1.7976931348623157e308;
static const double XQ_TIME_AT_ONCE = -1.0e300;

/* Class registration of the two streaming objects, called by the entry
   at their places in its order (internal). */
void xq_readsf_tilde_setup(void);
void xq_writesf_tilde_setup(void);

/* The library entry. */
XQ_API void xq_soundfile_setup(void);

#ifdef __cplusplus
}

/* What the player and the recorder share (internal, C++): the lock and
   the stream helpers, declared beside their code. */
#include "stream/xq_sfstream.h"

/* ------------------------------------------------------------------ */
/* Files past 2 and 4 GiB (internal, C++)                              */
/* ------------------------------------------------------------------ */

/* The WAVE reader behind xq_wave_readheader, which fills the description
   the same way and gives the sample data bytes in 64 bits: `bytelimit`
   holds at most 2147483647 of them.  Reads RF64 files (the sizes of their
   "ds64" chunk) as well. */
int xq_wave_read_header(t_xq_soundfile *sf, int64_t *databytes);
/* WAVE headers that may grow past 4 GiB: the plain header with a 36-byte
   "JUNK" chunk reserved right after "WAVE" (80 bytes for integer samples,
   116 for float), which the update turns into RF64 with a "ds64" chunk
   (EBU Tech 3306) once the sizes pass what 32 bits count, and back. */
int xq_wave_writeheader_rf64(t_xq_soundfile *sf, uint64_t nframes);
int xq_wave_updateheader_rf64(t_xq_soundfile *sf, uint64_t nframes);
/* The headers of a take while it records.  The one written at creation
   says 0xFFFFFFFF for the RIFF and data sizes, "not known yet", which
   readers take as data up to the end of the file (the frame count is
   ignored).  A commit's header counts `nframes` frames and writes nothing
   past the header, not even the pad byte of an odd count: the data behind
   it still grows.  `rf64` as for the two above. */
int xq_wave_writeheader_unknown(t_xq_soundfile *sf, uint64_t nframes);
int xq_wave_writeheader_unknown_rf64(t_xq_soundfile *sf, uint64_t nframes);
int xq_wave_commitheader(t_xq_soundfile *sf, uint64_t nframes, bool rf64);
/* The most frames a WAVE header counts: a plain one within its 4 GiB RIFF
   size, a growing one (rf64) without a limit of its own. */
uint64_t xq_wave_maxframes(const t_xq_soundfile *sf, bool rf64);

/* As xq_open_soundfile_via_fd and xq_open_soundfile_via_namelist, with
   the sample data bytes after the skip in 64 bits. */
int xq_open_soundfile_sized_fd(int fd, t_xq_soundfile *sf, size_t skipframes,
    int64_t *databytes);
int xq_open_soundfile_sized(const char *dirname, const char *filename,
    struct _namelist *nl, t_xq_soundfile *sf, size_t skipframes,
    int64_t *databytes);
/* As xq_create_soundfile, with the header written by `writeheader` (the
   type's own when null). */
int xq_create_soundfile(t_canvas *canvas, const char *filename,
    t_xq_soundfile *sf, int (*writeheader)(t_xq_soundfile *, uint64_t));
/* Its two steps: the path a file name of the type stands for, relative to
   the canvas's folder (0, or why there is none: a folder's name, too
   long), and the file's creation at that path. */
enum { XQ_SF_PATHSIZE = 2 * XQ_SF_MAXFILENAME };
int xq_soundfile_path(t_canvas *canvas, const char *filename,
    const t_xq_soundfile_type *type, char *path, size_t size);
int xq_create_soundfile_at(const char *path, t_xq_soundfile *sf,
    int (*writeheader)(t_xq_soundfile *, uint64_t));
/* A descriptor that reaches past 2 GiB: on a 32-bit system one opened
   without large-file support (Pd's own open functions there) is opened
   again with it, under the same number and at the same position. */
void xq_fd_largefile(int fd);
/* Opens the file of a descriptor again (through /proc/self/fd) with the
   same access mode and large-file support, under the same number, at the
   same position and with the same close-on-exec flag; false when it
   cannot. */
bool xq_fd_reopen(int fd);
#endif

#endif /* XQ_SOUNDFILE_H */
