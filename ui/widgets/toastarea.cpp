/*
 * Shows the toast service's notifications as a column of frames at the top centre of the parent
 * widget. The service drives it: toastAdded builds a frame and toastDismissed tears one down.
 * Every way a toast leaves (its timer, its close button, its action, overflow) only asks the
 * service to dismiss it, so frames are removed only in remove, when the service reports the
 * dismissal. m_items maps toast ids to frames, and m_order keeps the ids oldest first for the
 * overflow rule. An event filter on the parent recentres and raises the area whenever the parent
 * resizes or gains a child.
 */
#include "toastarea.h"

#include "i18n.h"
#include "iconset.h"
#include "theme.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtDebug>

ToastArea::ToastArea(ToastService &toasts, Theme &theme, QWidget *parent)
    : ToastArea(toasts, theme, nullptr, parent)
{}

ToastArea::ToastArea(ToastService &toasts, Theme &theme, I18n *i18n, QWidget *parent)
    : QWidget(parent), m_toasts(toasts), m_theme(theme), m_i18n(i18n)
{
    setObjectName(QStringLiteral("toastArea"));
    setAttribute(Qt::WA_NoSystemBackground);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, Top, 0, 0);
    m_layout->setSpacing(8);
    m_layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(&m_toasts, &ToastService::toastAdded, this, &ToastArea::add);
    connect(&m_toasts, &ToastService::toastDismissed, this, &ToastArea::remove);
    // Watching the parent lets follow keep the area centred and on top; without a parent the area
    // never moves.
    if (parent)
        parent->installEventFilter(this);
    if (m_i18n) {
        connect(m_i18n, &I18n::localeChanged, this, [this] {
            // On a locale change only the close buttons are renamed; the toasts' own texts come
            // from the service and stay as given.
            for (QWidget *frame : std::as_const(m_items)) {
                if (auto *close = frame->findChild<QToolButton *>(QStringLiteral("toastClose")))
                    close->setAccessibleName(closeName());
            }
        });
    }
    // Hidden until the first toast arrives.
    hide();
}

QString ToastArea::closeName() const
{
    return m_i18n ? m_i18n->t(QStringLiteral("common.close")) : QStringLiteral("Close");
}

bool ToastArea::eventFilter(QObject *watched, QEvent *event)
{
    // ChildAdded matters because a newly added sibling is stacked above the area; follow raises
    // the area again.
    if (watched == parentWidget() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded))
        follow();
    return QWidget::eventFilter(watched, event);
}

void ToastArea::follow()
{
    if (!parentWidget())
        return;
    // adjustSize runs first because the fixed-size layout derives the area's size from its toasts,
    // and centring uses that width. For example, a 1000 px parent and a 380 px area give x = (1000
    // - 380) / 2 = 310.
    adjustSize();
    move((parentWidget()->width() - width()) / 2, 0);
    raise();
}

void ToastArea::add(const Toast &toast)
{
    const Palette &palette = m_theme.palette();
    auto *frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("toast:%1").arg(toast.id));
    frame->setProperty("role", QStringLiteral("toast"));
    frame->setFixedWidth(Width);
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(14, 12, 8, 12);
    row->setSpacing(10);

    // The info look is the default. Success and Error override all three values, and any other
    // kind keeps info.
    QString iconName = QStringLiteral("info");
    QColor colour = palette.info;
    QString kind = QStringLiteral("info");
    if (toast.kind == Toast::Kind::Success) {
        iconName = QStringLiteral("circle-check");
        colour = palette.success;
        kind = QStringLiteral("success");
    } else if (toast.kind == Toast::Kind::Error) {
        iconName = QStringLiteral("circle-x");
        colour = palette.danger;
        kind = QStringLiteral("error");
    }
    frame->setProperty("kind", kind);
    auto *text = new QLabel(toast.text, frame);
    text->setObjectName(QStringLiteral("toastText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Polishing applies the style sheet's font now, so the fontMetrics below measure the font the
    // text will draw with.
    text->ensurePolished();
    // The icon sits in a box as high as the text's first line, so the two share a middle
    // whether the text takes one line or several. Everything hangs from the top.
    auto *icon = new QLabel(frame);
    icon->setObjectName(QStringLiteral("toastIcon"));
    // With a 20 px line height, for example, the box is 18 by 20 and the centred 18 px icon lines
    // up with the first line; the box never drops below 18.
    icon->setFixedSize(18, std::max(18, text->fontMetrics().height()));
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(IconSet::icon(iconName, colour).pixmap(QSize(18, 18), devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    if (toast.description.isEmpty()) {
        row->addWidget(text, 1);
    } else {
        auto *lines = new QVBoxLayout;
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        // With a description, the main text takes the title role and the description sits 2 px
        // under it.
        text->setProperty("role", QStringLiteral("title"));
        auto *description = new QLabel(toast.description, frame);
        description->setObjectName(QStringLiteral("toastDescription"));
        description->setTextFormat(Qt::PlainText);
        description->setWordWrap(true);
        description->setProperty("role", QStringLiteral("muted"));
        lines->addWidget(text);
        lines->addWidget(description);
        row->addLayout(lines, 1);
    }

    if (!toast.action.label.isEmpty()) {
        auto *action = new QPushButton(toast.action.label, frame);
        action->setObjectName(QStringLiteral("toastAction"));
        action->setProperty("variant", QStringLiteral("primary"));
        action->setProperty("buttonSize", QStringLiteral("sm"));
        // The id and a copy of the callback are captured by value, so the lambda does not depend
        // on the Toast outliving this call.
        const int id = toast.id;
        auto callback = toast.action.callback;
        connect(action, &QPushButton::clicked, this, [this, id, callback] {
            // An action's failure must not leave through the event loop.
            try {
                if (callback)
                    callback();
            } catch (const std::exception &error) {
                qWarning().noquote() << "[Toast] Action failed:" << error.what();
            }
            // Once the callback returns or throws a std::exception, the toast is dismissed either
            // way.
            m_toasts.dismiss(id);
        });
        row->addWidget(action, 0, Qt::AlignTop);
    }

    auto *close = new QToolButton(frame);
    close->setObjectName(QStringLiteral("toastClose"));
    close->setProperty("variant", QStringLiteral("ghost"));
    close->setProperty("buttonSize", QStringLiteral("icon"));
    close->setIcon(IconSet::icon(QStringLiteral("x"), palette.mutedText));
    close->setIconSize(QSize(14, 14));
    close->setAccessibleName(closeName());
    const int id = toast.id;
    connect(close, &QToolButton::clicked, this, [this, id] { m_toasts.dismiss(id); });
    row->addWidget(close, 0, Qt::AlignTop);

    // The text and description are joined with ". ", so a screen reader hears both as one name.
    frame->setAccessibleName(toast.description.isEmpty()
                                 ? toast.text
                                 : toast.text + QStringLiteral(". ") + toast.description);
    m_layout->addWidget(frame);
    frame->show();
    // Read out as it appears, as a screen reader would announce an alert.
    QAccessibleEvent alert(frame, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    // Ids are appended after the frame is shown, so the first entry of m_order is the oldest toast
    // still on screen.
    m_items.insert(toast.id, frame);
    m_order.append(toast.id);
    // An error stays long enough to be read, or heard, to the end.
    const int durationMs = toast.kind == Toast::Kind::Error && toast.durationMs > 0
                               ? std::max(toast.durationMs, MinimumErrorMs)
                               : toast.durationMs;
    if (durationMs > 0)
        QTimer::singleShot(durationMs, frame, [this, id] { m_toasts.dismiss(id); });
    // The oldest give way when too many pile up.
    while (m_order.size() > MaxVisible)
        m_toasts.dismiss(m_order.first());
    show();
    follow();
}

void ToastArea::remove(int id)
{
    // take returns null for an unknown or already removed id, so a second dismissal of the same
    // toast does nothing.
    QWidget *frame = m_items.take(id);
    if (!frame)
        return;
    m_order.removeAll(id);
    m_layout->removeWidget(frame);
    // Later, as the press that dismissed it may still be running inside it.
    frame->hide();
    frame->deleteLater();
    // When the last toast goes, the area hides; otherwise it shrinks to the remaining toasts and
    // recentres.
    if (m_items.isEmpty())
        hide();
    else
        follow();
}
