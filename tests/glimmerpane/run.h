// Runs a program with arguments as exact bytes (QProcess passes only text).
#pragma once

#include "bytepaths.h"

#include <QByteArray>
#include <QList>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace run {

// exitCode is the program's exit status, or 128 plus the signal number if a signal ended it
// (SIGKILL, 9, gives 137). It stays -1 when fork fails or the time runs out.
struct Result {
    int exitCode = -1; // -1: did not exit by itself within the time allowed
    QByteArray out;
    QByteArray err;
};

// argv[0] is the program's path; env entries "NAME=value" are set on top of ours.
inline Result program(const QList<QByteArray> &argv, const QList<QByteArray> &env = {},
                      int seconds = 60)
{
    Result r;
    // Output goes to files in a temporary folder rather than pipes, so the parent never has to
    // read while it polls. The folder and its files are removed when it goes out of scope.
    QTemporaryDir dir;
    const QByteArray outPath = QFile::encodeName(dir.path()) + "/out";
    const QByteArray errPath = QFile::encodeName(dir.path()) + "/err";
    const pid_t pid = ::fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        // A failed open ends the child with 127, the same code as a failed execv, so callers
        // cannot tell the two apart.
        if (out < 0 || err < 0 || in < 0)
            ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // putenv keeps the pointer rather than a copy. The bytes stay valid because they belong to
        // the caller's list until execv replaces the process image.
        for (const QByteArray &e : env)
            ::putenv(const_cast<char *>(e.constData()));
        QList<char *> args;
        for (const QByteArray &a : argv)
            args.append(const_cast<char *>(a.constData()));
        // execv needs a null-terminated array. args[0] is used as the path itself, with no PATH
        // search.
        args.append(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // waited counts milliseconds in 10 ms ticks, so the default 60 seconds allows 6000 polls. Time
    // spent outside nanosleep is not counted.
    for (int waited = 0;; waited += 10) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (waited >= seconds * 1000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.out = bytepaths::readFile(outPath);
            r.err = bytepaths::readFile(errPath) + "\n[killed: did not finish]";
            return r;
        }
        const timespec tick{0, 10 * 1000 * 1000};
        ::nanosleep(&tick, nullptr);
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = bytepaths::readFile(outPath);
    r.err = bytepaths::readFile(errPath);
    return r;
}

} // namespace run
