// SPDX-License-Identifier: MIT
// Admit: the credentials checked and the request classified.
#include "server/Admission.h"

#include <algorithm>
#include <string>

namespace {

void Wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
}

} // namespace

Admission Admit(const CRequest& request, const CPasswords* passwords, CLoginDelays& delays,
                const LoginPeer& peer, CLoginDelays::Clock::time_point now) {
    Admission admission{Reply::Stream, HeadOnly(request), now, 0};
    if (passwords == nullptr) {
        admission.reply = Classify(request, false, false);
        return admission;
    }
    bool authorized = false;
    std::string user;
    std::string password;
    if (request.State() == RequestState::Complete &&
        DecodeBasicCredentials(request.Authorization(), user, password)) {
        authorized = passwords->Check(user, password);
        if (!authorized) {
            admission.notBefore = delays.Failed(peer, now);
        }
    }
    Wipe(password);
    admission.reply = Classify(request, true, authorized);
    return admission;
}
