/*
 * Gives chosen widgets an accessibility role, expanded, modal or current state, a hidden buddy
 * label or a value scale by storing each as a dynamic property on the widget. A factory installed
 * once per process reads those properties whenever Qt asks for a widget's interface. It returns
 * the scaled slider interface for a slider with a scale, the role interface for any widget with a
 * role, and nothing otherwise, so Qt falls back to its own. Setters that change which interface is
 * built drop one Qt already built, while setExpanded and setCurrent announce their changes with
 * state-change events.
 */
#include "accessiblerole.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVariant>
#include <QWidget>

namespace {

// Dynamic property names that carry each setting from the AccessibleRole setters to the interfaces
// the factory builds later.
const char *const RoleProperty = "tavroAccessibleRole";
const char *const ExpandedProperty = "tavroAccessibleExpanded";
const char *const ModalProperty = "tavroAccessibleModal";
const char *const HiddenLabelProperty = "tavroHiddenLabel";
const char *const CurrentProperty = "tavroAccessibleCurrent";
const char *const ScaleProperty = "tavroAccessibleScale";
const char *const DecimalsProperty = "tavroAccessibleDecimals";

// Qt's generic widget interface with the role asked for, plus what a button gives a screen
// reader when the widget is one: its text as the name, its checked state, and Press.
class RoleInterface : public QAccessibleWidget
{
public:
    RoleInterface(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override
    {
        // The button's text is used only when Qt's generic interface gives no name, so an explicit
        // accessible name still wins.
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty())
            if (const QAbstractButton *b = button())
                text = b->text();
        return text;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        if (const QAbstractButton *b = button(); b && b->isCheckable()) {
            state.checkable = true;
            state.checked = b->isChecked();
            // For a tab or a list item, the checked button is also reported as selected, which is
            // how those roles mark the chosen entry.
            if (role() == QAccessible::PageTab || role() == QAccessible::ListItem)
                state.selected = b->isChecked();
        }
        // An invalid property means the widget was never made expandable, so neither flag is
        // reported; once set, exactly one of expanded and collapsed is true.
        const QVariant expanded = widget()->property(ExpandedProperty);
        if (expanded.isValid()) {
            state.expandable = true;
            state.expanded = expanded.toBool();
            state.collapsed = !expanded.toBool();
        }
        if (widget()->property(ModalProperty).toBool())
            state.modal = true;
        // The current marker is read after the button's checked state, so for a tab or list item
        // it overrides the selected flag set above, and active follows it.
        if (widget()->property(CurrentProperty).isValid()) {
            state.selectable = true;
            state.selected = widget()->property(CurrentProperty).toBool();
            state.active = state.selected;
        }
        return state;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        // Press is put first in the list, ahead of whatever actions Qt's generic interface offers.
        if (button())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString &action) override
    {
        // Press clicks the button only while it is enabled; any other action, or Press on a
        // disabled button, goes to Qt's generic handling.
        if (QAbstractButton *b = button(); b && action == pressAction() && b->isEnabled())
            b->click();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    QAbstractButton *button() const { return qobject_cast<QAbstractButton *>(widget()); }
};

// A slider heard in the units it shows rather than its steps.
class ScaledSliderInterface : public RoleInterface, public QAccessibleValueInterface
{
public:
    explicit ScaledSliderInterface(QAbstractSlider *slider)
        : RoleInterface(slider, QAccessible::Slider)
    {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // Only the value interface is answered here; every other interface type goes through the
        // role interface.
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return RoleInterface::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        // The spoken value is the scaled step count: with scale 0.1 and one decimal, a slider at
        // 37 is read as "3.7".
        if (t == QAccessible::Value)
            return QString::number(scaled(slider()->value()), 'f', decimals());
        return RoleInterface::text(t);
    }

    QVariant currentValue() const override { return scaled(slider()->value()); }
    void setCurrentValue(const QVariant &value) override
    {
        // The value is divided back into steps and rounded, so 3.74 with scale 0.1 gives 37.4,
        // then 37.
        slider()->setValue(qRound(value.toDouble() / scale()));
    }
    QVariant maximumValue() const override { return scaled(slider()->maximum()); }
    QVariant minimumValue() const override { return scaled(slider()->minimum()); }
    QVariant minimumStepSize() const override { return scaled(slider()->singleStep()); }

private:
    QAbstractSlider *slider() const { return static_cast<QAbstractSlider *>(widget()); }
    double scale() const { return widget()->property(ScaleProperty).toDouble(); }
    int decimals() const { return widget()->property(DecimalsProperty).toInt(); }
    double scaled(int steps) const { return steps * scale(); }
};

QAccessibleInterface *factory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    // Sliders are checked first, so a slider with a scale gets the value interface with the Slider
    // role even if it also carries a role property.
    if (auto *slider = qobject_cast<QAbstractSlider *>(widget);
        slider && widget->property(ScaleProperty).isValid())
        return new ScaledSliderInterface(slider);
    const QVariant role = widget->property(RoleProperty);
    // Returning null lets Qt build its own interface for every widget without a role.
    if (!role.isValid())
        return nullptr;
    return new RoleInterface(widget, QAccessible::Role(role.toInt()));
}

void installFactory()
{
    // The flag keeps the factory from being installed again on every call from every widget.
    static bool installed = false;
    if (!installed) {
        installed = true;
        QAccessible::installFactory(factory);
    }
}

// Qt builds a widget's interface as soon as the widget exists (while accessibility is on),
// before its role could be told; one built from Qt's own factory is dropped so the next
// query comes to ours.
void rebuildInterface(QWidget *widget)
{
    installFactory();
    QAccessibleInterface *built = QAccessible::queryAccessibleInterface(widget);
    // A RoleInterface, including a scaled slider's, is kept; only an interface from Qt's own
    // factories is dropped.
    if (built && !dynamic_cast<RoleInterface *>(built))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(built));
}

} // namespace

namespace AccessibleRole {

void set(QWidget *widget, QAccessible::Role role)
{
    // The role is stored as an int and cast back to QAccessible::Role by the factory.
    widget->setProperty(RoleProperty, int(role));
    rebuildInterface(widget);
}

void setExpanded(QWidget *widget, bool expanded)
{
    const QVariant before = widget->property(ExpandedProperty);
    // An unchanged state is neither stored nor announced; the first call always proceeds.
    if (before.isValid() && before.toBool() == expanded)
        return;
    // A widget with no role yet is given Button, so the factory builds a RoleInterface that can
    // report expansion.
    if (!widget->property(RoleProperty).isValid())
        set(widget, QAccessible::Button);
    widget->setProperty(ExpandedProperty, expanded);
    // The event's state marks which flags changed, both expanded and collapsed here, not their new
    // values.
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

void setHiddenLabel(QWidget *control, const QString &text)
{
    // The control keeps the name itself as well; the label is what Qt reads where drop-downs take
    // their name from a buddy.
    control->setAccessibleName(text);
    auto *label = control->property(HiddenLabelProperty).value<QLabel *>();
    // The label is kept in a property, so later calls only change its text.
    if (!label) {
        label = new QLabel(control->parentWidget());
        label->setObjectName(control->objectName() + QStringLiteral("Label"));
        label->hide();
        label->setBuddy(control);
        control->setProperty(HiddenLabelProperty, QVariant::fromValue(label));
    }
    label->setText(text);
}

void setValueScale(QWidget *slider, double scale, int decimals)
{
    slider->setProperty(ScaleProperty, scale);
    slider->setProperty(DecimalsProperty, decimals);
    rebuildInterface(slider);
}

void setCurrent(QWidget *entry, bool current)
{
    const QVariant before = entry->property(CurrentProperty);
    // The property is stored before the comparison, unlike setExpanded, so it is always written;
    // only the announcements are skipped when nothing changed.
    entry->setProperty(CurrentProperty, current);
    if (before.isValid() && before.toBool() == current)
        return;
    QAccessible::State changed;
    changed.selected = true;
    changed.active = true;
    QAccessibleStateChangeEvent state(entry, changed);
    QAccessible::updateAccessibility(&state);
    // Focus is announced only when the entry becomes current, not when it stops being current.
    if (current) {
        // What a screen reader speaks: the entry as if it had the focus.
        QAccessibleEvent focus(entry, QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

void setModal(QWidget *widget)
{
    // An existing role is kept; Dialog is given only to a widget that has none.
    if (!widget->property(RoleProperty).isValid())
        set(widget, QAccessible::Dialog);
    widget->setProperty(ModalProperty, true);
}

} // namespace AccessibleRole
