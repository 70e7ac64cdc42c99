// The cluster's server: its programs found, its postmaster found through
// postmaster.pid and /proc, asked whether it takes connections, started
// and stopped; a stale pid file removed, and the ports on 127.0.0.1.
#pragma once

#include "place.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::halvery::local {

std::string programs_for(const std::string& version);

std::string version_of(int cluster);

struct Postmaster {
    pid_t pid = 0;
    int port = 0;
    std::string status;
};

// The cluster's own postmaster: the process its postmaster.pid names, when
// that is a postgres process working in this very folder (a stale file may
// name any process, which must never be signalled).
std::optional<Postmaster> postmaster_of(int cluster);

// Stops the server (a fast shutdown) and waits until it is gone. Empty
// when it stopped; else why not.
std::string stop_server(const Postmaster& pm);

// A pid file naming no server of this cluster goes, with the socket lock
// files beside the sockets, so that the server is not refused for them.
void remove_stale(int cluster, int run, const std::string& shown);

// A port as given: a plain number from 1 to 65535.
int port_of(const std::string& text);

bool port_free(int port);

// A random port from 20000 to 59999 that is free on 127.0.0.1; a bounded
// number of tries, so that ports held by others never keep a start (and the
// place's lock) waiting.
int free_port();

// What a server of the cluster does.
enum class Server { serving, starting, stopping, gone };
struct Seen {
    Server what = Server::gone;
    int port = 0;
};

// Waits, up to a minute, until the cluster's server `server` takes
// connections: its pid file says ready and, when `probe`, it does not
// refuse a connection on its port for now. `waiting` is told once when it
// has to wait. What the server does when the wait ends: one still starting
// or stopping is left to finish (a recovery cut short begins anew at the
// next start, and would never end).
Seen wait_ready(int cluster, pid_t server, bool probe, const std::function<void(Server)>& waiting = {});

// Starts the server of the cluster held as `cluster` in a session of its
// own (it outlives the launcher). A process between them waits until it
// takes connections, holding the place's lock meanwhile (it has the
// launcher's descriptors), so that a start after a kill finds it ready
// rather than starting a second one. Its pid; 0 when it ended first; minus
// its pid when it still starts (or recovers) after a minute, left running.
pid_t start_server(const std::string& programs, const Account& owner, int cluster, int run,
                   const std::vector<std::string>& settings);

// Starts the server of a new cluster while its demo is set up: a helper
// that ends with the launcher (a fast shutdown). Its pid once it takes
// connections (the caller reaps it once stopped), or 0. It takes no TCP
// connections, and a new cluster has nothing to recover.
pid_t start_setup_server(const std::string& programs, const Account& owner, int lock, int cluster, int run,
                         const std::vector<std::string>& settings);

}  // namespace veltrane::halvery::local
