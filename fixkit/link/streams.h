// --streams, the serving side: further ssh connections of one repair, over which the bytes of
// both ways are dealt in turn. The serving side that was asked waits for the others on a Unix
// socket in a directory only its user may enter; each further connection's fixkit serve is
// told where by the side that started them all, and hands its standard input and output over
// there with the token, then stays until the repair ends, since sshd stops feeding a session
// whose command has ended.
#pragma once

#include <string>
#include <vector>

#include "link/connection.h"
#include "wire/frames.h"

// The serving side asked for count connections in all: says where the others find it, takes
// them as they come, then deals c over them all. The reason it could not, or "". The sockets of
// the others stay open in held until this side ends, which ends them.
std::string offer_streams(connection& c, int count, std::vector<int>& held);

// A further connection's fixkit serve: hands its connection over as join says and waits until
// the repair ends. The status to exit with.
int join_stream(connection& c, const join_frame& join);
