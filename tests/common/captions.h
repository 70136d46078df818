// Whether a window's buttons and check boxes show their whole caption and
// indicator at the size they have now.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

namespace kestrune::test {

inline void verifyCaptionsFit(QWidget *window)
{
    for (QAbstractButton *b : window->findChildren<QAbstractButton *>()) {
        if (!b->isVisibleTo(window))
            continue;
        const QFontMetrics metrics(b->font());
        const QByteArray name = b->objectName().toUtf8();
        if (auto *box = qobject_cast<QCheckBox *>(b)) {
            QStyleOptionButton option;
            option.initFrom(box);
            option.text = box->text();
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            const QRect contents = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
            QVERIFY2(box->rect().contains(indicator), name.constData());
            QVERIFY2(contents.width() >= metrics.horizontalAdvance(box->text()), name.constData());
            QVERIFY2(box->height() >= metrics.height(), name.constData());
        } else {
            const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
            QVERIFY2(b->width() >= metrics.horizontalAdvance(b->text()) + margin, name.constData());
            QVERIFY2(b->height() >= metrics.height(), name.constData());
        }
    }
}

} // namespace kestrune::test
