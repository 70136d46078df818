// Our own client of the PostgreSQL protocol (version 3): a Unix socket or a
// plain TCP connection, trust, password, md5 and SCRAM-SHA-256. It saves a
// short search the loading of libpq and the two dozen libraries it needs.
#include "teamindex/conninfo.h"
#include "teamindex/link.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrune::teamindex {

namespace {

// A message being written: its type, then its length, then its body.
class Message {
public:
    explicit Message(char type)
    {
        // Message(0) builds the startup message, the only one that goes without a type byte.
        if (type)
            m_bytes.append(type);
        // m_start marks where the four length bytes sit, so to() can fill them in once the body is
        // known.
        m_start = m_bytes.size();
        m_bytes.append(4, '\0');
    }
    // Appends the low 16 bits of v in network byte order; used for counts and format codes.
    Message &i16(int v)
    {
        char b[2];
        qToBigEndian<qint16>(qint16(v), b);
        m_bytes.append(b, 2);
        return *this;
    }
    Message &i32(qint32 v)
    {
        char b[4];
        qToBigEndian<qint32>(v, b);
        m_bytes.append(b, 4);
        return *this;
    }
    // A string as the protocol sends it: its bytes, then a terminating zero, so any zero inside s
    // would end the string early for the server.
    Message &str(QByteArrayView s)
    {
        m_bytes.append(s.data(), s.size());
        m_bytes.append('\0');
        return *this;
    }
    // Bytes as they are, with no terminator: parameter values and SCRAM payloads, whose length
    // goes in a field of its own.
    Message &raw(QByteArrayView s)
    {
        m_bytes.append(s.data(), s.size());
        return *this;
    }
    // Appends the finished message to `out`.
    void to(QByteArray &out)
    {
        // The length counts itself and the body but not the type byte: for Message('S') with no
        // body, m_bytes is 'S' plus four bytes and m_start is 1, so the length written is 4.
        qToBigEndian<qint32>(qint32(m_bytes.size() - m_start), m_bytes.data() + m_start);
        out.append(m_bytes);
    }

private:
    QByteArray m_bytes;
    qsizetype m_start = 0;
};

// Reads a message's body front to back; a read past its end gives zeros.
class Reader {
public:
    // Only a view: the bytes of body must outlive the Reader.
    explicit Reader(QByteArrayView body) : m_body(body) {}
    qint32 i32() { return integer<qint32>(); }
    qint16 i16() { return integer<qint16>(); }
    // Reads up to the next zero byte and steps past it; with no zero left it returns the rest and
    // moves to the end, so a loop over str() always reaches atEnd().
    QByteArrayView str()
    {
        const qsizetype end = m_body.indexOf('\0', m_at);
        const QByteArrayView s = m_body.sliced(m_at, (end < 0 ? m_body.size() : end) - m_at);
        m_at = end < 0 ? m_body.size() : end + 1;
        return s;
    }
    // Clamped to the end, so a length larger than what remains cannot move past the body.
    void skip(qsizetype n) { m_at = std::min(m_body.size(), m_at + n); }
    QByteArrayView rest() const { return m_body.sliced(m_at); }
    qsizetype at() const { return m_at; }
    bool atEnd() const { return m_at >= m_body.size(); }

private:
    template<typename T>
    T integer()
    {
        // Too few bytes left: the read moves to the end and gives zero, so every later read gives
        // zero too.
        if (m_at + qsizetype(sizeof(T)) > m_body.size())
            return m_at = m_body.size(), T(0);
        const T v = qFromBigEndian<T>(m_body.data() + m_at);
        m_at += qsizetype(sizeof(T));
        return v;
    }

    QByteArrayView m_body;
    qsizetype m_at = 0;
};

// An ErrorResponse as libpq writes it: "ERROR:  message" and its detail.
QString serverError(QByteArrayView body)
{
    // The fields are a code byte followed by a zero-terminated value, and an empty string ends the
    // list; only severity, message and detail are kept.
    Reader r(body);
    QByteArray severity, message, detail;
    while (!r.atEnd()) {
        const QByteArrayView field = r.str();
        if (field.isEmpty())
            break;
        const char code = field[0];
        const QByteArrayView value = field.sliced(1);
        if (code == 'S')
            severity = value.toByteArray();
        else if (code == 'M')
            message = value.toByteArray();
        else if (code == 'D')
            detail = value.toByteArray();
    }
    // With no 'S' field the text starts with the colon.
    QByteArray text = severity + ":  " + message;
    if (!detail.isEmpty())
        text += "\nDETAIL:  " + detail;
    return QString::fromUtf8(text);
}

// Qt takes the message first and the key second, hence the swapped order here.
QByteArray hmac(QByteArrayView key, QByteArrayView data)
{
    return QMessageAuthenticationCode::hash(data.toByteArray(), key.toByteArray(), QCryptographicHash::Sha256);
}

// PBKDF2 with HMAC-SHA-256, one block: SCRAM's Hi().
QByteArray saltedPassword(const QByteArray &password, const QByteArray &salt, int iterations)
{
    // The password is the HMAC key for every round; reset() clears only the data, not the key.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password);
    mac.addData(salt);
    // The block index 1 as four big-endian bytes: one SHA-256 block gives the 32 bytes SCRAM
    // needs, so no second block is computed.
    mac.addData("\0\0\0\1", 4);
    QByteArray u = mac.result();
    QByteArray out = u;
    // U1 is already in out; each further round takes the HMAC of the previous U and XORs it in, so
    // 4096 iterations make 4095 more HMACs.
    for (int i = 1; i < iterations; ++i) {
        mac.reset();
        mac.addData(u);
        u = mac.result();
        for (qsizetype k = 0; k < out.size(); ++k)
            out[k] = char(out[k] ^ u[k]);
    }
    return out;
}

// A SCRAM attribute ("r=...") of a server message.
QByteArray attribute(QByteArrayView message, char name)
{
    // The first part that starts with the letter and '=' wins; a missing attribute gives an empty
    // array, which each caller rejects.
    for (const QByteArrayView part : QByteArray(message.toByteArray()).split(','))
        if (part.size() >= 2 && part[0] == name && part[1] == '=')
            return part.sliced(2).toByteArray();
    return {};
}

class Wire final : public Link {
public:
    // Sends Terminate without waiting and ignores whether it went out, as the socket is closed
    // right after.
    ~Wire() override
    {
        if (m_fd >= 0) {
            QByteArray bye;
            Message('X').to(bye);
            (void)::send(m_fd, bye.constData(), size_t(bye.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(m_fd);
        }
    }

    bool open(const Endpoint &e, const LinkOptions &options, OpenFailure *failure)
    {
        // m_where is set first so that every failure message from here on carries it; a zero byte
        // in the socket path, as an abstract socket's name begins with, is shown as '@'.
        m_where = e.socketPath.isEmpty()
                      ? QStringLiteral("connection to server at \"%1\", port %2 failed: ")
                            .arg(QString::fromUtf8(e.host), QString::fromUtf8(e.port))
                      : QStringLiteral("connection to server on socket \"%1\" failed: ")
                            .arg(QString::fromUtf8(QByteArray(e.socketPath).replace('\0', '@')));
        // An empty socket path means TCP to host and port.
        if (!(e.socketPath.isEmpty() ? connectTcp(e, options.deadline) : connectUnix(e.socketPath, options.deadline))) {
            failure->message = m_where + m_failure;
            return false;
        }
        Message startup(0);
        // 196608 is 3 << 16: major version 3 in the upper 16 bits, minor 0 in the lower.
        startup.i32(196608).str("user").str(e.user).str("database").str(e.database);
        startup.str("application_name").str("kestrune").str("client_encoding").str("UTF8");
        // Options given with the link take the place of the endpoint's own.
        const QByteArray settings = options.options.isEmpty() ? e.options : options.options;
        if (!settings.isEmpty())
            startup.str("options").str(settings);
        // The empty name ends the parameter list.
        startup.str("");
        QByteArray out;
        startup.to(out);
        // Transport failures leave their text in m_failure, while server errors and unsupported
        // methods fill failure->message themselves, so only an empty message is filled from
        // m_failure here.
        if (!sendAll(out, options.deadline) || !authenticate(e, options.deadline, failure)) {
            if (failure->message.isEmpty())
                failure->message = m_where + m_failure;
            return false;
        }
        return true;
    }

    // Takes in what arrived while the link was idle, without blocking; true only when the server
    // last reported it is idle outside any transaction.
    bool usable() override
    {
        if (m_fd < 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        // A zero timeout reads what is already waiting; receive() false means the server has gone.
        while (::poll(&p, 1, 0) > 0) {
            if (!receive())
                return false;
            p.revents = 0;
        }
        // What came while idle: a notice, a setting, or the end.
        for (;;) {
            char type = 0;
            QByteArrayView body;
            // Parameter changes and notices are read and passed over; a malformed length drops the
            // link inside nextBuffered, leaving m_status zero, so the answer is false.
            if (!nextBuffered(&type, &body))
                break;
            if (type == 'E') {
                drop(serverError(body));
                return false;
            }
        }
        return m_status == 'I';
    }

    bool inFailedTransaction() const override { return m_status == 'E'; }

    bool run(const QList<Query> &statements, qint64 deadline, std::vector<Outcome> *out, QString *error,
             qint64 firstAnswer) override
    {
        out->assign(std::size_t(statements.size()), Outcome{});
        // The simple protocol takes several statements in one string, which Parse does not allow,
        // so a single parameterless text with a ';' goes that way; its results then all land in
        // outcome 0, each CommandComplete replacing the one before.
        const bool simple = statements.size() == 1 && statements.front().params.isEmpty()
                            && statements.front().sql.contains(';');
        QByteArray request;
        if (simple) {
            Message('Q').str(statements.front().sql).to(request);
        } else {
            for (const Query &q : statements) {
                // An unnamed statement with no parameter types given, so the server infers them.
                Message('P').str("").str(q.sql).i16(0).to(request);
                Message bind('B');
                // Unnamed portal and statement, then one format code per parameter: 1 binary, 0
                // text.
                bind.str("").str("").i16(int(q.params.size()));
                for (const Param &p : q.params)
                    bind.i16(p.binary ? 1 : 0);
                bind.i16(int(q.params.size()));
                for (const Param &p : q.params) {
                    if (p.null) {
                        // Length -1 stands for SQL NULL and sends no bytes.
                        bind.i32(-1);
                    } else {
                        bind.i32(qint32(p.value.size()));
                        bind.raw(p.value);
                    }
                }
                // One result format code that applies to all columns.
                bind.i16(1).i16(1); // every result column in binary
                bind.to(request);
                // Describe makes the server send the column count before the rows; Execute with 0
                // sets no row limit.
                Message('D').raw("P").str("").to(request);
                Message('E').str("").i32(0).to(request);
                // The server keeps its answers until the end unless asked:
                // the first statement's is the sign of life awaited.
                if (firstAnswer && &q == &statements.front())
                    Message('H').to(request);
            }
            // One Sync for the whole batch: after an error the server skips everything up to it
            // and answers ReadyForQuery once.
            Message('S').to(request);
        }
        if (!sendAll(request, deadline))
            return broken(error);

        // Index of the statement whose answer is being read.
        std::size_t current = 0;
        bool failed = false;
        std::shared_ptr<Rows> rows;
        bool answered = false;
        for (;;) {
            char type = 0;
            QByteArrayView body;
            // Until the first message arrives, the earlier of firstAnswer and deadline applies;
            // after that only deadline. With firstAnswer two seconds away and deadline a minute
            // away, two silent seconds break the link.
            if (!nextMessage(answered || !firstAnswer ? deadline : std::min(deadline, firstAnswer), &type, &body))
                return broken(error);
            answered = true;
            switch (type) {
            // The first field of a RowDescription is the column count; each statement gets a fresh
            // Rows.
            case 'T':
                rows = std::make_shared<Rows>();
                rows->columns = Reader(body).i16();
                break;
            case 'D':
                if (!rows)
                    rows = std::make_shared<Rows>();
                addRow(*rows, body);
                break;
            case 'C':
            case 'I':
                // CommandComplete or EmptyQueryResponse ends a statement; once one has failed, no
                // outcome is marked ok any more.
                if (current < out->size() && !failed) {
                    (*out)[current].ok = true;
                    (*out)[current].rows = rows ? std::move(rows) : std::make_shared<Rows>();
                }
                rows.reset();
                if (!simple)
                    ++current;
                break;
            case 'E':
                // Only the first error's text is kept; the failing statement's outcome goes back
                // to not ok with no rows.
                if (!failed)
                    *error = serverError(body);
                failed = true;
                if (current < out->size())
                    (*out)[current] = Outcome{};
                rows.reset();
                break;
            case 'G': {
                // A COPY FROM STDIN outside copyIn(): it is given no data.
                // The Sync sent already went by unseen during the COPY.
                QByteArray refuse;
                // CopyFail makes the server end the COPY with an error; in the extended protocol
                // one more Sync is needed to bring ReadyForQuery.
                Message('f').str("no COPY data is sent with this statement").to(refuse);
                if (!simple)
                    Message('S').to(refuse);
                if (!sendAll(refuse, deadline))
                    return broken(error);
                break;
            }
            case 'Z':
                // ReadyForQuery is the only normal way out; its byte is the transaction status.
                m_status = body.isEmpty() ? 'I' : body[0];
                return true;
            default: // '1', '2', 'n', 'N', 'S', 'A', 'H', 'd', 'c', 's', 't'
                break;
            }
        }
    }

    // Sends the statement as a simple query, then streams data once the server asks for it;
    // *isBroken tells a lost link apart from a statement that only failed.
    bool copyIn(const QByteArray &sql, const QByteArray &data, qint64 deadline, QString *error, bool *isBroken) override
    {
        *isBroken = false;
        QByteArray request;
        Message('Q').str(sql).to(request);
        if (!sendAll(request, deadline))
            return *isBroken = true, broken(error);
        bool failed = false;
        for (;;) {
            char type = 0;
            QByteArrayView body;
            if (!nextMessage(deadline, &type, &body))
                return *isBroken = true, broken(error);
            if (type == 'E') {
                if (!failed)
                    *error = serverError(body);
                failed = true;
            } else if (type == 'G') {
                // Data goes in pieces of at most 1 MiB: 2.5 MiB is sent as 1, 1 and 0.5 MiB, and
                // empty data sends no piece, only CopyDone.
                for (qsizetype at = 0; at < data.size(); at += 1 << 20) {
                    QByteArray piece;
                    Message('d').raw(QByteArrayView(data).sliced(at, std::min<qsizetype>(data.size() - at, 1 << 20))).to(piece);
                    if (!sendAll(piece, deadline))
                        return *isBroken = true, broken(error);
                }
                QByteArray done;
                Message('c').to(done);
                if (!sendAll(done, deadline))
                    return *isBroken = true, broken(error);
            } else if (type == 'Z') {
                // After a server error the result is false, but the link stays open and in step
                // for the next statement.
                m_status = body.isEmpty() ? 'I' : body[0];
                return !failed;
            }
        }
    }

private:
    bool connectUnix(const QByteArray &path, qint64 deadline)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit with room for a terminating zero, so a path of exactly the buffer's
        // size is refused.
        if (path.size() >= qsizetype(sizeof addr.sun_path)) {
            m_failure = QStringLiteral("the socket's path is too long");
            return false;
        }
        std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
        // A file path's length counts its terminating zero; an abstract name, starting with a
        // zero, is given by its exact length, since any byte after it would count as part of the
        // name.
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(path.size())
                                           + (path.startsWith('\0') ? 0 : 1));
        return connectTo(AF_UNIX, reinterpret_cast<const sockaddr *>(&addr), length, deadline);
    }

    bool connectTcp(const Endpoint &e, qint64 deadline)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        // Host and port are both resolved as text; each address found is then tried in turn, all
        // with the same deadline.
        const int r = ::getaddrinfo(e.host.constData(), e.port.constData(), &hints, &found);
        if (r != 0) {
            m_failure = QStringLiteral("could not translate host name \"%1\" to address: %2")
                            .arg(QString::fromUtf8(e.host), QString::fromLocal8Bit(::gai_strerror(r)));
            return false;
        }
        bool connected = false;
        for (const addrinfo *a = found; a && !connected; a = a->ai_next)
            connected = connectTo(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
        ::freeaddrinfo(found);
        if (connected) {
            const int on = 1;
            ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        return connected;
    }

    bool connectTo(int family, const sockaddr *addr, socklen_t length, qint64 deadline)
    {
        // Non-blocking, so the connect below can be bounded by the deadline.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            m_failure = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // EINPROGRESS means the connect is under way; its outcome is learned after waitFor.
        if (::connect(fd, addr, length) != 0 && errno != EINPROGRESS && errno != EINTR) {
            m_failure = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return false;
        }
        // Set before waitFor, which polls m_fd, and cleared again on each failure.
        m_fd = fd;
        if (!waitFor(POLLOUT, deadline)) {
            m_fd = -1;
            ::close(fd);
            return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            // SO_ERROR holds the errno of the connect itself.
            m_failure = QString::fromLocal8Bit(std::strerror(error ? error : errno));
            m_fd = -1;
            ::close(fd);
            return false;
        }
        return true;
    }

    // Answers each authentication request until ReadyForQuery, which means the session is ready,
    // or an ErrorResponse.
    bool authenticate(const Endpoint &e, qint64 deadline, OpenFailure *failure)
    {
        // The password is read from the file only when the server asks for one, so trust needs
        // none.
        std::optional<QByteArray> password = e.password;
        auto needPassword = [&] {
            if (!password)
                password = passwordFromFile(e);
            if (!password)
                m_failure = QStringLiteral("fe_sendauth: no password supplied");
            return password.has_value();
        };
        // Carried from one SASL round to the next.
        QByteArray clientNonce, firstBare, expectedSignature, salted;
        for (;;) {
            char type = 0;
            QByteArrayView body;
            if (!nextMessage(deadline, &type, &body))
                return false;
            if (type == 'E') {
                failure->message = m_where + serverError(body);
                // Dropped with an empty reason, so the server's text in failure->message is what
                // the caller sees.
                drop({});
                return false;
            }
            if (type == 'Z') {
                m_status = body.isEmpty() ? 'I' : body[0];
                return true;
            }
            // After AuthenticationOk the server sends settings, the backend key and notices before
            // ReadyForQuery.
            if (type != 'R')
                continue; // settings, the key, notices
            Reader r(body);
            const qint32 code = r.i32();
            QByteArray reply;
            switch (code) {
            case 0: // done
                continue;
            case 3: // in the clear
                if (!needPassword())
                    return false;
                Message('p').str(*password).to(reply);
                break;
            case 5: { // md5
                if (!needPassword())
                    return false;
                // The four salt bytes follow the code.
                const QByteArray salt = r.rest().first(std::min<qsizetype>(4, r.rest().size())).toByteArray();
                // The md5 answer is "md5" plus the hex of md5(hex(md5(password + user)) + salt).
                const QByteArray inner = QCryptographicHash::hash(*password + e.user, QCryptographicHash::Md5).toHex();
                Message('p').str("md5" + QCryptographicHash::hash(inner + salt, QCryptographicHash::Md5).toHex()).to(reply);
                break;
            }
            case 10: { // SASL: which mechanisms
                bool scram = false;
                while (!r.atEnd()) {
                    const QByteArrayView m = r.str();
                    if (m.isEmpty())
                        break;
                    scram = scram || m == "SCRAM-SHA-256";
                }
                if (!scram)
                    return unsupported(failure, QStringLiteral("SASL without SCRAM-SHA-256"));
                if (!needPassword())
                    return false;
                // 18 random bytes give 24 base64 characters with no padding, so the nonce holds no
                // comma.
                QByteArray nonce(18, '\0');
                QRandomGenerator::system()->generate(nonce.begin(), nonce.end());
                clientNonce = nonce.toBase64();
                // The user name is left empty, as the server takes it from the startup message.
                firstBare = "n=,r=" + clientNonce;
                const QByteArray first = "n,," + firstBare;
                // SASLInitialResponse: the mechanism's name, the length of the client's first
                // message, then the message.
                Message('p').str("SCRAM-SHA-256").i32(qint32(first.size())).raw(first).to(reply);
                break;
            }
            case 11: { // SASL continue: the server's first message
                const QByteArray serverFirst = r.rest().toByteArray();
                const QByteArray nonce = attribute(serverFirst, 'r');
                const QByteArray salt = QByteArray::fromBase64(attribute(serverFirst, 's'));
                const int iterations = attribute(serverFirst, 'i').toInt();
                // The server's nonce must extend the client's and add something, and both a salt
                // and an iteration count of at least one are required.
                if (!nonce.startsWith(clientNonce) || nonce.size() <= clientNonce.size() || salt.isEmpty()
                    || iterations < 1) {
                    m_failure = QStringLiteral("the server's SCRAM challenge is malformed");
                    return false;
                }
                // SASLprep leaves an ASCII password as it is; others go as
                // their bytes, as libpq sends what it cannot prepare.
                salted = saltedPassword(*password, salt, iterations);
                const QByteArray clientKey = hmac(salted, "Client Key");
                const QByteArray storedKey = QCryptographicHash::hash(clientKey, QCryptographicHash::Sha256);
                const QByteArray finalBare = "c=biws,r=" + nonce;
                const QByteArray authMessage = firstBare + ',' + serverFirst + ',' + finalBare;
                const QByteArray signature = hmac(storedKey, authMessage);
                // The proof is ClientKey XOR HMAC(StoredKey, AuthMessage); the server's expected
                // signature is computed now, to be checked when its final message comes.
                QByteArray proof = clientKey;
                for (qsizetype k = 0; k < proof.size(); ++k)
                    proof[k] = char(proof[k] ^ signature[k]);
                expectedSignature = hmac(hmac(salted, "Server Key"), authMessage);
                Message('p').raw(finalBare + ",p=" + proof.toBase64()).to(reply);
                break;
            }
            case 12: { // SASL final: the server proves it knew the password too
                const QByteArray serverFinal = r.rest().toByteArray();
                // expectedSignature is empty if round 11 never ran, and an empty one never passes.
                if (QByteArray::fromBase64(attribute(serverFinal, 'v')) != expectedSignature
                    || expectedSignature.isEmpty()) {
                    m_failure = QStringLiteral("the server's SCRAM signature is wrong");
                    return false;
                }
                continue;
            }
            default: // Kerberos, GSS, SSPI: libpq's
                return unsupported(failure, QStringLiteral("authentication method %1").arg(code));
            }
            if (!sendAll(reply, deadline))
                return false;
        }
    }

    // Sets unsupported so the caller can tell a method this client lacks from a refusal.
    bool unsupported(OpenFailure *failure, const QString &what)
    {
        failure->unsupported = true;
        failure->message = m_where + what + QStringLiteral(" is not supported here");
        drop({});
        return false;
    }

    // The whole body is copied into rows.data, and each column's offset points into that copy;
    // offset -1 marks NULL, a column the row lacks, or a length that runs past the body.
    static void addRow(Rows &rows, QByteArrayView body)
    {
        const qsizetype base = rows.data.size();
        rows.data.append(body.data(), body.size());
        Reader r(body);
        const int columns = r.i16();
        // The column count comes from RowDescription, or from the first row when none came.
        if (rows.columns == 0)
            rows.columns = columns;
        for (int c = 0; c < rows.columns; ++c) {
            const qint32 length = c < columns ? r.i32() : -1;
            if (length < 0 || r.at() + length > body.size()) {
                rows.offsets.push_back(-1);
                rows.lengths.push_back(0);
                continue;
            }
            rows.offsets.push_back(base + r.at());
            rows.lengths.push_back(length);
            r.skip(length);
        }
    }

    // The link is of no use any more; what the server said last before it
    // went (a FATAL error) says more than the socket's end.
    bool broken(QString *error)
    {
        // An error already set, such as a server's FATAL text, is kept in front of the socket's.
        if (error->isEmpty())
            *error = m_failure;
        drop(m_failure);
        return false;
    }

    void drop(const QString &why)
    {
        if (!why.isEmpty())
            m_failure = why;
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        // Status 0 is neither idle nor in a transaction, so usable() answers false after a drop.
        m_status = 0;
    }

    // Deadlines are on the monotonicMs() clock.
    bool waitFor(short events, qint64 deadline)
    {
        for (;;) {
            const qint64 left = deadline - monotonicMs();
            if (left <= 0) {
                m_failure = QStringLiteral("the server did not answer in time");
                return false;
            }
            pollfd p{m_fd, events, 0};
            // Polls in slices of at most one second, retrying on EINTR; with 2500 ms left they are
            // 1000, 1000 and 500.
            const int n = ::poll(&p, 1, int(std::min<qint64>(left, 1000)));
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR) {
                m_failure = QStringLiteral("waiting for the server failed");
                return false;
            }
        }
    }

    // Reads what the socket has; false at its end or on an error.
    bool receive()
    {
        // When all of it has been read, the buffer is emptied; otherwise the read part is moved
        // out only when it is over 1 MiB and more than half, so a long answer is not shifted on
        // every read.
        if (m_at > 0 && m_at == m_in.size()) {
            m_in.clear();
            m_at = 0;
        } else if (m_at > (1 << 20) && m_at * 2 > m_in.size()) {
            m_in.remove(0, m_at);
            m_at = 0;
        }
        const qsizetype old = m_in.size();
        // Makes room for 64 KiB, then shrinks to what arrived.
        m_in.resize(old + (1 << 16));
        const ssize_t n = ::recv(m_fd, m_in.data() + old, 1 << 16, MSG_DONTWAIT);
        m_in.resize(old + std::max<ssize_t>(n, 0));
        // EAGAIN means nothing has arrived yet, not the end.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
            return true;
        m_failure = n == 0 ? QStringLiteral("server closed the connection unexpectedly")
                           : QString::fromLocal8Bit(std::strerror(errno));
        drop(m_failure);
        return false;
    }

    bool nextBuffered(char *type, QByteArrayView *body)
    {
        // The header is the type byte plus a four-byte length that counts itself.
        if (m_in.size() - m_at < 5)
            return false;
        const qint32 length = qFromBigEndian<qint32>(m_in.constData() + m_at + 1);
        // A length below 4 cannot be real; the stream can no longer be followed.
        if (length < 4) {
            drop(QStringLiteral("the server sent a malformed message"));
            return false;
        }
        if (m_in.size() - m_at < 1 + qsizetype(length))
            return false;
        *type = m_in[m_at];
        *body = QByteArrayView(m_in.constData() + m_at + 5, length - 4);
        // The body is a view into m_in, valid only until receive() moves or grows it.
        m_at += 1 + length;
        return true;
    }

    // The next message; its body stays valid until the next read.
    bool nextMessage(qint64 deadline, char *type, QByteArrayView *body)
    {
        while (m_fd >= 0) {
            if (nextBuffered(type, body))
                return true;
            // A drop inside nextBuffered has already closed the link by this point.
            if (m_fd < 0 || !waitFor(POLLIN, deadline) || !receive())
                return false;
        }
        return false;
    }

    // Writes all of `bytes`, taking in what the server sends meanwhile so
    // that neither side waits on a full buffer.
    bool sendAll(const QByteArray &bytes, qint64 deadline)
    {
        qsizetype at = 0;
        while (at < bytes.size()) {
            if (m_fd < 0)
                return false;
            const ssize_t n = ::send(m_fd, bytes.constData() + at, std::size_t(bytes.size() - at), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                drop(QString::fromLocal8Bit(std::strerror(errno)));
                return false;
            }
            // Waits for the socket to take more or for the server to send.
            if (!waitFor(POLLOUT | POLLIN, deadline))
                return false;
            // Taking in the server's answers keeps it from blocking on its own writes while this
            // side blocks on a full send buffer.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && !receive())
                return false;
        }
        return true;
    }

    // One file descriptor per connection, -1 once dropped.
    int m_fd = -1;
    QByteArray m_in;
    // How much of m_in has been read; messages start here.
    qsizetype m_at = 0;
    char m_status = 0; // the server's transaction state: 'I', 'T' or 'E'
    QString m_where;
    QString m_failure;
};

} // namespace

std::unique_ptr<Link> openWire(const LinkOptions &options, OpenFailure *failure)
{
    QString error;
    // The error text is not passed on; only unsupported is set.
    const std::optional<Endpoint> endpoint = wireEndpoint(options.database, &error);
    if (!endpoint) {
        // libpq reads it, and says what is wrong where it cannot.
        failure->unsupported = true;
        return nullptr;
    }
    auto wire = std::make_unique<Wire>();
    // On failure the Wire is destroyed here, and its destructor closes any socket still open.
    if (!wire->open(*endpoint, options, failure))
        return nullptr;
    return wire;
}

} // namespace kestrune::teamindex
