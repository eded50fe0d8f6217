// What either end of an exchange does with its frames: takes the next one that is no alive
// frame, tells why none came, names the other side's own words, and sends its own reason.
#pragma once

#include <string>

#include "link/connection.h"

// The next frame. False with the reason in error when the connection ended or broke, when
// the other side sent an error (its text, named by the host), or when what came is no frame.
bool next_frame(connection& c, frame& f, std::string& error);

// Why a frame did not come: the connection lost or broken, a signal, a quiet peer.
std::string receive_failure_text(const connection& c, receive_status status);

// The other side's own message, named by its host where it is remote.
std::string peer_text(const connection& c, const std::string& text);

// A side that failed tells the other why, so that the user sees the reason where it arose.
void send_error(connection& c, const std::string& text);
