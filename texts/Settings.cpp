// The settings store of this platform: one UTF-8 text file per user, laid out like an exported
// registry so that each value keeps its type:
//
//   [SOFTWARE\Qarnwell\Vellimar]
//   "Language"=dword:00000004        32-bit integer, eight hex digits
//   "Name"="text with \\ and \""     string
//   "Path"=expand:"%HOME%\\x"        expandable string (read as stored, never expanded)
//
// Any other value text is a value of some other type: it is kept on rewrite and read as missing.
// Key paths and value names are compared without regard to case, as the registry compares them.
// Each operation opens the file, does its one read or write and closes it again.

#include "texts/Settings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include <optional>

namespace vellimar {

namespace {

enum class ValueType { String, ExpandString, Integer, Other };

struct StoredValue {
    ValueType type = ValueType::Other;
    QString text;            // String, ExpandString
    std::uint32_t number = 0; // Integer
};

struct ValueLine {
    QString name;
    StoredValue value;
};

QString ConfigHome()
{
    // The XDG rule: a relative XDG_CONFIG_HOME is invalid and is ignored.
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return QDir::cleanPath(configured);
    return QDir::homePath() + QStringLiteral("/.config");
}

QString NormalKey(const QString& key)
{
    qsizetype begin = 0;
    qsizetype end = key.size();
    while (begin < end && key.at(begin) == QLatin1Char('\\'))
        ++begin;
    while (end > begin && key.at(end - 1) == QLatin1Char('\\'))
        --end;
    return key.mid(begin, end - begin);
}

bool SameKey(const QString& a, const QString& b)
{
    return NormalKey(a).compare(NormalKey(b), Qt::CaseInsensitive) == 0;
}

QStringList SplitLines(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The key path of a section header line, or nothing.
std::optional<QString> SectionOf(const QString& rawLine)
{
    const QString line = rawLine.trimmed();
    if (line.size() < 2 || !line.startsWith(QLatin1Char('[')) || !line.endsWith(QLatin1Char(']')))
        return std::nullopt;
    return line.mid(1, line.size() - 2);
}

// Reads a quoted text starting at `pos` (at the opening quote); moves `pos` past the closing quote.
std::optional<QString> ReadQuoted(const QString& line, qsizetype& pos)
{
    if (pos >= line.size() || line.at(pos) != QLatin1Char('"'))
        return std::nullopt;
    QString text;
    for (++pos; pos < line.size(); ++pos) {
        QChar c = line.at(pos);
        if (c == QLatin1Char('"')) {
            ++pos;
            return text;
        }
        if (c == QLatin1Char('\\') && pos + 1 < line.size()) {
            c = line.at(++pos);
            if (c == QLatin1Char('n'))
                c = QLatin1Char('\n');
            else if (c == QLatin1Char('r'))
                c = QLatin1Char('\r');
        }
        text.append(c);
    }
    return std::nullopt; // no closing quote
}

QString Quote(const QString& text)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            quoted.append(QLatin1Char('\\')).append(c);
        else if (c == QLatin1Char('\n'))
            quoted.append(QLatin1String("\\n"));
        else if (c == QLatin1Char('\r'))
            quoted.append(QLatin1String("\\r"));
        else
            quoted.append(c);
    }
    return quoted + QLatin1Char('"');
}

int HexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

StoredValue ParseValue(const QString& data)
{
    StoredValue value;
    static const QString expandPrefix = QStringLiteral("expand:");
    const bool expand = data.startsWith(expandPrefix, Qt::CaseInsensitive);
    if (expand || data.startsWith(QLatin1Char('"'))) {
        qsizetype pos = expand ? expandPrefix.size() : 0;
        const std::optional<QString> text = ReadQuoted(data, pos);
        if (text && pos == data.size()) {
            value.type = expand ? ValueType::ExpandString : ValueType::String;
            value.text = *text;
        }
        return value;
    }
    static const QString dwordPrefix = QStringLiteral("dword:");
    if (data.startsWith(dwordPrefix, Qt::CaseInsensitive)) {
        const QString digits = data.mid(dwordPrefix.size());
        if (digits.isEmpty() || digits.size() > 8)
            return value;
        std::uint32_t number = 0;
        for (const QChar c : digits) {
            const int digit = HexDigit(c);
            if (digit < 0)
                return value;
            number = number * 16u + static_cast<std::uint32_t>(digit);
        }
        value.type = ValueType::Integer;
        value.number = number;
    }
    return value;
}

std::optional<ValueLine> ParseValueLine(const QString& rawLine)
{
    const QString line = rawLine.trimmed();
    qsizetype pos = 0;
    const std::optional<QString> name = ReadQuoted(line, pos);
    if (!name)
        return std::nullopt;
    while (pos < line.size() && line.at(pos).isSpace())
        ++pos;
    if (pos >= line.size() || line.at(pos) != QLatin1Char('='))
        return std::nullopt;
    return ValueLine{*name, ParseValue(line.mid(pos + 1).trimmed())};
}

QString IntegerLine(const QString& name, std::uint32_t number)
{
    return Quote(name) + QStringLiteral("=dword:") + QStringLiteral("%1").arg(number, 8, 16, QLatin1Char('0'));
}

// Index range [first, end) of the body of the first section named `key`; first is -1 when missing.
struct SectionRange {
    qsizetype header = -1;
    qsizetype end = -1;
};

SectionRange FindSection(const QStringList& lines, const QString& key)
{
    SectionRange range;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const std::optional<QString> section = SectionOf(lines.at(i));
        if (!section)
            continue;
        if (range.header >= 0) {
            range.end = i;
            return range;
        }
        if (SameKey(*section, key))
            range.header = i;
    }
    if (range.header >= 0)
        range.end = lines.size();
    return range;
}

std::optional<QStringList> ReadStoreLines(bool& exists)
{
    QFile file(SettingsStorePath());
    exists = file.exists();
    if (!exists)
        return QStringList();
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return SplitLines(QString::fromUtf8(file.readAll()));
}

// The first value `name` in the first section `key`, if any.
std::optional<StoredValue> ReadValue(const QString& key, const QString& name)
{
    bool exists = false;
    const std::optional<QStringList> lines = ReadStoreLines(exists);
    if (!lines)
        return std::nullopt;
    const SectionRange range = FindSection(*lines, key);
    if (range.header < 0)
        return std::nullopt;
    for (qsizetype i = range.header + 1; i < range.end; ++i) {
        const std::optional<ValueLine> entry = ParseValueLine(lines->at(i));
        if (entry && entry->name.compare(name, Qt::CaseInsensitive) == 0)
            return entry->value;
    }
    return std::nullopt;
}

void WriteInteger(const QString& key, const QString& name, std::uint32_t number)
{
    bool exists = false;
    std::optional<QStringList> read = ReadStoreLines(exists);
    // A store that exists but cannot be read is left alone rather than replaced by this one value.
    if (!read)
        return;
    QStringList lines = *read;
    if (!exists) {
        lines << QStringLiteral("; Vellimar settings. \"dword:\" marks a 32-bit integer (hex), a quoted value a string.");
    }

    const SectionRange range = FindSection(lines, key);
    if (range.header < 0) {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines << QString();
        lines << QLatin1Char('[') + NormalKey(key) + QLatin1Char(']') << IntegerLine(name, number);
    } else {
        qsizetype lastFilled = range.header;
        bool replaced = false;
        for (qsizetype i = range.header + 1; i < range.end; ++i) {
            if (!lines.at(i).trimmed().isEmpty())
                lastFilled = i;
            const std::optional<ValueLine> entry = ParseValueLine(lines.at(i));
            if (entry && entry->name.compare(name, Qt::CaseInsensitive) == 0) {
                // The registry keeps the spelling of a value's name when the value is overwritten.
                lines[i] = IntegerLine(entry->name, number);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            lines.insert(lastFilled + 1, IntegerLine(name, number));
    }

    const QString path = SettingsStorePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    file.commit(); // on failure the old store stays as it was
}

// user-dirs.dirs holds shell assignments such as XDG_DESKTOP_DIR="$HOME/Desktop"; only a path
// below $HOME or an absolute path is valid there.
QString DesktopFromUserDirs()
{
    QFile file(ConfigHome() + QStringLiteral("/user-dirs.dirs"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString desktop;
    static const QString assignment = QStringLiteral("XDG_DESKTOP_DIR=");
    for (const QString& rawLine : SplitLines(QString::fromUtf8(file.readAll()))) {
        const QString line = rawLine.trimmed();
        if (!line.startsWith(assignment))
            continue;
        qsizetype pos = assignment.size();
        const std::optional<QString> value = ReadQuoted(line, pos);
        if (!value)
            continue;
        QString path = *value;
        if (path == QLatin1String("$HOME") || path.startsWith(QLatin1String("$HOME/")))
            path = QDir::homePath() + path.mid(5);
        else if (!path.startsWith(QLatin1Char('/')))
            continue;
        desktop = QDir::cleanPath(path); // the last assignment wins, as when the file is sourced
    }
    return desktop;
}

QString DesktopFolder()
{
    const QString fromUserDirs = DesktopFromUserDirs();
    if (!fromUserDirs.isEmpty())
        return fromUserDirs;
    const QString standard = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!standard.isEmpty() && QFileInfo(standard).isDir())
        return QDir::cleanPath(standard);
    return {};
}

} // namespace

QString SettingsStorePath()
{
    return ConfigHome() + QStringLiteral("/vellimar/settings.conf");
}

QString RegReadString(RegRoot, const QString& key, const QString& name)
{
    // The shell keeps the desktop folder itself; it is asked, never stored here.
    if (SameKey(key, ShellFoldersKey) && name.compare(QLatin1String("Desktop"), Qt::CaseInsensitive) == 0)
        return DesktopFolder();
    const std::optional<StoredValue> value = ReadValue(key, name);
    if (value && (value->type == ValueType::String || value->type == ValueType::ExpandString))
        return value->text;
    return {};
}

std::int32_t RegReadInteger(RegRoot, const QString& key, const QString& name)
{
    const std::optional<StoredValue> value = ReadValue(key, name);
    if (value && value->type == ValueType::Integer)
        return static_cast<std::int32_t>(value->number);
    return 0;
}

bool RegReadBool(RegRoot, const QString& key, const QString& name)
{
    // A value of another type counts as missing: the notice stays on rather than failing.
    const std::optional<StoredValue> value = ReadValue(key, name);
    if (value && value->type == ValueType::Integer)
        return value->number != 0;
    return true;
}

void RegWriteBool(RegRoot, const QString& key, const QString& name, bool value)
{
    WriteInteger(key, name, value ? 1u : 0u);
}

bool RegValueExists(RegRoot, const QString& key, const QString& name)
{
    return ReadValue(key, name).has_value();
}

} // namespace vellimar
