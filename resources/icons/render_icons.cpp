// Build-time renderer of the program's icons: every SVG source of this folder becomes a PNG at 1x and 2x (name.png
// and name@2x.png, which QIcon pairs by itself), the day template becomes today_1 ... today_31, and a .qrc lists
// them all under the prefix /icons.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

#include <cstdio>

namespace {
bool render(const QByteArray &svg, const QString &outDir, const QString &name, QStringList *written)
{
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "render_icons: %s is not a valid SVG\n", qPrintable(name));
        return false;
    }
    const QSize base = renderer.defaultSize();
    for (int scale : { 1, 2 }) {
        QImage image(base * scale, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHints(
                QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(image.size())));
        }
        const QString file = scale == 1 ? name + QStringLiteral(".png") : name + QStringLiteral("@2x.png");
        if (!image.save(QDir(outDir).filePath(file), "PNG")) {
            std::fprintf(stderr, "render_icons: cannot write %s\n", qPrintable(file));
            return false;
        }
        *written << file;
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    // Text in the day icons needs the font database, which needs a platform; no display is wanted.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_icons <source folder> <output folder>\n");
        return 2;
    }
    const QDir source(QString::fromLocal8Bit(argv[1]));
    const QString outDir = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(outDir);

    QStringList written;
    for (const QFileInfo &info : source.entryInfoList({ QStringLiteral("*.svg") }, QDir::Files, QDir::Name)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly) || !render(file.readAll(), outDir, info.completeBaseName(), &written))
            return 1;
    }

    QFile templateFile(source.filePath(QStringLiteral("today_day.svg.in")));
    if (!templateFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "render_icons: today_day.svg.in is missing\n");
        return 1;
    }
    const QByteArray dayTemplate = templateFile.readAll();
    for (int day = 1; day <= 31; ++day) {
        QByteArray svg = dayTemplate;
        svg.replace("@DAY@", QByteArray::number(day));
        // Two digits need a narrower face to stay inside the page.
        svg.replace("@SIZE@", day < 10 ? "9.5" : "8.5");
        if (!render(svg, outDir, QStringLiteral("today_%1").arg(day), &written))
            return 1;
    }

    QFile qrc(QDir(outDir).filePath(QStringLiteral("brevion_icons.qrc")));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return 1;
    QTextStream out(&qrc);
    out << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/icons\">\n";
    for (const QString &file : written)
        out << "    <file>" << file << "</file>\n";
    out << "</qresource>\n</RCC>\n";
    return 0;
}
