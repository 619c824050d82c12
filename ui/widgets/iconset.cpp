/*
 * Turns the icon SVGs in the resources into QIcons of one colour. The raw text is read once per
 * name, its currentColor is replaced by the colour (with an opacity added when the colour is
 * translucent), and an SvgIconEngine renders the result at each size and mode it is asked for.
 * icon() keeps one QIcon per name and colour pair in a process-wide cache, which a post routine
 * empties. Each engine also keeps its own cache of rendered pixmaps, keyed by size, scale and
 * mode.
 */
#include "iconset.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSet>
#include <QSvgRenderer>
#include <QtDebug>

namespace {

QByteArray loadSvg(const QString &name)
{
    // The raw files are small and few; reading them once per process is enough.
    static QHash<QString, QByteArray> raw;
    // A name whose file is missing is cached as empty too, so its file is opened only once and
    // every later call gets the same empty data.
    auto it = raw.constFind(name);
    if (it != raw.constEnd())
        return *it;
    QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
    QByteArray data;
    if (file.open(QIODevice::ReadOnly))
        data = file.readAll();
    raw.insert(name, data);
    return data;
}

// Renders the tinted SVG at the requested size; disabled icons are drawn faded rather
// than grey so that they keep the palette's hue in both themes.
class SvgIconEngine : public QIconEngine
{
public:
    explicit SvgIconEngine(const QByteArray &svg, const QByteArray &disabledSvg = {})
        : m_svg(svg), m_disabledSvg(disabledSvg), m_renderer(svg)
    {
        if (!disabledSvg.isEmpty())
            m_disabledRenderer.load(disabledSvg);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        painter->save();
        // A second SVG tinted in the disabled colour wins over the fade; without one, the normal
        // drawing is painted at 40% of the painter's current opacity.
        if (mode == QIcon::Disabled && m_disabledRenderer.isValid()) {
            m_disabledRenderer.render(painter, QRectF(rect));
        } else {
            if (mode == QIcon::Disabled)
                painter->setOpacity(painter->opacity() * 0.4);
            m_renderer.render(painter, QRectF(rect));
        }
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override
    {
        // The key holds the size, scale and mode: a 24×24 icon at scale 2 in Disabled mode is
        // "24x24@2/1" and is rendered into a 48×48 pixmap.
        const QString key = QStringLiteral("%1x%2@%3/%4")
                                .arg(size.width())
                                .arg(size.height())
                                .arg(scale)
                                .arg(int(mode));
        auto it = m_cache.constFind(key);
        if (it != m_cache.constEnd())
            return *it;
        QPixmap pix(size * scale);
        pix.fill(Qt::transparent);
        {
            QPainter painter(&pix);
            painter.setRenderHint(QPainter::Antialiasing);
            paint(&painter, QRect(QPoint(0, 0), size * scale), mode, state);
        }
        // With ratio 2, the 48×48 pixmap lays out as 24×24 logical pixels.
        pix.setDevicePixelRatio(scale);
        m_cache.insert(key, pix);
        return pix;
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }
    // The copy is rebuilt from the stored SVG bytes and starts with an empty pixmap cache.
    QIconEngine *clone() const override { return new SvgIconEngine(m_svg, m_disabledSvg); }
    QString key() const override { return QStringLiteral("tavro-svg"); }
    bool isNull() override { return !m_renderer.isValid(); }

private:
    QByteArray m_svg;
    QByteArray m_disabledSvg;
    QSvgRenderer m_renderer;
    QSvgRenderer m_disabledRenderer;
    QHash<QString, QPixmap> m_cache;
};

} // namespace

namespace IconSet {

QByteArray tintedSvg(const QString &name, const QColor &color)
{
    QByteArray svg = loadSvg(name);
    if (svg.isEmpty())
        return svg;
    // QtSvg 6.4 does not resolve currentColor, so the colour is written in.
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    // A #rrggbb fill cannot carry alpha, so a translucent colour's alpha becomes an opacity
    // written into every "<svg" opening: alpha 128 gives alphaF of about 0.502 and writes <svg
    // opacity="0.502".
    if (color.alpha() < 255) {
        const QByteArray opened =
            QByteArray("<svg opacity=\"") + QByteArray::number(color.alphaF(), 'f', 3) + '"';
        svg.replace("<svg", opened);
    }
    return svg;
}

static QHash<QString, QIcon> &iconCache()
{
    static QHash<QString, QIcon> cache;
    return cache;
}

QIcon icon(const QString &name, const QColor &color, const QColor &disabledColor)
{
    // Rendered pixmaps must go before the GUI application does.
    static const bool cleanupRegistered = [] {
        qAddPostRoutine([] { iconCache().clear(); });
        return true;
    }();
    Q_UNUSED(cleanupRegistered);
    auto &cache = iconCache();
    // The key joins the name and the colours with their alpha, such as name|#ff112233, adding the
    // disabled colour only when it is valid, so the same icon in another colour is a separate
    // entry.
    QString key = name + QLatin1Char('|') + color.name(QColor::HexArgb);
    if (disabledColor.isValid())
        key += QLatin1Char('|') + disabledColor.name(QColor::HexArgb);
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    const QByteArray svg = tintedSvg(name, color);
    // Unknown names are not cached here, but loadSvg keeps their empty text, so repeated requests
    // stay cheap and the set limits the log to one warning per name.
    if (svg.isEmpty()) {
        static QSet<QString> warned;
        if (!warned.contains(name)) {
            warned.insert(name);
            qWarning() << "[Icons] unknown icon" << name;
        }
        return {};
    }
    QIcon result(new SvgIconEngine(svg, disabledColor.isValid() ? tintedSvg(name, disabledColor)
                                                                : QByteArray()));
    // Colours change only with the theme, so the cache stays small (icons × two looks).
    cache.insert(key, result);
    return result;
}

} // namespace IconSet
