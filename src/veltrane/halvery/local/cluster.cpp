/*
 * Brings the launcher's local PostgreSQL cluster to a serving state, and stops or removes it. When
 * no data folder exists, prepare_cluster runs initdb into run/ under the set-up name and starts a
 * server there without TCP to set up the demo and password. It then stops that server and renames
 * the folder to data. Next it reuses a running postmaster, or starts one on a remembered or free
 * loopback port, and returns the port and password. stop_cluster stops the data's server and any
 * left by an unfinished set-up, and with reset removes the place's contents, the lock last;
 * stop_dangling handles a place whose link leads to no folder.
 */
#include "cluster.hpp"

#include "children.hpp"
#include "files.hpp"
#include "server.hpp"
#include "setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

namespace veltrane::halvery::local {
namespace {

// The place's own folder `name` for the cluster's owner (run/): made when
// missing; one an interrupted start made but had not yet given to the
// owner is given now. Anything else there is refused.
FileDescriptor owners_folder(const Place& place, const Account& owner, const char* name, mode_t mode) {
    const int at = place.folder.get();
    struct stat st {};
    // When missing, it is made now; EEXIST from a concurrent start is fine, and it is examined
    // again either way, still without following a link.
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (::mkdirat(at, name, mode) != 0 && errno != EEXIST) {
            throw Refusal("cannot make " + place.shown + "/" + name + ": " + error_text(errno));
        }
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            throw Refusal("cannot make " + place.shown + "/" + name + ": " + error_text(errno));
        }
    }
    // A folder owned by the launcher's own user, such as one root made before handing it over, is
    // given to the owner; if chown fails the uid stays and the check below refuses it.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && owner.uid != st.st_uid) {
        if (::fchownat(at, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) == 0) st.st_uid = owner.uid;
    }
    FileDescriptor fd = open_folder(at, name);
    struct stat held {};
    // The opened folder must be the same inode as the one examined, so one swapped in between is
    // refused, and no one but its owner may write to it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner.uid || fd.get() < 0 || ::fstat(fd.get(), &held) != 0 ||
        held.st_ino != st.st_ino || !others_who_write(fd.get(), held).empty()) {
        throw Refusal(place.shown + "/" + name + " (" + about(st) + ") is not a folder of " + owner.name +
                      "'s own that only " + owner.name + " may write to: move it away, or run '" +
                      "scripts/run halvery --reset'");
    }
    return fd;
}

// What the place's data folder is: none, the cluster's own (a real folder
// of the owner's with a PG_VERSION), a real folder of the owner's without
// one (a crash, a full disk: a start keeps it, --reset removes it), or
// something else, which nothing here stops or removes.
enum class Data { none, own, unusable, foreign };
// Examines the entry without following a link, so a symbolic link named data is foreign. data is
// opened only for a real folder of the owner's, and a PG_VERSION that is missing or empty makes it
// unusable.
Data data_kind(const Place& place, const Account& owner, FileDescriptor& data) {
    struct stat st {};
    if (::fstatat(place.folder.get(), "data", &st, AT_SYMLINK_NOFOLLOW) != 0) return Data::none;
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner.uid) return Data::foreign;
    data = open_folder(place.folder.get(), "data");
    if (data.get() < 0) return Data::foreign;
    return version_of(data.get()).empty() ? Data::unusable : Data::own;
}

// A server left to finish its start or recovery.
std::string still_recovering(const Place& place, pid_t pid) {
    return "the local PostgreSQL server of " + place.shown + " (pid " + std::to_string(pid) +
           ") is still recovering (or starting) after 60 seconds, and does not take connections yet; it is left "
           "running to finish: see " + place.shown + "/run/server.log, and start again later";
}

}  // namespace

Served prepare_cluster(const Place& place, int lock) {
    const Account owner = cluster_owner();
    FileDescriptor data;
    Data kind = data_kind(place, owner, data);
    // Unusable and foreign data are both refused before anything is made or changed in the place.
    if (kind == Data::unusable) {
        throw Refusal(place.shown + "/data holds no PostgreSQL cluster this launcher can use (PG_VERSION is missing "
                      "or empty): every file in it is kept. If this launcher made it, 'scripts/run halvery --reset' "
                      "removes it so that the next start makes a new one; otherwise move it away, or set POSTGRES_* "
                      "to use another server.");
    }
    if (kind == Data::foreign) {
        throw Refusal(place.shown + "/data holds no PostgreSQL cluster this launcher can use (it is not a folder of " +
                      owner.name + "'s own: a link, a file, or another user's): every file in it is kept; move it "
                      "away, or set POSTGRES_* to use another server.");
    }
    FileDescriptor run = owners_folder(place, owner, "run", 0755);
    remove_leftover(place, run.get(), owner);
    bool pending = false;
    const std::string password = read_password(place, pending);

    if (kind == Data::none) {
        const std::string programs = programs_for("");
        std::cerr << "halvery: creating a local PostgreSQL cluster in " << place.shown << std::endl;
        // initdb makes the cluster's folder itself, as its owner, under a
        // name the server never uses.
        const int status = as_owner(owner, lock, [&]() -> int {
            // initdb's output goes to run/initdb.log, opened with O_NOFOLLOW so a link there is
            // refused, and its input is /dev/null; any failure ends the helper with 126.
            const int log = ::openat(run.get(), "initdb.log", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Working in run makes the relative new_cluster argument land at run/new_cluster.
            if (log < 0 || null < 0 || ::fchdir(run.get()) != 0) return 126;
            ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            exec_tool(programs + "/initdb", {"initdb", "-D", new_cluster, "-U", owner.name, "--auth-local=peer",
                                             "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"});
        });
        // A failed initdb leaves no half-made cluster: the folder is removed, errors ignored,
        // before refusing.
        if (status != 0) {
            std::vector<std::string> ignored;
            remove_tree(run.get(), new_cluster, new_cluster, ignored);
            throw Refusal("initdb failed; see " + place.shown + "/run/initdb.log");
        }
        FileDescriptor made = open_folder(run.get(), new_cluster);
        struct stat st {};
        // Reopened and checked to be the owner's, since another process made it and it could have
        // been replaced.
        if (made.get() < 0 || ::fstat(made.get(), &st) != 0 || st.st_uid != owner.uid) {
            throw Refusal("the new cluster in " + place.shown + "/run went away while it was made; start again");
        }
        // Its server takes no TCP connections while the demo is set up.
        const int port = free_port();
        // The empty listen_addresses turns TCP off. The socket directory '..' is relative to the
        // cluster's folder run/new_cluster, so the socket lands in run.
        const pid_t server = start_setup_server(programs, owner, lock, made.get(), run.get(),
                                                {"listen_addresses=", "port=" + std::to_string(port),
                                                 "unix_socket_directories=.."});
        if (server == 0) {
            throw Refusal("the new local PostgreSQL cluster did not start; see " + place.shown + "/run/server.log");
        }
        // A child of this process until reaped: its pid names no other.
        const Postmaster setup{server, port, "ready"};
        // A failed demo set-up stops the server and leaves the cluster in run.
        if (set_up_demo(owner, lock, run.get(), port, password) != 0) {
            stop_server(setup);
            throw Refusal("the new cluster is kept in " + place.shown + "/run/" + new_cluster +
                          " until the next start, which makes it anew");
        }
        if (pending) {
            keep_password(place);
            pending = false;
        }
        if (auto why = stop_server(setup); !why.empty()) {
            throw Refusal("the server of the new cluster (pid " + std::to_string(server) + ") did not stop: " + why);
        }
        // Reaped only after the stop, so its pid stays this process's child and cannot be reused
        // while stop_server acts on it.
        wait_child(server);
        // A single rename makes the finished cluster the data folder, so data never holds a
        // half-made cluster.
        if (::renameat(run.get(), new_cluster, place.folder.get(), "data") != 0) {
            throw Refusal("cannot move the new cluster into " + place.shown + "/data: " + error_text(errno));
        }
        kind = data_kind(place, owner, data);
        if (kind != Data::own) throw Refusal(place.shown + "/data changed while it was made; start again");
    }

    int port = 0;
    // A postmaster recorded in data: if it serves, its port is used and no server is started.
    if (auto pm = postmaster_of(data.get())) {
        // One a kill or a crash left stopping is waited for and started
        // again; one starting or recovering, until it takes connections.
        const std::string server =
            "the local PostgreSQL server of " + place.shown + " (pid " + std::to_string(pm->pid) + ")";
        const Seen seen = wait_ready(data.get(), pm->pid, true, [&](Server what) {
            std::cerr << "halvery: " << server
                      << (what == Server::stopping ? " is stopping: waiting until it has stopped, to start it again"
                                                   : " does not take connections yet (it starts, or recovers after a "
                                                     "crash): waiting until it does")
                      << std::endl;
        });
        if (seen.what == Server::stopping) {
            throw Refusal(server + " is still stopping after 60 seconds; see " + place.shown +
                          "/run/server.log, and start again once it has stopped");
        }
        if (seen.what == Server::starting) throw Refusal(still_recovering(place, pm->pid));
        port = seen.port;
        if (seen.what == Server::serving && port == 0) {
            throw Refusal(server + " names no port; 'scripts/run halvery --stop' stops it, and the next start starts "
                          "it again");
        }
    }
    // Port 0 here means no server serves yet: stale files are cleared, and one is started with the
    // programs for the cluster's PG_VERSION.
    if (port == 0) {
        remove_stale(data.get(), run.get(), place.shown + "/data");
        const std::string programs = programs_for(version_of(data.get()));
        if (auto text = read_small(place.folder.get(), "port", 64)) {
            // The port file's first line is tried first; an empty file gives empty text.
            port = port_of(lines_of(*text).empty() ? "" : lines_of(*text).front());
        }
        pid_t server = 0;
        // Up to 5 attempts are made. A remembered port that is taken, say 5433, is replaced by a
        // free one, and each failed start drops the port so the next attempt picks a fresh one.
        for (int attempt = 0; attempt < 5 && server == 0; ++attempt) {
            if (port == 0 || !port_free(port)) port = free_port();
            server = start_server(programs, owner, data.get(), run.get(),
                                  {"listen_addresses=127.0.0.1", "port=" + std::to_string(port),
                                   "unix_socket_directories=../run"});
            if (server == 0) port = 0;
        }
        if (server == 0) {
            throw Refusal("the local PostgreSQL server did not start; see " + place.shown + "/run/server.log");
        }
        // Saved before the check below: a negative result is a server that started but is still
        // recovering, its pid negated, and its port is kept either way.
        write_file(place.folder.get(), "port", std::to_string(port) + "\n", place.shown);
        if (server < 0) throw Refusal(still_recovering(place, -server));
    }
    // A password made anew (its file was gone, or not 0600), or one a killed
    // start left pending, reaches the role now, and nothing else changes.
    if (pending) {
        // A failure leaves pending as it is, so the password file is not yet kept.
        if (give_password(owner, lock, run.get(), port, password) != 0) {
            throw Refusal(place.shown + "/password is kept as it was, and the next start tries again");
        }
        keep_password(place);
    }
    return Served{port, password};
}

// Returns 0 when done and 1 on any refusal or failure, each reported on standard error.
int stop_cluster(const Place& place, bool reset) {
    const Account owner = cluster_owner();
    FileDescriptor data;
    const Data kind = data_kind(place, owner, data);
    // Only what this launcher made goes: the place, or root's folder it
    // links to. A link to anywhere else loses the link, never what it
    // points to.
    const bool own_folder = !place.link.has_value();
    const bool removes = reset && (own_folder || place.root_link);
    // Foreign data stops a plain stop and a removing reset; a reset that only drops a link to
    // someone else's folder goes on.
    if (kind == Data::foreign && (!reset || removes)) {
        std::cerr << "halvery: " << place.shown << "/data is not a folder of " << owner.name
                  << "'s own (a link, a file, or another user's) holding a cluster: it is not this launcher's "
                     "cluster, and nothing was stopped or removed; move it away by hand"
                  << std::endl;
        return 1;
    }
    // Its server, and one an unfinished set-up left running.
    std::vector<std::pair<Postmaster, std::string>> servers;
    // Servers are collected first: the data's, then one an unfinished set-up left in
    // run/new_cluster. They are stopped in that order, and the first that does not stop ends
    // everything before any removal.
    if (kind == Data::own || kind == Data::unusable) {
        if (auto pm = postmaster_of(data.get())) servers.emplace_back(*pm, place.where + "/data");
    }
    FileDescriptor run = open_folder(place.folder.get(), "run");
    FileDescriptor left = run.get() >= 0 ? open_folder(run.get(), new_cluster) : FileDescriptor();
    if (left.get() >= 0) {
        if (auto pm = postmaster_of(left.get())) servers.emplace_back(*pm, place.where + "/run/" + new_cluster);
    }
    if (servers.empty()) std::cerr << "halvery: no local PostgreSQL server is running from " << place.shown << std::endl;
    for (const auto& [pm, folder] : servers) {
        if (auto why = stop_server(pm); !why.empty()) {
            std::cerr << "halvery: could not stop the local PostgreSQL server of " << place.shown << " (pid " << pm.pid
                      << "): " << why << (reset ? "; nothing was removed" : "") << std::endl;
            return 1;
        }
        std::cerr << "halvery: stopped the local PostgreSQL server of " << place.shown << " (pid " << pm.pid
                  << ", port " << pm.port << ", data in " << folder << ")" << std::endl;
    }
    if (!reset) return 0;
    // Never the data of a server that runs: checked again now.
    if ((data.get() >= 0 && postmaster_of(data.get())) || (left.get() >= 0 && postmaster_of(left.get()))) {
        std::cerr << "halvery: a local PostgreSQL server still runs from " << place.shown << "; nothing was removed"
                  << std::endl;
        return 1;
    }
    std::vector<std::string> errors;
    if (!removes) {
        std::cerr << "halvery: " << place.shown << " links to " << *place.link
                  << ", which this launcher did not make: kept it, removed the link" << std::endl;
    } else {
        // The cluster first goes whole under the set-up's temporary name,
        // which the next start removes: a reset cut short never leaves a
        // data folder half removed, which no start could use. Where it
        // cannot go, nothing goes.
        if (kind == Data::own || kind == Data::unusable) {
            // A missing run is made so the data has somewhere to be moved.
            if (run.get() < 0 && ::mkdirat(place.folder.get(), "run", 0755) == 0) {
                run = open_folder(place.folder.get(), "run");
            }
            std::string why;
            if (run.get() < 0) {
                why = "run is not a folder it can use";
            } else {
                // Any earlier leftover under that name goes first, so the rename has a free
                // target.
                remove_tree(run.get(), new_cluster, place.where + "/run/" + new_cluster, errors);
                if (!errors.empty()) {
                    why = errors.front();
                } else if (::renameat(place.folder.get(), "data", run.get(), new_cluster) != 0) {
                    why = error_text(errno);
                }
            }
            if (!why.empty()) {
                std::cerr << "halvery: --reset removed nothing: " << place.shown << "/data could not first be moved "
                          << "whole to run/" << new_cluster << ", where it is removed (" << why << ")" << std::endl;
                return 1;
            }
        }
        // Everything in the place, the lock last; then the place.
        FileDescriptor list(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<std::string> names;
        // fdopendir takes a duplicate, so closedir leaves list's descriptor to list.
        if (DIR* d = list.get() >= 0 ? ::fdopendir(::dup(list.get())) : nullptr) {
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != ".." && n != "lock") names.push_back(n);
            }
            ::closedir(d);
        }
        for (const auto& n : names) remove_tree(place.folder.get(), n, place.where + "/" + n, errors);
        // The lock is removed only when every other entry went without error.
        if (errors.empty()) remove_tree(place.folder.get(), "lock", place.where + "/lock", errors);
    }
    if (errors.empty()) {
        // The entry goes only while it is still what was judged.
        struct stat now {};
        // A link is removed only if the entry is still a link, and a folder only if its device and
        // inode match those recorded in place.st; an entry already gone counts as removed.
        if (::fstatat(place.holder.get(), "postgres", &now, AT_SYMLINK_NOFOLLOW) == 0) {
            if (place.link) {
                if (S_ISLNK(now.st_mode) && ::unlinkat(place.holder.get(), "postgres", 0) != 0) {
                    errors.push_back("cannot remove '" + place.shown + "': " + error_text(errno));
                }
                if (place.root_link && errors.empty()) {
                    std::string where;
                    // For a link to root's folder, that folder goes too; one already gone is fine.
                    if (::rmdir(root_folder) != 0 && errno != ENOENT) {
                        errors.push_back(std::string("cannot remove '") + root_folder + "': " + error_text(errno));
                    }
                }
            } else if (now.st_dev == place.st.st_dev && now.st_ino == place.st.st_ino &&
                       ::unlinkat(place.holder.get(), "postgres", AT_REMOVEDIR) != 0) {
                errors.push_back("cannot remove '" + place.shown + "': " + error_text(errno));
            }
        }
    }
    if (!errors.empty()) {
        // Only the first error is shown: three errors give the first and ' (and 2 more)'.
        std::string more = errors.size() > 1 ? " (and " + std::to_string(errors.size() - 1) + " more)" : "";
        std::cerr << "halvery: --reset could not remove all of " << place.shown << ": " << errors.front() << more
                  << "; what is left is kept as it is: remove it by hand (as its owner) before the next start"
                  << std::endl;
        return 1;
    }
    std::cerr << "halvery: removed " << place.shown << " and its data; the next 'scripts/run halvery' creates it anew"
              << std::endl;
    return 0;
}

int stop_dangling(const Place& place, const std::string& absent, bool reset) {
    // Without --reset there is nothing to stop, and that is success.
    if (!reset) {
        std::cerr << "halvery: no local PostgreSQL server is running from " << place.shown << ": " << absent
                  << std::endl;
        return 0;
    }
    struct stat now {};
    // Only a symbolic link is removed; an entry already gone or of another kind is left and
    // counted as done.
    if (::fstatat(place.holder.get(), "postgres", &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode) &&
        ::unlinkat(place.holder.get(), "postgres", 0) != 0) {
        std::cerr << "halvery: --reset could not remove " << place.shown << ": " << error_text(errno) << std::endl;
        return 1;
    }
    std::cerr << "halvery: removed " << place.shown << ", a link to " << place.link.value_or("")
              << ", which leads to no folder; the next 'scripts/run halvery' creates it anew" << std::endl;
    return 0;
}

}  // namespace veltrane::halvery::local
