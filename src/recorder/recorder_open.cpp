// The recorder's "open" on Pd's scheduler thread: its flags, the type and
// the description of the take.  It stops a take in progress, waits only
// for a disk thread that has not taken a request yet (which never keeps
// the lock across a disk call), then resets the take's fields and the
// FIFO under the lock and posts OPEN.
#include "recorder/xq_recorder.h"

#include <algorithm>
#include <cstring>

namespace xq_recorder {

namespace {

struct open_args {
    int bytespersample = 2;
    bool rate_given = false;
    t_float rate = 0;
    int endianness = -1;  // requested byte order: -1 none, 0 little, 1 big
    const t_xq_soundfile_type *type = nullptr;
    bool text = false;
    bool normalize = false;
    unsigned int skip = 0;
    bool nframes_given = false;
    bool rf64 = false;  // a WAVE header that may grow past 4 GiB
    t_symbol *filename = nullptr;
    int extra = 0;  // atoms after the file name
};

const t_xq_soundfile_type *find_type(const char *name)
{
    for (int i = 0; i < xq_sf_numtypes; i++)
        if (!strcmp(xq_sf_types[i]->name, name))
            return xq_sf_types[i];
    return nullptr;
}

bool float_value(int argc, t_atom *argv, t_float *value)
{
    if (argc < 2 || argv[1].a_type != A_FLOAT)
        return false;
    *value = argv[1].a_w.w_float;
    return true;
}

// Reads the flags and the file name; false means a usage error.
bool parse_open_args(int argc, t_atom *argv, open_args *args)
{
    if (argc == 0)
        return false;
    while (argc > 0) {
        if (argv->a_type != A_SYMBOL)
            return false;
        const char *word = argv->a_w.w_symbol->s_name;
        if (*word != '-') {
            args->filename = argv->a_w.w_symbol;
            args->extra = argc - 1;
            return true;
        }
        word++;
        int used = 1;
        t_float value;
        if (!strcmp(word, "skip") || !strcmp(word, "nframes")) {
            if (!float_value(argc, argv, &value) || value < 0)
                return false;
            if (*word == 's')
                args->skip = value < 4294967296.0f ? static_cast<unsigned int>(value) : UINT32_MAX;
            else
                args->nframes_given = true;
            used = 2;
        } else if (!strcmp(word, "bytes")) {
            if (!float_value(argc, argv, &value))
                return false;
            const int bytes = value >= 2 && value < 9 ? static_cast<int>(value) : 0;
            if (bytes != 2 && bytes != 3 && bytes != 4 && bytes != 8)
                return false;
            args->bytespersample = bytes;
            used = 2;
        } else if (!strcmp(word, "normalize")) {
            args->normalize = true;
        } else if (!strcmp(word, "big")) {
            args->endianness = 1;
        } else if (!strcmp(word, "little")) {
            args->endianness = 0;
        } else if (!strcmp(word, "rate") || !strcmp(word, "r")) {
            if (!float_value(argc, argv, &value))
                return false;
            args->rate = value;  // its range is checked with the format
            args->rate_given = true;
            used = 2;
        } else if (!strcmp(word, "ascii")) {
            args->text = true;
        } else if (!strcmp(word, "rf64")) {
            args->rf64 = true;
        } else if (!strcmp(word, "nextstep")) {
            args->type = find_type("next");
        } else {
            args->type = find_type(word);
            if (!args->type)
                return false;
            args->text = false;
        }
        argc -= used;
        argv += used;
    }
    return false;  // flags but no file name
}

// The highest sample rate a take records: the largest whole number that
// Pd's floats (its messages, its own rate) hold exactly, 2^24, and no more
// than the WAVE header's 32-bit count of bytes a second holds.
int highest_rate(int bytesperframe)
{
    constexpr long long exact_in_float = 16777216;
    const long long per_second = bytesperframe > 0 ? 4294967295LL / bytesperframe
        : exact_in_float;
    return static_cast<int>(std::min(exact_in_float, per_second));
}

bool rate_fits(t_float rate, int bytesperframe)
{
    return rate >= 1 && static_cast<double>(rate) < highest_rate(bytesperframe) + 1.0;
}

bool ends_with(const char *name, const char *ending)
{
    const size_t n = strlen(name), m = strlen(ending);
    return n > m && !strcmp(name + n - m, ending);
}

void open_usage(t_xq_sfstream *x)
{
    pd_error(x, "[writesf~]: usage; open [flags] filename...");
    post("flags: -bytes <n> %s -big -little -rate <n>", xq_sf_typeargs);
}

}  // namespace

void xq_writesf_open(t_xq_sfstream *x, t_symbol *, int argc, t_atom *argv)
{
    // a take stopped by a "stop" is reported, one this "open" stops is not
    const bool stopped = schedule_of(x) == TAKE_FINISHING;
    // a take already stopping ("stop, open next.wav") needs no second stop;
    // either way a take that records ends at this instant's sample
    if (schedule_of(x) != TAKE_NONE && !stopped)
        xq_writesf_stop(x, &s_, 0, nullptr);
    double take_end;
    {
        xq_sfstream_lock lock(x);
        take_end = x->stop_logicaltime;
    }
    open_args args;
    if (!parse_open_args(argc, argv, &args))
        return open_usage(x);
    const char *filename = args.filename->s_name;
    if (!args.type) {
        for (int i = 0; i < xq_sf_numtypes && !args.type; i++)
            if (xq_sf_types[i]->hasextension(filename, XQ_SF_MAXFILENAME))
                args.type = xq_sf_types[i];
        if (!args.type) {
            args.type = xq_sf_numtypes > 0 ? xq_sf_types[0] : nullptr;
            if (!args.text && ends_with(filename, ".txt"))
                args.text = true;
        }
    }
    if (!args.type)
        return open_usage(x);
    const int endianness = args.type->endianness(args.endianness, args.bytespersample);
    if (args.endianness != -1 && endianness != args.endianness)
        post("%s: forced to %s endian", args.type->name, endianness ? "big" : "little");
    if (args.text || (args.rf64 && args.type != &wave))
        return open_usage(x);
    if (args.normalize || args.skip != 0 || args.nframes_given)
        pd_error(x, "[writesf~] open: normalize/onset/nframes argument ignored");
    if (args.extra > 0)
        pd_error(x, "[writesf~] open: extra argument(s) ignored");
    int nchannels;
    {
        // the disk thread copies the description of the take it finishes
        xq_sfstream_lock lock(x);
        nchannels = x->soundfile.nchannels;
    }
    const int bytesperframe = nchannels * args.bytespersample;
    if (args.rate_given && !rate_fits(args.rate, bytesperframe)) {
        pd_error(x, "[writesf~] open: -rate %g: the sample rate must be 1 to %d Hz",
            args.rate, highest_rate(bytesperframe));
        return;
    }

    xq_sfstream_lock lock(x);
    // The earlier take (its file open, being created or still to be
    // created) goes on to a thread of its own, which writes what is queued
    // and the frames up to the stop's sample, and finishes the file while
    // this take records, also when the disk thread is inside a file call
    // for it.  Without such a thread the disk thread finishes it first.
    const bool handed = hand_over_take(x, lock, stopped, take_end, true) != handed::no;
    x->stop_logicaltime = XQ_TIME_UNSET;  // the disk thread closes at once
    while (x->request != SF_REQ_NOTHING) {
        pthread_cond_signal(&x->requestcondition);
        lock.wait(&x->answercondition);
    }
    // also when no block has come since its stop
    if (stopped && !handed)
        report_closed_take(x);
    // what the take this "open" stopped had to say comes before the new one
    note_drain_failure(x);
    const taken_notes taken = take_notes(x);
    x->filename = filename;
    t_xq_soundfile *sf = &x->soundfile;
    sf->type = args.type;
    if (args.rate_given)
        sf->samplerate = static_cast<int>(args.rate);
    else if (x->samplerate > 0)
        sf->samplerate = static_cast<int>(x->samplerate);
    else
        sf->samplerate = static_cast<int>(sys_getsr());
    sf->bytespersample = args.bytespersample;
    sf->bigendian = endianness;
    sf->bytesperframe = bytesperframe;
    x->request = SF_REQ_OPEN;
    x->closepending = 0;
    advance_take(x, TAKE_OPEN);
    x->closedframes = -1;
    x->frameswritten = 0;
    x->fifohead = x->fifotail = 0;
    x->starttime = XQ_TIME_UNSET;
    x->endtime = XQ_TIME_NEVER;
    x->eof = 0;
    x->gaveup = 0;
    x->unfinished = 0;
    x->fileerror = 0;
    x->history = 0;
    x->rf64 = args.rf64;
    x->takeframes = 0;
    // frames past what the header counts, or a frame time code reports,
    // are not recorded
    const uint64_t headerframes = args.type == &wave
        ? xq_wave_maxframes(sf, args.rf64) : UINT64_MAX;
    x->maxframes = static_cast<int64_t>(std::min<uint64_t>(headerframes, INT32_MAX));
    x->fifosize = xq_sfstream_fifosize(x->bufsize, sf->bytesperframe);
    x->wakeperiod = x->wakecountdown =
        xq_sfstream_wakeperiod(x->fifosize, x->vecsize, sf->bytesperframe);
    pthread_cond_signal(&x->requestcondition);
    lock.unlock();
    post_notes(x, taken);
}

}  // namespace xq_recorder
