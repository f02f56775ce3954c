// The window outline cut from a background picture, and the shipped pictures themselves.
#include "chrome/WindowRegion.h"

#include <QDir>
#include <QImage>
#include <QTest>

using namespace vellimar;

namespace {

// Checks window outlines cut from a picture's key colour by comparing CreateWindowRegion with a
// slow answer worked out pixel by pixel. Painted pictures cover the edge cases, and the shipped
// backgrounds go through the same comparison plus limits on where they may be cut.
// SubtractKeyColorRuns is also tried alone on single bands. Button pictures are checked just for
// size and for a lit variant that differs. Each slot ending in _data fills the rows that the slot
// of the same name then fetches one at a time.
const QRgb Key = qRgb(255, 0, 255);
const QRgb Body = qRgb(0xE1, 0xED, 0xAA);

// Pixel by pixel: inside unless a frame pixel of key colour.
bool ExpectedInside(const QImage& picture, int x, int y)
{
    const int w = picture.width();
    const int h = picture.height();
    // The frame is 12 pixels deep on each side: at width 40 it takes columns 0 to 11 and 28 to 39.
    const bool frame = x < 12 || x >= w - 12 || y < 12 || y >= h - 12;
    // The mask drops alpha, so colours alone are compared. Reading (1,1) needs a picture of at
    // least 2 by 2 pixels.
    const QRgb key = picture.pixel(1, 1) & RGB_MASK;
    return !(frame && (picture.pixel(x, y) & RGB_MASK) == key);
}

// The first pixel whose membership in `region` differs from the brute-force answer, or none.
QString FirstMismatch(const QImage& picture, const QRegion& region)
{
    // The loop below visits only points of the picture, so a region spilling over its edge has to
    // be caught here. An empty region passes this check and is judged by the loop.
    if (region.boundingRect() != QRect(0, 0, picture.width(), picture.height()) &&
        !region.boundingRect().isEmpty() &&
        !QRect(0, 0, picture.width(), picture.height()).contains(region.boundingRect()))
        return QStringLiteral("region reaches outside the picture");
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (region.contains(QPoint(x, y)) != ExpectedInside(picture, x, y))
                return QStringLiteral("pixel (%1,%2)").arg(x).arg(y);
    return QString();
}

QImage Plain(int w, int h)
{
    QImage picture(w, h, QImage::Format_RGB32);
    picture.fill(Body);
    picture.setPixel(1, 1, Key);
    return picture;
}

} // namespace

class WindowRegionTest : public QObject {
    Q_OBJECT
private slots:
    void region_matches_brute_force_data();
    void region_matches_brute_force();
    void band_scan_cuts_only_its_band();
    void shipped_backgrounds_data();
    void shipped_backgrounds();
    void shipped_buttons_data();
    void shipped_buttons();
};

void WindowRegionTest::region_matches_brute_force_data()
{
    QTest::addColumn<QImage>("picture");

    QTest::newRow("only (1,1) keyed") << Plain(40, 30);

    QImage corners = Plain(60, 50);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 60; ++x) {
            // Arc centres lie 9 pixels in from the edges (50 = 60 - 1 - 9, 40 = 50 - 1 - 9) and 81
            // is the radius squared. Pixel (2,2) gives 49 + 49 = 98 and is keyed; (3,3) gives 36 +
            // 36 = 72 and stays.
            const int cx = x < 30 ? 9 : 50, cy = y < 25 ? 9 : 40;
            const int dx = x - cx, dy = y - cy;
            const bool corner = (x < 9 || x > 50) && (y < 9 || y > 40);
            if (corner && dx * dx + dy * dy > 81)
                corners.setPixel(x, y, Key);
        }
    QTest::newRow("rounded corners") << corners;

    QImage inner = Plain(50, 50);
    for (int x = 12; x < 38; ++x)
        inner.setPixel(x, 25, Key); // key colour inside the frame stays part of the window
    inner.setPixel(12, 12, Key);
    inner.setPixel(37, 37, Key);
    inner.setPixel(11, 20, Key);    // last column of the left band: cut
    inner.setPixel(38, 20, Key);    // first column of the right band: cut
    QTest::newRow("key colour outside the frame") << inner;

    QImage runs = Plain(64, 40);
    // Every third pixel makes runs of length one with gaps between them; the last, at x = 63,
    // touches the right edge.
    for (int x = 0; x < 64; x += 3) {
        runs.setPixel(x, 0, Key);
        runs.setPixel(x, 39, Key);
    }
    // No other colour follows this run, so a scan that closed runs only on a colour change would
    // lose it.
    for (int x = 20; x < 64; ++x)
        runs.setPixel(x, 5, Key);   // a run that ends at the band's last column
    for (int y = 0; y < 40; ++y)
        runs.setPixel(0, y, Key);   // a whole keyed column
    QTest::newRow("runs and single pixels") << runs;

    QImage keyElsewhere = Plain(30, 30);
    // This overwrites the magenta that Plain put there, so a scan with a fixed key colour would
    // cut nothing and fail.
    keyElsewhere.setPixel(1, 1, qRgb(1, 2, 3)); // the key is whatever (1,1) holds
    keyElsewhere.setPixel(5, 0, qRgb(1, 2, 3));
    keyElsewhere.setPixel(29, 29, qRgb(1, 2, 3));
    QTest::newRow("key read from (1,1)") << keyElsewhere;

    // At width 20 the left band is columns 0 to 11 and the right one 8 to 19, so even (10,10) is
    // cut.
    QImage small = Plain(20, 20); // frame bands overlap: every pixel is a frame pixel
    small.setPixel(10, 10, Key);
    QTest::newRow("frame covers everything") << small;
}

void WindowRegionTest::region_matches_brute_force()
{
    QFETCH(QImage, picture);
    const QString mismatch = FirstMismatch(picture, CreateWindowRegion(picture));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY(!CreateWindowRegion(picture).contains(QPoint(1, 1)));
}

void WindowRegionTest::band_scan_cuts_only_its_band()
{
    QImage picture = Plain(40, 40);
    picture.setPixel(30, 2, Key);
    picture.setPixel(31, 2, Key);
    picture.setPixel(5, 30, Key);
    // The band is rows 0 to 11 at full width: it holds (1,1) and the two-pixel run at (30,2), but
    // not (5,30).
    const QRegion top = SubtractKeyColorRuns(picture, 0, 0, 40, 12);
    QCOMPARE(top, QRegion(0, 0, 40, 40) - QRegion(1, 1, 1, 1) - QRegion(30, 2, 2, 1));
    // The last two arguments are the end column and row, not a size: rows 12 to 27 miss (5,30), so
    // the full rectangle comes back. The key still comes from (1,1), outside this band.
    const QRegion left = SubtractKeyColorRuns(picture, 0, 12, 12, 28);
    QCOMPARE(left, QRegion(0, 0, 40, 40));
}

namespace {
struct SkinPicture {
    // A full file name for a background, but only the stem for a button, to which shipped_buttons
    // adds "_a.png" and "_b.png".
    const char* file;
    int width;
    int height;
    int reach; // how far the cut corner may reach along each edge; 0: a button
};
// Each reach stays below the frame depth of 12, since deeper pixels cannot be cut.
const SkinPicture Backgrounds[] = {
    {"main.png", 603, 430, 11},  {"mode.png", 330, 250, 9},   {"message.png", 330, 250, 9},
    {"about.png", 454, 313, 10}, {"skipped.png", 500, 420, 9}, {"notice.png", 330, 280, 9},
};
const SkinPicture ButtonPictures[] = {
    {"main_button", 110, 35, 0}, {"dialog_button", 110, 37, 0}, {"top_about", 33, 24, 0},
    {"top_help", 33, 24, 0},     {"top_minimize", 33, 24, 0},   {"top_close", 33, 24, 0},
    {"browse", 28, 20, 0},
};
QString SkinSource(const QString& file)
{
    return QDir(QStringLiteral(VELLIMAR_TEST_SKIN_SOURCE_DIR)).filePath(file);
}
} // namespace

void WindowRegionTest::shipped_backgrounds_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("reach");
    for (const SkinPicture& p : Backgrounds)
        QTest::newRow(p.file) << QString::fromLatin1(p.file) << QSize(p.width, p.height) << p.reach;
}

void WindowRegionTest::shipped_backgrounds()
{
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QFETCH(int, reach);
    // The copy that the build ships must be the committed picture.
    const QImage shipped(QDir(QStringLiteral(VELLIMAR_TEST_DATA_DIR)).filePath("skin/" + file));
    const QImage source(SkinSource(file));
    // Must come before the comparison: if both files were missing, two null images would compare
    // equal.
    QVERIFY2(!shipped.isNull(), "picture missing from the data folder");
    QCOMPARE(shipped.convertToFormat(QImage::Format_RGB32), source.convertToFormat(QImage::Format_RGB32));

    const QImage picture = shipped.convertToFormat(QImage::Format_RGB32);
    QCOMPARE(picture.size(), size);
    // CreateWindowRegion takes whatever colour (1,1) holds, so only this check ties the shipped
    // pictures to magenta.
    QCOMPARE(picture.pixel(1, 1) & RGB_MASK, Key & RGB_MASK);

    const QRegion region = CreateWindowRegion(picture);
    const QString mismatch = FirstMismatch(picture, region);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

    // Only the curved corners are cut, each within its reach along the edges, and the middle of
    // every edge belongs to the window.
    const int w = size.width(), h = size.height();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (region.contains(QPoint(x, y)))
                continue;
            // Distance to the nearer edge: at width 603, x = 600 gives 2. A reach of 11 allows
            // distances 0 to 10, and both directions must keep within it.
            const int alongX = std::min(x, w - 1 - x), alongY = std::min(y, h - 1 - y);
            QVERIFY2(alongX < reach && alongY < reach, qPrintable(QStringLiteral("(%1,%2)").arg(x).arg(y)));
        }
    QVERIFY(region.contains(QPoint(w / 2, 0)));
    QVERIFY(region.contains(QPoint(0, h / 2)));
    QVERIFY(region.contains(QPoint(w - 1, h / 2)));
    QVERIFY(region.contains(QPoint(w / 2, h - 1)));
    // The loop above would also accept a corner left uncut; this point, opposite (1,1), shows that
    // the far corner is really cut.
    QVERIFY(!region.contains(QPoint(w - 2, h - 2)));
}

void WindowRegionTest::shipped_buttons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    for (const SkinPicture& p : ButtonPictures)
        QTest::newRow(p.file) << QString::fromLatin1(p.file) << QSize(p.width, p.height);
}

void WindowRegionTest::shipped_buttons()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    const QDir data(QStringLiteral(VELLIMAR_TEST_DATA_DIR));
    const QImage normal(data.filePath("skin/" + name + "_a.png"));
    const QImage lit(data.filePath("skin/" + name + "_b.png"));
    // A picture that fails to load has size 0 by 0, so a missing file fails here.
    QCOMPARE(normal.size(), size);
    QCOMPARE(lit.size(), size);
    QVERIFY2(normal != lit, "the lit picture must differ from the normal one");
}

QTEST_GUILESS_MAIN(WindowRegionTest)
#include "WindowRegionTest.moc"
