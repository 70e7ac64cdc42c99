// What a transfer makes (its temporary file, the folders above it) that a
// host's SIGTERM, SIGINT or SIGHUP must not leave behind, whatever the
// instant. Each thing is made, and removed again, in a step the signal
// waits for: the handler first marks the process as stopping, so that no
// step starts after that, waits for a step under way, removes everything
// still held, and ends the process as the signal would have ended it. A
// second signal meanwhile waits for that clean-up. A thing is held by its
// name in a folder held open (one descriptor each), so that a link put
// along its path since cannot lead the removal elsewhere, and by its device
// and inode: it is removed by name only while the name still leads to it,
// never what another process put at that name since (a folder the user made
// again). A thing is held until its removal was tried: removed, gone, or
// kept because it cannot be removed (a file of the user's in the folder),
// it is no longer the signal's, and its descriptor is closed.
// The handler uses only atomics, nanosleep, fstatat, unlinkat, sigaction
// and raise, all safe in a signal handler; nothing it reads is allocated or
// freed meanwhile.
#pragma once

#include <functional>
#include <string>

namespace veltrane::path_walk {

struct HeldThing;  // one entry of the handler's list

class MadeHere {
public:
    enum class Kind { file, folder };

    MadeHere() = default;
    ~MadeHere() { release(); }
    MadeHere(MadeHere&& other) noexcept : held_(other.held_) { other.held_ = nullptr; }
    MadeHere& operator=(MadeHere&& other) noexcept;
    MadeHere(const MadeHere&) = delete;
    MadeHere& operator=(const MadeHere&) = delete;

    // Makes `name` in the folder open as `folder` through `make`: one system
    // call that returns a negative value with errno set when it fails, and
    // for a file its descriptor. When the process is stopping, make does not
    // run: -1 with errno ECANCELED. What it made is the signal's to remove
    // until released. Returns make's result.
    int make(int folder, const std::string& name, Kind kind, const std::function<int()>& make);

    // Runs `step` (a rename that moves the thing into place, say) as a step
    // the signal waits for; once it succeeds the thing is no longer the
    // signal's. -1 with errno ECANCELED when the process is stopping.
    int settle(const std::function<int()>& step);

    // Removes the thing now, in a step, if its name still leads to it.
    // Where a stop signal has begun, the thing stays held for the signal's
    // clean-up; otherwise it is no longer held, whatever the outcome.
    void remove();
    // The thing is kept: no longer the signal's to remove.
    void release();

private:
    HeldThing* held_ = nullptr;
};

}  // namespace veltrane::path_walk
