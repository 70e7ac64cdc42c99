// The cluster in the place: made under a temporary name (run/new-cluster,
// by initdb running as the cluster's owner) with its demo database, and
// renamed to data only when complete; its server started, found and
// stopped through the place's descriptors, postmaster.pid and /proc, never
// through pg_ctl or a shell. The server's tools run as the cluster's owner
// with the cluster as their working folder and fixed relative names; the
// role's password reaches the server hashed, through libpq, never argv.
// The set-up's helpers end with the launcher, and the next start waits
// for them.
#pragma once

#include "place.hpp"

#include <sys/types.h>

#include <optional>
#include <string>

namespace veltrane::halvery::local {

struct Served {
    int port = 0;
    std::string password;
};

// Makes, finishes or starts the place's cluster; the place's lock is held
// as `lock`, which the set-up's helpers hold too until they have ended.
// Throws Refusal.
Served prepare_cluster(const Place& place, int lock);

// --stop and --reset, the lock held: stops the place's own server (and a
// set-up's left over); --reset then removes what the launcher made. Returns
// the exit status; says what it did or could not do.
int stop_cluster(const Place& place, bool reset);

// A place that is a link to no folder: --reset removes the link.
int stop_dangling(const Place& place, const std::string& absent, bool reset);

}  // namespace veltrane::halvery::local
