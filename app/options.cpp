/*
 * Splits a subcommand's arguments into the options it knows, each with its value, and the
 * operands, stopping at the first error it meets. Each option is recorded under its long name, and
 * has() looks it up by that name.
 */
#include "app/options.h"

namespace kestrune::cli {

bool ParsedArgs::has(const char *name) const
{
    for (const ParsedOption &o : options)
        if (o.name == name)
            return true;
    return false;
}

// Options and operands may be mixed. "-" is an operand, and every argument after "--" is too.
ParsedArgs readOptions(const Args &args, std::initializer_list<KnownOption> known)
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
        const KnownOption *option = nullptr;
        std::optional<QByteArray> value;
        for (const KnownOption &k : known) {
            // A long option matches only on the text before '=': "--batch=4" gives batch the value
            // 4, while "--batchx" matches nothing.
            if (arg.startsWith("--")) {
                const qsizetype eq = arg.indexOf('=');
                if (arg.left(eq < 0 ? arg.size() : eq) == k.name) {
                    option = &k;
                    if (eq >= 0)
                        value = arg.mid(eq + 1);
                }
            } else if (k.shortName) {
                if (arg == k.shortName) {
                    option = &k;
                } else if (k.takesValue && arg.startsWith(k.shortName)) {
                    option = &k;
                    value = arg.mid(qsizetype(qstrlen(k.shortName)));
                }
            }
            if (option)
                break;
        }
        if (!option) {
            parsed.error = "unknown option '" + arg + "'";
            return parsed;
        }
        // A value given with '=' to an option without one fails, e.g. "--help=x" yields "--help
        // takes no value".
        if (!option->takesValue && value) {
            parsed.error = QByteArray(option->name) + " takes no value";
            return parsed;
        }
        if (option->takesValue && !value) {
            // Otherwise the next argument becomes the value even when it starts with '-'; a
            // value-taking option in last place is an error.
            if (i + 1 >= args.size()) {
                parsed.error = QByteArray(option->name) + " needs a value";
                return parsed;
            }
            value = args[++i];
        }
        // The long name is stored even when the short form was typed, so "-h" is found by
        // has("--help").
        parsed.options.append({option->name, value.value_or(QByteArray())});
    }
    return parsed;
}

} // namespace kestrune::cli
