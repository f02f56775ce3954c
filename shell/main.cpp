// Vellimar: brings back deleted JPEG photos from memory cards and USB sticks.
#include "chrome/SkinnedWindow.h"
#include "dialogs/Unit2a.h"
#include "shell/CommandLine.h"
#include "shell/Unit1a.h"
#include "shell/platform/Drives.h"
#include "shell/platform/ProgramFolder.h"
#include "shell/platform/SingleInstance.h"
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#else
#include "shell/platform/Udisks.h"
#endif

#include <QApplication>
#include <QIcon>
#include <QThread>

#include <cstdio>

namespace {

void NameApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("Vellimar"));
    QCoreApplication::setApplicationVersion(vellimar::kVersionNumber); // the About dialog's
}

// The program's arguments (on Windows from the wide command line, so that paths outside the
// system's code page arrive whole).
QStringList Arguments(int argc, char** argv)
{
    QStringList arguments;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            arguments << QString::fromWCharArray(wide[i]);
        ::LocalFree(wide);
    }
#else
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
#endif
    return arguments;
}

// What needs no window: help, version, the data folder and mistakes on the command line are
// answered before the display is opened. -1: go on and show the window.
int AnswerWithoutWindow(const vellimar::CommandLine& line, int argc, char** argv)
{
    using Action = vellimar::CommandLine::Action;
    switch (line.What) {
    case Action::Run:
        return -1;
    case Action::Error:
        std::fprintf(stderr, "vellimar: %s\nTry 'vellimar --help'.\n", qPrintable(line.Error));
        return 2;
    case Action::Help:
        std::fputs(qPrintable(vellimar::CommandLineHelp(QStringLiteral("vellimar"))), stdout);
        return 0;
    case Action::Version:
        std::printf("Vellimar %s\n", qPrintable(vellimar::kVersionNumber));
        return 0;
    case Action::DataFolder:
        break;
    }
    QCoreApplication core(argc, argv);
    const QString folder = vellimar::FindProgramFolder(QCoreApplication::applicationDirPath());
    std::printf("%s\n", qPrintable(folder));
    if (!vellimar::HoldsProgramData(folder)) {
        std::fprintf(stderr, "vellimar: no languages, skin or help in %s\n", qPrintable(folder));
        return 1;
    }
    return 0;
}

// Where the window would have nothing to be shown on, Qt ends the program with its own message and
// an abort; the user is told instead what the window needs and what works without it. A platform
// chosen by QT_QPA_PLATFORM other than X11 or Wayland (offscreen, vnc, ...) needs no session.
bool NoDesktopSession()
{
#if defined(_WIN32) || defined(__APPLE__)
    return false;
#else
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (platform.isEmpty())
        return !x11 && !wayland;
    if (platform.startsWith("xcb"))
        return !x11;
    if (platform.startsWith("wayland"))
        return !wayland;
    return false;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    const vellimar::CommandLine line = vellimar::ReadCommandLine(Arguments(argc, argv));
    if (const int code = AnswerWithoutWindow(line, argc, argv); code >= 0)
        return code;
    if (NoDesktopSession()) {
        std::fputs("vellimar: no display to show the window on.\n"
                   "The window needs a desktop session (DISPLAY for X11, WAYLAND_DISPLAY for Wayland).\n"
                   "Without one, search a card with the command-line companion:\n"
                   "  vellimar-cli --mode quick|deep|quick-then-deep SOURCE OUTPUT_FOLDER\n"
                   "(see 'vellimar-cli --help').\n",
                   stderr);
        return 2;
    }

    vellimar::DisableDpiScaling();
    QApplication app(argc, argv);
    NameApplication();
    // The desktop matches the window to its entry, named after the component ID.
    QApplication::setDesktopFileName(QStringLiteral(VELLIMAR_APP_ID));

    std::vector<vellimar::DriveEntry> images;
    for (const QString& image : line.Images)
        images.push_back(vellimar::ImageDriveEntry(image));

    // A copy that already runs is woken instead and handed this start's card images; this one
    // leaves without a window.
    vellimar::SingleInstance instance;
    switch (instance.Begin(line.ForwardedArguments())) {
    case vellimar::SingleInstance::Start::Woken:
        QThread::msleep(500);
        return 0;
    case vellimar::SingleInstance::Start::NoAnswer:
        std::fprintf(stderr, "vellimar: another copy is running but does not answer\n");
        return 1;
    case vellimar::SingleInstance::Start::First:
        break;
    }

    vellimar::TForm1a::Options options;
    options.ProgramFolder = vellimar::FindProgramFolder(QCoreApplication::applicationDirPath());
    options.Language = line.Language;
#ifdef _WIN32
    if (!images.empty())
        options.Drives = std::make_unique<vellimar::FixedDriveSource>(
            std::move(images), std::make_unique<vellimar::LetterDriveSource>());
#else
    options.DiskService = std::make_shared<vellimar::UdisksService>();
    if (!images.empty())
        options.Drives = std::make_unique<vellimar::FixedDriveSource>(
            std::move(images), std::make_unique<vellimar::UdisksDriveSource>(
                                   options.DiskService, std::make_unique<vellimar::SysfsDriveSource>()));
#endif
    QApplication::setWindowIcon(QIcon(options.ProgramFolder + QStringLiteral("vellimar.png")));

    vellimar::Forms forms = vellimar::CreateForms(std::move(options));
    // A later start: its card images join the list, and the window comes to the front.
    vellimar::TForm1a* window = forms.Form1a.get();
    QObject::connect(&instance, &vellimar::SingleInstance::WakeUpRequested, window,
                     [window](const QStringList& arguments) {
                         const vellimar::CommandLine later =
                             vellimar::ReadCommandLine(QStringList{QStringLiteral("vellimar")} + arguments);
                         for (const QString& image : later.Images)
                             window->AddImageDrive(vellimar::ImageDriveEntry(image));
                         window->EventMessage();
                     });
    QObject::connect(forms.Form1a.get(), &vellimar::TForm1a::FormClosed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    forms.Form1a->show();
    const int code = QApplication::exec();
    // From here a later start waits for this copy to end and then runs on its own.
    instance.StopListening();
    forms.Form1a.reset();
    return code;
}
