// The other side of a repair: started as `fixkit serve`, over ssh on the remote machine or on
// a socketpair here, and greeted; what ssh says on its standard error kept for the reasons.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/connection.h"
#include "wire/frames.h"

// What ssh prints on its standard error, of which the last lines tell why a connection failed.
struct ssh_errors {
    std::mutex lock;
    std::string tail;
    std::thread reader;
    std::atomic<bool> stop{false}; // something ssh started may hold the pipe open after it
    std::atomic<bool> drained{false};
};

struct peer_side {
    connection c; // c.peer: the host, or "" for a second process here
    ssh_errors errors;
    pid_t child = -1;
    int exit_status = -1; // the child's, once it has ended and was reaped
    // --streams: the further connections, whose descriptors c deals its bytes over too.
    std::vector<std::unique_ptr<peer_side>> more;
};

struct peer_command {
    std::vector<std::string> ssh = {"ssh"};
    std::string remote_bin; // where fixkit is on the remote side; "" for its PATH
    int streams = 1;        // ssh connections in all, each a login of its own
    std::int64_t bwlimit = 0; // bytes a second each way over ssh, all connections together; 0: none
    // The timeout counts from ssh's start, not from its first bytes: nothing on a terminal
    // asks for a password, or --timeout was given.
    bool timeout_from_start = false;
};

// Starts the other side, greets it and sends it request; the reason it failed, or "".
std::string connect_peer(const peer_command& command, const request_frame& request, peer_side& p);

// The last line ssh printed on its standard error, once it has ended or after a short wait.
std::string peer_last_line(peer_side& p);

// Closes the connection and waits for the other side's processes, ending any that stays.
void end_peer(peer_side& p);

// The remote command that runs fixkit serve from remote_bin ("" for the PATH, "~/x" and a
// relative DIR from the remote home), quoted for the remote shell.
std::string remote_serve_command(const std::string& remote_bin);
