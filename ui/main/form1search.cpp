// Form1's searches: the check of a folder list the index gave, the search
// of the folder list and the hits it lists in place, and the existence
// check before a hit is returned.
#include "ui/main/form1.h"

#include "ui/shared/module3.h"
#include "ui/shared/dialogs.h"
#include "platform/events.h"
#include "search/job.h"
#include "search/search.h"
#include "ui/main/hitmodel.h"
#include "ui/main/searchsession.h"
#include "ui/main/statustexts.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QListView>
#include <QScopeGuard>
#include <QScrollBar>

namespace kestrune {

namespace {

using Text = i18n::Text<Form1>;
const Text kHitGone{QT_TRANSLATE_NOOP("kestrune::Form1", "找不到该图形，它可能已被移动或删除：\n%1")};

} // namespace

void Form1::dropCheck()
{
    m_session->dropCheck();
    m_listChanged = false;
    m_refreshAfterSearch = false;
}

void Form1::Checkended(JobAnswer answer)
{
    Module3 &m = module3();
    m_scanFound.unreadable = answer.unreadable;
    m_scanFound.rootError = answer.rootError;
    m_scanFound.emptiedFrom = answer.emptiedFrom;
    if (answer.folders != m.Folderlist) {
        m.Folderlist = std::move(answer.folders);
        m.Checklist.clear();
        m_listChanged = true;
    }
    // A search under way finishes first; its hits are brought up to date then.
    if (m_searching) {
        m_refreshAfterSearch = true;
        return;
    }
    refreshAfterCheck();
}

void Form1::refreshAfterCheck()
{
    const bool changed = std::exchange(m_listChanged, false);
    // A search after this one asks every folder again.
    const std::shared_ptr<Job> check = m_session->takeEndedCheck();
    if (m_unloaded)
        return;
    // A root that reads empty now says so in its status instead.
    const bool emptied = m_scanFound.emptiedFrom > 0;
    if (!m_hitsShown) {
        setStatus(emptied ? scanStatus() : status::withIndexNote(scanStatus(), status::indexChecked()));
        return;
    }
    if (!changed) {
        setStatus(status::withIndexNote(m_lastSearchStatus, status::indexChecked()));
        return;
    }
    // The hits shown came from a folder list that was not the tree's: the
    // search runs again, its hits replacing those shown in place.
    QElapsedTimer clock;
    clock.start();
    JobAnswer answer;
    if (!searchAndList(answer, check))
        return;
    m_lastSearchStatus = searchStatus(m_hitModel->rowCount(), clock.elapsed(), answer);
    setStatus(emptied ? m_lastSearchStatus : status::withIndexNote(m_lastSearchStatus, status::indexChecked()));
}

bool Form1::searchAndList(JobAnswer &answer, const std::shared_ptr<Job> &check, const QElapsedTimer *clock)
{
    // Until the hits are listed the selector, the mode and the editor stay
    // out of reach, so nothing replaces the folder list under the search.
    m_searching = true;
    const BusyScope busy(this);
    const auto done = qScopeGuard([this] { m_searching = false; });
    EventPump pump;
    pump.now();
    if (m_unloaded)
        return false;
    const QByteArray root = !Check1->isChecked() && !Lastroot.isEmpty() ? pathBytes(Lastroot) : QByteArray();
    const auto first = [&](const JobAnswer &fromIndex) {
        // The index's names answer first; the checked hits replace them in place.
        if (!listHits(fromIndex.hits))
            return false;
        m_firstAnswerMs = clock ? clock->elapsed() : 0;
        // A search that may return its single hit at once says nothing before.
        if (fromIndex.asOfNs == 0 && Chkone->checkState() != Qt::Unchecked)
            return true;
        setStatus(status::withIndexNote(searchStatus(m_hitModel->rowCount(), m_firstAnswerMs, fromIndex),
                                        fromIndex.asOfNs > 0 ? status::indexChecking(fromIndex.asOfNs) : status::rechecking()));
        return true;
    };
    if (m_session->search(module3().Folderlist, SearchQuery{Findtext, extensionsFromText(Findext), Findpinyin},
                          root, check, first, answer)
        == SearchSession::Outcome::Stopped)
        return false;
    return listHits(answer.hits);
}

bool Form1::listHits(const PathList &hits)
{
    if (m_hitModel->rowCount() == 0) {
        m_hitModel->setHits(hits);
        return !m_unloaded;
    }
    // The user's place: the selected hit, and the hit at the top of a
    // scrolled list, stay where they were when they are still hits.
    const QByteArray was = hitBytes(selectedRow());
    const bool scrolled = List1->verticalScrollBar()->value() > 0;
    const QByteArray top = scrolled ? hitBytes(List1->indexAt(QPoint(1, 1)).row()) : QByteArray();
    // Another order: listed anew, the selection put back.
    if (!m_hitModel->updateHits(hits))
        if (const int row = m_hitModel->rowOf(was); row >= 0)
            selectRow(row);
    if (const int row = m_hitModel->rowOf(top); row >= 0)
        List1->scrollTo(m_hitModel->index(row), QAbstractItemView::PositionAtTop);
    return !m_unloaded;
}

bool Form1::stillThere(const QByteArray &path)
{
    const std::optional<bool> there = m_session->stillThere(path);
    if (!there)
        return false;
    if (*there)
        return true;
    messageBox(this, kHitGone.arg(readableText(path)), MsgIcon::Warning);
    // Not there: no longer a hit.
    if (!m_unloaded)
        m_hitModel->removeHit(path);
    return false;
}

} // namespace kestrune
