// The commands' one option reader: every way of giving an option, where the
// options end, and the errors, with the arguments kept as bytes.
#include "app/options.h"

#include <QtTest>

using namespace kestrune::cli;

// Table-driven test of readOptions: read_data gives one row per command line, and read parses it
// against a fixed option table and checks the options, the operands and the error message.
class TestOptions : public QObject {
    Q_OBJECT
private slots:
    void read_data();
    void read();
};

void TestOptions::read_data()
{
    QTest::addColumn<Args>("args");
    // Each row's expected options are written as long names, so a short name such as -s is
    // expected under its long form.
    QTest::addColumn<QByteArray>("options"); // "name=value" joined by spaces
    QTest::addColumn<Args>("operands");
    QTest::addColumn<QByteArray>("error");
    // With no arguments there is no option, no operand and no error; the empty columns compare
    // equal to an empty join and an empty list.
    QTest::newRow("nothing") << Args{} << QByteArray() << Args{} << QByteArray();
    // A flag has an empty value, so read() rebuilds it as "--null=" with nothing after the '='.
    QTest::newRow("a flag and an operand") << Args{"--null", "plan"} << QByteArray("--null=") << Args{"plan"}
                                           << QByteArray();
    // --root is declared as taking a value, so the whole next argument is its value, space
    // included; "x" after it is left as an operand.
    QTest::newRow("value as the next argument") << Args{"--root", "/a b", "x"} << QByteArray("--root=/a b")
                                                << Args{"x"} << QByteArray();
    // Only the first '=' separates name from value, so "--root=/a=b" gives the value "/a=b".
    QTest::newRow("value after =") << Args{"--root=/a=b"} << QByteArray("--root=/a=b") << Args{} << QByteArray();
    QTest::newRow("an empty value after =") << Args{"--root="} << QByteArray("--root=") << Args{} << QByteArray();
    QTest::newRow("short name, value apart") << Args{"-s", "64"} << QByteArray("--size=64") << Args{} << QByteArray();
    // A short name may carry its value joined on, so "-s64" reads as --size with value 64.
    QTest::newRow("short name, value joined") << Args{"-s64"} << QByteArray("--size=64") << Args{} << QByteArray();
    // The argument after a value-taking option is consumed as its value even when it starts with
    // "--".
    QTest::newRow("a value that looks like an option") << Args{"--root", "--null"} << QByteArray("--root=--null")
                                                       << Args{} << QByteArray();
    // "--" itself is dropped, and everything after it is an operand even if it looks like an
    // option.
    QTest::newRow("-- ends the options") << Args{"--", "--null", "-s"} << QByteArray() << Args{"--null", "-s"}
                                         << QByteArray();
    QTest::newRow("- is an operand") << Args{"-"} << QByteArray() << Args{"-"} << QByteArray();
    // The same non-text bytes must come back unchanged both as an option value and as an operand.
    QTest::newRow("bytes kept") << Args{"--root", "/d/\xCD\xBC", "\xFF"} << QByteArray("--root=/d/\xCD\xBC")
                                << Args{"\xFF"} << QByteArray();
    // Repeated options are all kept, in command-line order, rather than merged into one.
    QTest::newRow("order kept") << Args{"--root", "a", "--null", "--root=b"}
                                << QByteArray("--root=a --null= --root=b") << Args{} << QByteArray();
    // "--nul" is a prefix of "--null" but is still rejected, so names are never matched by
    // abbreviation.
    QTest::newRow("unknown") << Args{"--nul"} << QByteArray() << Args{} << QByteArray("unknown option '--nul'");
    QTest::newRow("unknown short") << Args{"-x"} << QByteArray() << Args{} << QByteArray("unknown option '-x'");
    QTest::newRow("missing value") << Args{"x", "--root"} << QByteArray() << Args{"x"}
                                   << QByteArray("--root needs a value");
    // A value attached with '=' to an option that takes none is an error, not silently dropped.
    QTest::newRow("a flag given a value") << Args{"--null=1"} << QByteArray() << Args{}
                                          << QByteArray("--null takes no value");
}

void TestOptions::read()
{
    QFETCH(Args, args);
    QFETCH(QByteArray, options);
    QFETCH(Args, operands);
    QFETCH(QByteArray, error);
    // Each entry is {long name, short name, takes a value}; --null has neither a short name nor a
    // value, and --root takes a value but has no short name.
    const ParsedArgs parsed = readOptions(args, {{"--null"}, {"--root", nullptr, true}, {"--size", "-s", true}});
    QCOMPARE(parsed.error, error);
    // For error rows the test stops here, so their options and operands columns are never
    // compared.
    if (!error.isEmpty())
        return;
    QByteArrayList got;
    // Options are rebuilt as "name=value" and joined by spaces so one column can hold them all in
    // order.
    for (const ParsedOption &o : parsed.options)
        got << o.name + '=' + o.value;
    QCOMPARE(got.join(' '), options);
    QCOMPARE(parsed.operands, operands);
}

QTEST_APPLESS_MAIN(TestOptions)
#include "test_options.moc"
