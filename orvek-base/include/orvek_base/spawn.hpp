#pragma once
// What a program this process starts must not inherit from it.

#include <signal.h>
#include <spawn.h>

namespace orvek_base {

// Sets `attr` so that the started program has no signal blocked and every signal at its
// default: this process ignores SIGPIPE and may block others, and an ignored signal would stay
// ignored across exec. Returns 0 or the error number.
inline int reset_signals_on_spawn(posix_spawnattr_t& attr) {
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    int err = ::posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0) err = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0) err = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return err;
}

}  // namespace orvek_base
