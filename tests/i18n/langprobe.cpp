// Prints the language the component would speak in this environment.
#include "i18n/language.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::puts(kestrune::i18n::userLanguage() == kestrune::i18n::Language::English ? "en" : "zh");
    return 0;
}
