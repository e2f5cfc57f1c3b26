// SPDX-License-Identifier: MIT
// What a connection is answered once its request head is read: the request, passwords and delays.
#pragma once

#include <cstdint>

#include "server/LoginDelays.h"
#include "server/Passwords.h"
#include "server/Request.h"

// A new connection's head is waited for up to the head wait (ServerClocks); then it is
// answered as it stands (a viewer that sent nothing gets the stream, as before requests were
// read). A snapshot waits up to the first-frame wait for the camera's first frame, then gets 503.

struct Admission {
    Reply reply;
    // The answer is its head alone: the request was HEAD.
    bool headOnly;
    // The answer is held back until then (a wrong password); the connection's own wait only.
    CLoginDelays::Clock::time_point notBefore;
    // A 429's wait for the client, in seconds.
    int retryAfter;
};

// Decides the answer for a head that is Complete or Bad, or still Incomplete when its time is
// up. With passwords, the head's Basic credentials are checked: that takes one hash (see
// CPasswords::Check), so call it off the sender threads, and only once delays allow peer a
// verdict (CLoginChecks sees to both). A wrong password counts against peer and holds its 401
// back until its next verdict may come. A head without credentials, or with credentials that
// do not decode, is answered 401 at once: it guessed nothing.
Admission Admit(const CRequest& request, const CPasswords* passwords, CLoginDelays& delays,
                const LoginPeer& peer, CLoginDelays::Clock::time_point now);
