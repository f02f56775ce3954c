#include "texts/LanguageTexts.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

namespace vellimar {

namespace {

// Blanks and control characters at either end go, as the language files were always read; other
// spacing (a no-break space before French punctuation, for instance) belongs to the text.
QString TrimLine(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

QString DecodeLanguageFile(const QByteArray& bytes)
{
    auto startsWith = [&bytes](std::initializer_list<unsigned char> mark) {
        if (bytes.size() < static_cast<qsizetype>(mark.size()))
            return false;
        qsizetype i = 0;
        for (unsigned char b : mark) {
            if (static_cast<unsigned char>(bytes.at(i++)) != b)
                return false;
        }
        return true;
    };

    QStringConverter::Encoding encoding = QStringConverter::System;
    qsizetype markLength = 0;
    if (startsWith({0xEF, 0xBB, 0xBF})) {
        encoding = QStringConverter::Utf8;
        markLength = 3;
    } else if (startsWith({0xFF, 0xFE})) {
        encoding = QStringConverter::Utf16LE;
        markLength = 2;
    } else if (startsWith({0xFE, 0xFF})) {
        encoding = QStringConverter::Utf16BE;
        markLength = 2;
    }
    QStringDecoder decoder(encoding);
    return decoder(QByteArrayView(bytes.constData() + markLength, bytes.size() - markLength));
}

// CR LF, LF and a lone CR each end a line.
QStringList SplitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            continue;
        lines.append(text.mid(start, i - start));
        if (c == QLatin1Char('\r') && i + 1 < size && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    if (start < size)
        lines.append(text.mid(start));
    return lines;
}

} // namespace

LanguageTexts LanguageTexts::Load(const QString& dataFolder, int languageIndex)
{
    QFile file(QDir(dataFolder).filePath(QStringLiteral("Languages/") + LanguageFileName(languageIndex)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return FromBytes(file.readAll());
}

LanguageTexts LanguageTexts::FromBytes(const QByteArray& bytes)
{
    LanguageTexts texts;
    for (const QString& rawLine : SplitLines(DecodeLanguageFile(bytes))) {
        const QString line = TrimLine(rawLine);
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.size() >= 2 && line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            texts.sections_.push_back(Section{TrimLine(line.mid(1, line.size() - 2)), {}});
            continue;
        }
        // Lines before the first section belong to no section and are never looked at.
        if (!texts.sections_.empty())
            texts.sections_.back().lines.append(line);
    }
    return texts;
}

QString LanguageTexts::ReadString(const QString& section, const QString& key, const QString& defaultText) const
{
    for (const Section& candidate : sections_) {
        if (candidate.name.compare(section, Qt::CaseInsensitive) != 0)
            continue;
        // Only the first section of a name is consulted, even when the key is missing there.
        for (const QString& line : candidate.lines) {
            const qsizetype equals = line.indexOf(QLatin1Char('='));
            if (equals < 0)
                continue;
            if (TrimLine(line.left(equals)).compare(key, Qt::CaseInsensitive) != 0)
                continue;
            // An empty value is a text of its own, never the default.
            const QString value = TrimLine(line.mid(equals + 1));
            return value.isNull() ? QStringLiteral("") : value;
        }
        return defaultText;
    }
    return defaultText;
}

QString LanguageFileName(int languageIndex)
{
    switch (languageIndex) {
    case 1: return QStringLiteral("Italiano.lng");
    case 2: return QStringLiteral("French.lng");
    case 3: return QStringLiteral("German.lng");
    case 4: return QStringLiteral("Chinese.lng");
    case 5: return QStringLiteral("Russian.lng");
    default: return QStringLiteral("English.lng");
    }
}

} // namespace vellimar
