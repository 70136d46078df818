// How long something took is for a quiet machine to say: those checks run
// only when asked (KESTRUNE_CHECK_TIMES=1), never in CI, where two tests
// side by side on a loaded machine would fail them. Without them a test
// still fails on a hang, by its own time limit.
#pragma once

#include <QtGlobal>

namespace kestrune::test {

inline bool checkingTimes()
{
    return qEnvironmentVariableIntValue("KESTRUNE_CHECK_TIMES") == 1;
}

} // namespace kestrune::test

// QVERIFY that `ms` stayed below `limit`, when times are checked.
#define KESTRUNE_VERIFY_WITHIN(ms, limit)                                                                    \
    do {                                                                                                     \
        if (kestrune::test::checkingTimes())                                                                 \
            QVERIFY2((ms) < (limit), qPrintable(QStringLiteral("%1 ms, limit %2 ms").arg(ms).arg(limit))); \
    } while (false)
