// The launcher's children: helpers forked for this start as the cluster's
// owner, which end with the launcher and hold the place's lock until they
// have gone, and the server's tools they run, with the signals and the
// environment a program expects.
#pragma once

#include "place.hpp"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace veltrane::halvery::local {

// In a child: becomes the cluster's owner (root's server runs as postgres).
void become(const Account& owner);

[[noreturn]] void exec_tool(const std::string& program, std::vector<std::string> args);

// In a child, before anything else: the signal dispositions and mask a
// program expects, whatever the launcher was started with. A background job
// of a non-interactive shell ignores SIGINT, and the set-up server, which
// keeps that until postgres sets its own handlers, would lose its
// parent-death signal and outlive the launcher, holding the lock.
void default_signals();

int wait_child(pid_t child);

// A child that works on the place for this start, as the cluster's owner
// (0 in the child). It gets `signal` when the launcher ends (hosts end
// their child by pid alone, leaving its helpers; set once it is the owner,
// as a change of user clears it), and it and what it runs hold the place's
// lock `lock` (a flock lasts while any descriptor of it is open), so that
// the next start waits until they have really gone.
pid_t fork_helper(const Account& owner, int lock, int signal);

// Runs `work` in a helper; its exit status.
int as_owner(const Account& owner, int lock, const std::function<int()>& work);

}  // namespace veltrane::halvery::local
