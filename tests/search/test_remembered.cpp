// Remembered listings, folders past PATH_MAX and links where folders were:
// whatever the engine kept or however deep it went, a scan and a search
// show exactly what a fresh read shows.
#include "search/scan.h"
#include "search/search.h"
#include "search/stamps.h"
#include "tests/common/coarsefolders.h"
#include "tests/common/deeptree.h"
#include "tests/common/tree.h"

#include <QTest>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <linux/magic.h>
#include <sys/resource.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrune;
using namespace kestrune::test;

namespace {

// Stamps that never move, dated long ago: a listing is reused however the
// folder changes. Counts the listings asked for.
class FrozenFolders : public FolderSystem {
public:
    int listings = 0;
    bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) override
    {
        ++listings;
        return m_real->listSubfolders(path, names);
    }
    bool stamp(const QByteArray &path, FolderStamp *out) override
    {
        if (!FolderSystem::stamp(path, out))
            return false;
        out->mtimeNs = out->ctimeNs = 1'000'000'000'000'000'000;
        return true;
    }

private:
    std::unique_ptr<FolderSystem> m_real = makeRealFolderSystem();
};

// A file system client as NFS, SMB or FUSE is one: fstat answers from an
// attribute cache that keeps a folder's first stamp for ever; statx with
// AT_STATX_FORCE_SYNC asks the server. All stamps are dated an hour back,
// past the window in which a listing is not trusted yet.
class LaggingClient {
public:
    explicit LaggingClient(long type)
    {
        m_hooks.fstat = [this](int fd, struct stat *st) {
            if (::fstat(fd, st) != 0)
                return -1;
            std::lock_guard lock(m_mutex);
            const auto [it, added] = m_cache.try_emplace({st->st_dev, st->st_ino}, *st);
            *st = it->second;
            st->st_mtim.tv_sec -= 3600;
            st->st_ctim.tv_sec -= 3600;
            return 0;
        };
        m_hooks.fstatfs = [type](int fd, struct statfs *fs) {
            const int r = ::fstatfs(fd, fs);
            fs->f_type = type;
            return r;
        };
        m_hooks.statx = [](int fd, struct statx *x) {
            const int r = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, x);
            x->stx_mtime.tv_sec -= 3600;
            x->stx_ctime.tv_sec -= 3600;
            return r;
        };
        folders::detail::setStatHooksForTests(&m_hooks);
    }
    ~LaggingClient() { folders::detail::setStatHooksForTests(nullptr); }

private:
    folders::detail::StatHooks m_hooks;
    std::mutex m_mutex;
    std::map<std::pair<dev_t, ino_t>, struct stat> m_cache;
};

struct Seen {
    PathList folders;
    PathList hits;
    qsizetype unreadable = 0;
};

// A scan of `root` and a search of its folders, as the dialog runs them.
Seen scanAndSearch(const QByteArray &root, bool remember, FolderSystem *fs = nullptr,
                   WorkProgress *progress = nullptr)
{
    Seen seen;
    ScanHooks scan;
    scan.remember = remember;
    scan.progress = progress;
    Collectfolders(root, seen.folders, scan, fs);
    SearchHooks search;
    search.remember = remember;
    search.work = progress;
    search.root = root;
    const SearchOutcome outcome = Findinfolders(seen.folders, {"plan", {"dwg"}}, search, {}, fs);
    seen.hits = outcome.hits;
    seen.unreadable = outcome.unreadable;
    return seen;
}

PathList searchOnly(const PathList &folders, bool remember, const QByteArray &root = {},
                    FolderSystem *fs = nullptr)
{
    SearchHooks hooks;
    hooks.remember = remember;
    hooks.root = root;
    return Findinfolders(folders, {"plan", {"dwg"}}, hooks, {}, fs).hits;
}

// One change to a tree, as a user or a server would make it.
void change(const Tree &tree, const QByteArray &op)
{
    const QList<QByteArray> w = op.split(' ');
    const QByteArray a = tree.at(w.value(1));
    const QByteArray b = tree.at(w.value(2));
    if (w[0] == "add") {
        const int fd = ::open(a.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    } else if (w[0] == "rm") {
        QVERIFY(::unlink(a.constData()) == 0);
    } else if (w[0] == "mkdir") {
        QVERIFY(::mkdir(a.constData(), 0755) == 0);
    } else if (w[0] == "rmdir") {
        QVERIFY(std::system(("rm -rf '" + a + "'").constData()) == 0);
    } else if (w[0] == "mv") {
        QVERIFY(::rename(a.constData(), b.constData()) == 0);
    } else if (w[0] == "ln") {
        QVERIFY(::unlink(b.constData()) == 0 || errno == ENOENT);
        QVERIFY(::symlink(w.value(1).constData(), b.constData()) == 0);
    } else if (w[0] == "file2dir") {
        QVERIFY(::unlink(a.constData()) == 0);
        QVERIFY(::mkdir(a.constData(), 0755) == 0);
    } else if (w[0] == "dir2file") {
        QVERIFY(std::system(("rm -rf '" + a + "'").constData()) == 0);
        const int fd = ::open(a.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    } else {
        QFAIL(op.constData());
    }
}

const QList<QByteArray> kTree = {
    "plan0.dwg", "a/plan1.dwg", "a/other.dwg", "a/sub/plan2.dwg", "a/sub/deeper/x.txt",
    "b/Floor plan.DWG", "b/plan.dwg/", "c/", "d/target plan.dwg", "d/l plan.dwg -> target plan.dwg",
};

} // namespace

class TestRemembered : public QObject {
    Q_OBJECT

private slots:
    void init() { forgetListings(); }
    void cleanup()
    {
        qunsetenv("KESTRUNE_THREADS");
        folders::detail::setClockOffsetForTests(0);
    }

    void sameAsFreshAfterAChange_data();
    void sameAsFreshAfterAChange();
    void unchangedFoldersAreNotReadAgain();
    void realStampsAfterTheRacyWindow();
    void memoryHeldAndReleased();
    void deepTrees_data();
    void deepTrees();
    void noLinkFollowedWhereAFolderWas_data();
    void noLinkFollowedWhereAFolderWas();
    void serverChangeSeenThroughLaggingCache_data();
    void serverChangeSeenThroughLaggingCache();
    void fewDescriptorsLeft_data();
    void fewDescriptorsLeft();
};

void TestRemembered::sameAsFreshAfterAChange_data()
{
    QTest::addColumn<QByteArray>("op");
    QTest::addColumn<bool>("coarse");
    const QList<std::pair<const char *, QByteArray>> ops = {
        {"file added", "add a/new plan.dwg"},
        {"file removed", "rm a/plan1.dwg"},
        {"file renamed to a hit", "mv a/other.dwg a/other plan.dwg"},
        {"file renamed away", "mv a/sub/plan2.dwg a/sub/p2.dwg"},
        {"folder added", "mkdir c/new"},
        {"folder removed", "rmdir a/sub"},
        {"folder renamed", "mv a/sub a/sub2"},
        {"folder moved into another", "mv a/sub c/sub"},
        {"file replaced by a folder", "file2dir a/plan1.dwg"},
        {"folder replaced by a file", "dir2file b/plan.dwg"},
        {"link retargeted to nothing", "ln nothing d/l plan.dwg"},
        {"root's file added", "add root plan.dwg"},
    };
    for (const auto &[name, op] : ops) {
        QTest::addRow("%s", name) << op << false;
        QTest::addRow("%s, coarse stamps", name) << op << true;
    }
}

// The change comes right after the first listing, within its second.
void TestRemembered::sameAsFreshAfterAChange()
{
    QFETCH(QByteArray, op);
    QFETCH(bool, coarse);
    Tree tree;
    tree.add(kTree);
    CoarseFolders coarseFolders;
    FolderSystem *fs = coarse ? &coarseFolders : nullptr;
    const Seen first = scanAndSearch(tree.root(), true, fs);
    QVERIFY(first.hits.size() >= 5);

    change(tree, op);
    const PathList searchedAgain = searchOnly(first.folders, true, tree.root(), fs);
    const Seen again = scanAndSearch(tree.root(), true, fs);

    forgetListings();
    const PathList searchedFresh = searchOnly(first.folders, false, tree.root(), fs);
    const Seen fresh = scanAndSearch(tree.root(), false, fs);
    QCOMPARE(relative(searchedAgain, tree.root()), relative(searchedFresh, tree.root()));
    QCOMPARE(relative(again.folders, tree.root()), relative(fresh.folders, tree.root()));
    QCOMPARE(relative(again.hits, tree.root()), relative(fresh.hits, tree.root()));
}

// With stamps that do not move, the second scan and search read nothing:
// they answer from what they kept.
void TestRemembered::unchangedFoldersAreNotReadAgain()
{
    Tree tree;
    tree.add(kTree);
    FrozenFolders fs;
    const Seen first = scanAndSearch(tree.root(), true, &fs);
    const int listings = fs.listings;
    QVERIFY(listings > 0);
    WorkProgress progress;
    const Seen second = scanAndSearch(tree.root(), true, &fs, &progress);
    QCOMPARE(fs.listings, listings);
    QCOMPARE(second.folders, first.folders);
    QCOMPARE(second.hits, first.hits);
    QCOMPARE(progress.foldersReused(), progress.foldersRead());
    QCOMPARE(progress.foldersRead(), 2 * first.folders.size());
}

// The real file system, once its stamps are older than the racy window (the
// clock moved past it): unchanged folders are reused, changed ones read
// again, and the result is the fresh one.
void TestRemembered::realStampsAfterTheRacyWindow()
{
    Tree tree;
    tree.add(kTree);
    folders::detail::setClockOffsetForTests(folders::kRacyNs + 1'000'000'000);
    scanAndSearch(tree.root(), true);
    WorkProgress unchanged;
    const Seen same = scanAndSearch(tree.root(), true, nullptr, &unchanged);
    QCOMPARE(unchanged.foldersReused(), unchanged.foldersRead());

    for (const QByteArray op : {"add a/new plan.dwg", "mv a/sub/plan2.dwg a/sub/p2.dwg", "mkdir c/new",
                                "dir2file b/plan.dwg", "ln nothing d/l plan.dwg"})
        change(tree, op);
    tree.add({"c/new/plan3.dwg"});
    WorkProgress changed;
    const Seen again = scanAndSearch(tree.root(), true, nullptr, &changed);
    QVERIFY(changed.foldersReused() > 0);
    QVERIFY(changed.foldersReused() < changed.foldersRead());
    forgetListings();
    const Seen fresh = scanAndSearch(tree.root(), false);
    QCOMPARE(again.folders, fresh.folders);
    QCOMPARE(again.hits, fresh.hits);
    QVERIFY(again.hits != same.hits);
}

void TestRemembered::memoryHeldAndReleased()
{
    Tree tree;
    tree.add(kTree);
    QCOMPARE(rememberedListings().folders, 0);
    const Seen seen = scanAndSearch(tree.root(), true);
    const RememberedUsage held = rememberedListings();
    QCOMPARE(held.folders, seen.folders.size());
    QVERIFY(held.nameBytes > 0);
    QVERIFY(held.heldBytes > held.nameBytes);
    // Without remembering, nothing is kept.
    forgetListings();
    scanAndSearch(tree.root(), false);
    QCOMPARE(rememberedListings().folders, 0);
    QCOMPARE(rememberedListings().nameBytes, 0);
}

void TestRemembered::deepTrees_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("threads");
    QTest::addColumn<bool>("remember");
    QTest::newRow("chain of 200, 1 thread") << 200 << 1 << QByteArray("1") << false;
    QTest::newRow("chain of 200, 8 threads") << 200 << 1 << QByteArray("8") << false;
    QTest::newRow("60 deep, 40 wide, 1 thread") << 60 << 40 << QByteArray("1") << false;
    QTest::newRow("60 deep, 40 wide, 8 threads") << 60 << 40 << QByteArray("8") << false;
    QTest::newRow("60 deep, 40 wide, remembered") << 60 << 40 << QByteArray("8") << true;
}

// Paths far past PATH_MAX: every folder listed, every hit found, by the
// scan, the search and the search during the walk.
void TestRemembered::deepTrees()
{
    QFETCH(int, depth);
    QFETCH(int, width);
    QFETCH(QByteArray, threads);
    QFETCH(bool, remember);
    qputenv("KESTRUNE_THREADS", threads);
    Tree tree;
    const DeepRoot deep(tree.root());
    const int rootFd = deep.fd();
    QVERIFY(rootFd >= 0);
    int folders = 0;
    const int hits = makeDeep(rootFd, depth, width, 100, folders);
    QVERIFY(hits > 0);

    for (int pass = 0; pass < (remember ? 2 : 1); ++pass) {
        const Seen seen = scanAndSearch(tree.root(), remember);
        QCOMPARE(seen.folders.size(), folders + 1);
        QVERIFY(seen.folders.last().size() > 5000);
        QCOMPARE(seen.unreadable, 0);
        QCOMPARE(seen.hits.size(), hits);
        // Without the root: each folder below another listed one.
        QCOMPARE(searchOnly(seen.folders, remember).size(), hits);
    }

    PathList walked;
    qsizetype walkHits = 0;
    const SearchQuery query{"plan", {"dwg"}};
    ScanHooks hooks;
    hooks.query = &query;
    hooks.hits = [&](QByteArrayView) { ++walkHits; };
    const ScanOutcome outcome = Collectfolders(tree.root(), walked, hooks);
    QCOMPARE(outcome.unreadable, 0);
    QCOMPARE(walkHits, hits);
}

void TestRemembered::noLinkFollowedWhereAFolderWas_data()
{
    QTest::addColumn<bool>("remember");
    QTest::addColumn<bool>("withRoot");
    QTest::newRow("fresh, scanned") << false << true;
    QTest::newRow("remembered, scanned") << true << true;
    QTest::newRow("fresh, a set") << false << false;
    QTest::newRow("remembered, a set") << true << false;
}

// A folder swapped for a link to a folder of the same shape after the scan:
// neither it nor anything below it is searched through the link. The
// top-most folder of a set may itself be a link.
void TestRemembered::noLinkFollowedWhereAFolderWas()
{
    QFETCH(bool, remember);
    QFETCH(bool, withRoot);
    Tree tree;
    tree.add({"top/a/plan1.dwg", "top/a/b/plan2.dwg", "top/plan0.dwg", "elsewhere/plan1.dwg",
              "elsewhere/b/plan2.dwg", "real/plan9.dwg", "linked -> real"});
    PathList folders;
    ScanHooks hooks;
    hooks.remember = remember;
    Collectfolders(tree.at("top"), folders, hooks);
    QCOMPARE(folders.size(), 3);
    folders.append(tree.at("linked"));
    const QByteArray root = withRoot ? tree.at("top") : QByteArray();
    QCOMPARE(searchOnly(folders, remember, root).size(), 4);

    QVERIFY(std::system(("rm -rf '" + tree.at("top/a") + "'").constData()) == 0);
    QVERIFY(::symlink("../elsewhere", tree.at("top/a").constData()) == 0);
    SearchHooks search;
    search.remember = remember;
    search.root = root;
    const SearchOutcome outcome = Findinfolders(folders, {"plan", {"dwg"}}, search);
    QCOMPARE(relative(outcome.hits, tree.root()), QList<QByteArray>({"top/plan0.dwg", "linked/plan9.dwg"}));
    QCOMPARE(outcome.unreadable, 2);
}

void TestRemembered::serverChangeSeenThroughLaggingCache_data()
{
    QTest::addColumn<long>("type");
    QTest::addColumn<bool>("seen"); // the change shows at once
    QTest::newRow("FUSE") << long(FUSE_SUPER_MAGIC) << true;
    QTest::newRow("NFS") << long(NFS_SUPER_MAGIC) << true;
    QTest::newRow("SMB2") << long(SMB2_SUPER_MAGIC) << true;
    QTest::newRow("CIFS") << long(CIFS_SUPER_MAGIC) << true;
    // The control: a local disk's stamps come from fstat, which here lags.
    QTest::newRow("ext4, the double's lag shows") << long(EXT4_SUPER_MAGIC) << false;
}

// A file added on the server right after a remembered search: the next
// search shows it, as a fresh one does.
void TestRemembered::serverChangeSeenThroughLaggingCache()
{
    QFETCH(long, type);
    QFETCH(bool, seen);
    Tree tree;
    tree.add(kTree);
    const LaggingClient client(type);
    const Seen first = scanAndSearch(tree.root(), true);
    change(tree, "add a/newplan.dwg");
    change(tree, "mkdir c/new");
    tree.add({"c/new/plan3.dwg"});
    const PathList searchedAgain = searchOnly(first.folders, true, tree.root());
    const Seen again = scanAndSearch(tree.root(), true);
    forgetListings();
    const Seen fresh = scanAndSearch(tree.root(), false);
    QCOMPARE(fresh.hits.size(), first.hits.size() + 2);
    if (!seen) {
        QCOMPARE(again.hits, first.hits);
        return;
    }
    QCOMPARE(relative(searchedAgain, tree.root()), relative(searchOnly(first.folders, false, tree.root()), tree.root()));
    QCOMPARE(again.folders, fresh.folders);
    QCOMPARE(again.hits, fresh.hits);
}

void TestRemembered::fewDescriptorsLeft_data()
{
    QTest::addColumn<int>("free");     // descriptors the process may still open
    QTest::addColumn<bool>("byLimit"); // by a low RLIMIT_NOFILE, else by holding the rest
    QTest::addColumn<int>("threads");
    QTest::newRow("ulimit -n 32") << 32 << true << 0;
    QTest::newRow("ulimit -n 32, 64 readers") << 32 << true << 64;
    QTest::newRow("host holds all but 40") << 40 << false << 0;
    QTest::newRow("host holds all but 40, 64 readers") << 40 << false << 64;
}

// Few descriptors left: every hit is found and no folder is called
// unreadable, in the scan that searches as it walks, the search of the
// scanned folders, and both again from what they remembered.
void TestRemembered::fewDescriptorsLeft()
{
    QFETCH(int, free);
    QFETCH(bool, byLimit);
    QFETCH(int, threads);
    Tree tree;
    QList<QByteArray> entries;
    // Chains deep enough that a reader keeps more folders open than there are
    // descriptors, when nothing limits it.
    for (int chain = 0; chain < 24; ++chain) {
        QByteArray folder = "c" + QByteArray::number(chain);
        for (int depth = 0; depth < 40; ++depth) {
            entries.append(folder + "/plan" + QByteArray::number(depth) + ".dwg");
            folder += "/d" + QByteArray::number(depth);
        }
    }
    tree.add(entries);
    const SearchQuery query{QStringLiteral("plan"), {QStringLiteral("dwg")}};
    if (threads > 0)
        qputenv("KESTRUNE_THREADS", QByteArray::number(threads));

    rlimit before{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &before) == 0);
    std::vector<int> held;
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, byLimit ? rlim_t(free) : 1024);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    if (!byLimit) {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        for (int i = 0; i < free && !held.empty(); ++i) {
            ::close(held.back());
            held.pop_back();
        }
    }
    PathList scanHits[2], searchHits[2];
    qsizetype unreadable[2] = {-1, -1};
    for (int round = 0; round < 2; ++round) {
        PathList folders;
        ScanHooks scan;
        scan.remember = true;
        scan.query = &query;
        scan.hits = [&](QByteArrayView hit) { scanHits[round].append(hit.toByteArray()); };
        const ScanOutcome scanned = Collectfolders(tree.root(), folders, scan);
        SearchHooks search;
        search.remember = true;
        search.root = tree.root();
        const SearchOutcome outcome = Findinfolders(folders, query, search);
        searchHits[round] = outcome.hits;
        unreadable[round] = scanned.unreadable + outcome.unreadable;
    }
    for (int fd : held)
        ::close(fd);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &before) == 0);

    for (int round = 0; round < 2; ++round) {
        QCOMPARE(unreadable[round], qsizetype(0));
        QCOMPARE(scanHits[round].size(), entries.size());
        QCOMPARE(searchHits[round].size(), entries.size());
    }
}

QTEST_GUILESS_MAIN(TestRemembered)
#include "test_remembered.moc"
