#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAccessible>
#include <QComboBox>
#include <QDialog>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

// What a screen-reader user would meet on a screen, as Qt's accessibility interfaces tell
// it to the platform's bridge: every control the keyboard reaches has a name (in Chinese
// when the interface is), a role that says what it is, and drop-down lists a linked label;
// no scroll area is a Tab stop of its own. Returns one line per problem, none when sound.
namespace AccessibilityCheck {

inline QString describe(const QWidget *w)
{
    return QStringLiteral("%1 (%2)").arg(w->objectName(),
                                         QString::fromLatin1(w->metaObject()->className()));
}

inline bool hasCjk(const QString &text)
{
    static const QRegularExpression cjk(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    return text.contains(cjk);
}

inline QStringList problems(QWidget *root, const QString &locale,
                            const QStringList &englishByDesign = {})
{
    QStringList out;
    // Every dialog of the application keeps the focus while it is open.
    if (auto *dialog = qobject_cast<QDialog *>(root)) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(dialog);
        if (!iface || !iface->state().modal)
            out << describe(dialog) + QStringLiteral(": a modal dialog not heard as modal");
        else if (iface->text(QAccessible::Name).trimmed().isEmpty())
            out << describe(dialog) + QStringLiteral(": a dialog without a name");
    }
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : widgets) {
        if (!w->isVisible() || w->visibleRegion().isEmpty() || !(w->focusPolicy() & Qt::TabFocus) ||
            !w->isEnabled() || w->focusProxy())
            continue;
        const bool scrollArea = qobject_cast<QAbstractScrollArea *>(w) &&
                                !qobject_cast<QAbstractItemView *>(w) &&
                                !qobject_cast<QTextEdit *>(w) && !qobject_cast<QPlainTextEdit *>(w);
        if (scrollArea) {
            out << describe(w) + QStringLiteral(": a scroll area in the Tab order");
            continue;
        }
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
        if (!iface) {
            out << describe(w) + QStringLiteral(": no accessible interface");
            continue;
        }
        const QString name = iface->text(QAccessible::Name).trimmed();
        const QAccessible::Role role = iface->role();
        if (auto *combo = qobject_cast<QComboBox *>(w)) {
            // On Linux a drop-down is named by its value; its label comes by relation.
            if (iface->relations(QAccessible::Label).isEmpty())
                out << describe(w) + QStringLiteral(": a drop-down without a linked label");
            Q_UNUSED(combo);
        } else if (name.isEmpty()) {
            out << describe(w) + QStringLiteral(": no name");
        } else if (locale == u"zh" && !englishByDesign.contains(w->objectName()) && !hasCjk(name)) {
            out << describe(w) + QStringLiteral(": named \"%1\" in Chinese").arg(name);
        }
        if (role == QAccessible::Client || role == QAccessible::Border ||
            role == QAccessible::Grouping || role == QAccessible::Pane ||
            role == QAccessible::NoRole)
            out << describe(w) + QStringLiteral(": a Tab stop with the role %1").arg(int(role));
        // A role the code chose must be the one heard.
        if (const QVariant chosen = w->property("tavroAccessibleRole");
            chosen.isValid() && chosen.toInt() != int(role))
            out << describe(w) + QStringLiteral(": heard as role %1, not %2")
                                     .arg(int(role))
                                     .arg(chosen.toInt());
        // A checkable button reads as a check box only when it is one, or was told to (an
        // on/off switch); otherwise it is Qt's default for a toggled tab or choice.
        if (auto *button = qobject_cast<QAbstractButton *>(w);
            button && button->isCheckable() && role == QAccessible::CheckBox &&
            !w->inherits("QCheckBox") && w->property("tavroAccessibleRole") != int(role))
            out << describe(w) + QStringLiteral(": a choice read as a check box");
    }
    return out;
}

} // namespace AccessibilityCheck
