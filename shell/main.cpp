// Vellimar: brings back deleted JPEG photos from memory cards and USB sticks.
#include "chrome/SkinnedWindow.h"
#include "dialogs/Unit2a.h"
#include "shell/Unit1a.h"
#include "shell/platform/Drives.h"
#include "shell/platform/ProgramFolder.h"
#include "shell/platform/SingleInstance.h"
#include "texts/LanguageChoice.h"
#ifndef _WIN32
#include "shell/platform/Udisks.h"
#endif

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QThread>

#include <cstdio>
#include <optional>

namespace {

const QCommandLineOption& DataFolderOption()
{
    static const QCommandLineOption option(
        QStringLiteral("data-folder"),
        QStringLiteral("Print the folder the program takes its languages, skin and help from, and leave "
                       "(exit status 1 when no such folder is found)."));
    return option;
}

const QCommandLineOption& LanguageOption()
{
    static const QCommandLineOption option(
        QStringLiteral("language"),
        QStringLiteral("Speak <name> for this run only: English, Italiano, French, German, Chinese or Russian "
                       "(or a locale name such as de or ru_RU). Without it the setting or the system's "
                       "language is spoken."),
        QStringLiteral("name"));
    return option;
}

void Describe(QCommandLineParser& parser, const QCommandLineOption& driveOption)
{
    parser.setApplicationDescription(QStringLiteral(
        "Brings back deleted JPEG photos from memory cards and USB sticks formatted FAT12, FAT16, FAT32 or exFAT."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(driveOption);
    parser.addOption(DataFolderOption());
    parser.addOption(LanguageOption());
}

void NameApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("Vellimar"));
    QCoreApplication::setApplicationVersion(vellimar::kVersionNumber); // the About dialog's
}

} // namespace

int main(int argc, char** argv)
{
    const QCommandLineOption driveOption(
        QStringLiteral("drive"),
        QStringLiteral("Also list the card image file <path> as a removable drive, at the top of the "
                       "drive list (for trying the program on a copy of a card). May be repeated."),
        QStringLiteral("path"));

    // Help, version and the data folder need no display.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "-h" || arg == "--help" || arg == "--help-all" || arg == "-v" || arg == "--version" ||
            arg == "--data-folder") {
            QCoreApplication core(argc, argv);
            NameApplication();
            QCommandLineParser parser;
            Describe(parser, driveOption);
            parser.process(core);
            const QString folder = vellimar::FindProgramFolder(QCoreApplication::applicationDirPath());
            std::printf("%s\n", qPrintable(folder));
            if (!vellimar::HoldsProgramData(folder)) {
                std::fprintf(stderr, "vellimar: no languages, skin or help in %s\n", qPrintable(folder));
                return 1;
            }
            return 0;
        }
    }

    vellimar::DisableDpiScaling();
    QApplication app(argc, argv);
    NameApplication();
    QApplication::setDesktopFileName(QStringLiteral("vellimar"));

    QCommandLineParser parser;
    Describe(parser, driveOption);
    parser.process(app);

    std::vector<vellimar::DriveEntry> images;
    for (const QString& image : parser.values(driveOption)) {
        if (!QFileInfo(image).isFile()) {
            std::fprintf(stderr, "vellimar: %s is not a file\n", qPrintable(image));
            return 2;
        }
        images.push_back(vellimar::ImageDriveEntry(image));
    }

    std::optional<int> language;
    if (parser.isSet(LanguageOption())) {
        language = vellimar::LanguageIndexForName(parser.value(LanguageOption()));
        if (!language) {
            std::fprintf(stderr, "vellimar: no language %s; one of %s\n", qPrintable(parser.value(LanguageOption())),
                         qPrintable(vellimar::LanguageNames().join(QStringLiteral(", "))));
            return 2;
        }
    }

    // A copy that already runs is woken instead, and this one leaves without a window.
    vellimar::SingleInstance instance;
    switch (instance.Begin()) {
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
    options.Language = language;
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
    QObject::connect(&instance, &vellimar::SingleInstance::WakeUpRequested, forms.Form1a.get(),
                     &vellimar::TForm1a::EventMessage);
    QObject::connect(forms.Form1a.get(), &vellimar::TForm1a::FormClosed, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    forms.Form1a->show();
    const int code = QApplication::exec();
    // From here a later start waits for this copy to end and then runs on its own.
    instance.StopListening();
    forms.Form1a.reset();
    return code;
}
