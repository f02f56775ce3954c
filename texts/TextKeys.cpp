/*
 * Turns a section and key into the text to show, layering a language file's words over built-in
 * English. Two constant tables hold the English: the main one with one text per key, and a smaller
 * one with the singular wording of texts that carry a count. TextFor and CountedTextFor look up
 * the default here first and hand it to LanguageTexts::ReadString as the fallback for a text the
 * file lacks. A pair in the singular table must stand in the main table too, because that one
 * supplies the wording for other counts.
 */
#include "texts/TextKeys.h"

#include "texts/LanguageTexts.h"
#include "texts/Plurals.h"

#include <cstring>

namespace vellimar {

// The table is built once, at the first call, and C++ makes other threads that call meanwhile wait
// for it. Entries hold bare pointers, so a text put in must outlive the table, as string literals
// do.
const std::vector<TextKey>& AllTextKeys()
{
    static const std::vector<TextKey> keys = {
        {"About", "About", "About"},
        {"About", "Copyright", DefaultCopyrightUtf8},
        {"About", "Version", "Version:"},
        {"About", "Homepage", "Homepage:"},
        {"About", "Support", "Support:"},
        {"About", "Message1", "Visit to homepage"},
        {"About", "Message2", "Send letter to support"},

        {"Buttons", "Minimize", "Minimize"},
        {"Buttons", "Close", "Close"},
        {"Buttons", "Find", "Find"},
        {"Buttons", "Stop", "Stop"},
        {"Buttons", "Continue", "Continue"},
        {"Buttons", "Information", "Information"},
        {"Buttons", "Ok", "Ok"},
        {"Buttons", "Confirmation", "Confirmation"},
        {"Buttons", "Yes", "Yes"},
        {"Buttons", "No", "No"},

        {"Drive", "Select", "Select a drive"},
        {"Drive", "Sector", "Sector"},
        {"Drive", "Folder", "Folder"},
        {"Drive", "Cluster", "Cluster"},
        {"Drive", "of", "of"},
        {"Drive", "Found", "Found"},
        {"Drive", "SelectFolder", "Select folder to save restored files"},
        {"Drive", "Mode", "Select mode"},
        {"Drive", "Mode1", "Quick scan"},
        {"Drive", "Mode2", "Deep scan"},
        {"Drive", "Message1", "Please connect external drive!"},
        {"Drive", "Message2", "Folder to save restored files not found!"},
        {"Drive", "Message3", "Are you sure you want to cancel operation?"},
        {"Drive", "Message4", "Deleted files not found."},
        {"Drive", "Message5", "Are you want to try deep scan?"},
        {"Drive", "Message7", "Vellimar supports FAT file sytem only!"},
        {"Drive", "Message8", "Drive reading error!"},
        {"Drive", "FolderOnDrive", "The folder to save restored files is on the drive being searched. Please choose a folder on another drive."},
        {"Drive", "NoPermission", "No permission to read %1. Search again and give your password when the desktop asks, or read the card once with sudo vellimar-cli."},
        {"Drive", "NoAdministrator", "No permission to read %1. Start Vellimar as administrator."},
        {"Drive", "DiskService", "Disk service: %1"},
        {"Drive", "WriteError", "Restored files could not be written:"},
        {"Drive", "ReadFailures", "%1 reads of the drive failed: it may have been removed, or it is damaged. Photos that could not be read whole were saved as partial or skipped."},
        {"Drive", "Renamed", "%1 restored files were saved under a new name, such as \"name (2).jpg\", because the save folder already held a file of that name."},
        {"Drive", "Partial", "%1 photos were damaged or incomplete: they were saved re-encoded from what could be decoded, and are partial."},
        {"Drive", "RenamedRefused", "%1 restored files were saved under a new name, because the save folder's file system does not allow their names."},
        {"Drive", "OutOfMemory", "Not enough memory to go on with the scan."},
        {"Drive", "PartialFiles", "%1 photos and videos were damaged or incomplete: they were saved as far as they could be read (photos re-encoded from what could be decoded), and are partial."},
        {"Drive", "ReadFailuresFiles", "%1 reads of the drive failed: it may have been removed, or it is damaged. Photos and videos that could not be read whole were saved as partial or skipped."},
        {"Drive", "FolderNotWritable", "Restored files cannot be written to the folder to save them. Please choose another folder."},
        {"Drive", "TimeLeft", "Time left: %1"},
        {"Drive", "Summary", "%1 files found"},
        {"Drive", "SummaryRestored", "Restored: %1"},
        {"Drive", "SummaryPartial", "Partial: %1"},
        {"Drive", "SummarySkipped", "Skipped: %1"},
        {"Drive", "SummaryFolder", "Saved in %1"},
        {"Drive", "PartialNames", "These files were saved, but are damaged or incomplete:"},
        {"Drive", "SameDataNames", "Not copied again, the same data as a file restored before:"},
        {"Drive", "UnreadBytes", "%1: bytes %2 could not be read and are left empty"},
        {"Drive", "FirstClusterUnread", "%1: its first cluster could not be read"},
        {"Drive", "TableUnread", "%1: where its clusters lie could not be read from the allocation table"},
        {"Drive", "FormattedOffer", "The card was formatted after its photos were taken: the deep scan searches the whole card for what its old format left."},
        {"Drive", "Formatted", "The card was formatted after its photos were taken: its old folders were not found, and its photos were found by their contents."},
        {"Drive", "SummaryOldFolders", "from old folders: %1"},
        {"Drive", "OldFolders", "The card was formatted after its photos were taken. %1 photos came back from its old folders, under their own names and dates."},
        {"Drive", "NoFileBrowser", "The file browser could not be opened. The restored files are in %1"},
        {"Drive", "Partition", "%1, partition %2"},
        {"Drive", "NoFileSystem", "The drive holds no readable file system. Do you want to search it sector by sector for photos and videos (deep scan)?"},
        {"Drive", "BackupBoot", "The file system was read from its backup boot sector."},
        {"Drive", "FoundAt", "The file system was found %1 MiB into the drive, where no partition table named it."},
        {"Drive", "Rebuilt", "No boot sector was left: the file system was rebuilt from its file allocation tables and folders."},
        {"Drive", "RebuiltNoTable", "No boot sector and no file allocation table were left: the file system was rebuilt from its folders, and every cluster is searched as free."},
        {"Drive", "Truncated", "Only %1 MiB of the drive's %2 MiB can be read (%3%): the image or the partition ends early, and nothing beyond it is searched."},
        {"Drive", "BadSectors", "%1 sectors could not be read"},
        {"Drive", "CardGone", "The card went away during the search. Put it back in and click Find with the same save folder: the search goes on from where it was, and nothing saved before is saved again."},
        {"Drive", "Resumed", "This search went on from the last one on this card into this folder: %1 files were saved before and are not saved again."},
        {"Drive", "MapIgnored", "The record of the last search on this card could not be used (it is damaged, or of another card): this search started afresh."},

        {"Help", "Help", "Help"},
        {"Help", "HelpNotFound", "Help file not found!"},

        {"Scribbet", "Message1",
         "Are you have a large family photo archive? So, it is the program for you! You may choose any "
         "font style, color and size. It\"s easy-to-use: select folder, enter text and click \"Sign\"!"},
        {"Scribbet", "Message2", "Download Scribbet now!"},
        {"Scribbet", "Message3", "Do not show this window again"},

        {"Grenfold", "Message1",
         "Did you know that Windows does not remove deleted files, they stays on the drive until it is "
         "overwritten by another file? Normal file deletion is NOT secure!  Are you need a way to keep "
         "your private data private?"},
        {"Grenfold", "Message2", "Download Grenfold now!"},
    };
    // This reference, and the entry pointers FindTextKey gives out, stay good because the vector
    // is const and lives until the program ends.
    return keys;
}

// Walks the table from the top and returns the first match, so a pair entered twice would hide its
// second text. Both arguments must be non-null, as strcmp reads them.
const TextKey* FindTextKey(const char* section, const char* key)
{
    for (const TextKey& entry : AllTextKeys()) {
        // Section and key must both match, since keys repeat between sections: "Message1" stands
        // under About, Drive, Scribbet and Grenfold. The characters are compared, not the
        // pointers, because equal literals may lie at different addresses.
        if (std::strcmp(entry.section, section) == 0 && std::strcmp(entry.key, key) == 0)
            return &entry;
    }
    return nullptr;
}

QString DefaultText(const char* section, const char* key)
{
    const TextKey* entry = FindTextKey(section, key);
    // An unknown pair gives a null QString, which also counts as empty, so a misspelt key raises
    // no error here.
    return entry ? QString::fromUtf8(entry->defaultText) : QString();
}

QString TextFor(const LanguageTexts& texts, const char* section, const char* key)
{
    // fromLatin1 fits the names as long as sections and keys stay plain ASCII; only the default
    // text is decoded as UTF-8. The default is looked up even when the file has the text.
    return texts.ReadString(QString::fromLatin1(section), QString::fromLatin1(key), DefaultText(section, key));
}

// Holds only the singular wordings. A text with a count but no entry here, such as Drive
// SummaryRestored, would keep its plain English wording for 1 as well.
const std::vector<CountedTextKey>& CountedTextKeys()
{
    static const std::vector<CountedTextKey> keys = {
        {"Drive", "ReadFailures",
         "%1 read of the drive failed: it may have been removed, or it is damaged. Photos that could not be "
         "read whole were saved as partial or skipped."},
        {"Drive", "Renamed",
         "%1 restored file was saved under a new name, such as \"name (2).jpg\", because the save folder "
         "already held a file of that name."},
        {"Drive", "Partial",
         "%1 photo was damaged or incomplete: it was saved re-encoded from what could be decoded, and is "
         "partial."},
        {"Drive", "RenamedRefused",
         "%1 restored file was saved under a new name, because the save folder's file system does not allow "
         "its name."},
        {"Drive", "PartialFiles",
         "%1 photo or video was damaged or incomplete: it was saved as far as it could be read (a photo "
         "re-encoded from what could be decoded), and is partial."},
        {"Drive", "ReadFailuresFiles",
         "%1 read of the drive failed: it may have been removed, or it is damaged. Photos and videos that could "
         "not be read whole were saved as partial or skipped."},
        {"Drive", "Summary", "%1 file found"},
        {"Drive", "BadSectors", "%1 sector could not be read"},
        {"Drive", "Resumed",
         "This search went on from the last one on this card into this folder: %1 file was saved before and is "
         "not saved again."},
        {"Drive", "OldFolders",
         "The card was formatted after its photos were taken. %1 photo came back from its old folders, under its "
         "own name and date."},
    };
    return keys;
}

// Works from the weakest source to the strongest, each lookup taking the previous result as its
// fallback, and fills in the number last. For Drive Summary and count 1, the fallback starts as
// "%1 files found" and becomes "%1 file found"; if the file has neither the plain key nor the form
// key, the result is "1 file found".
QString CountedTextFor(const LanguageTexts& texts, int languageIndex, const char* section, const char* key,
                       std::int64_t count)
{
    const QString sectionName = QString::fromLatin1(section);
    const QString plainKey = QString::fromLatin1(key);
    // Summary becomes Summary_few for a count that the language's rule puts under few. plainKey is
    // captured by reference, so the lambda must not outlive this call.
    const auto formKey = [&plainKey](PluralCategory category) {
        return plainKey + QLatin1Char('_') + QLatin1String(PluralSuffix(category));
    };

    // The built-in form follows the English rule, as its words are English.
    QString fallback = DefaultText(section, key);
    // Index 0 stands here instead of languageIndex because the two rules can disagree: Russian
    // puts 21 under one, but the English fallback must still say "21 files found".
    if (PluralCategoryOf(0, count) == PluralCategory::One) {
        for (const CountedTextKey& entry : CountedTextKeys()) {
            // The loop does not stop at a match, so of duplicate entries the last would win,
            // unlike in FindTextKey. A pair not listed keeps the plain default.
            if (std::strcmp(entry.section, section) == 0 && std::strcmp(entry.key, key) == 0)
                fallback = QString::fromUtf8(entry.oneDefault);
        }
    }
    // A plain text in the file replaces either English form, so a translated file without form
    // keys shows its own wording even for 1, not the English singular.
    fallback = texts.ReadString(sectionName, plainKey, fallback);
    // Now the language's own rule picks the key, so languageIndex must belong to the language of
    // `texts`. arg runs on whichever text won, so a translation has to keep %1 for the number to
    // appear.
    return texts.ReadString(sectionName, formKey(PluralCategoryOf(languageIndex, count)), fallback).arg(count);
}

} // namespace vellimar
