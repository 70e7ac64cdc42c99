// The folder that keeps halvery's own PostgreSQL cluster (the place):
//   ${XDG_STATE_HOME:-$HOME/.local/state}/veltrane/postgres
// reached once by the family's descriptor walk and then used only relative
// to the descriptor held, whatever is renamed on the way afterwards. Every
// folder on the way belongs to root or the running user and no one else may
// write to it (mode bits, ACL entries and mask); the place and what the
// launcher makes in it belong to the running user, or inside it to the
// cluster's owner (postgres when root runs the launcher). Root's place is a
// link to /var/lib/veltrane/postgres where postgres cannot reach it.
#pragma once

#include "veltrane/path_walk/local_files.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace veltrane::halvery::local {

using path_walk::FileDescriptor;

// A refusal or failure, said as one "halvery: " line; nothing more follows.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The account that runs the server: postgres when root runs the launcher,
// else the running user.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};
Account running_user();
Account cluster_owner();

// The folder root's place links to where postgres cannot reach root's own.
inline constexpr const char* root_folder = "/var/lib/veltrane/postgres";

// The place's path as the README names it, from XDG_STATE_HOME, HOME or
// the account's home folder. Refuses a path PostgreSQL cannot take.
std::string place_path();

struct Place {
    std::string shown;       // the path as the README names it
    std::string where;       // the folder really used, as walked
    FileDescriptor holder;   // the folder that holds the place's entry
    FileDescriptor folder;   // the place's own folder (O_PATH)
    struct stat st {};       // what fstat said of it
    // The place's entry is a link: its text (root's link, or one of the
    // user's own to elsewhere).
    std::optional<std::string> link;
    bool root_link = false;  // root's link to root_folder
};

// Reaches the place, making what is missing of it when `make` (a start);
// without `make` nothing is made and an empty result means there is no
// place (what the caller says is in `absent`). Throws Refusal.
std::optional<Place> open_place(const std::string& shown, bool make, std::string& absent);

// The place's lock (inside it, 0600, the running user's, never through a
// link), held until the process ends. Waits for another start holding it;
// false when the place went away meanwhile (a --reset): walk again.
bool lock_place(const Place& place, FileDescriptor& lock);

// Whether anyone but root and the running user may write to the folder held
// as `folder`: its mode bits, or an ACL entry that, under the mask, lets
// another user or group write (root's group and the user's private group
// count as theirs). Empty when no one may; else whom the text names.
std::string others_who_write(int folder, const struct stat& st);

// "owner NAME, mode 755" for texts.
std::string about(const struct stat& st);

}  // namespace veltrane::halvery::local
