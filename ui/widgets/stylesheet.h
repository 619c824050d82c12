#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

struct Palette;

// The application's one style sheet for a look. Widgets choose variants through dynamic
// properties rather than their own style sheets, so the whole window switches at once:
//   QPushButton/QToolButton  variant = "primary" | "secondary" | "outline" | "ghost" |
//                            "destructive" | "nav" | "tab" | "preview",
//                            buttonSize = "sm" | "icon" (not "size": that name is QWidget's
//                            own size property, which a text can never set)
//   QLabel                   role = "heading" | "title" | "muted" | "hint" | "mono" | "badge" |
//                            "empty"
//   QFrame                   role = "card" | "group" | "banner" | "toast" | "sidebar" |
//                            "titlebar" | "tabcolumn" | "separator" | "preview"
QString styleSheet(const Palette &palette);

// Inter for Latin text; for Chinese a face with a real bold (Noto Sans CJK, Microsoft
// YaHei) before WenQuanYi Micro Hei, which has one weight; then whatever the system has.
QStringList uiFontFamilies();
QStringList monoFontFamilies();
// The interface's base font (14 px).
QFont uiFont();
