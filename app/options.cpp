#include "app/options.h"

namespace kestrune::cli {

bool ParsedArgs::has(const char *name) const
{
    for (const ParsedOption &o : options)
        if (o.name == name)
            return true;
    return false;
}

ParsedArgs readOptions(const Args &args, std::initializer_list<OptionSpec> specs)
{
    ParsedArgs parsed;
    bool optionsDone = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QByteArray &arg = args[i];
        if (optionsDone || !arg.startsWith('-') || arg == "-") {
            parsed.operands.append(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        const OptionSpec *spec = nullptr;
        std::optional<QByteArray> value;
        for (const OptionSpec &s : specs) {
            if (arg.startsWith("--")) {
                const qsizetype eq = arg.indexOf('=');
                if (arg.left(eq < 0 ? arg.size() : eq) == s.name) {
                    spec = &s;
                    if (eq >= 0)
                        value = arg.mid(eq + 1);
                }
            } else if (s.shortName) {
                if (arg == s.shortName) {
                    spec = &s;
                } else if (s.takesValue && arg.startsWith(s.shortName)) {
                    spec = &s;
                    value = arg.mid(qsizetype(qstrlen(s.shortName)));
                }
            }
            if (spec)
                break;
        }
        if (!spec) {
            parsed.error = "unknown option '" + arg + "'";
            return parsed;
        }
        if (!spec->takesValue && value) {
            parsed.error = QByteArray(spec->name) + " takes no value";
            return parsed;
        }
        if (spec->takesValue && !value) {
            if (i + 1 >= args.size()) {
                parsed.error = QByteArray(spec->name) + " needs a value";
                return parsed;
            }
            value = args[++i];
        }
        parsed.options.append({spec->name, value.value_or(QByteArray())});
    }
    return parsed;
}

} // namespace kestrune::cli
