/*
 * Picks the component's language and keeps its English translator installed while any
 * TranslationScope lives. chooseLanguage reduces each tag to its lowercased language part, and
 * userLanguage feeds it the system's UI languages and KESTRUNE_LANG. All scopes share one
 * process-wide count and translator. The first scope installs the built-in English file, but only
 * with an application, on its thread, when English is chosen; the last scope removes and frees it.
 */
#include "i18n/language.h"

#include <QCoreApplication>
#include <QLocale>
#include <QThread>
#include <QTranslator>

#include <memory>

namespace kestrune::i18n {

namespace {

// "zh-Hant-TW", "zh_TW.UTF-8", "en" → "zh", "zh", "en"
QString languagePart(QStringView tag)
{
    // Stops at the first separator, so "de_DE.UTF-8" gives "de" and a tag starting with "@" gives
    // an empty part.
    qsizetype end = 0;
    while (end < tag.size() && tag[end] != u'-' && tag[end] != u'_' && tag[end] != u'.' && tag[end] != u'@')
        ++end;
    return tag.left(end).toString().toLower();
}

// Answers only for the component's own contexts, so that a host's texts in
// a context of the same name could never change.
class ComponentTranslator : public QTranslator {
public:
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        // 10 is the length of "kestrune::"; an empty result means this translator has no answer,
        // and Qt asks the next one.
        if (!context || qstrncmp(context, "kestrune::", 10) != 0)
            return QString();
        return QTranslator::translate(context, sourceText, disambiguation, n);
    }
};

struct Installed {
    int scopes = 0;
    std::unique_ptr<ComponentTranslator> translator;
};

Installed &installed()
{
    static Installed state;
    return state;
}

} // namespace

Language chooseLanguage(const QStringList &uiLanguages, const QByteArray &override)
{
    const QString forced = languagePart(QString::fromLatin1(override));
    if (forced == u"zh")
        return Language::Chinese;
    if (forced == u"en")
        return Language::English;
    bool named = false;
    for (const QString &tag : uiLanguages) {
        const QString language = languagePart(tag);
        if (language == u"zh")
            return Language::Chinese;
        if (language == u"en")
            return Language::English;
        // An empty tag, C or POSIX says nothing of the user: ["C", "fr-FR"] ends as English, ["C"]
        // alone as Chinese.
        if (!language.isEmpty() && language != u"c" && language != u"posix")
            named = true;
    }
    // Without a language of the user's own the system's texts stay.
    return named ? Language::English : Language::Chinese;
}

Language userLanguage()
{
    return chooseLanguage(QLocale::system().uiLanguages(), qgetenv("KESTRUNE_LANG"));
}

TranslationScope::TranslationScope()
{
    Installed &state = installed();
    // The count rises even when nothing gets installed. A first scope made off-thread or for
    // Chinese leaves every nested scope without a translator until all have ended.
    if (state.scopes++ > 0)
        return;
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread() || userLanguage() != Language::English)
        return;
    auto translator = std::make_unique<ComponentTranslator>();
    if (translator->load(QStringLiteral(":/kestrune/i18n/kestrune_en.qm"))
        && QCoreApplication::installTranslator(translator.get()))
        state.translator = std::move(translator);
}

TranslationScope::~TranslationScope()
{
    Installed &state = installed();
    // Only the last scope, and only if the first one installed it, removes the translator.
    if (--state.scopes > 0 || !state.translator)
        return;
    if (QCoreApplication::instance())
        QCoreApplication::removeTranslator(state.translator.get());
    state.translator.reset();
}

} // namespace kestrune::i18n
