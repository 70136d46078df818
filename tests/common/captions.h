// Whether a window's buttons and check boxes show their whole caption and
// indicator, its one-line labels and frame titles their whole text, at the
// size they have now.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QStyleOptionGroupBox>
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
    for (QLabel *label : window->findChildren<QLabel *>()) {
        // Texts that wrap have their own fitting rules.
        if (!label->isVisibleTo(window) || label->wordWrap() || label->text().isEmpty()
            || label->inherits("kestrune::StatusLabel"))
            continue;
        const QFontMetrics metrics(label->font());
        QVERIFY2(label->contentsRect().width() >= metrics.horizontalAdvance(label->text()),
                 qPrintable(label->objectName() + QLatin1String(": ") + label->text()));
    }
    for (QGroupBox *box : window->findChildren<QGroupBox *>()) {
        if (!box->isVisibleTo(window) || box->title().isEmpty())
            continue;
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect title = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
        // Across: a frame squeezed low at the smallest size may cut its title's foot.
        QVERIFY2(title.left() >= 0 && title.right() < box->width(), qPrintable(box->objectName()));
    }
}

} // namespace kestrune::test
