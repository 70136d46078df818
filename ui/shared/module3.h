// The variables every window of the component shares. They live as long as
// the library is loaded and are shared by all instances.
#pragma once

#include "search/paths.h"

#include <QByteArray>
#include <QString>

namespace kestrune {

struct Module3 {
    QByteArray Resultfile;     // exact bytes of the chosen drawing's path
    bool Openreadonly = false;
    PathList Folderlist;       // the folders Start search visits
    PathList Checklist;        // what the checklist window was filled with
    bool Scandone = false;     // Folderlist is ready for the current selection
    QString Keptpathg;
    QString Keptinst;
    QString Keptfilt;
};

Module3 &module3();
void resetModule3ForTests();

// Path, CR LF, "True"/"False".
QByteArray resultString();

} // namespace kestrune
