// The window program's command line, read before anything needs a display: `vellimar --bogus`
// in a terminal without one is told what is wrong instead of meeting the display's error. The
// same reading serves the arguments that a later start hands to the copy that already runs.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vellimar {

struct CommandLine {
    enum class Action {
        Run,         // show the window
        Help,        // print the help text and leave (0)
        Version,     // print "Vellimar <version>" and leave (0)
        DataFolder,  // print the data folder and leave
        Error,       // print Error and the hint to --help on stderr and leave (2)
    };
    Action What = Action::Run;
    QString Error;        // "unknown option 'bogus'"
    QStringList Images;   // --drive: card image files, as absolute paths, in the given order
    std::optional<int> Language; // --language: the language of this run, else the usual choice

    // The arguments that carry this command line to a copy already running (its working folder
    // may differ, hence absolute paths).
    QStringList ForwardedArguments() const;
};

// Reads `arguments` (the program's name first, as argv has it). Options of the display system
// that Qt takes itself (-platform NAME, -style NAME, -reverse, ...) are let through for it.
CommandLine ReadCommandLine(const QStringList& arguments);

// The help text: usage, description and options (no display needed).
QString CommandLineHelp(const QString& programName);

} // namespace vellimar
