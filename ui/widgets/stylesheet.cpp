/*
 * Turns a theme Palette into the single Qt style sheet and supplies the font family lists.
 * styleSheet derives extra shades from the palette (hover, soft tints, input background), with
 * different amounts for dark and light windows. It puts every colour and font list into a
 * name-to-text map, then fills the @name@ slots of one raw CSS template from that map.
 * uiFontFamilies feeds both uiFont and the sheet's font-family, so widgets that use either one get
 * the same face order.
 */
#include "stylesheet.h"

#include "theme.h"

#include <QColor>
#include <QHash>

namespace {

QString rgba(const QColor &c)
{
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

// Linear blend per channel: t 0 gives a, t 1 gives b, and t 0.25 from black to white gives about
// 64 on each channel. The alpha of both inputs is ignored and the result is opaque.
QColor mix(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(a.redF() * (1 - t) + b.redF() * t,
                            a.greenF() * (1 - t) + b.greenF() * t,
                            a.blueF() * (1 - t) + b.blueF() * t);
}

} // namespace

QStringList uiFontFamilies()
{
    // CJK faces with a real bold come first (Noto on Linux, YaHei on Windows); WenQuanYi,
    // which has a single weight, is the last resort before the system's own.
    return {QStringLiteral("Inter"),           QStringLiteral("Noto Sans CJK SC"),
            QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei"),
            QStringLiteral("DejaVu Sans"),     QStringLiteral("sans-serif")};
}

// Monospace faces in fallback order, ending with the generic keyword that quoted() later drops
// from the sheet.
QStringList monoFontFamilies()
{
    return {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Consolas"),
            QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("WenQuanYi Micro Hei Mono"),
            QStringLiteral("monospace")};
}

QFont uiFont()
{
    QFont font;
    font.setFamilies(uiFontFamilies());
    // 14 px here matches the sheet's QWidget font-size, so widgets built before or outside the
    // sheet get the same size.
    font.setPixelSize(14);
    // The SansSerif hint only matters when none of the listed families is installed.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QString styleSheet(const Palette &p)
{
    // The dark test uses HSL lightness on a 0..255 scale, so a window of #1e1e1e (lightness 30)
    // counts as dark and #f5f5f5 counts as light.
    const bool dark = p.window.lightness() < 128;
    // On dark themes hover colours get 15% lighter, and on light themes 10% darker.
    const QColor accentHover = dark ? p.accent.lighter(115) : p.accent.darker(110);
    const QColor dangerHover = dark ? p.danger.lighter(115) : p.danger.darker(110);
    // The default button background is the muted colour nudged toward the text colour by 8% on
    // dark themes and 4% on light ones, so it stays just distinct from a muted background.
    const QColor secondary = mix(p.muted, p.text, dark ? 0.08 : 0.04);
    const QColor focus = p.accent;
    // The soft accent is the surface tinted with the accent, 25% on dark and 12% on light, for
    // badges and checked outline or preview buttons whose accent-coloured text or border must stay
    // readable on it.
    const QColor accentSoft = mix(p.surface, p.accent, dark ? 0.25 : 0.12);
    // On dark themes inputs sit 40% of the way from the surface colour to the window colour; on
    // light themes they use the surface unchanged.
    const QColor inputBg = dark ? mix(p.surface, p.window, 0.4) : p.surface;
    // The warning tint starts from the window colour rather than the surface, since the banner
    // spans the window.
    const QColor warningSoft = mix(p.window, p.warning, dark ? 0.22 : 0.16);

    // Wraps each named face in double quotes and leaves out the generic keywords entirely, so
    // "Inter" and "sans-serif" give just "Inter" in quotes.
    auto quoted = [](const QStringList &families) {
        QStringList out;
        for (const QString &family : families) {
            if (family != u"sans-serif" && family != u"monospace")
                out << QLatin1Char('"') + family + QLatin1Char('"');
        }
        return out.join(QStringLiteral(", "));
    };

    // Each key fills the @key@ slot of the same name in the template; a slot with no key here
    // would stay in the sheet as literal text.
    QHash<QString, QString> v{
        {QStringLiteral("window"), rgba(p.window)},
        {QStringLiteral("surface"), rgba(p.surface)},
        {QStringLiteral("muted"), rgba(p.muted)},
        {QStringLiteral("text"), rgba(p.text)},
        {QStringLiteral("mutedText"), rgba(p.mutedText)},
        {QStringLiteral("border"), rgba(p.border)},
        {QStringLiteral("inputBorder"), rgba(p.inputBorder)},
        {QStringLiteral("accent"), rgba(p.accent)},
        {QStringLiteral("accentHover"), rgba(accentHover)},
        {QStringLiteral("accentSoft"), rgba(accentSoft)},
        {QStringLiteral("accentText"), rgba(p.accentText)},
        {QStringLiteral("hover"), rgba(p.hover)},
        {QStringLiteral("selection"), rgba(p.selection)},
        {QStringLiteral("danger"), rgba(p.danger)},
        {QStringLiteral("dangerHover"), rgba(dangerHover)},
        {QStringLiteral("success"), rgba(p.success)},
        {QStringLiteral("warning"), rgba(p.warning)},
        {QStringLiteral("warningText"), rgba(p.warningText)},
        {QStringLiteral("warningSoft"), rgba(warningSoft)},
        {QStringLiteral("info"), rgba(p.info)},
        {QStringLiteral("overlay"), rgba(p.overlay)},
        {QStringLiteral("secondary"), rgba(secondary)},
        {QStringLiteral("focus"), rgba(focus)},
        {QStringLiteral("inputBg"), rgba(inputBg)},
        {QStringLiteral("fonts"), quoted(uiFontFamilies())},
        {QStringLiteral("mono"), quoted(monoFontFamilies())},
    };

    // Plain text with @name@ slots keeps the sheet readable; Qt's CSS has no variables.
    // Rings show on [focusRing="true"] (keyboard focus, see FocusRing), not on :focus, so
    // a click leaves none; text fields keep :focus, as typing goes there either way.
    QString css = QStringLiteral(R"CSS(
QWidget { color: @text@; font-family: @fonts@; font-size: 14px; }
QWidget#mainLayout, QWidget#appRoot, QWidget#startupScreen, QWidget#pageArea { background: @window@; }
QToolTip { color: @text@; background: @surface@; border: 1px solid @border@; border-radius: 6px; padding: 4px 8px; font-family: @fonts@; font-size: 13px; }

QFrame[role="titlebar"] { background: @window@; border: none; border-bottom: 1px solid @border@; }
QFrame[role="sidebar"] { background: @muted@; border: none; border-right: 1px solid @border@; }
QFrame[role="tabcolumn"] { background: @muted@; border: none; border-right: 1px solid @border@; border-top-left-radius: 11px; border-bottom-left-radius: 11px; }
QFrame[role="card"] { background: @surface@; border: 1px solid @border@; border-radius: 10px; }
QFrame[role="card"][focusRing="true"] { border: 2px solid @focus@; }
QFrame[role="group"] { background: @surface@; border: 1px solid @border@; border-radius: 10px; }
QFrame[role="row"] { background: transparent; border: none; }
QFrame[role="separator"] { background: @border@; border: none; min-height: 1px; max-height: 1px; }
QFrame[role="banner"] { background: @warningSoft@; border: none; border-bottom: 1px solid @border@; }
QFrame[role="banner"] QLabel { color: @warningText@; font-weight: 500; }
QFrame[role="toast"] { background: @surface@; border: 1px solid @border@; border-radius: 10px; }
QFrame[role="dialogPanel"] { background: @surface@; border: 1px solid @border@; border-radius: 12px; }
QFrame[role="dialogHeader"] { background: transparent; border: none; border-bottom: 1px solid @border@; }
QDialog#settingsDialog { background: @surface@; border: 1px solid @border@; border-radius: 12px; }
QWidget#settingsContent { background: transparent; }

QLabel { background: transparent; }
QLabel[role="heading"] { font-size: 16px; font-weight: 600; }
QLabel[role="title"] { font-size: 14px; font-weight: 600; }
QLabel[role="muted"] { color: @mutedText@; }
QLabel[role="hint"] { color: @mutedText@; font-size: 12px; }
QLabel[role="mono"] { font-family: @mono@; }
QLabel[role="badge"] { background: @accentSoft@; color: @accent@; border-radius: 8px; padding: 1px 8px; font-size: 11px; font-weight: 600; }
QLabel[role="empty"] { color: @mutedText@; font-size: 14px; }
QLabel[role="error"] { color: @danger@; font-size: 12px; }
QLabel a { color: @accent@; }
QLabel[focusRing="true"] { border: 2px solid @focus@; border-radius: 4px; }

QPushButton, QToolButton {
    background: @secondary@; color: @text@; border: 2px solid transparent; border-radius: 8px;
    padding: 6px 13px; font-weight: 500;
}
QPushButton:hover, QToolButton:hover { background: @hover@; }
QPushButton:pressed, QToolButton:pressed { background: @selection@; }
QPushButton:disabled, QToolButton:disabled { color: @mutedText@; }
QPushButton[focusRing="true"], QToolButton[focusRing="true"] { border: 2px solid @focus@; }
QPushButton[variant="primary"], QToolButton[variant="primary"] { background: @accent@; color: @accentText@; }
QPushButton[variant="primary"]:hover, QToolButton[variant="primary"]:hover { background: @accentHover@; }
QPushButton[variant="primary"][focusRing="true"], QToolButton[variant="primary"][focusRing="true"] { border: 2px solid @text@; }
QPushButton[variant="primary"]:disabled, QToolButton[variant="primary"]:disabled { background: @secondary@; color: @mutedText@; }
QPushButton[variant="destructive"], QToolButton[variant="destructive"] { background: @danger@; color: #ffffff; }
QPushButton[variant="destructive"]:hover, QToolButton[variant="destructive"]:hover { background: @dangerHover@; }
QPushButton[variant="outline"], QToolButton[variant="outline"] { background: transparent; border: 2px solid @border@; }
QPushButton[variant="outline"]:hover, QToolButton[variant="outline"]:hover { background: @hover@; }
QPushButton[variant="outline"]:checked, QToolButton[variant="outline"]:checked { background: @accentSoft@; border: 2px solid @accent@; font-weight: 600; }
QPushButton[variant="outline"][focusRing="true"], QToolButton[variant="outline"][focusRing="true"] { border: 2px solid @focus@; }
QPushButton[variant="ghost"], QToolButton[variant="ghost"] { background: transparent; }
QPushButton[variant="ghost"]:hover, QToolButton[variant="ghost"]:hover { background: @hover@; }
QPushButton[variant="ghost"][focusRing="true"], QToolButton[variant="ghost"][focusRing="true"] { border: 2px solid @focus@; }
QPushButton[buttonSize="sm"], QToolButton[buttonSize="sm"] { padding: 3px 9px; font-size: 13px; border-radius: 6px; }
QPushButton[buttonSize="icon"], QToolButton[buttonSize="icon"] { padding: 4px; border-radius: 6px; }
QFrame[role="banner"] QPushButton { background: transparent; color: @warningText@; border: 2px solid @warningText@; }
QFrame[role="banner"] QPushButton:hover { background: @hover@; }
QFrame[role="banner"] QPushButton[focusRing="true"] { border: 2px solid @focus@; }

QToolButton[variant="nav"] {
    background: transparent; border: 2px solid transparent; border-radius: 8px; padding: 6px 8px;
    text-align: left; font-weight: 500; color: @text@;
}
QToolButton[variant="nav"][iconOnly="true"] { padding: 6px 0px; }
QToolButton[variant="nav"]:hover { background: @hover@; }
QToolButton[variant="nav"]:checked { background: @selection@; color: @text@; font-weight: 600; }
QToolButton[variant="nav"][focusRing="true"] { border: 2px solid @focus@; }

QToolButton[variant="tab"] {
    background: transparent; border: 2px solid transparent; border-radius: 8px; padding: 7px 10px; font-weight: 500;
}
QToolButton[variant="tab"]:hover { background: @hover@; }
QToolButton[variant="tab"]:checked { background: @selection@; font-weight: 600; }
QToolButton[variant="tab"][focusRing="true"] { border: 2px solid @focus@; }

QToolButton[variant="preview"] { background: transparent; border: 2px solid @border@; border-radius: 12px; padding: 8px; }
QToolButton[variant="preview"]:hover { background: @hover@; }
QToolButton[variant="preview"]:checked { border: 2px solid @accent@; background: @accentSoft@; }
QToolButton[variant="preview"][focusRing="true"] { border: 2px solid @text@; }

QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox {
    background: @inputBg@; color: @text@; border: 1px solid @inputBorder@; border-radius: 8px; padding: 6px 10px;
    selection-background-color: @accent@; selection-color: @accentText@;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus { border: 2px solid @focus@; padding: 5px 9px; }
QLineEdit:disabled { color: @mutedText@; }
QLineEdit[role="mono"] { font-family: @mono@; font-size: 13px; }

QComboBox { background: @inputBg@; border: 1px solid @inputBorder@; border-radius: 8px; padding: 6px 30px 6px 10px; combobox-popup: 0; }
QComboBox:hover { background: @hover@; }
QComboBox[focusRing="true"], QComboBox:on { border: 2px solid @focus@; padding: 5px 29px 5px 9px; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 28px; border: none; background: transparent; }
QComboBox::down-arrow { image: url(:/icons/combo-arrow.svg); width: 14px; height: 14px; }
QComboBox QAbstractItemView {
    background: @surface@; color: @text@; border: 1px solid @border@; padding: 0px;
    selection-background-color: @selection@; selection-color: @text@; outline: none;
}
QComboBox QAbstractItemView::item { min-height: 30px; padding: 0px 10px; }
QFrame#slashCommandList { background: @surface@; border: 1px solid @border@; border-radius: 8px; }
QListWidget#slashCommandEntries { background: transparent; border: none; outline: none; }
QListWidget#slashCommandEntries::item { padding: 5px 8px; border-radius: 6px; color: @text@; }
QListWidget#slashCommandEntries::item:selected { background: @selection@; color: @text@; }

QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid @inputBorder@; border-radius: 4px; background: @inputBg@; }
QCheckBox::indicator:checked { background: @accent@; border-color: @accent@; }
QCheckBox:focus { outline: none; }

QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @border@; border-radius: 3px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: @mutedText@; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: @border@; border-radius: 3px; min-width: 32px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

QMenu { background: @surface@; color: @text@; border: 1px solid @border@; border-radius: 8px; padding: 4px; }
QMenu::item { padding: 6px 24px 6px 10px; border-radius: 6px; }
QMenu::item:selected { background: @hover@; }
QMenu::separator { height: 1px; background: @border@; margin: 4px 6px; }

QProgressBar { background: @muted@; border: none; border-radius: 4px; height: 8px; text-align: center; color: transparent; }
QProgressBar::chunk { background: @accent@; border-radius: 4px; }
QSlider::groove:horizontal { background: @border@; height: 6px; border-radius: 3px; }
QSlider::handle:horizontal { background: @surface@; border: 2px solid @accent@; width: 14px; margin: -6px 0; border-radius: 9px; }
QSlider::sub-page:horizontal { background: @accent@; border-radius: 3px; }
QSlider:focus { outline: none; }
QSlider[focusRing="true"]::handle:horizontal { background: @focus@; border: 2px solid @focus@; }
)CSS");

    // The order of replacement does not matter: a token such as @accent@ ends at its closing '@',
    // so it is never found inside @accentHover@, and none of the values contain '@'.
    for (auto it = v.constBegin(); it != v.constEnd(); ++it)
        css.replace(QLatin1Char('@') + it.key() + QLatin1Char('@'), it.value());
    return css;
}
