// The disk threads of the objects a fuzzer drives, run in lock-step with
// it: a disk thread's read or write waits for a permit, and the fuzzer
// waits until every disk thread is quiet (waiting for a request or for a
// permit) before it goes on.  So the two threads never run at once and an input always
// plays the same way, and the fuzzer chooses when the disk delivers.
#pragma once

namespace xq_fuzz {

// Disk threads created inside this scope are followed.
struct following_threads {
    following_threads();
    ~following_threads();
};

// Waits until every followed thread is quiet; aborts after `bound_s`
// seconds (a disk thread that never settles hangs the object).
void settle(double bound_s = 10.0);
// Lets one waiting read or write of every followed thread through, then
// settles;
// false when no thread was waiting for one.
bool deliver();
// Lets reads and writes through until every followed thread waits for a
// request.
void deliver_all();
// The times the scheduler thread waited on a condition that a disk thread
// answers (a perform routine that waits for its disk thread shows here).
int scheduler_waits();

}  // namespace xq_fuzz
