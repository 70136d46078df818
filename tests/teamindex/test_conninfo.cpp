// Which connections our own PostgreSQL client serves and how it reads them:
// whatever wants TLS, Kerberos or libpq's other features must go to libpq.
#include "teamindex/conninfo.h"

#include <QtTest>

#include <cstdlib>

using namespace kestrune::teamindex;

// Each row gives a connection text and whether wireEndpoint accepts it. For accepted rows, the
// test also checks where it connects, the database name and the password.
class TestConnInfo : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Clears the variables that could supply defaults from the environment, so each row's
        // result depends on its text alone.
        for (const char *name : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSWORD", "PGSSLMODE", "PGGSSENCMODE",
                                 "PGSERVICE", "PGOPTIONS", "KRB5CCNAME"})
            ::unsetenv(name);
    }

    void endpoint_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ours");
        QTest::addColumn<QByteArray>("where"); // the socket, or host:port
        QTest::addColumn<QByteArray>("database");
        QTest::addColumn<QByteArray>("password");

        // A bare word is taken as the database name, and the default socket folder and port give
        // ".s.PGSQL.5432".
        QTest::newRow("a database's name") << QByteArray("plans") << true
                                           << QByteArray("/var/run/postgresql/.s.PGSQL.5432") << QByteArray("plans") << QByteArray();
        // Percent-escapes are decoded: %2F in the host gives the socket folder "/srv/pg", and %40
        // in the password gives "@".
        QTest::newRow("socket in the URL") << QByteArray("postgresql://u:p%40ss@%2Fsrv%2Fpg:6000/d") << true
                                           << QByteArray("/srv/pg/.s.PGSQL.6000") << QByteArray("d") << QByteArray("p@ss");
        QTest::newRow("socket as a parameter") << QByteArray("postgres:///d?host=/tmp&port=5433&sslmode=prefer") << true
                                               << QByteArray("/tmp/.s.PGSQL.5433") << QByteArray("d") << QByteArray();
        QTest::newRow("quoted keywords") << QByteArray("host = '/a b' dbname='it\\'s' password=x\\ y") << true
                                         << QByteArray("/a b/.s.PGSQL.5432") << QByteArray("it's") << QByteArray("x y");
        // A host starting with "@" becomes a path that starts with a NUL byte; the length 17 is
        // given because the expected bytes contain that NUL.
        QTest::newRow("abstract socket") << QByteArray("host=@pg dbname=d") << true
                                         << QByteArray("\0pg/.s.PGSQL.5432", 17) << QByteArray("d") << QByteArray();
        // The brackets around an IPv6 host are dropped, so the host and port join as "::1:6000".
        QTest::newRow("TCP in the clear") << QByteArray("postgresql://[::1]:6000/d?sslmode=disable") << true
                                          << QByteArray("::1:6000") << QByteArray("d") << QByteArray();
        // libpq's: TLS, encryption by Kerberos, services, several hosts,
        // settings we do not know, a text that cannot be read.
        QTest::newRow("TCP, TLS preferred") << QByteArray("host=db.example dbname=d") << false;
        QTest::newRow("TCP, TLS required") << QByteArray("postgresql://db.example/d?sslmode=require") << false;
        QTest::newRow("socket, TLS required") << QByteArray("host=/tmp sslmode=verify-full") << false;
        QTest::newRow("socket, GSS required") << QByteArray("host=/tmp gssencmode=require") << false;
        QTest::newRow("ssl=true") << QByteArray("postgresql:///d?host=/tmp&ssl=true") << false;
        QTest::newRow("a service") << QByteArray("service=archive") << false;
        QTest::newRow("two hosts") << QByteArray("postgresql://a,b/d?sslmode=disable") << false;
        QTest::newRow("client certificate") << QByteArray("host=/tmp sslcert=/c.pem") << false;
        QTest::newRow("a bad port") << QByteArray("host=/tmp port=x") << false;
        QTest::newRow("a bad escape") << QByteArray("postgresql:///d%zz") << false;
        QTest::newRow("a key without a value") << QByteArray("host=/tmp dbname") << false;
    }

    void endpoint()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ours);
        QString error;
        // The error text is filled in by the call but not checked here.
        const std::optional<Endpoint> e = wireEndpoint(text, &error);
        QCOMPARE(e.has_value(), ours);
        if (!ours)
            return;
        QFETCH(QByteArray, where);
        QFETCH(QByteArray, database);
        QFETCH(QByteArray, password);
        // The where column holds socketPath when there is one, otherwise host and port joined by a
        // colon.
        QCOMPARE(e->socketPath.isEmpty() ? e->host + ':' + e->port : e->socketPath, where);
        QCOMPARE(e->database, database);
        // An absent password and an empty one both compare as an empty QByteArray.
        QCOMPARE(e->password.value_or(QByteArray()), password);
    }
};

QTEST_GUILESS_MAIN(TestConnInfo)
#include "test_conninfo.moc"
