#include "ui/main/form1.h"

#include "host/module3.h"
#include "ui/main/folderwindows.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrune {

Form1::Form1(FolderWindows *folderWindows, QWidget *parent)
    : QDialog(parent), m_folderWindows(folderWindows)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("查找图形"));
    Cmdexit = new QPushButton(QStringLiteral("退出"), this);
    Cmdexit->setObjectName(QStringLiteral("Cmdexit"));
    Cmdexit->setAutoDefault(false);
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(10);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Cmdexit);

    connect(Cmdexit, &QAbstractButton::clicked, this, &Form1::Cmdexit_Click);
    connect(Timer1, &QTimer::timeout, this, &Form1::Timer1_Timer);
}

Form1::~Form1() = default;

void Form1::showModalAndWait()
{
    setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    show();
    if (!m_unloaded)
        loop.exec();
}

bool Form1::savedSetMode() const { return false; }

void Form1::appendSetName(const QString &, bool) {}

void Form1::Cmdexit_Click()
{
    Timer1->start();
}

void Form1::Timer1_Timer()
{
    Timer1->stop();
    unload();
}

void Form1::unload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    module3().Scandone = false;
    if (m_folderWindows)
        m_folderWindows->unloadChecklist();
    hide();
    done(QDialog::Rejected);
}

void Form1::closeEvent(QCloseEvent *event)
{
    unload();
    event->accept();
}

void Form1::keyPressEvent(QKeyEvent *event)
{
    // Esc presses Exit; QDialog's own reject() would close behind the handlers' back.
    if (event->key() == Qt::Key_Escape) {
        Cmdexit->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace kestrune
