// SPDX-License-Identifier: MIT
// StartDetached: a double fork, so the started program is never our child and never a zombie.
#include "platform/shell/Shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {

namespace {

// The spawn settings, made before the fork: the forked child may only call what is safe
// between fork and exec in a threaded process, and allocating is not.
class SpawnSetup {
public:
    SpawnSetup() {
        m_ok = posix_spawn_file_actions_init(&m_actions) == 0;
        m_ok = posix_spawnattr_init(&m_attributes) == 0 && m_ok;
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        m_ok =
            m_ok && posix_spawnattr_setsigdefault(&m_attributes, &all) == 0 &&
            posix_spawnattr_setsigmask(&m_attributes, &none) == 0 &&
            posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSID) == 0 &&
            posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            // The window's sockets (a listening server among them) must not live on in a
            // browser that outlasts them.
            posix_spawn_file_actions_addclosefrom_np(&m_actions, 3) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attributes);
    }

    bool Ok() const { return m_ok; }
    const posix_spawn_file_actions_t* Actions() const { return &m_actions; }
    const posix_spawnattr_t* Attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
    bool m_ok = false;
};

} // namespace

void StartDetached(const std::string& program, const std::vector<std::string>& args) {
    SpawnSetup setup;
    if (!setup.Ok()) {
        return;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // The middle process starts the program and ends at once; the program, an orphan then,
    // belongs to the system's reaper, and we wait only for the middle one.
    pid_t middle = fork();
    if (middle == 0) {
        pid_t started;
        int failed = posix_spawnp(&started, argv[0], setup.Actions(), setup.Attributes(),
                                  argv.data(), environ);
        _exit(failed ? 127 : 0);
    }
    if (middle < 0) {
        return;
    }
    int status;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
}

void OpenUrl(const std::string& url) {
    StartDetached("xdg-open", {url});
}

} // namespace platform
