// Which language the component speaks, and its translator.
//
// The source texts are the system's Simplified Chinese; English comes from
// the translation file built into the component's resources.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>

namespace kestrune::i18n {

enum class Language { Chinese, English };

// The rule, from the user's UI languages (first preferred first, as
// QLocale::uiLanguages gives them) and the value of KESTRUNE_LANG:
// "zh…" or "en…" in the override decides; otherwise the first Chinese or
// English entry of the list does; a list of nothing but C or POSIX is
// Chinese, and one naming only other languages English.
Language chooseLanguage(const QStringList &uiLanguages, const QByteArray &override);

// The rule applied to QLocale::system().uiLanguages() and KESTRUNE_LANG now.
Language userLanguage();

// A text kept as a constant, in the user's language whenever it is read:
// `Context::tr` translates it (a class with Q_OBJECT). The constant is marked
// for lupdate with QT_TRANSLATE_NOOP("kestrune::Class", "…").
template<typename Context>
struct Text {
    const char *source;

    operator QString() const { return Context::tr(source); }
    template<typename... Args>
    QString arg(Args &&...args) const
    {
        return QString(*this).arg(std::forward<Args>(args)...);
    }
};

// While one exists, the component's English texts answer for its own
// translation contexts ("kestrune::…") when the user's language is English.
// The first scope installs the translator, the last one removes it; a host's
// own translators and contexts are left as they are. Window thread only,
// with a QCoreApplication.
class TranslationScope {
public:
    TranslationScope();
    ~TranslationScope();
    TranslationScope(const TranslationScope &) = delete;
    TranslationScope &operator=(const TranslationScope &) = delete;
};

} // namespace kestrune::i18n
