#include "focusring.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QStyle>

namespace {

const char *const Property = "focusRing";

void setShown(QWidget *widget, bool shown)
{
    if (!widget || widget->property(Property).toBool() == shown)
        return;
    widget->setProperty(Property, shown);
    // Style sheet rules read dynamic properties only when the widget is polished again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Return and Enter press the focused button, as they do on the web and in dialogs; Qt's
// own buttons answer Space only outside a dialog. Check boxes and radio buttons keep Space
// alone, and a button with a shortcut of its own is left to it.
bool pressesButton(QObject *watched, const QKeyEvent *key)
{
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    auto *button = qobject_cast<QAbstractButton *>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible() ||
        qobject_cast<QCheckBox *>(button) || button->inherits("QRadioButton"))
        return false;
    button->click();
    return true;
}

class FocusRingFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn: {
            if (!watched->isWidgetType())
                break;
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            const bool keyboard = reason == Qt::TabFocusReason ||
                                  reason == Qt::BacktabFocusReason ||
                                  reason == Qt::ShortcutFocusReason;
            auto *widget = static_cast<QWidget *>(watched);
            setShown(widget, keyboard);
            if (keyboard)
                m_shown = widget;
            break;
        }
        case QEvent::FocusOut:
            if (watched->isWidgetType())
                setShown(static_cast<QWidget *>(watched), false);
            break;
        case QEvent::KeyPress:
            return pressesButton(watched, static_cast<QKeyEvent *>(event));
        case QEvent::MouseButtonPress:
            // Pointer use hides a ring that keyboard use put up.
            if (m_shown) {
                setShown(m_shown, false);
                m_shown.clear();
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    QPointer<QWidget> m_shown;
};

} // namespace

namespace FocusRing {

void install()
{
    static QPointer<QObject> filter;
    if (filter || !qApp)
        return;
    filter = new FocusRingFilter(qApp);
    qApp->installEventFilter(filter);
}

bool isShown(const QWidget *widget)
{
    return widget && widget->hasFocus() && widget->property(Property).toBool();
}

} // namespace FocusRing
