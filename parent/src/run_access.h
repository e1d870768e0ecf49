// What the C interface (parent/c) needs of a run beyond the public C++
// interface, and no more.
#ifndef RELAY_PARENT_RUN_ACCESS_H
#define RELAY_PARENT_RUN_ACCESS_H

#include "relay/parent.h"

namespace relay::detail {

// Whether this process started the run (not a fork's copy of it).
bool startedHere(const Run& run);

#ifndef _WIN32
// A descriptor, owned by the run, that is readable exactly when a pump with
// no wait would get on: output to hand on, or while gathering output to take
// in and hold (but during the gathering's rest after a small read), the
// gathering's deadline and the end of its rest, queued input that the pipe
// takes, the relay's standard error, the relay's end. An
// epoll descriptor, made on the first call and kept in step by every pump,
// writeInput, closeInput and closeOutput from then on.
int pollable(Run& run);
#endif

} // namespace relay::detail

#endif
