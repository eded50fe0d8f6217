// --streams: a connection whose bytes each way are dealt over several descriptors in numbered
// segments (wire/stripes.h), handed to the connection as its way through its descriptors.
#pragma once

#include <vector>

#include "link/connection.h"

// From now on the bytes of both ways go over in_fd and more_in, out_fd and more_out, which
// are made non-blocking too.
void connection_stripe(connection& c, const std::vector<int>& more_in, const std::vector<int>& more_out);
