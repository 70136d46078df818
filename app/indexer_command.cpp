// kestrune indexer and kestrune index --database: the team index's writer.
#include "app/cli.h"
#include "app/options.h"

#include "teamindex/indexer.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace kestrune::cli {

namespace {

// Shared by indexer and index --database: printed to stdout for --help and appended to stderr
// after every usage error.
const char kIndexerUsage[] =
    "Usage: kestrune indexer --database URL [--follow auto|events|poll] [--interval SECONDS]\n"
    "                        [--batch FOLDERS] ROOT...\n"
    "       kestrune index --database URL [--batch FOLDERS] ROOT\n";

// Written only by onSignal and read through options.stopRequested; std::atomic makes the store
// from the signal handler visible to the indexer's checks.
std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop.store(true);
}

int usage(const char *command, const char *message)
{
    std::fprintf(stderr, "kestrune %s: %s\n%s", command, message, kIndexerUsage);
    return Usage;
}

// A relative root is joined to the current folder and then cleaned, e.g. with /home/a as the
// current folder, "../b/./c" becomes /home/b/c.
QByteArray absoluteRoot(const QByteArray &root)
{
    QByteArray path = root;
    if (!path.startsWith('/'))
        path = QFile::encodeName(QDir::currentPath()) + '/' + path;
    return QFile::encodeName(QDir::cleanPath(QFile::decodeName(path)));
}

// follow is true for indexer, which also accepts --follow and --interval and several roots, and
// false for index --database, which takes exactly one root. Every usage problem exits 2 before any
// database work begins.
int run(const char *command, const Args &args, bool follow)
{
    teamindex::IndexerOptions options;
    // The default: following for indexer, a single pass for index. --follow is an unknown option
    // to index, so it cannot change that.
    options.follow = follow ? teamindex::IndexerOptions::Follow::Auto : teamindex::IndexerOptions::Follow::None;
    std::initializer_list<KnownOption> known = {{"--help", "-h"}, {"--database", nullptr, true}, {"--batch", nullptr, true}};
    std::initializer_list<KnownOption> knownWhenFollowing = {{"--help", "-h"}, {"--database", nullptr, true},
                                                     {"--batch", nullptr, true}, {"--follow", nullptr, true},
                                                     {"--interval", nullptr, true}};
    const ParsedArgs parsed = readOptions(args, follow ? knownWhenFollowing : known);
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "kestrune %s: %s\n%s", command, parsed.error.constData(), kIndexerUsage);
        return Usage;
    }
    if (parsed.has("--help")) {
        std::fputs(kIndexerUsage, stdout);
        return Ok;
    }
    // Options are applied in order, so a repeated option keeps its last value: "--batch 5 --batch
    // 7" gives 7.
    for (const ParsedOption &o : parsed.options) {
        const QByteArray &value = o.value;
        if (o.name == "--database") {
            options.database = value;
        } else if (o.name == "--follow") {
            if (value == "auto")
                options.follow = teamindex::IndexerOptions::Follow::Auto;
            else if (value == "events")
                options.follow = teamindex::IndexerOptions::Follow::Events;
            else if (value == "poll")
                options.follow = teamindex::IndexerOptions::Follow::Poll;
            else
                return usage(command, "--follow takes auto, events or poll");
        } else if (o.name == "--batch") {
            bool ok = false;
            // A text that is not a number, such as "abc", leaves ok false; "0" parses but is still
            // refused by the lower bound of 1.
            options.batchFolders = value.toInt(&ok);
            if (!ok || options.batchFolders < 1)
                return usage(command, "--batch takes a number of folders");
        } else if (o.name == "--interval") {
            bool ok = false;
            options.pollSeconds = value.toInt(&ok);
            if (!ok || options.pollSeconds < 1)
                return usage(command, "--interval takes a whole number of seconds");
        }
    }
    // The operands include anything after "--", so a root whose name begins with '-' can be given
    // that way.
    for (const QByteArray &root : parsed.operands)
        options.roots.append(absoluteRoot(root));
    if (options.database.isEmpty())
        return usage(command, "give the database with --database URL");
    if (options.roots.isEmpty())
        return usage(command, "give at least one root folder");
    if (!follow && options.roots.size() > 1)
        return usage(command, "index takes one root; the indexer takes several");

    // The handlers are installed only after the arguments are accepted. SIGTERM and SIGINT then
    // only set the flag that stopRequested reports, instead of ending the process.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    options.stopRequested = [] { return g_stop.load(); };
    options.log = [command](const QString &line) {
        std::fprintf(stderr, "kestrune %s: %s\n", command, line.toLocal8Bit().constData());
    };
    teamindex::Indexer indexer(options);
    // follow() is called only when start() succeeded; either failure is reported with the
    // indexer's own error text.
    if (!indexer.start() || !indexer.follow()) {
        std::fprintf(stderr, "kestrune %s: %s\n", command, indexer.error().toLocal8Bit().constData());
        // An error that begins "cannot open" is counted as bad input and exits 2; any other
        // failure exits 1.
        return indexer.error().startsWith(QLatin1String("cannot open")) ? Usage : Nothing;
    }
    return Ok;
}

} // namespace

int indexer(const Args &args)
{
    return run("indexer", args, true);
}

int teamIndex(const Args &args)
{
    return run("index", args, false);
}

} // namespace kestrune::cli
