/*
 * Sets up a new cluster's demo database and the role's password through libpq, loaded with dlopen
 * only here. Session wraps one connection whose first error makes every later step do nothing.
 * as_owner_connected runs a Session's work in a helper as the cluster's owner, over the Unix
 * socket, with PG* variables cleared. The password moves from new-password to password:
 * read_password prefers a pending one, the callers give it to the role, and keep_password renames
 * it once the role has it.
 */
#include "setup.hpp"

#include "children.hpp"
#include "files.hpp"
#include "server.hpp"

#include <libpq-fe.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <type_traits>
#include <vector>

namespace veltrane::halvery::local {
namespace {

// A password the role may not have yet; `password` once it has.
constexpr const char* new_password = "new-password";

// libpq, loaded only when a cluster is set up: the warm start that every
// host start takes then never pays for loading its libraries.
struct Libpq {
    // Each pointer has the exact type of its libpq declaration, so calls through it are checked
    // against the header.
    decltype(&PQconnectdbParams) connectdb_params;
    decltype(&PQstatus) status;
    decltype(&PQerrorMessage) error_message;
    decltype(&PQexec) exec;
    decltype(&PQresultStatus) result_status;
    decltype(&PQntuples) ntuples;
    decltype(&PQgetvalue) getvalue;
    decltype(&PQclear) clear;
    decltype(&PQencryptPasswordConn) encrypt_password_conn;
    decltype(&PQescapeLiteral) escape_literal;
    decltype(&PQfreemem) freemem;
    decltype(&PQfinish) finish;
};

// nullopt with `failed` set when libpq or one of its functions is missing.
std::optional<Libpq> load_libpq(std::string& failed) {
    // RTLD_NOW resolves every symbol at load, so a broken library fails here and not at a later
    // call.
    void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        failed = ::dlerror();
        return std::nullopt;
    }
    Libpq pq{};
    auto bind = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(lib, name));
        // Only the first missing name is kept, though binding carries on for the rest.
        if (!function && failed.empty()) failed = std::string("libpq has no ") + name;
    };
    bind(pq.connectdb_params, "PQconnectdbParams");
    bind(pq.status, "PQstatus");
    bind(pq.error_message, "PQerrorMessage");
    bind(pq.exec, "PQexec");
    bind(pq.result_status, "PQresultStatus");
    bind(pq.ntuples, "PQntuples");
    bind(pq.getvalue, "PQgetvalue");
    bind(pq.clear, "PQclear");
    bind(pq.encrypt_password_conn, "PQencryptPasswordConn");
    bind(pq.escape_literal, "PQescapeLiteral");
    bind(pq.freemem, "PQfreemem");
    bind(pq.finish, "PQfinish");
    if (!failed.empty()) return std::nullopt;
    return pq;
}

// A connection of the cluster's owner to its server, for the set-up's
// statements; the first failure ends the rest.
struct Session {
    const Libpq& pq;
    const Account& owner;
    std::string port;
    std::string failed;
    PGconn* conn = nullptr;

    ~Session() { close(); }
    void close() {
        if (conn) pq.finish(conn);
        conn = nullptr;
    }
    // Peer authentication over the socket in the working folder (socket
    // paths are short).
    void connect(const char* db) {
        // A new connect first finishes the old connection, as when switching from postgres to
        // veltrane.
        close();
        if (!failed.empty()) return;
        const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
        // A host starting with a slash names a socket folder; /proc/self/cwd resolves to the
        // folder the helper changed into, and the port picks the socket file inside it.
        const char* values[] = {"/proc/self/cwd", port.c_str(), owner.name.c_str(), db, "30", nullptr};
        conn = pq.connectdb_params(keys, values, 0);
        if (pq.status(conn) != CONNECTION_OK) failed = pq.error_message(conn);
    }
    // The first value it returns, if any.
    std::string run(const std::string& sql) {
        if (!failed.empty()) return std::string();
        // PQexec runs every statement of a multi-statement string and reports on the last.
        PGresult* r = pq.exec(conn, sql.c_str());
        std::string first;
        const auto status = pq.result_status(r);
        // Any other status, an empty query included, records the error and so stops later steps.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            failed = pq.error_message(conn);
        } else if (status == PGRES_TUPLES_OK && pq.ntuples(r) > 0) {
            // Only row 0, column 0 is returned.
            first = pq.getvalue(r, 0, 0);
        }
        pq.clear(r);
        return first;
    }
    // `alter` (ALTER ROLE veltrane ...) with the password hashed here: it
    // never reaches a command line, nor the server's log in clear.
    void set_password(const std::string& alter, const std::string& password) {
        if (!failed.empty()) return;
        // The SCRAM-SHA-256 verifier for role veltrane is computed on the client, so only the hash
        // travels in the statement.
        char* hashed = pq.encrypt_password_conn(conn, password.c_str(), "veltrane", "scram-sha-256");
        if (!hashed) {
            failed = pq.error_message(conn);
            return;
        }
        // The hash is quoted as an SQL literal before being appended.
        char* literal = pq.escape_literal(conn, hashed, std::strlen(hashed));
        pq.freemem(hashed);
        if (!literal) {
            failed = pq.error_message(conn);
            return;
        }
        run(alter + " PASSWORD " + literal);
        pq.freemem(literal);
    }
};

// Runs `work` in a helper as the cluster's owner, connected to the server
// on `port` through the socket in `socket_folder`; its exit status. A failure
// is said in one line: `what` failed, with the server's first line.
int as_owner_connected(const Account& owner, int lock, int socket_folder, int port, const std::string& what,
                       const std::function<void(Session&)>& work) {
    return as_owner(owner, lock, [&]() -> int {
        // Connect relies on this: /proc/self/cwd must be the socket folder.
        if (::fchdir(socket_folder) != 0) return 1;
        // Nothing of the caller's libpq settings changes what runs here.
        for (char** e = environ; e && *e;) {
            if (std::strncmp(*e, "PG", 2) == 0) {
                // The name ends at '=', or at the end of an entry without one.
                const std::string name(*e, std::strchr(*e, '=') ? std::strchr(*e, '=') - *e : std::strlen(*e));
                ::unsetenv(name.c_str());
            } else {
                ++e;
            }
        }
        std::string failed;
        const auto loaded = load_libpq(failed);
        if (loaded) {
            Session session{*loaded, owner, std::to_string(port), {}, nullptr};
            work(session);
            failed = session.failed;
        }
        if (!failed.empty()) {
            // Only the first line of the message is shown, e.g. the part before a DETAIL line.
            std::cerr << "halvery: " << what << " failed (" << failed.substr(0, failed.find('\n')) << ")" << std::endl;
            return 1;
        }
        return 0;
    });
}

// The place's password file `name` when it is one: a regular file of the
// running user's, 0600, one line.
std::optional<std::string> password_in(const Place& place, const char* name) {
    struct stat st {};
    // Rejected when missing, a symbolic link, not a regular file, owned by another user, or open
    // to group or others.
    if (::fstatat(place.folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    auto text = read_small(place.folder.get(), name, 256);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    // Once trailing CR and LF are stripped, an empty text or one with an inner line break or NUL
    // is not a password.
    if (text->empty() || text->find_first_of("\r\n") != std::string::npos || text->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

int set_up_demo(const Account& owner, int lock, int socket_folder, int port, const std::string& password) {
    return as_owner_connected(owner, lock, socket_folder, port, "setting up the demo database", [&](Session& db) {
        // Session skips every step after the first failure, so a failed step leaves the later ones
        // undone.
        db.connect("postgres");
        db.run("CREATE ROLE veltrane LOGIN");
        db.set_password("ALTER ROLE veltrane", password);
        db.run("CREATE DATABASE veltrane OWNER veltrane");
        db.connect("veltrane");
        // SET ROLE makes veltrane the owner of the tables and their sequences; the transaction
        // commits both tables and their rows together.
        db.run(R"(SET ROLE veltrane;
BEGIN;
CREATE TABLE users (id serial PRIMARY KEY, username varchar(50) NOT NULL, email varchar(100),
                    created_at timestamp DEFAULT now(), status varchar(20) DEFAULT 'active');
CREATE TABLE orders (id serial PRIMARY KEY, user_id integer REFERENCES users(id), amount numeric(10,2),
                     status varchar(20) DEFAULT 'pending', created_at timestamp DEFAULT now());
INSERT INTO users (username, email, status)
  VALUES ('alice', 'alice@example.com', 'active'), ('bob', 'bob@example.com', 'inactive'),
         ('carol', 'carol@example.com', 'active');
INSERT INTO orders (user_id, amount, status)
  VALUES (1, 25.50, 'completed'), (1, 10.00, 'pending'), (2, 99.99, 'completed'), (3, 5.25, 'pending');
COMMIT;)");
    });
}

int give_password(const Account& owner, int lock, int socket_folder, int port, const std::string& password) {
    return as_owner_connected(owner, lock, socket_folder, port, "giving the role veltrane its new password",
                              [&](Session& db) {
                                  // Only the role's password changes, over the postgres database.
                                  db.connect("postgres");
                                  db.set_password("ALTER ROLE veltrane", password);
                              });
}

void remove_leftover(const Place& place, int run, const Account& owner) {
    struct stat st {};
    // Nothing by that name in run means nothing to do.
    if (::fstatat(run, new_cluster, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Only a folder of the owner's is searched for a live server; anything else by that name is
    // removed without stopping.
    if (S_ISDIR(st.st_mode) && st.st_uid == owner.uid) {
        FileDescriptor left = open_folder(run, new_cluster);
        if (left.get() >= 0) {
            if (auto pm = postmaster_of(left.get())) {
                // A server that will not stop makes the removal refuse, so no files are deleted
                // under a running server.
                if (auto why = stop_server(*pm); !why.empty()) {
                    throw Refusal("the server of an unfinished set-up in " + place.shown + "/run/" + new_cluster +
                                  " (pid " + std::to_string(pm->pid) + ") did not stop: " + why);
                }
            }
        }
    }
    std::vector<std::string> errors;
    // Failures are collected; the first is reported.
    remove_tree(run, new_cluster, place.shown + "/run/" + new_cluster, errors);
    if (!errors.empty()) throw Refusal("an unfinished set-up is left in the place: " + errors.front());
}

std::string read_password(const Place& place, bool& pending) {
    // Pending stays true for new-password and for a freshly made password; only the kept file
    // clears it.
    pending = true;
    // A pending password is tried before the kept one, so a start killed before keep_password
    // gives the same password again.
    if (auto waiting = password_in(place, new_password)) return *waiting;
    if (auto kept = password_in(place, "password")) {
        pending = false;
        return *kept;
    }
    unsigned char bytes[24];
    // 24 bytes become 48 lowercase hex characters, two per byte, high nibble first.
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) throw Refusal("no random bytes for a password");
    std::string password;
    for (unsigned char b : bytes) {
        static const char* hex = "0123456789abcdef";
        password += hex[b >> 4];
        password += hex[b & 15];
    }
    // Written as new-password, so it stays pending until keep_password.
    write_file(place.folder.get(), new_password, password, place.shown);
    return password;
}

void keep_password(const Place& place) {
    // The rename replaces any old password file in one step, and new-password is gone after it.
    if (::renameat(place.folder.get(), new_password, place.folder.get(), "password") != 0) {
        throw Refusal("cannot write " + place.shown + "/password: " + error_text(errno));
    }
}

}  // namespace veltrane::halvery::local
