// What a transfer makes (its temporary file, the folders above it) that a
// host's SIGTERM, SIGINT or SIGHUP must not leave behind, whatever the
// instant. Each thing is made, and removed again, in a step the signal
// waits for: the handler first marks the process as stopping, so that no
// step starts after that, waits for a step under way, removes everything
// still held, and ends the process as the signal would have ended it. A
// thing stays held until it is really gone. A second signal meanwhile waits
// for that clean-up. A thing is held by its name in a folder held open (one
// descriptor each), so that a link put along its path since cannot lead the
// removal elsewhere.
// The handler uses only atomics, nanosleep, unlinkat, sigaction and raise,
// all safe in a signal handler; nothing it reads is allocated or freed
// meanwhile.
#pragma once

#include <functional>
#include <string>

namespace veltrane::tarnwick {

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
    // call that returns a negative value with errno set when it fails. When
    // the process is stopping, make does not run: -1 with errno ECANCELED.
    // What it made is the signal's to remove until released. Returns make's
    // result.
    int make(int folder, const std::string& name, Kind kind, const std::function<int()>& make);

    // Runs `step` (a rename that moves the thing into place, say) as a step
    // the signal waits for; once it succeeds the thing is no longer the
    // signal's. -1 with errno ECANCELED when the process is stopping.
    int settle(const std::function<int()>& step);

    // Removes the thing now, in a step. Where that fails, or a stop signal
    // has begun, the thing stays held for the signal's clean-up.
    void remove();
    // The thing is kept: no longer the signal's to remove.
    void release();

private:
    HeldThing* held_ = nullptr;
};

}  // namespace veltrane::tarnwick
