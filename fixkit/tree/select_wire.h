// A tree's selection carried to the side that the user's fixkit started, which must take the
// same entries: right after the request, where both hellos offer CAPABILITY_SELECTION.
#pragma once

#include <string>

#include "link/connection.h"
#include "tree/select.h"

// Sends s; the reason it cannot be, or "".
std::string send_selection(connection& c, const tree_selection& s);

// Takes the selection the other side sends into s, each pattern and path checked as the
// command line's are; the reason it cannot be (told to the other side), or "".
std::string receive_selection(connection& c, tree_selection& s);

// Both sides' hellos offer the selection's frames.
bool selection_carried(const connection& c);
