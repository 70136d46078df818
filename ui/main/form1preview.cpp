// Form1's preview box and its large view: the selected drawing's picture,
// fetched off the window's thread.
#include "ui/main/form1.h"

#include "preview/preview.h"
#include "search/paths.h"
#include "ui/main/hitmodel.h"
#include "ui/main/largepreview.h"
#include "ui/main/previewfetcher.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>

namespace kestrune {

// ---------------------------------------------------------------------------
// Preview

void Form1::Updatepreview()
{
    if (m_unloaded)
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    Command2->setEnabled(true);
    Command4->setEnabled(true);
    if (m_large && m_large->isVisible())
        requestLargePreview(); // the large view follows the list
    if (!Chkshowbmp->isChecked()) {
        m_preview->forget();
        Image1->clear();
        Image1->setToolTip(QString());
        return;
    }
    m_preview->request(hitBytes(row), Image1->contentsRect().size() * Image1->devicePixelRatio());
}

void Form1::toggleLargePreview()
{
    if (m_large && m_large->isVisible()) {
        m_large->close();
        return;
    }
    if (selectedRow() < 0)
        return;
    if (!m_large) {
        m_large = new LargePreview(this);
        m_largeFetch = new PreviewFetcher(this);
        connect(m_largeFetch, &PreviewFetcher::ready, this, &Form1::Largeready);
        connect(m_large, &LargePreview::resized, this, &Form1::requestLargePreview);
        connect(m_large, &LargePreview::listKey, this, [this](QKeyEvent *event) {
            QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text());
            QCoreApplication::sendEvent(List1, &copy);
        });
        // Closed by the user: the window it came from is theirs again.
        connect(m_large, &LargePreview::closed, this, [this] {
            if (!m_unloaded)
                activateWindow();
        });
    }
    m_large->showPicture({}, {});
    requestLargePreview();
}

void Form1::requestLargePreview()
{
    const int row = selectedRow();
    if (m_unloaded || !m_large || row < 0)
        return;
    const QByteArray drawing = hitBytes(row);
    m_large->open(drawing, readableText(QByteArrayView(drawing).sliced(drawing.lastIndexOf('/') + 1)));
    // The drawing drawn at the view's own size.
    m_largeFetch->request(drawing, m_large->pictureSize());
}

void Form1::Largeready(const QByteArray &drawing, const preview::Outcome &outcome)
{
    if (m_unloaded || !m_large || !m_large->isVisible() || m_large->drawing() != drawing)
        return;
    switch (outcome.picture) {
    case preview::Outcome::Picture::Loaded:
        m_large->showPicture(outcome.image, outcome.facts);
        break;
    case preview::Outcome::Picture::Cleared:
        m_large->showPicture({}, outcome.facts);
        break;
    case preview::Outcome::Picture::Unchanged:
        break;
    }
}

void Form1::Previewready(const QByteArray &drawing, const preview::Outcome &outcome)
{
    // An answer for a drawing no longer selected is dropped.
    if (m_unloaded || !Chkshowbmp->isChecked() || hitBytes(selectedRow()) != drawing)
        return;
    Image1->setToolTip(outcome.facts);
    switch (outcome.picture) {
    case preview::Outcome::Picture::Loaded: {
        // Stretched to the box, as ever; a picture smaller than the box is
        // shown at its own size, centred, not blown up to a blur.
        const QSize box = Image1->contentsRect().size() * Image1->devicePixelRatio();
        Image1->setScaledContents(outcome.image.width() >= box.width() || outcome.image.height() >= box.height());
        Image1->setAlignment(Qt::AlignCenter);
        Image1->setPixmap(QPixmap::fromImage(outcome.image));
        break;
    }
    case preview::Outcome::Picture::Cleared:
        Image1->clear();
        break;
    case preview::Outcome::Picture::Unchanged:
        break;
    }
}


} // namespace kestrune
