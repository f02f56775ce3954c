// Vellimar: brings back deleted JPEG photos from memory cards and USB sticks.
#include "shell/Unit1a.h"
#include "shell/chrome/SkinnedWindow.h"
#include "shell/platform/Drives.h"
#include "shell/platform/ProgramFolder.h"
#include "shell/platform/SingleInstance.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv)
{
    vellimar::DisableDpiScaling();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellimar"));
    QApplication::setApplicationVersion(QStringLiteral(VELLIMAR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("vellimar"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Brings back deleted JPEG photos from memory cards and USB sticks formatted FAT16 or FAT32."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption driveOption(
        QStringLiteral("drive"),
        QStringLiteral("Also list the card image file <path> as a removable drive, at the top of the "
                       "drive list (for trying the program on a copy of a card). May be repeated."),
        QStringLiteral("path"));
    parser.addOption(driveOption);
    parser.process(app);

    std::vector<vellimar::DriveEntry> images;
    for (const QString& image : parser.values(driveOption)) {
        if (!QFileInfo(image).isFile()) {
            std::fprintf(stderr, "vellimar: %s is not a file\n", qPrintable(image));
            return 2;
        }
        images.push_back(vellimar::ImageDriveEntry(image));
    }

    // A copy that already runs is woken instead, and this one leaves without a window.
    vellimar::SingleInstance instance;
    if (instance.WakeRunningCopy()) {
        QThread::msleep(500);
        return 0;
    }
    instance.Listen();

    vellimar::TForm1a::Options options;
    options.ProgramFolder = vellimar::FindProgramFolder(QCoreApplication::applicationDirPath());
    if (!images.empty())
        options.Drives = std::make_unique<vellimar::FixedDriveSource>(
            std::move(images), std::make_unique<vellimar::SysfsDriveSource>());
    QApplication::setWindowIcon(QIcon(options.ProgramFolder + QStringLiteral("vellimar.png")));

    vellimar::Forms forms = vellimar::CreateForms(std::move(options));
    QObject::connect(&instance, &vellimar::SingleInstance::WakeUpRequested, forms.Form1a.get(),
                     &vellimar::TForm1a::EventMessage);
    forms.Form1a->show();
    const int code = QApplication::exec();
    forms.Form1a.reset();
    return code;
}
