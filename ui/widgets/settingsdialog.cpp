#include "settingsdialog.h"

#include "accessiblerole.h"
#include "analytics.h"
#include "appservices.h"
#include "focustrap.h"
#include "i18n.h"
#include "iconset.h"
#include "settingsgeneraltab.h"
#include "settingsstore.h"
#include "theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

struct TabInfo
{
    QString id;
    QString labelKey;
    QString icon;
};

const QList<TabInfo> &tabInfos()
{
    static const QList<TabInfo> infos{
        {SettingsStore::AccountTab, QStringLiteral("settings.account"), QStringLiteral("user")},
        {SettingsStore::AppearanceTab, QStringLiteral("settings.appearance"),
         QStringLiteral("paintbrush")},
        {SettingsStore::GeneralTab, QStringLiteral("settings.general"), QStringLiteral("globe")},
        {SettingsStore::ModelTab, QStringLiteral("settings.model"), QStringLiteral("database")},
    };
    return infos;
}

constexpr int Radius = 12;
constexpr int ShadowSize = 24;

// What a tab shows until a feature fills it: its icon and a line saying what will be there.
QWidget *placeholder(const QString &icon, const QString &textKey, I18n &i18n, Theme &theme,
                     QWidget *parent)
{
    auto *widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("settingsPlaceholder"));
    auto *layout = new QVBoxLayout(widget);
    layout->setAlignment(Qt::AlignCenter);
    layout->setContentsMargins(40, 24, 40, 24);
    layout->setSpacing(12);
    auto *image = new QLabel(widget);
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);
    auto *text = new QLabel(widget);
    text->setObjectName(QStringLiteral("placeholderText"));
    text->setProperty("role", QStringLiteral("empty"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    auto refresh = [=, &i18n, &theme] {
        image->setPixmap(IconSet::icon(icon, theme.palette().mutedText)
                             .pixmap(QSize(40, 40), widget->devicePixelRatioF()));
        text->setText(i18n.t(textKey));
    };
    QObject::connect(&i18n, &I18n::localeChanged, widget, refresh);
    QObject::connect(&theme, &Theme::themeChanged, widget, refresh);
    refresh();
    widget->setMinimumHeight(240);
    return widget;
}

// The dimmed window behind the dialog, with the dialog's shadow; a press on it closes
// the dialog.
class Backdrop : public QWidget
{
public:
    Backdrop(QWidget *parent, Theme &theme, std::function<void()> onPress)
        : QWidget(parent), m_theme(theme), m_onPress(std::move(onPress))
    {
        setObjectName(QStringLiteral("settingsBackdrop"));
        hide();
    }

    void setPanel(const QRect &panel)
    {
        m_panel = panel;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), m_theme.palette().overlay);
        if (m_panel.isEmpty())
            return;
        // A soft shadow: rings of falling strength around the panel, a little lower
        // than it, as light from above would cast.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QRectF panel = QRectF(m_panel).translated(0, 6);
        for (int i = ShadowSize; i > 0; i -= 2) {
            const qreal strength = 1.0 - qreal(i) / ShadowSize;
            painter.setBrush(QColor(0, 0, 0, int(10 * strength * strength)));
            painter.drawRoundedRect(panel.adjusted(-i, -i, i, i), Radius + i, Radius + i);
        }
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        m_onPress();
    }

private:
    Theme &m_theme;
    std::function<void()> m_onPress;
    QRect m_panel;
};

} // namespace

SettingsDialog::SettingsDialog(AppServices &context,
                               const QList<QPair<QString, WidgetFactory>> &tabs, QWidget *parent)
    : QDialog(parent), m_context(context)
{
    setObjectName(QStringLiteral("settingsDialog"));
    setAttribute(Qt::WA_StyledBackground);
    setSizeGripEnabled(false);
    setModal(false);
    // Not modal to Qt, which would block the window's shortcuts, but it keeps the focus
    // while open (a focus trap), so assistive technology hears it as modal.
    AccessibleRole::setModal(this);
    // Inside the main window rather than a window of its own: its rounded panel and
    // shadow draw over the dimmed window, toasts raised from here stay above it, and the
    // window's shortcuts (Reload Interface, Quit) keep working while it has the focus.
    if (parent)
        setWindowFlags(Qt::Widget);

    auto *outer = new QHBoxLayout(this);
    // Inside the panel's border, which the style sheet draws.
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);

    auto *column = new QFrame(this);
    column->setObjectName(QStringLiteral("settingsTabColumn"));
    column->setProperty("role", QStringLiteral("tabcolumn"));
    column->setFixedWidth(TabColumnWidth);
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(12, 16, 12, 16);
    columnLayout->setSpacing(4);
    m_heading = new QLabel(column);
    m_heading->setObjectName(QStringLiteral("settingsHeading"));
    m_heading->setProperty("role", QStringLiteral("heading"));
    m_heading->setContentsMargins(8, 0, 0, 10);
    columnLayout->addWidget(m_heading);
    outer->addWidget(column);

    auto *right = new QWidget(this);
    auto *rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);
    auto *header = new QFrame(right);
    header->setProperty("role", QStringLiteral("dialogHeader"));
    header->setObjectName(QStringLiteral("settingsHeader"));
    header->setFixedHeight(56);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(24, 0, 12, 0);
    m_tabTitle = new QLabel(header);
    m_tabTitle->setObjectName(QStringLiteral("settingsTabTitle"));
    m_tabTitle->setProperty("role", QStringLiteral("heading"));
    headerLayout->addWidget(m_tabTitle, 1);
    m_close = new QToolButton(header);
    m_close->setObjectName(QStringLiteral("settingsClose"));
    m_close->setProperty("variant", QStringLiteral("ghost"));
    m_close->setProperty("buttonSize", QStringLiteral("icon"));
    m_close->setIconSize(QSize(16, 16));
    connect(m_close, &QToolButton::clicked, this, &SettingsDialog::reject);
    headerLayout->addWidget(m_close);
    rightLayout->addWidget(header);
    m_stack = new QStackedWidget(right);
    rightLayout->addWidget(m_stack, 1);
    outer->addWidget(right, 1);

    for (const TabInfo &info : tabInfos()) {
        auto *button = new QToolButton(column);
        button->setObjectName(QStringLiteral("settingsTab:") + info.id);
        button->setProperty("variant", QStringLiteral("tab"));
        button->setCheckable(true);
        AccessibleRole::set(button, QAccessible::PageTab);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(16, 16));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setFocusPolicy(Qt::StrongFocus);
        const QString id = info.id;
        connect(button, &QToolButton::clicked, this, [this, id] { chooseTab(id); });
        columnLayout->addWidget(button);
        m_tabButtons.insert(info.id, button);

        auto *scroll = new QScrollArea(m_stack);
        scroll->setObjectName(QStringLiteral("settingsPage:") + info.id);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The page's own controls take the focus; the scroller is no Tab stop of its own.
        scroll->setFocusPolicy(Qt::NoFocus);
        m_stack->addWidget(scroll);
        m_pages.insert(info.id, scroll);
    }
    columnLayout->addStretch(1);

    for (const TabInfo &info : tabInfos()) {
        WidgetFactory factory;
        for (const auto &[tab, candidate] : tabs) {
            if (tab == info.id)
                factory = candidate;
        }
        // A tab no feature library fills says what it will hold.
        setTabContent(info.id, factory ? factory(nullptr)
                                       : placeholder(info.icon,
                                                     info.labelKey + QStringLiteral("Placeholder"),
                                                     m_context.i18n(), m_context.theme(), nullptr));
    }

    if (parent) {
        m_backdrop = new Backdrop(parent, m_context.theme(),
                                  [this] { m_context.settingsStore().setDialogOpen(false); });
        parent->installEventFilter(this);
    }

    connect(&m_context.settingsStore(), &SettingsStore::changed, this, &SettingsDialog::sync);
    connect(&m_context.i18n(), &I18n::localeChanged, this, &SettingsDialog::retranslate);
    connect(&m_context.theme(), &Theme::themeChanged, this, &SettingsDialog::refreshIcons);
    retranslate();
    refreshIcons();
    showTab(m_context.settingsStore().activeTab());
    sync();
}

SettingsDialog::~SettingsDialog()
{
    delete m_backdrop;
    // The open state goes with the dialog: a route that took the frame (a sign-in page) must
    // not leave the store believing it open, or it never opens again. Told from the event
    // loop: the frame that listens to the store is being destroyed around this dialog.
    SettingsStore *store = &m_context.settingsStore();
    QMetaObject::invokeMethod(
        store, [store] { store->setDialogOpen(false); }, Qt::QueuedConnection);
}

void SettingsDialog::setTabContent(const QString &tab, QWidget *content)
{
    QScrollArea *page = m_pages.value(tab);
    if (!page || !content)
        return;
    delete page->takeWidget();
    page->setWidget(content);
}

QWidget *SettingsDialog::tabContent(const QString &tab) const
{
    QScrollArea *page = m_pages.value(tab);
    return page ? page->widget() : nullptr;
}

SettingsGeneralTab *SettingsDialog::generalTab() const
{
    return qobject_cast<SettingsGeneralTab *>(tabContent(SettingsStore::GeneralTab));
}

void SettingsDialog::sync()
{
    const SettingsStore &store = m_context.settingsStore();
    if (store.isDialogOpen()) {
        showTab(store.activeTab());
        if (!isVisible()) {
            placeOverWindow();
            if (m_backdrop) {
                m_backdrop->setGeometry(m_backdrop->parentWidget()->rect());
                m_backdrop->show();
                m_backdrop->raise();
            }
            m_returnFocus = QApplication::focusWidget();
            show();
            showTab(m_shownTab);
            raise();
            activateWindow();
            // Keyboard users start on the shown tab; no ring shows until they move.
            if (QToolButton *button = m_tabButtons.value(m_shownTab))
                button->setFocus(Qt::OtherFocusReason);
        }
    } else if (isVisible()) {
        hideOverlay();
    }
}

void SettingsDialog::showTab(const QString &tab)
{
    if (!m_pages.contains(tab))
        return;
    m_shownTab = tab;
    QScrollArea *page = m_pages.value(tab);
    m_stack->setCurrentWidget(page);
    // The scroll bars were settled at whatever size the page had while hidden; ask again
    // now that it has its real size, or a needless bar stays.
    QEvent relayout(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(page, &relayout);
    for (auto it = m_tabButtons.constBegin(); it != m_tabButtons.constEnd(); ++it)
        it.value()->setChecked(it.key() == tab);
    retranslate();
}

void SettingsDialog::chooseTab(const QString &tab)
{
    showTab(tab);
    m_context.settingsStore().setActiveTab(tab);
    m_context.analytics().capture(QStringLiteral("settings_tab_changed"),
                                  QJsonObject{{QStringLiteral("tab"), tab}});
}

void SettingsDialog::reject()
{
    m_context.settingsStore().setDialogOpen(false);
    // The store may already be closed (a second Escape): make sure the window goes too.
    if (isVisible())
        hideOverlay();
}

void SettingsDialog::hideOverlay()
{
    hide();
    if (m_backdrop)
        m_backdrop->hide();
    // Back where the keyboard was before the dialog took it.
    if (m_returnFocus && m_returnFocus->isVisible())
        m_returnFocus->setFocus(Qt::OtherFocusReason);
    m_returnFocus.clear();
}

bool SettingsDialog::focusNextPrevChild(bool next)
{
    if (isWindow())
        return QDialog::focusNextPrevChild(next);
    // Tab and Backtab stay inside the dialog while the window behind it is dimmed.
    return moveFocusWithin(this, next) || QDialog::focusNextPrevChild(next);
}

void SettingsDialog::closeEvent(QCloseEvent *event)
{
    event->ignore();
    reject();
}

bool SettingsDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && m_backdrop &&
        m_backdrop->isVisible()) {
        m_backdrop->setGeometry(parentWidget()->rect());
        placeOverWindow();
    }
    return QDialog::eventFilter(watched, event);
}

void SettingsDialog::retranslate()
{
    I18n &i18n = m_context.i18n();
    const QString title = i18n.t(QStringLiteral("settings.settings"));
    setWindowTitle(title);
    setAccessibleName(title);
    setAccessibleDescription(i18n.t(QStringLiteral("settings.generalDesc")));
    m_heading->setText(title);
    const QString close = i18n.t(QStringLiteral("common.close"));
    m_close->setAccessibleName(close);
    m_close->setToolTip(QStringLiteral("%1 (Esc)").arg(close));
    for (const TabInfo &info : tabInfos()) {
        const QString label = i18n.t(info.labelKey);
        m_tabButtons.value(info.id)->setText(QLatin1Char(' ') + label);
        m_tabButtons.value(info.id)->setAccessibleName(label);
        m_pages.value(info.id)->setAccessibleName(label);
        if (info.id == m_shownTab)
            m_tabTitle->setText(label);
    }
}

void SettingsDialog::refreshIcons()
{
    const Palette &palette = m_context.theme().palette();
    for (const TabInfo &info : tabInfos())
        m_tabButtons.value(info.id)->setIcon(IconSet::icon(info.icon, palette.text));
    m_close->setIcon(IconSet::icon(QStringLiteral("x"), palette.mutedText));
    if (m_backdrop)
        m_backdrop->update();
}

void SettingsDialog::placeOverWindow()
{
    const QWidget *host = parentWidget() ? parentWidget()->window() : nullptr;
    const QSize area = host ? host->size() : QSize(1200, 800);
    const int width = std::min(MaxWidth, int(area.width() * 0.9));
    const int height = std::min(MaxHeight, int(area.height() * 0.8));
    resize(width, height);
    if (!isWindow() && parentWidget()) {
        move((parentWidget()->width() - width) / 2, (parentWidget()->height() - height) / 2);
        if (m_backdrop)
            static_cast<Backdrop *>(m_backdrop.data())->setPanel(geometry());
    } else if (host) {
        move(host->geometry().center() - QPoint(width / 2, height / 2));
    }
}
