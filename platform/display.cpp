#include "platform/display.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHash>
#include <QLibraryInfo>
#include <QStringList>
#include <QSysInfo>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrune::display {

namespace {

// The file of a platform plugin Qt would load for NAME, if it is installed.
bool pluginInstalled(const QByteArray &name)
{
    static const QHash<QByteArray, QByteArray> files{
        {"xcb", "libqxcb.so"},
        {"wayland", "libqwayland-generic.so"},
        {"wayland-egl", "libqwayland-egl.so"},
        {"offscreen", "libqoffscreen.so"},
        {"minimal", "libqminimal.so"},
    };
    const QByteArray file = files.value(name);
    if (file.isEmpty())
        return false;
    QStringList dirs;
    for (const QString &dir : qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        dirs.append(dir);
    for (const QString &dir : qEnvironmentVariable("QT_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        dirs.append(dir + QStringLiteral("/platforms"));
    dirs.append(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    for (const QString &dir : dirs) {
        if (QFileInfo(dir + u'/' + QString::fromLatin1(file)).isFile())
            return true;
    }
    return false;
}

// How long a display may take to answer the probe. A server that accepts
// the connection and then says nothing would otherwise hold the host for
// ever: the probe runs before anything could interrupt it.
constexpr int kAnswerMs = 5000;

// A socket of our own to `address`, connected within the deadline; -1 when
// nothing listens there or it does not take the connection in time.
int connectWithin(const sockaddr *address, socklen_t length, const QDeadlineTimer &deadline)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, address, length) == 0)
        return fd;
    if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&p, 1, int(deadline.remainingTime())) == 1
            && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

int connectUnix(const QByteArray &path, bool abstract, const QDeadlineTimer &deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const qsizetype at = abstract ? 1 : 0;
    if (path.size() + at >= qsizetype(sizeof address.sun_path))
        return -1;
    std::memcpy(address.sun_path + at, path.constData(), size_t(path.size()));
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    return connectWithin(reinterpret_cast<sockaddr *>(&address), length, deadline);
}

// Sends all of `data` and reads exactly `size` bytes back, within the deadline.
bool sendAll(int fd, const QByteArray &data, const QDeadlineTimer &deadline)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd p{fd, POLLOUT, 0};
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || ::poll(&p, 1, int(deadline.remainingTime())) != 1)
            return false;
    }
    return true;
}

bool receive(int fd, char *into, qsizetype size, const QDeadlineTimer &deadline)
{
    qsizetype got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1)
            return false;
        const ssize_t n = ::recv(fd, into + got, size_t(size - got), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

struct XDisplay {
    QByteArray host; // empty: this machine's Unix socket
    int number = -1;
};

// $DISPLAY as [protocol/][host]:number[.screen]; number -1 when it does
// not have that form.
XDisplay parseDisplay(QByteArray name)
{
    XDisplay d;
    QByteArray protocol;
    if (const qsizetype slash = name.indexOf('/'); slash > 0 && slash < name.lastIndexOf(':')) {
        protocol = name.left(slash);
        name = name.mid(slash + 1);
    }
    const qsizetype colon = name.lastIndexOf(':');
    if (colon < 0 || name.startsWith('/'))
        return d;
    d.host = name.left(colon);
    if (d.host.endsWith(':')) // DECnet
        return d;
    QByteArray number = name.mid(colon + 1);
    if (const qsizetype dot = number.indexOf('.'); dot >= 0)
        number.truncate(dot);
    const bool digits = !number.isEmpty() && std::all_of(number.begin(), number.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    bool ok = false;
    const int n = number.toInt(&ok);
    if (!digits || !ok)
        return d;
    if (protocol == "unix" || protocol == "local" || d.host == "unix")
        d.host.clear();
    if (d.host.startsWith('[') && d.host.endsWith(']'))
        d.host = d.host.mid(1, d.host.size() - 2);
    d.number = n;
    return d;
}

// The connection to the X server, made as libxcb makes it: the local
// socket (abstract name first), else TCP.
int connectX(const XDisplay &d, const QDeadlineTimer &deadline)
{
    if (d.host.isEmpty()) {
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(d.number);
        const int fd = connectUnix(path, true, deadline);
        return fd >= 0 ? fd : connectUnix(path, false, deadline);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(d.host.constData(), QByteArray::number(6000 + d.number).constData(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0 && !deadline.hasExpired(); a = a->ai_next)
        fd = connectWithin(a->ai_addr, a->ai_addrlen, deadline);
    ::freeaddrinfo(found);
    return fd;
}

// The MIT-MAGIC-COOKIE-1 for the connection, looked up in the authority file
// as libxcb does (libXau, opened at run time): a local connection by this
// machine's name, a remote one by the server's address.
QByteArray cookieFor(int fd, int number)
{
    struct Xauth {
        unsigned short family;
        unsigned short address_length;
        char *address;
        unsigned short number_length;
        char *number;
        unsigned short name_length;
        char *name;
        unsigned short data_length;
        char *data;
    };
    void *xau = dlopen("libXau.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (!xau)
        return {};
    using Best = Xauth *(*)(unsigned short, unsigned short, const char *, unsigned short, const char *, int,
                            char **, const int *);
    using Dispose = void (*)(Xauth *);
    auto best = reinterpret_cast<Best>(dlsym(xau, "XauGetBestAuthByAddr"));
    auto dispose = reinterpret_cast<Dispose>(dlsym(xau, "XauDisposeAuth"));
    QByteArray cookie;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (best && dispose && ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0) {
        unsigned short family = 256; // FamilyLocal
        QByteArray address;
        if (peer.ss_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&peer);
            if (in->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
                family = 0; // FamilyInternet
                address = QByteArray(reinterpret_cast<const char *>(&in->sin_addr), 4);
            }
        } else if (peer.ss_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
            const char *bytes = reinterpret_cast<const char *>(&in6->sin6_addr);
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
                in_addr_t v4;
                std::memcpy(&v4, bytes + 12, 4);
                if (v4 != htonl(INADDR_LOOPBACK)) {
                    family = 0;
                    address = QByteArray(bytes + 12, 4);
                }
            } else if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
                family = 6; // FamilyInternet6
                address = QByteArray(bytes, 16);
            }
        }
        if (family == 256) {
            char host[256] = {};
            if (::gethostname(host, sizeof host - 1) == 0)
                address = host;
        }
        const QByteArray display = QByteArray::number(number);
        char kind[] = "MIT-MAGIC-COOKIE-1";
        char *kinds[] = {kind};
        const int lengths[] = {int(sizeof kind - 1)};
        if (!address.isEmpty()) {
            if (Xauth *auth = best(family, (unsigned short)address.size(), address.constData(),
                                   (unsigned short)display.size(), display.constData(), 1, kinds, lengths)) {
                cookie = QByteArray(auth->data, auth->data_length);
                dispose(auth);
            }
        }
    }
    dlclose(xau);
    return cookie;
}

// Whether an X server answers on $DISPLAY: the connection setup is sent
// and the server's first reply awaited, within the deadline. Success means
// the server took us (an authorisation cookie is sent where there is one).
bool xServerAnswers()
{
    const XDisplay d = parseDisplay(qgetenv("DISPLAY"));
    if (d.number < 0)
        return false;
    const QDeadlineTimer deadline(kAnswerMs);
    const int fd = connectX(d, deadline);
    if (fd < 0)
        return false;
    const QByteArray cookie = cookieFor(fd, d.number);
    const QByteArray name = cookie.isEmpty() ? QByteArray() : QByteArray("MIT-MAGIC-COOKIE-1");
    const auto padded = [](QByteArray b) { return b + QByteArray((4 - b.size() % 4) % 4, '\0'); };
    QByteArray setup(12, '\0');
    setup[0] = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? 'l' : 'B';
    const quint16 fields[] = {11, 0, quint16(name.size()), quint16(cookie.size())};
    std::memcpy(setup.data() + 2, fields, sizeof fields);
    setup += padded(name) + padded(cookie);
    char reply[8];
    const bool ok = sendAll(fd, setup, deadline) && receive(fd, reply, sizeof reply, deadline) && reply[0] == 1;
    ::close(fd);
    return ok;
}

// Whether a Wayland compositor answers, found as libwayland-client finds it:
// on a connection of the probe's own, a wl_display.sync round trip within
// the deadline (written here: two messages of the wire protocol).
bool waylandAnswers()
{
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET")) {
        // The compositor's connection handed to this process: Qt's to use, not ours.
        bool ok = false;
        const int fd = qEnvironmentVariableIntValue("WAYLAND_SOCKET", &ok);
        return ok && fd >= 0 && fcntl(fd, F_GETFD) != -1;
    }
    QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty())
        name = "wayland-0";
    QByteArray path = name;
    if (!name.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty())
            return false;
        path = runtime + '/' + name;
    }
    const QDeadlineTimer deadline(kAnswerMs);
    const int fd = connectUnix(path, false, deadline);
    if (fd < 0)
        return false;
    // wl_display (object 1) request 0, sync, making the callback object 2.
    const quint32 sync[] = {1, (12u << 16) | 0u, 2};
    bool ok = sendAll(fd, QByteArray(reinterpret_cast<const char *>(sync), sizeof sync), deadline);
    bool done = false;
    while (ok && !done) {
        quint32 header[2];
        ok = receive(fd, reinterpret_cast<char *>(header), sizeof header, deadline);
        const quint32 size = header[1] >> 16;
        if (!ok || size < 8 || size % 4 != 0)
            break;
        // wl_callback.done on object 2 ends the round trip; wl_display.error fails it.
        if (header[0] == 1 && (header[1] & 0xffff) == 0)
            ok = false;
        done = ok && header[0] == 2 && (header[1] & 0xffff) == 0;
        QByteArray rest(size - 8, Qt::Uninitialized);
        ok = ok && receive(fd, rest.data(), rest.size(), deadline);
    }
    ::close(fd);
    return ok && done;
}

bool platformUsable(const QByteArray &entry)
{
    const qsizetype colon = entry.indexOf(':'); // "name:arguments"
    const QByteArray name = (colon < 0 ? entry : entry.first(colon)).trimmed();
    if (!pluginInstalled(name))
        return false;
    if (name == "xcb")
        return xServerAnswers();
    if (name.startsWith("wayland"))
        return waylandAnswers();
    return true; // offscreen, minimal: nothing outside the process
}

} // namespace

QByteArray usablePlatform()
{
    QList<QByteArray> candidates;
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    if (!chosen.isEmpty()) {
        candidates = chosen.split(';');
    } else {
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland")
            candidates.append("wayland");
        candidates.append("xcb");
    }
    for (const QByteArray &entry : candidates) {
        if (!entry.trimmed().isEmpty() && platformUsable(entry.trimmed()))
            return entry.trimmed();
    }
    return {};
}

bool chooseForThisProcess()
{
    const QByteArray platform = usablePlatform();
    if (platform.isEmpty()) {
        std::fprintf(stderr, "kestrune: no usable display (DISPLAY=%s, WAYLAND_DISPLAY=%s, "
                             "QT_QPA_PLATFORM=%s)\n",
                     qgetenv("DISPLAY").constData(), qgetenv("WAYLAND_DISPLAY").constData(),
                     qgetenv("QT_QPA_PLATFORM").constData());
        return false;
    }
    qputenv("QT_QPA_PLATFORM", platform);
    return true;
}

} // namespace kestrune::display
