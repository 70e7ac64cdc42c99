#include "signal_cleanup.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace veltrane::tarnwick {
namespace {

// A slot is free, being filled, held, or taken by the handler; only the
// thread that moved it out of "free" writes its path, and the handler reads
// only the slots it took, so no path is read while it changes.
enum : int { free_slot, filling, held, taken };

struct Slot {
    std::atomic<int> state{free_slot};
    bool folder = false;
    char path[PATH_MAX] = {};
};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

// One transfer at a time: its file and the folders made for it.
constexpr int slot_count = 64;
Slot slots[slot_count];

constexpr int handled_signals[] = {SIGTERM, SIGINT, SIGHUP};

void remove_held(int sig) {
    bool taken_slot[slot_count] = {};
    for (int i = 0; i < slot_count; ++i) {
        int expected = held;
        taken_slot[i] = slots[i].state.compare_exchange_strong(expected, taken);
        if (taken_slot[i] && !slots[i].folder) ::unlink(slots[i].path);
    }
    // Folders nest: each pass removes those emptied by the one before.
    for (bool removed = true; removed;) {
        removed = false;
        for (int i = 0; i < slot_count; ++i) {
            if (taken_slot[i] && slots[i].folder && ::rmdir(slots[i].path) == 0) {
                taken_slot[i] = false;
                removed = true;
            }
        }
    }
    // The process ends as the signal would have ended it without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);  // pending until this handler returns, then fatal
}

// Only where the signal would end the process: a host that set a signal
// aside (nohup's SIGHUP) keeps it aside.
void install_handlers() {
    for (const int sig : handled_signals) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction ours {};
        ours.sa_handler = remove_held;
        ::sigemptyset(&ours.sa_mask);
        for (const int other : handled_signals) ::sigaddset(&ours.sa_mask, other);
        ::sigaction(sig, &ours, nullptr);
    }
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(const std::string& path, Kind kind) {
    static std::once_flag installed;
    std::call_once(installed, install_handlers);
    if (path.empty() || path.size() >= PATH_MAX) return;
    for (int i = 0; i < slot_count; ++i) {
        int expected = free_slot;
        if (!slots[i].state.compare_exchange_strong(expected, filling)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].folder = kind == Kind::folder;
        slots[i].state.store(held);
        slot_ = i;
        return;
    }
}

RemovedOnSignal& RemovedOnSignal::operator=(RemovedOnSignal&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void RemovedOnSignal::release() {
    if (slot_ < 0) return;
    // Taken by the handler: the process is ending, and the slot with it.
    int expected = held;
    slots[slot_].state.compare_exchange_strong(expected, free_slot);
    slot_ = -1;
}

}  // namespace veltrane::tarnwick
