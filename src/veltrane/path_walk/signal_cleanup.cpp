#include "signal_cleanup.hpp"

#include "veltrane/async/blocking.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace veltrane::path_walk {

// An entry is free, being filled, held, or taken by the handler. Only the
// thread that moved it out of "free" writes it, and the handler reads only
// the entries it took, so nothing is read while it changes. A held entry is
// changed only inside a step, which the handler waits for. Entries are
// never freed, only used again: the handler may walk the list at any time.
enum : int { free_entry, filling, held, taken };

struct HeldThing {
    std::atomic<int> state{filling};
    int folder = -1;  // the entry's own descriptor of the folder
    int flags = 0;    // for unlinkat: 0 or AT_REMOVEDIR
    char* name = nullptr;
    std::size_t room = 0;
    dev_t device = 0;  // what was made, to tell it from whatever stands at
    ino_t inode = 0;   // its name later
    HeldThing* next = nullptr;  // set before the entry is published, never changed
};

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");
static_assert(std::atomic<HeldThing*>::is_always_lock_free, "the handler needs lock-free atomics");

std::atomic<HeldThing*> things{nullptr};
std::atomic<bool> stop_requested{false};
std::atomic<int> steps_under_way{0};
std::atomic<int> first_signal{0};


void pause_briefly() {
    struct timespec pause {0, 1'000'000};
    ::nanosleep(&pause, nullptr);
}

enum Outcome { removed, not_ours, failed };

// Removes the entry's thing by its name, but only while the name still
// leads to what was made: a name that leads nowhere now, or to something
// else (a folder the user made again), is left alone. Safe in the handler.
// For `failed`, errno says why.
Outcome remove_if_ours(const HeldThing* t, int flags) {
    struct stat st {};
    if (::fstatat(t->folder, t->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? not_ours : failed;
    }
    if (st.st_dev != t->device || st.st_ino != t->inode) return not_ours;
    if (::unlinkat(t->folder, t->name, flags) == 0) return removed;
    return errno == ENOENT ? not_ours : failed;
}

void on_stop_signal(int sig) {
    const int saved_errno = errno;
    int none = 0;
    if (!first_signal.compare_exchange_strong(none, sig)) {
        // Another stop signal is cleaning up; it ends the process when done.
        for (;;) pause_briefly();
    }
    stop_requested.store(true);
    while (steps_under_way.load() != 0) pause_briefly();

    for (HeldThing* t = things.load(); t; t = t->next) {
        int expected = held;
        if (!t->state.compare_exchange_strong(expected, taken)) continue;
        if (t->flags == 0) remove_if_ours(t, 0);
    }
    // Folders nest: each pass removes those emptied by the one before. Only
    // this handler takes entries, so a taken one is its own to read.
    for (bool emptied = true; emptied;) {
        emptied = false;
        for (HeldThing* t = things.load(); t; t = t->next) {
            if (t->state.load() != taken || t->flags != AT_REMOVEDIR) continue;
            const Outcome outcome = remove_if_ours(t, AT_REMOVEDIR);
            if (outcome == failed) continue;  // not empty yet, perhaps
            t->flags = -1;
            emptied = emptied || outcome == removed;
        }
    }

    // The process ends as this signal would have ended it without us; the
    // other two, pending or yet to come, are dropped so that none ends it
    // first with its own status.
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_IGN;
    for (const int other : stop_signals) {
        if (other != sig) ::sigaction(other, &action, nullptr);
    }
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);  // pending until this handler returns, then fatal
    errno = saved_errno;
}

// Only where the signal would end the process: a host that set a signal
// aside (nohup's SIGHUP) keeps it aside.
void install_handlers() {
    for (const int sig : stop_signals) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction ours {};
        ours.sa_handler = on_stop_signal;
        ours.sa_mask = stop_signal_set();
        ::sigaction(sig, &ours, nullptr);
    }
}

// A step the handler waits for. The stop signals are blocked on this thread
// meanwhile, so that the handler never runs in the middle of it here, waiting
// for itself; other threads see the counter.
class Step {
public:
    Step() {
        const sigset_t set = stop_signal_set();
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
        steps_under_way.fetch_add(1);
    }
    ~Step() {
        steps_under_way.fetch_sub(1);
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // Checked after the counter went up: a handler that set the flag before
    // then waits for this step, one that sets it later sees the step.
    bool stopping() const { return stop_requested.load(); }

private:
    sigset_t previous_;
};

// An entry for the thing, being filled; nullptr with errno set when its
// folder cannot be held.
HeldThing* entry_for(int folder, const std::string& name, MadeHere::Kind kind) {
    HeldThing* t = nullptr;
    for (HeldThing* at = things.load(); at && !t; at = at->next) {
        int expected = free_entry;
        if (at->state.compare_exchange_strong(expected, filling)) t = at;
    }
    if (!t) {
        t = new HeldThing;
        t->next = things.load();
        while (!things.compare_exchange_weak(t->next, t)) {
        }
    }
    if (t->room < name.size() + 1) {
        delete[] t->name;
        t->name = nullptr;
        t->room = 0;
        t->name = new char[name.size() + 1];
        t->room = name.size() + 1;
    }
    std::memcpy(t->name, name.c_str(), name.size() + 1);
    t->flags = kind == MadeHere::Kind::folder ? AT_REMOVEDIR : 0;
    t->folder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (t->folder < 0) {
        t->state.store(free_entry);
        return nullptr;
    }
    return t;
}

void give_back(HeldThing* t) {
    ::close(t->folder);
    t->folder = -1;
    t->state.store(free_entry);
}

}  // namespace

MadeHere& MadeHere::operator=(MadeHere&& other) noexcept {
    if (this != &other) {
        release();
        held_ = other.held_;
        other.held_ = nullptr;
    }
    return *this;
}

int MadeHere::make(int folder, const std::string& name, Kind kind, const std::function<int()>& make) {
    static std::once_flag installed;
    std::call_once(installed, install_handlers);
    release();
    HeldThing* t = entry_for(folder, name, kind);
    if (!t) return -1;
    int result = -1;
    int error = ECANCELED;
    {
        // Nothing here allocates: a handler that interrupted another thread
        // inside the allocator waits for this step.
        const Step step;
        if (!step.stopping()) {
            result = make();
            error = errno;
            // What was made, as the handler will compare it: a file through
            // the descriptor make returned, a folder by its name at once.
            struct stat st {};
            const int seen = result < 0            ? -1
                             : kind == Kind::file ? ::fstat(result, &st)
                                                  : ::fstatat(t->folder, t->name, &st, AT_SYMLINK_NOFOLLOW);
            if (seen == 0) {
                t->device = st.st_dev;
                t->inode = st.st_ino;
                t->state.store(held);
                held_ = t;
            }
        }
    }
    // Not made, or gone again already: nothing to hold.
    if (!held_) give_back(t);
    if (result < 0) {
        errno = error;
        return -1;
    }
    return result;
}

int MadeHere::settle(const std::function<int()>& step_to_take) {
    int result = -1;
    int error = ECANCELED;
    {
        const Step step;
        if (!step.stopping()) {
            result = step_to_take();
            error = errno;
            if (result >= 0) release();
        }
    }
    errno = error;
    return result;
}

void MadeHere::remove() {
    if (!held_) return;
    HeldThing* t = held_;
    held_ = nullptr;
    // A step: a stop signal meanwhile waits, and once it has begun no
    // removal starts here; the entry stays held for it.
    const Step step;
    if (step.stopping()) return;
    while (remove_if_ours(t, t->flags) == failed && errno == EINTR) {
    }
    // Removed, gone, or not removable (something of the user's is in the
    // folder now): no longer the signal's either way, and its descriptor
    // is closed. Given back inside the step: a handler must never find held
    // a name that is gone (and might be someone else's by then).
    int expected = held;
    if (t->state.compare_exchange_strong(expected, filling)) give_back(t);
}

void MadeHere::release() {
    if (!held_) return;
    // Taken by the handler: the process is ending, and the entry with it.
    int expected = held;
    if (held_->state.compare_exchange_strong(expected, filling)) give_back(held_);
    held_ = nullptr;
}

}  // namespace veltrane::path_walk
