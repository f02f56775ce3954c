/*
 * Turns the window program's arguments into a CommandLine value and builds the help text from the
 * same set of options. ReadCommandLine and CommandLineHelp each create their own Parser, so an
 * option added there is both accepted and, unless hidden, listed in the help. Reading runs through
 * a fixed order of checks, and the first one that settles the outcome returns at once.
 * ForwardedArguments goes the other way, turning the images back into options that ReadCommandLine
 * understands.
 */
#include "shell/CommandLine.h"

#include "texts/LanguageChoice.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>

#include <memory>

namespace vellimar {
namespace {

// The options that the window's toolkit reads from the command line itself; they are accepted
// here and left to it.
const char* const ToolkitOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                               "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                               "display", "geometry", "style", "stylesheet", "name",
                                               "qmljsdebugger"};
// Kept apart from the list above because these take no value. An option registered with a value
// name swallows the next argument, so `-reverse --drive card.img` would lose its --drive.
const char* const ToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// The options are members so that the reader can query them by object and each name is spelled
// once. Their initialisers run before the constructor body that registers them.
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and leave.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the program's version and leave.")};
    QCommandLineOption drive{QStringLiteral("drive"),
                             QStringLiteral("Also list the card image file <path> as a removable drive, at the top "
                                            "of the drive list (for trying the program on a copy of a card). May "
                                            "be repeated. With a window already open, the image is added to its "
                                            "list and chosen there."),
                             QStringLiteral("path")};
    QCommandLineOption dataFolder{QStringLiteral("data-folder"),
                                  QStringLiteral("Print the folder the program takes its languages, skin and help "
                                                 "from, and leave (exit status 1 when no such folder is found).")};
    QCommandLineOption language{QStringLiteral("language"),
                                QStringLiteral("Speak <name> for this run only: English, Italiano, French, German, "
                                               "Chinese or Russian (or a locale name such as de or ru_RU). Without "
                                               "it the setting or the system's language is spoken."),
                                QStringLiteral("name")};

    Parser()
    {
        // Makes `-platform xcb` one long option; by default Qt would split a single-dash word into
        // one-letter options and reject it.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.setApplicationDescription(QStringLiteral(
            "Brings back deleted photos and videos (JPEG, camera RAW, HEIC, MP4, MOV) from memory cards and "
            "USB sticks formatted FAT12, FAT16, FAT32 or exFAT."));
        parser.addOption(help);
        parser.addOption(version);
        parser.addOption(drive);
        parser.addOption(dataFolder);
        parser.addOption(language);
        // Without this registration parse() would fail on them as unknown options.
        for (const char* name : ToolkitOptionsWithValue) {
            QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
            option.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(option);
        }
        for (const char* name : ToolkitFlags) {
            QCommandLineOption option(QString::fromLatin1(name), QString());
            option.setFlags(QCommandLineOption::HiddenFromHelp);
            parser.addOption(option);
        }
    }
};

} // namespace

// Only the images are carried, not the language. Path and option are separate entries, so spaces
// need no quoting. No program name is put in front, though ReadCommandLine skips its first entry
// as one.
QStringList CommandLine::ForwardedArguments() const
{
    QStringList arguments;
    for (const QString& image : Images)
        arguments << QStringLiteral("--drive") << image;
    return arguments;
}

CommandLine ReadCommandLine(const QStringList& arguments)
{
    Parser p;
    CommandLine line;
    // parse() only reports a failure, whereas process() would print and end the program itself.
    if (!p.parser.parse(arguments)) {
        line.What = CommandLine::Action::Error;
        line.Error = p.parser.errorText();
        return line;
    }
    if (!p.parser.positionalArguments().isEmpty()) {
        line.What = CommandLine::Action::Error;
        line.Error = QStringLiteral("unexpected argument '%1' (a card image is given with --drive)")
                         .arg(p.parser.positionalArguments().constFirst());
        return line;
    }
    // From here the order of the checks decides, not the order typed: `--version --help` gives
    // Help. Returning early also means a bad --language or --drive beside it goes unreported.
    if (p.parser.isSet(p.help)) {
        line.What = CommandLine::Action::Help;
        return line;
    }
    if (p.parser.isSet(p.version)) {
        line.What = CommandLine::Action::Version;
        return line;
    }
    if (p.parser.isSet(p.dataFolder)) {
        line.What = CommandLine::Action::DataFolder;
        return line;
    }
    if (p.parser.isSet(p.language)) {
        line.Language = LanguageIndexForName(p.parser.value(p.language));
        // Tests whether the optional holds a value, so a language index of 0 passes.
        if (!line.Language) {
            line.What = CommandLine::Action::Error;
            // Both texts go through one arg() call, so a name typed as %2 is shown unchanged.
            line.Error = QStringLiteral("no language %1; one of %2")
                             .arg(p.parser.value(p.language), LanguageNames().join(QStringLiteral(", ")));
            return line;
        }
    }
    // Stops at the first path that is missing or a folder. Images accepted before it stay in the
    // list, so callers must look at What first.
    for (const QString& image : p.parser.values(p.drive)) {
        const QFileInfo file(image);
        if (!file.isFile()) {
            line.What = CommandLine::Action::Error;
            line.Error = QStringLiteral("%1 is not a file").arg(image);
            return line;
        }
        line.Images << file.absoluteFilePath();
    }
    return line;
}

QString CommandLineHelp(const QString& programName)
{
    Parser p;
    // The parser names the program after the running application, which is not there yet.
    QString text = p.parser.helpText();
    // Qt writes this text only while no application object exists; otherwise the real name is
    // already there and programName goes unused.
    const QString placeholder = QStringLiteral("<executable_name>");
    if (text.contains(placeholder))
        text.replace(placeholder, programName);
    return text;
}

} // namespace vellimar
