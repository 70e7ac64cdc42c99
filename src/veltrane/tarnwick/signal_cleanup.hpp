// Paths made for a transfer that a host's SIGTERM, SIGINT or SIGHUP must not
// leave behind: while one is held here, the signal removes it before the
// process ends as the signal ends it. The handler works from a fixed table
// of paths copied in beforehand, so it only needs unlink and rmdir, which
// are safe in a signal handler; a worker thread may be writing meanwhile.
#pragma once

#include <string>

namespace veltrane::tarnwick {

class RemovedOnSignal {
public:
    enum class Kind { file, folder };

    RemovedOnSignal() = default;
    // Held from here on; a path the table cannot take (full, or too long)
    // is simply not removed by a signal.
    RemovedOnSignal(const std::string& path, Kind kind);
    ~RemovedOnSignal() { release(); }
    RemovedOnSignal(RemovedOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    RemovedOnSignal& operator=(RemovedOnSignal&& other) noexcept;
    RemovedOnSignal(const RemovedOnSignal&) = delete;
    RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

    // The path is no longer the signal's to remove (kept, renamed or removed).
    void release();

private:
    int slot_ = -1;
};

}  // namespace veltrane::tarnwick
