// SPDX-License-Identifier: MIT
// TForm1::Teardowns: the sessions that stop on threads of their own.
#pragma once

#include <thread>
#include <vector>

#include "app/Main.h"

// Sessions stopped on threads of their own: each is waited for a moment, and the rest at the
// window's end, so nothing is left running when the program ends.
struct TForm1::Teardowns {
    std::vector<std::thread> pending; // the window thread's own

    // Stops and deletes the session; returns once it has ended, or after a moment, leaving the
    // rest to its thread.
    void Hand(CVideoIn* session);
    ~Teardowns();
};
