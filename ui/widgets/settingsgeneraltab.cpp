/*
 * Builds the General settings page: a bordered group of rows for the output folder, the
 * sound-on-complete switch, the version, the language and the support address, with separators
 * between them. Every visible string comes from I18n in retranslate, which runs again on each
 * localeChanged; the engine's values are drawn by showEngineSettings on each
 * EngineSettingsStore::changed. Each time the page is shown it refreshes icons and texts and
 * starts a fresh engine load. Saving the folder and the sound choice goes through coroutines
 * started with runDetached, so no click waits on the store.
 */
#include "settingsgeneraltab.h"

#include "accessiblerole.h"
#include "asynctask.h"
#include "enginesettingsstore.h"
#include "focusring.h"
#include "i18n.h"
#include "iconset.h"
#include "shellservices.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtDebug>

namespace {

// An on/off switch drawn in the palette's colours; keyboard-operable like any button.
class ToggleSwitch : public QAbstractButton
{
public:
    // Checkable, so clicked(bool) carries the new state and isChecked picks the track colour; the
    // fixed 44x26 size is what the geometry in paintEvent is worked out for.
    explicit ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(44, 26);
    }

protected:
    // On the 44x26 widget the track is the 40x20 rectangle at (2,3); the knob is 16 across (20 -
    // 4) and sits at x 4 when off or at x 24 (track right 42, minus 2, minus 16) when on.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPalette &pal = palette();
        const QRectF track = QRectF(rect()).adjusted(2, 3, -2, -3);
        // The focus ring is drawn first, 1px inside the widget edge with a radius of 12 (26 / 2 -
        // 1), so the track and knob paint over its inner part.
        if (FocusRing::isShown(this)) {
            painter.setPen(QPen(pal.color(QPalette::Highlight), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0 - 1,
                                    height() / 2.0 - 1);
        }
        painter.setPen(Qt::NoPen);
        QColor off = pal.color(QPalette::Mid);
        painter.setBrush(isChecked() ? pal.color(QPalette::Highlight) : off);
        // Set before both the track and the knob, so a disabled switch shows both at half
        // strength.
        painter.setOpacity(isEnabled() ? 1.0 : 0.5);
        painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        const qreal d = track.height() - 4;
        const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
        painter.setBrush(QColor(Qt::white));
        painter.drawEllipse(QRectF(x, track.top() + 2, d, d));
    }
};

// The "role" property is a plain dynamic property with no behaviour here; word wrap lets long
// translations grow the row downward instead of widening it.
QLabel *makeLabel(QWidget *parent, const char *role)
{
    auto *label = new QLabel(parent);
    label->setProperty("role", QString::fromLatin1(role));
    label->setWordWrap(true);
    return label;
}

// One row of the group: a title and a hint on the left, a control on the right.
QFrame *makeRow(QWidget *parent, QWidget *title, QLabel *hint, QWidget *control,
                QBoxLayout **extraOut = nullptr)
{
    // The hint and the control are optional; a null hint or control just leaves that slot out.
    auto *row = new QFrame(parent);
    row->setProperty("role", QStringLiteral("row"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(title);
    if (hint)
        texts->addWidget(hint);
    layout->addLayout(texts, 1);
    if (control)
        layout->addWidget(control, 0, Qt::AlignVCenter);
    // The title labels the control for screen readers (drop-downs are named by their value).
    if (auto *label = qobject_cast<QLabel *>(title); label && control)
        label->setBuddy(control);
    // Hands the row's horizontal layout back so a caller can add more beside the control; none of
    // the rows here ask for it.
    if (extraOut)
        *extraOut = layout;
    return row;
}

// A bare QFrame whose look comes only from its role property.
QFrame *separator(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setProperty("role", QStringLiteral("separator"));
    return line;
}

} // namespace

// The stores, services, I18n and log are kept as references, so the page relies on each of them
// outliving it; pickFolder is the one place that guards the engine store with a QPointer.
SettingsGeneralTab::SettingsGeneralTab(EngineSettingsStore &engine, ShellServices &services,
                                       I18n &i18n, DiagnosticsLog &log, QString supportEmail,
                                       QWidget *parent)
    : QWidget(parent), m_engine(engine), m_services(services), m_i18n(i18n), m_log(log),
      m_supportEmail(std::move(supportEmail))
{
    setObjectName(QStringLiteral("generalTab"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(16);

    m_description = makeLabel(this, "muted");
    layout->addWidget(m_description);

    // The rows have no margins or spacing between them, so only the separator frames divide one
    // row from the next.
    auto *group = new QFrame(this);
    group->setObjectName(QStringLiteral("generalGroup"));
    group->setProperty("role", QStringLiteral("group"));
    auto *rows = new QVBoxLayout(group);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    layout->addWidget(group);
    // The stretch keeps the group at the top of the page however tall the scroll area gets.
    layout->addStretch(1);

    // Output folder: title and hint above a field with the folder button.
    {
        auto *row = new QFrame(group);
        row->setProperty("role", QStringLiteral("row"));
        auto *v = new QVBoxLayout(row);
        v->setContentsMargins(16, 14, 16, 14);
        v->setSpacing(2);
        m_outputLabel = makeLabel(row, "title");
        m_outputHint = makeLabel(row, "hint");
        v->addWidget(m_outputLabel);
        v->addWidget(m_outputHint);
        auto *h = new QHBoxLayout;
        h->setSpacing(8);
        h->setContentsMargins(0, 8, 0, 0);
        m_outputField = new QLineEdit(row);
        m_outputField->setObjectName(QStringLiteral("outputPathField"));
        m_outputField->setProperty("role", QStringLiteral("mono"));
        // The path is changed only through the folder button; its text is always shownOutputPath,
        // rewritten on each engine change.
        m_outputField->setReadOnly(true);
        m_outputField->setFocusPolicy(Qt::StrongFocus);
        // As high as the button beside it.
        m_outputField->setFixedHeight(36);
        h->addWidget(m_outputField, 1);
        m_folderButton = new QToolButton(row);
        m_folderButton->setObjectName(QStringLiteral("pickFolderButton"));
        m_folderButton->setProperty("variant", QStringLiteral("outline"));
        m_folderButton->setProperty("buttonSize", QStringLiteral("icon"));
        m_folderButton->setIconSize(QSize(18, 18));
        m_folderButton->setFocusPolicy(Qt::StrongFocus);
        m_folderButton->setFixedSize(36, 36);
        // The click does not wait for the folder dialog; the task runs on by itself with m_log and
        // a tag for runDetached.
        connect(m_folderButton, &QToolButton::clicked, this, [this] {
            runDetached(pickFolder(), m_log, QStringLiteral("[Settings] pick folder"));
        });
        h->addWidget(m_folderButton);
        v->addLayout(h);
        m_outputError = makeLabel(row, "error");
        m_outputError->setObjectName(QStringLiteral("outputPathError"));
        m_outputError->setWordWrap(true);
        // Stays hidden until showEngineSettings finds an outputPathError.
        m_outputError->hide();
        v->addWidget(m_outputError);
        rows->addWidget(row);
    }
    rows->addWidget(separator(group));

    m_soundLabel = makeLabel(group, "title");
    m_soundHint = makeLabel(group, "hint");
    auto *toggle = new ToggleSwitch(group);
    toggle->setObjectName(QStringLiteral("soundOnCompleteSwitch"));
    // An on/off switch is heard as a check box, the nearest role there is.
    AccessibleRole::set(toggle, QAccessible::CheckBox);
    // Hidden until the engine's config has loaded, since there is no saved value to show before
    // then; showEngineSettings shows it.
    toggle->hide();
    m_soundSwitch = toggle;
    // clicked is only emitted by user action, not by the setChecked in showEngineSettings, so
    // drawing a loaded value never writes it back to the engine.
    connect(m_soundSwitch, &QAbstractButton::clicked, this, [this](bool on) {
        runDetached(m_engine.setPlaySoundOnComplete(on), m_log,
                    QStringLiteral("[Settings] save sound"));
    });
    rows->addWidget(makeRow(group, m_soundLabel, m_soundHint, m_soundSwitch));
    rows->addWidget(separator(group));

    // The update checker replaces this row's contents where in-app updates are allowed.
    {
        auto *title = makeLabel(group, "title");
        m_versionTitle = title;
        m_versionText = makeLabel(group, "hint");
        m_versionText->setObjectName(QStringLiteral("versionText"));
        // Beta testers see which track they are on.
        m_betaBadge = new QLabel(QStringLiteral("Beta"), group);
        m_betaBadge->setObjectName(QStringLiteral("betaBadge"));
        m_betaBadge->setProperty("role", QStringLiteral("badge"));
        m_betaBadge->setVisible(false);
        auto *titleLine = new QWidget(group);
        auto *titleLayout = new QHBoxLayout(titleLine);
        titleLayout->setContentsMargins(0, 0, 0, 0);
        titleLayout->setSpacing(8);
        titleLayout->addWidget(title);
        titleLayout->addWidget(m_betaBadge);
        titleLayout->addStretch();
        // There is no control and titleLine is not a QLabel, so this row gets no buddy.
        m_versionRow = makeRow(group, titleLine, m_versionText, nullptr);
        m_versionRow->setObjectName(QStringLiteral("versionRow"));
        rows->addWidget(m_versionRow);
    }
    rows->addWidget(separator(group));

    m_languageLabel = makeLabel(group, "title");
    m_languageHint = makeLabel(group, "hint");
    m_languageSelect = new QComboBox(group);
    m_languageSelect->setObjectName(QStringLiteral("languageSelect"));
    m_languageSelect->setFixedWidth(180);
    m_languageSelect->setMaxVisibleItems(10);
    // Each entry shows the language's name and keeps its locale code as item data, which both the
    // activated handler and retranslate's findData use.
    for (const auto &[code, name] : m_i18n.locales())
        m_languageSelect->addItem(name, code);
    // activated fires only on a user's choice, not on the setCurrentIndex in retranslate, so
    // following a locale change does not set the locale again.
    connect(m_languageSelect, &QComboBox::activated, this,
            [this](int index) { m_i18n.setLocale(m_languageSelect->itemData(index).toString()); });
    rows->addWidget(makeRow(group, m_languageLabel, m_languageHint, m_languageSelect));
    QFrame *supportSeparator = separator(group);
    // Kept so it can be hidden together with the support row.
    rows->addWidget(supportSeparator);

    m_supportLabel = makeLabel(group, "title");
    m_supportText = makeLabel(group, "hint");
    m_supportText->setObjectName(QStringLiteral("supportText"));
    m_supportText->setTextFormat(Qt::RichText);
    m_supportText->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                           Qt::LinksAccessibleByKeyboard);
    // Links are not opened by Qt itself; linkActivated sends them through m_services.openUrl,
    // which reports failure by returning false.
    m_supportText->setOpenExternalLinks(false);
    connect(m_supportText, &QLabel::linkActivated, this, [this](const QString &link) {
        if (!m_services.openUrl(link))
            qWarning().noquote() << "[Settings] Could not open the support address";
    });
    QFrame *supportRow = makeRow(group, m_supportLabel, m_supportText, nullptr);
    supportRow->setObjectName(QStringLiteral("supportRow"));
    rows->addWidget(supportRow);
    // Without a configured address there is nothing to contact.
    supportSeparator->setVisible(!m_supportEmail.isEmpty());
    supportRow->setVisible(!m_supportEmail.isEmpty());

    connect(&m_i18n, &I18n::localeChanged, this, &SettingsGeneralTab::retranslate);
    connect(&m_engine, &EngineSettingsStore::changed, this,
            &SettingsGeneralTab::showEngineSettings);
    retranslate();
    refreshIcons();
    showEngineSettings();
}

// Re-reads every string from the current locale and ends with showEngineSettings, because the
// output error and the placeholder text are translated too.
void SettingsGeneralTab::retranslate()
{
    m_description->setText(m_i18n.t(QStringLiteral("settings.generalDesc")));
    m_outputLabel->setText(m_i18n.t(QStringLiteral("settings.outputPath")));
    m_outputHint->setText(m_i18n.t(QStringLiteral("settings.outputPathDesc")));
    m_outputField->setAccessibleName(m_i18n.t(QStringLiteral("settings.outputPath")));
    const QString openFolder = m_i18n.t(QStringLiteral("generate.audioPlayer.openFolder"));
    m_folderButton->setToolTip(openFolder);
    m_folderButton->setAccessibleName(openFolder);
    m_soundLabel->setText(m_i18n.t(QStringLiteral("settings.soundOnComplete")));
    m_soundHint->setText(m_i18n.t(QStringLiteral("settings.soundOnCompleteDesc")));
    m_soundSwitch->setAccessibleName(m_i18n.t(QStringLiteral("settings.soundOnComplete")));
    m_languageLabel->setText(m_i18n.t(QStringLiteral("settings.language")));
    m_languageHint->setText(m_i18n.t(QStringLiteral("settings.languageHint")));
    m_languageSelect->setAccessibleName(m_i18n.t(QStringLiteral("settings.language")));
    m_languageSelect->setAccessibleDescription(m_i18n.t(QStringLiteral("settings.languageHint")));
    // findData gives -1 for a locale missing from the list, and the selection is then left as it
    // was.
    const int current = m_languageSelect->findData(m_i18n.locale());
    if (current >= 0)
        m_languageSelect->setCurrentIndex(current);
    const QString version = m_services.appVersion();
    m_versionTitle->setText(m_i18n.t(QStringLiteral("settings.version")));
    // An empty appVersion shows "..." in place of the number.
    m_versionText->setText(m_i18n.t(
        QStringLiteral("settings.currentVersion"),
        {{QStringLiteral("version"), version.isEmpty() ? QStringLiteral("...") : version}}));
    m_supportLabel->setText(m_i18n.t(QStringLiteral("settings.support")));
    // The label is rich text, so the translated sentence and the address are escaped before the
    // link markup is added; an address such as a&b@x becomes a&amp;b@x.
    QString support = m_i18n.t(QStringLiteral("settings.supportDesc")).toHtmlEscaped();
    if (!m_supportEmail.isEmpty()) {
        const QString address = m_supportEmail.toHtmlEscaped();
        support += QStringLiteral(" <a href=\"mailto:%1\">%1</a>").arg(address);
    }
    m_supportText->setText(support);
    // The screen-reader name is plain text without the markup.
    m_supportText->setAccessibleName(m_i18n.t(QStringLiteral("settings.supportDesc")) +
                                     QLatin1Char(' ') + m_supportEmail);
    showEngineSettings();
}

void SettingsGeneralTab::refreshIcons()
{
    // Coloured from the page's WindowText; it is set at construction and on each show, not on a
    // theme signal.
    m_folderButton->setIcon(
        IconSet::icon(QStringLiteral("folder-open"), palette().color(QPalette::WindowText)));
}

void SettingsGeneralTab::showEngineSettings()
{
    const EngineSettingsStore::State &state = m_engine.state();
    const QString folder = m_engine.shownOutputPath();
    m_outputField->setText(folder);
    m_outputField->setToolTip(folder);
    // The error line is shown exactly when the engine state holds an outputPathError.
    m_outputError->setVisible(state.outputPathError.has_value());
    if (state.outputPathError) {
        // The engine's settings are a signed-in user's to change.
        const QString reason = state.outputPathErrorKind == EngineErrorKind::AuthRequired
                                   ? m_i18n.t(QStringLiteral("settings.signInToChange"))
                                   : *state.outputPathError;
        m_outputError->setText(m_i18n.t(QStringLiteral("settings.outputPathRefused"),
                                        {{QStringLiteral("reason"), reason}}));
    }
    // English in every locale.
    m_outputField->setPlaceholderText(state.isLoading
                                          ? m_i18n.t(QStringLiteral("settings.loading"))
                                          : QStringLiteral("Click folder icon to set path"));
    // Without a loaded config the switch is hidden, not left showing a guessed value.
    if (state.config) {
        m_soundSwitch->setChecked(state.config->playSoundOnComplete());
        m_soundSwitch->show();
    } else {
        m_soundSwitch->hide();
    }
}

// Every time the page is shown, the icons and texts are redone and a new engine load is started,
// so each opening asks for fresh state.
void SettingsGeneralTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refreshIcons();
    retranslate();
    runDetached(m_engine.load(), m_log, QStringLiteral("[Settings] load config"));
}

QCoro::Task<> SettingsGeneralTab::pickFolder()
{
    // The store outlives this tab: a folder chosen after the settings closed is still
    // saved, but nothing is touched after an interface reload took the store away.
    QPointer<EngineSettingsStore> engine(&m_engine);
    OpenDialogOptions options;
    options.directory = true;
    options.multiple = false;
    // The dialog opens at the folder currently shown, which may be empty before the config has
    // loaded.
    options.defaultPath = m_outputField->text();
    QStringList picked;
    // A failed dialog is logged and leaves picked empty, so nothing is saved.
    try {
        picked = co_await m_services.openDialog(options);
    } catch (const std::exception &error) {
        qCritical().noquote() << "Pick folder error:" << error.what();
    }
    // Only the first path is used; a null engine pointer means the store is gone, and the choice
    // is dropped.
    if (!picked.isEmpty() && engine)
        co_await engine->setOutputPath(picked.first());
}

void SettingsGeneralTab::setBetaTester(bool betaTester)
{
    m_betaBadge->setVisible(betaTester);
}

// The block is inserted just above the plain version row, which is hidden but stays in the layout;
// the group's layout must be the QVBoxLayout built in the constructor.
void SettingsGeneralTab::setVersionBlock(QWidget *block)
{
    QWidget *group = m_versionRow->parentWidget();
    auto *rows = qobject_cast<QVBoxLayout *>(group->layout());
    block->setParent(group);
    rows->insertWidget(rows->indexOf(m_versionRow), block);
    m_versionRow->hide();
    // The plain row's text must not be found beside the block's.
    m_versionRow->setObjectName(QStringLiteral("plainVersionRow"));
    m_versionText->setObjectName(QString());
    m_betaBadge->setObjectName(QString());
}
