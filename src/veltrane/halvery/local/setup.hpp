// The set-up of a new cluster under its temporary name (run/new-cluster),
// and of its role's password: what a killed set-up left, the demo database
// made through libpq as the cluster's owner, and the password, kept in the
// place and given to the role hashed.
#pragma once

#include "place.hpp"

#include <string>

namespace veltrane::halvery::local {

inline constexpr const char* new_cluster = "new-cluster";  // in run/, until complete

// A new cluster's role, its demo database and tables, made once, before
// the cluster becomes `data`; the password goes hashed, never on a command
// line.
int set_up_demo(const Account& owner, int lock, int socket_folder, int port, const std::string& password);

// A new password reaches the role of a cluster in use, and nothing else
// changes: the user's databases and tables are theirs.
int give_password(const Account& owner, int lock, int socket_folder, int port, const std::string& password);

// A set-up a killed start left: its server is stopped and it goes.
void remove_leftover(const Place& place, int run, const Account& owner);

// The role's password. A new one (where `password` is missing or not
// 0600) waits in new-password, `pending`, until the role has it, and only
// then becomes `password`: a start killed in between leaves it to the next,
// which gives it to the role again, so the file never names a password the
// role does not have.
std::string read_password(const Place& place, bool& pending);

// The role has the pending password: it becomes `password`.
void keep_password(const Place& place);

}  // namespace veltrane::halvery::local
