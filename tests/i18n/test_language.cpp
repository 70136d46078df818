// Which language the user's environment gives: each row in a fresh process,
// with nothing of the machine's own locale settings.
#include <QProcess>
#include <QtTest>

class TestLanguage : public QObject {
    Q_OBJECT
private slots:
    void environment_data();
    void environment();
};

void TestLanguage::environment_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("language");
    const auto row = [](const char *name, QStringList vars, const char *language) {
        QTest::newRow(name) << vars << QString::fromLatin1(language);
    };
    // No locale, C, POSIX and C.UTF-8 all give "zh", as a Chinese locale does; only a named
    // non-Chinese language gives "en".
    row("nothing set",                 {},                                              "zh");
    row("C",                           {"LANG=C"},                                      "zh");
    row("POSIX",                       {"LANG=POSIX"},                                  "zh");
    row("C.UTF-8",                     {"LANG=C.UTF-8"},                                "zh");
    row("LC_ALL=C over German",        {"LC_ALL=C", "LANG=de_DE.UTF-8"},                "zh");
    row("zh_CN",                       {"LANG=zh_CN.UTF-8"},                            "zh");
    row("zh_TW.UTF-8",                 {"LANG=zh_TW.UTF-8"},                            "zh");
    row("en_GB",                       {"LANG=en_GB"},                                  "en");
    row("de_DE",                       {"LANG=de_DE"},                                  "en");
    row("LC_MESSAGES over LANG",       {"LC_MESSAGES=en_US.UTF-8", "LANG=zh_CN.UTF-8"}, "en");
    row("LC_ALL over LANG",            {"LC_ALL=de_DE.UTF-8", "LANG=zh_CN.UTF-8"},      "en");
    // The first of the user's languages that the dialog speaks.
    row("LANGUAGE=fr:zh",              {"LANGUAGE=fr:zh", "LANG=fr_FR.UTF-8"},          "zh");
    // LANGUAGE is read left to right: fr is skipped and en, the first one the dialog speaks, wins
    // over the Chinese LANG.
    row("LANGUAGE=fr:en:zh",           {"LANGUAGE=fr:en:zh", "LANG=zh_CN.UTF-8"},       "en");
    // Here no entry is Chinese, so the answer is "en" even though LANG is Chinese.
    row("LANGUAGE=de:fr",              {"LANGUAGE=de:fr", "LANG=zh_CN.UTF-8"},          "en");
    // KESTRUNE_LANG beats LANGUAGE, LC_ALL and LANG, but only "en" or "zh" count; the last two
    // rows fall through to the locale.
    row("override en over Chinese",    {"KESTRUNE_LANG=en", "LANG=zh_CN.UTF-8"},        "en");
    row("override en over C",          {"KESTRUNE_LANG=en", "LANG=C"},                  "en");
    row("override zh over German",     {"KESTRUNE_LANG=zh", "LANG=de_DE.UTF-8"},        "zh");
    row("override zh over LANGUAGE",   {"KESTRUNE_LANG=zh", "LANGUAGE=en"},             "zh");
    row("unknown override ignored",    {"KESTRUNE_LANG=fr", "LANG=zh_CN.UTF-8"},        "zh");
    row("empty override ignored",      {"KESTRUNE_LANG=", "LANG=de_DE.UTF-8"},          "en");
}

void TestLanguage::environment()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, language);
    // A default-constructed QProcessEnvironment is empty, so the probe sees only the row's
    // variables and none of the test runner's own locale settings.
    QProcessEnvironment env;
    for (const QString &v : variables)
        env.insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(LANGPROBE), {});
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitCode(), 0);
    // trimmed() drops the newline that puts() appends.
    QCOMPARE(QString::fromLatin1(probe.readAllStandardOutput()).trimmed(), language);
}

QTEST_MAIN(TestLanguage)
#include "test_language.moc"
