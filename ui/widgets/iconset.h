#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// Lucide icons from the resources (":/icons/<name>.svg"), drawn in one colour of the
// theme's palette. Icons are rendered at whatever size a widget asks for, so they stay
// sharp on high-density screens.
namespace IconSet {

// An unknown name gives a null icon (and a warning once per name). A disabled control draws
// it faded, or in disabledColor when one is given (an icon in a light colour on a primary
// button would vanish on the grey of a disabled one).
QIcon icon(const QString &name, const QColor &color, const QColor &disabledColor = {});

// The SVG text of an icon with its stroke set to the colour; empty when unknown.
QByteArray tintedSvg(const QString &name, const QColor &color);

} // namespace IconSet
