// Draws the program's own artwork at build time, the same on every machine:
//   MakeArtwork <folder>
// writes <folder>/Find.gif, the search animation (71 frames, 330 x 80, played once: frame 70 is
// the last one, where the window's timer starts it again), and <folder>/vellimar.png, the
// program's icon (128 x 128), and the icon in the desktop's sizes, <folder>/icons/<N>x<N>/apps/vellimar.png
// (16 to 256). Shapes only, no text, so no fonts or display are needed.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const QColor Background(189, 222, 143);
const QColor CardEdge(0x7F, 0x9C, 0x3F);
const QColor CardFace(0xF5, 0xF9, 0xE6);
const QColor Sky(0xBF, 0xDD, 0xF2);
const QColor Hill(0x6E, 0x9A, 0x35);
const QColor Sun(0xF2, 0xC9, 0x4C);
const QColor Frame(0x4B, 0x5E, 0x22);
const QColor Handle(0x8A, 0x5A, 0x2B);
const QColor Glint(0xFF, 0xFF, 0xFF);

constexpr int Width = 330;
constexpr int Height = 80;
constexpr int FrameCount = 71;  // positions 0 .. 70
constexpr int FrameDelayCs = 6; // hundredths of a second per frame
constexpr int IconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// A small photo: a card with sky, a sun and a hill.
void DrawPhoto(QPainter& p, const QRectF& r, int seed)
{
    p.setPen(QPen(CardEdge, 1.5));
    p.setBrush(CardFace);
    p.drawRoundedRect(r, 3, 3);
    const QRectF inner = r.adjusted(4, 4, -4, -4);
    p.setPen(Qt::NoPen);
    p.setBrush(Sky);
    p.drawRect(inner);
    p.setBrush(Sun);
    const double sunX = inner.left() + inner.width() * (0.25 + 0.2 * (seed % 3));
    p.drawEllipse(QPointF(sunX, inner.top() + inner.height() * 0.3), 3.5, 3.5);
    QPainterPath hill;
    hill.moveTo(inner.bottomLeft());
    hill.lineTo(inner.left(), inner.bottom() - inner.height() * 0.35);
    hill.cubicTo(inner.left() + inner.width() * 0.35, inner.top() + inner.height() * (0.2 + 0.1 * seed),
                 inner.left() + inner.width() * 0.6, inner.bottom(),
                 inner.right(), inner.bottom() - inner.height() * 0.45);
    hill.lineTo(inner.bottomRight());
    hill.closeSubpath();
    p.setBrush(Hill);
    p.drawPath(hill);
}

QImage Scene()
{
    QImage image(Width, Height, QImage::Format_RGB32);
    image.fill(Background);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 4; ++i)
        DrawPhoto(p, QRectF(58 + i * 56, 22, 46, 36), i);
    return image;
}

QImage AnimationFrame(const QImage& scene, int frame)
{
    QImage image = scene;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The magnifier sweeps from left to right along a gentle wave.
    const double t = frame / double(FrameCount - 1);
    const QPointF centre(40 + t * 250, 38 + 6 * std::sin(t * 2 * M_PI * 2));
    const double radius = 19;

    // Handle first, then the lens with the scene under it drawn larger.
    p.setPen(QPen(Handle, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(radius * 0.72, radius * 0.72), centre + QPointF(radius * 1.45, radius * 1.45));
    QPainterPath lens;
    lens.addEllipse(centre, radius, radius);
    p.save();
    p.setClipPath(lens);
    p.translate(centre);
    p.scale(1.6, 1.6);
    p.translate(-centre);
    p.drawImage(0, 0, scene);
    p.restore();
    p.setPen(QPen(Frame, 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, radius, radius);
    p.setPen(QPen(Glint, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(centre.x() - radius + 5, centre.y() - radius + 5, 2 * radius - 10, 2 * radius - 10),
              100 * 16, 50 * 16);
    return image;
}

// The colour table: the drawing colours, blends of each with the background (antialiased
// edges), and a coarse cube for everything else.
QList<QRgb> Palette()
{
    const QColor base[] = {CardEdge, CardFace, Sky, Hill, Sun, Frame, Handle, Glint};
    QList<QRgb> table;
    table << Background.rgb();
    for (const QColor& c : base) {
        for (int step = 1; step <= 16; ++step) {
            const double k = step / 16.0;
            table << qRgb(int(std::lround(Background.red() + (c.red() - Background.red()) * k)),
                          int(std::lround(Background.green() + (c.green() - Background.green()) * k)),
                          int(std::lround(Background.blue() + (c.blue() - Background.blue()) * k)));
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < 4; ++g)
            for (int b = 0; b < 4; ++b)
                table << qRgb(r * 85, g * 85, b * 85);
    while (table.size() < 256)
        table << qRgb(0, 0, 0);
    return table.mid(0, 256);
}

// GIF variable-length-code LZW compression of 8-bit indices.
std::vector<std::uint8_t> LzwCompress(const std::vector<std::uint8_t>& indices)
{
    constexpr int MinCodeSize = 8;
    const int clearCode = 1 << MinCodeSize;
    const int endCode = clearCode + 1;
    std::vector<std::uint8_t> out;
    std::uint32_t bitBuffer = 0;
    int bitCount = 0;
    int codeSize = MinCodeSize + 1;
    const auto put = [&](int code) {
        bitBuffer |= std::uint32_t(code) << bitCount;
        bitCount += codeSize;
        while (bitCount >= 8) {
            out.push_back(std::uint8_t(bitBuffer & 0xFF));
            bitBuffer >>= 8;
            bitCount -= 8;
        }
    };
    // dictionary: (prefix code, byte) -> code, as a flat table of 4096 x 256
    std::vector<std::int16_t> next(4096 * 256, -1);
    int lastCode = endCode;
    put(clearCode);
    int prefix = indices.empty() ? -1 : indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const std::uint8_t byte = indices[i];
        const int found = next[std::size_t(prefix) * 256 + byte];
        if (found >= 0) {
            prefix = found;
            continue;
        }
        put(prefix);
        // The new string gets the next code; the code width grows once that code no longer fits,
        // and a full table starts over.
        ++lastCode;
        next[std::size_t(prefix) * 256 + byte] = std::int16_t(lastCode);
        if (lastCode >= (1 << codeSize))
            ++codeSize;
        if (lastCode == 4095) {
            put(clearCode);
            std::fill(next.begin(), next.end(), std::int16_t(-1));
            codeSize = MinCodeSize + 1;
            lastCode = endCode;
        }
        prefix = byte;
    }
    if (prefix >= 0)
        put(prefix);
    put(endCode);
    if (bitCount > 0)
        out.push_back(std::uint8_t(bitBuffer & 0xFF));
    return out;
}

void Put16(QByteArray& b, int v)
{
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}

bool WriteGif(const QString& file)
{
    const QList<QRgb> palette = Palette();
    QByteArray gif("GIF89a");
    Put16(gif, Width);
    Put16(gif, Height);
    gif.append(char(0xF7)); // global colour table of 256 entries, 8 bits per primary
    gif.append(char(0));    // background colour index
    gif.append(char(0));
    for (QRgb c : palette) {
        gif.append(char(qRed(c)));
        gif.append(char(qGreen(c)));
        gif.append(char(qBlue(c)));
    }
    // No looping extension: the clip plays once and stays on its last frame.
    const QImage scene = Scene();
    for (int frame = 0; frame < FrameCount; ++frame) {
        const QImage indexed = AnimationFrame(scene, frame)
                                   .convertToFormat(QImage::Format_Indexed8, palette,
                                                    Qt::ThresholdDither | Qt::AvoidDither);
        gif.append(char(0x21));
        gif.append(char(0xF9));
        gif.append(char(4));
        gif.append(char(0)); // no disposal needed: every frame covers the whole picture
        Put16(gif, FrameDelayCs);
        gif.append(char(0));
        gif.append(char(0));
        gif.append(char(0x2C));
        Put16(gif, 0);
        Put16(gif, 0);
        Put16(gif, Width);
        Put16(gif, Height);
        gif.append(char(0));
        gif.append(char(8)); // LZW minimum code size
        std::vector<std::uint8_t> indices;
        indices.reserve(std::size_t(Width) * Height);
        for (int y = 0; y < Height; ++y) {
            const uchar* row = indexed.constScanLine(y);
            indices.insert(indices.end(), row, row + Width);
        }
        const std::vector<std::uint8_t> data = LzwCompress(indices);
        for (std::size_t at = 0; at < data.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, data.size() - at);
            gif.append(char(n));
            gif.append(reinterpret_cast<const char*>(data.data() + at), qsizetype(n));
        }
        gif.append(char(0));
    }
    gif.append(char(0x3B));
    QFile out(file);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(gif) == gif.size();
}

// The icon is drawn on a 128-unit square and scaled to `size` pixels, so every size is drawn
// rather than resampled.
bool WriteIcon(const QString& file, int size)
{
    QImage icon(size, size, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 128.0, size / 128.0);
    // A memory card with a clipped corner and its contacts.
    QPainterPath card;
    card.moveTo(30, 8);
    card.lineTo(100, 8);
    card.quadTo(112, 8, 112, 20);
    card.lineTo(112, 108);
    card.quadTo(112, 120, 100, 120);
    card.lineTo(28, 120);
    card.quadTo(16, 120, 16, 108);
    card.lineTo(16, 24);
    card.closeSubpath();
    p.setPen(QPen(Frame, 4));
    p.setBrush(QColor(0x9C, 0xC1, 0x55));
    p.drawPath(card);
    p.setPen(Qt::NoPen);
    p.setBrush(Sun);
    for (int i = 0; i < 5; ++i)
        p.drawRoundedRect(QRectF(36 + i * 13, 14, 8, 18), 2, 2);
    DrawPhoto(p, QRectF(28, 46, 64, 52), 1);
    // The magnifier over it.
    const QPointF centre(78, 76);
    p.setPen(QPen(Handle, 11, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre + QPointF(17, 17), centre + QPointF(36, 36));
    p.setPen(QPen(Frame, 7));
    p.setBrush(QColor(255, 255, 255, 70));
    p.drawEllipse(centre, 24, 24);
    p.end();
    return icon.save(file, "PNG");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeArtwork <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!WriteGif(folder + QStringLiteral("/Find.gif"))) {
        std::fprintf(stderr, "MakeArtwork: cannot write Find.gif\n");
        return 1;
    }
    if (!WriteIcon(folder + QStringLiteral("/vellimar.png"), 128)) {
        std::fprintf(stderr, "MakeArtwork: cannot write vellimar.png\n");
        return 1;
    }
    // The desktop's icon theme sizes.
    for (const int size : IconSizes) {
        const QString dir = folder + QStringLiteral("/icons/%1x%1/apps").arg(size);
        if (!QDir().mkpath(dir) || !WriteIcon(dir + QStringLiteral("/vellimar.png"), size)) {
            std::fprintf(stderr, "MakeArtwork: cannot write the %dx%d icon\n", size, size);
            return 1;
        }
    }
    return 0;
}
