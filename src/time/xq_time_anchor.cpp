// The time anchor [xq_ftc_anchor]: a named object that marks an instant of
// Pd's logical time, and the lookups by which players, recorders and the
// cycles operator read the frames since it.  Runs on Pd's scheduler
// thread only, like everything that reads it; nothing here takes a lock.
#include "xq_time_internal.h"

namespace {

t_class *xq_time_anchor_class;

void *xq_time_anchor_new(t_symbol *name)
{
    auto *x = reinterpret_cast<t_xq_time_anchor *>(pd_new(xq_time_anchor_class));
    x->usedindsp = 0;
    pd_bind(&x->x_obj.ob_pd, name);
    x->name = name;
    x->starttime = -1.0;
    x->outlet = outlet_new(&x->x_obj, &s_list);
    // players and recorders that name this anchor pick it up
    canvas_update_dsp();
    return x;
}

void xq_time_anchor_free(t_xq_time_anchor *x)
{
    // unbound first, so that the rebuild below no longer finds it
    pd_unbind(&x->x_obj.ob_pd, x->name);
    if (x->usedindsp)
        canvas_update_dsp();
}

void xq_time_anchor_mark(t_xq_time_anchor *x)
{
    x->starttime = clock_getlogicaltime();
}

void xq_time_anchor_bang(t_xq_time_anchor *x)
{
    t_xq_frame_time_code code;
    xq_frame_time_code_from_frames(
        xq_frame_count_from_frames_since(xq_time_anchor_get_time_since_start(x)),
        &code);
    xq_frame_time_code_out(&code, x->outlet);
}

}  // namespace

extern "C" {

t_xq_time_anchor *xq_time_anchor_find(t_symbol *name)
{
    return reinterpret_cast<t_xq_time_anchor *>(
        pd_findbyclass(name, xq_time_anchor_class));
}

double xq_time_anchor_get_starttime(t_xq_time_anchor *anchor)
{
    if (anchor->starttime == -1.0)
        anchor->starttime = clock_getlogicaltime();
    return anchor->starttime;
}

uint32_t xq_time_anchor_get_time_since_start(t_xq_time_anchor *anchor)
{
    double start = xq_time_anchor_get_starttime(anchor);
    return xq_frames_since_from_samples(clock_gettimesincewithunits(start, 1.0, 1));
}

void xq_time_anchor_usedindsp(t_xq_time_anchor *anchor)
{
    anchor->usedindsp = 1;
}

void xq_time_anchor_setup(void)
{
    xq_time_anchor_class = class_new(gensym("xq_ftc_anchor"),
        as_newmethod(xq_time_anchor_new),
        as_method(xq_time_anchor_free),
        sizeof(t_xq_time_anchor), CLASS_DEFAULT, A_DEFSYM, A_NULL);
    class_addmethod(xq_time_anchor_class,
        as_method(xq_time_anchor_mark), gensym("mark"), A_NULL);
    class_addbang(xq_time_anchor_class, xq_time_anchor_bang);
}

}  // extern "C"
