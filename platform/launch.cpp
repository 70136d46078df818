/*
 * Forks a child that leaves our session, reads stdin from /dev/null and execs the program with its
 * one argument, while the parent polls for its end every 20 ms.
 */
#include "platform/launch.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kestrune {

int runDetached(const QByteArray &program, const QByteArray &argument, int waitMs)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return 127;
    if (pid == 0) {
        ::setsid();
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0)
            ::dup2(in, 0);
        const char *argv[] = {program.constData(), argument.constData(), nullptr};
        ::execv(argv[0], const_cast<char **>(argv));
        ::_exit(127);
    }
    int status = 0;
    // With waitMs 100 the child is checked at 0, 20, 40, 60, 80 and 100 ms, six times, before -1
    // is given.
    for (int waited = 0; waited <= waitMs; waited += 20) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR)
            return 127;
        const timespec tick{0, 20 * 1000 * 1000};
        ::nanosleep(&tick, nullptr);
    }
    return -1;
}

} // namespace kestrune
