#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

struct Palette;

// The application's one style sheet for a look. Widgets choose variants through dynamic
// properties rather than their own style sheets, so the whole window switches at once:
//   QPushButton/QToolButton  variant = "primary" | "secondary" | "outline" | "ghost" |
//                            "destructive" | "nav", size = "sm" | "icon"
//   QLabel                   role = "heading" | "title" | "muted" | "hint" | "mono" | "badge"
//   QFrame                   role = "card" | "group" | "banner" | "toast" | "sidebar" |
//                            "titlebar" | "tabcolumn" | "separator" | "preview"
QString styleSheet(const Palette &palette);

// Inter for Latin text, WenQuanYi Micro Hei for Chinese, then whatever the system has.
QStringList uiFontFamilies();
QStringList monoFontFamilies();
// The interface's base font (14 px).
QFont uiFont();
