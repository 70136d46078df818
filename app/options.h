// One reader of a command's arguments, kept as bytes: "--name VALUE",
// "--name=VALUE", "-s VALUE" and "-sVALUE" for a short name, flags alone;
// "--" ends the options and "-" is an operand (standard input's name).
#pragma once

#include "app/cli.h"

#include <QByteArray>
#include <QList>

#include <initializer_list>
#include <optional>

namespace kestrune::cli {

struct KnownOption {
    const char *name;             // "--root"
    const char *shortName = nullptr; // "-s"
    bool takesValue = false;
};

struct ParsedOption {
    QByteArray name; // the known option's long name, however it was given
    QByteArray value;
};

struct ParsedArgs {
    QList<ParsedOption> options; // in the order given
    Args operands;
    QByteArray error; // "unknown option '-x'", "--root needs a value", ...; empty when read

    bool has(const char *name) const;
};

ParsedArgs readOptions(const Args &args, std::initializer_list<KnownOption> known);

} // namespace kestrune::cli
