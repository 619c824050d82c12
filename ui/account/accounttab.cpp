/*
 * Builds the Account tab and keeps it in step with the auth store. refresh() reads the store's
 * state and shows exactly one of the loading label, the signed-in panel or the signed-out panel,
 * and it runs again on each store change. Name edits swap the view row for the edit row and go
 * through updateProfile. An avatar comes from the shell's open dialog, or from a Qt file dialog
 * when that service is missing. It is then checked, re-encoded, uploaded to cloud storage and
 * written to the profile as a URL. After every await, a QPointer to the tab is checked before any
 * member is touched.
 */
#include "accounttab.h"

#include "accountdeletiondialog.h"
#include "asynctask.h"
#include "authstore.h"
#include "avatarimage.h"
#include "avatarview.h"
#include "cloudclient.h"
#include "i18n.h"
#include "iconset.h"
#include "router.h"
#include "shellservices.h"
#include "shownidentity.h"
#include "tavroerror.h"
#include "theme.h"
#include "toastservice.h"

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Pixel diameter handed to the AvatarView on the signed-in panel.
constexpr int AvatarDiameter = 64;

// Case-sensitive substring test on an exception message. Any of the three phrases counts as the
// shell's dialog service being absent, which sends changeAvatar to the Qt file dialog instead of
// logging an error.
bool isMissingDialogService(const QString &message)
{
    return message.contains(QLatin1String("plugin")) ||
           message.contains(QLatin1String("not available")) ||
           message.contains(QLatin1String("not a function"));
}

// One picture, from the image types the avatar rules take.
OpenDialogOptions avatarDialogOptions()
{
    // The extensions here match the fallback dialog's name filter in openFallbackPicker, so both
    // pickers offer the same file types.
    OpenDialogOptions options;
    options.multiple = false;
    options.filters = {{QStringLiteral("Image Files"),
                        {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                         QStringLiteral("webp")}}};
    return options;
}

} // namespace

// Picks one of three message keys by range. For example, 45.5 gives "45.5" seconds (one decimal).
// 725 gives 12 minutes and 5 seconds. 7380 gives 2 hours and 3 minutes (7380 mod 3600 is 180, and
// 180 / 60 is 3). Every value below 60, negatives included, takes the first branch.
QString formatUsageDuration(double seconds, const I18n &i18n)
{
    if (seconds < 60)
        return i18n.t(QStringLiteral("settings.usageDuration.seconds"),
                      {{QStringLiteral("seconds"), QString::number(seconds, 'f', 1)}});
    if (seconds < 3600) {
        const auto minutes = qint64(std::floor(seconds / 60));
        // Whole seconds after the minutes, floored, so 725.9 still shows 5 seconds. The hours
        // branch drops leftover seconds altogether.
        const auto rest = qint64(std::floor(std::fmod(seconds, 60)));
        return i18n.t(QStringLiteral("settings.usageDuration.minutesSeconds"),
                      {{QStringLiteral("minutes"), minutes}, {QStringLiteral("seconds"), rest}});
    }
    const auto hours = qint64(std::floor(seconds / 3600));
    const auto minutes = qint64(std::floor(std::fmod(seconds, 3600) / 60));
    return i18n.t(QStringLiteral("settings.usageDuration.hoursMinutes"),
                  {{QStringLiteral("hours"), hours}, {QStringLiteral("minutes"), minutes}});
}

// Both panels are built before retranslate and refreshIcons run, because those two write into the
// panels' widgets. refresh then picks which panel is visible.
AccountTab::AccountTab(const AccountViewsContext &context, QWidget *parent)
    : QWidget(parent), m_context(context)
{
    setObjectName(QStringLiteral("accountTab"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(0);

    m_loading = new QLabel(this);
    m_loading->setObjectName(QStringLiteral("accountLoading"));
    m_loading->setProperty("role", QStringLiteral("muted"));
    m_loading->setAlignment(Qt::AlignCenter);
    m_loading->setMinimumHeight(160);
    layout->addWidget(m_loading);

    buildSignedIn();
    buildSignedOut();
    layout->addWidget(m_signedIn);
    layout->addWidget(m_signedOut);
    layout->addStretch(1);

    connect(&m_context.auth, &AuthStore::changed, this, &AccountTab::onStoreChanged);
    connect(&m_context.i18n, &I18n::localeChanged, this, &AccountTab::retranslate);
    connect(&m_context.theme, &Theme::themeChanged, this, &AccountTab::refreshIcons);
    // Seeding the shown user here means the first store change for the same user does not count as
    // a switch, so it neither leaves edit mode nor fetches the profile again.
    if (const auto &user = m_context.auth.user())
        m_shownUserId = user->id();
    retranslate();
    refreshIcons();
    refresh();
}

// The dialog's host may be the enclosing window rather than this tab, so the tab deletes the
// dialog itself. data() is null once the dialog is gone, and deleting null does nothing.
AccountTab::~AccountTab()
{
    delete m_deletion.data();
}

// Three stacked parts: the profile row (the avatar beside an identity column), the statistics
// frame, and the actions row. The view row and the edit row share the identity column. Only one of
// them is visible at a time, chosen by setEditing, and the edit row starts hidden.
void AccountTab::buildSignedIn()
{
    m_signedIn = new QWidget(this);
    m_signedIn->setObjectName(QStringLiteral("accountSignedIn"));
    auto *layout = new QVBoxLayout(m_signedIn);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);

    auto *profileRow = new QHBoxLayout;
    profileRow->setSpacing(16);
    m_avatar = new AvatarView(m_context.media, m_context.theme, AvatarDiameter, m_signedIn);
    m_avatar->setObjectName(QStringLiteral("accountAvatar"));
    m_avatar->setInteractive(true);
    // The click starts changeAvatar detached; its own guards ignore clicks while a picker is open
    // or an upload runs.
    connect(m_avatar, &AvatarView::clicked, this, [this] {
        runDetached(changeAvatar(), m_context.log, QStringLiteral("[Account] change avatar"));
    });
    profileRow->addWidget(m_avatar, 0, Qt::AlignTop);

    auto *identity = new QVBoxLayout;
    identity->setSpacing(4);
    m_viewRow = new QWidget(m_signedIn);
    auto *viewLayout = new QHBoxLayout(m_viewRow);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    viewLayout->setSpacing(6);
    m_name = new QLabel(m_viewRow);
    m_name->setObjectName(QStringLiteral("accountName"));
    m_name->setProperty("role", QStringLiteral("heading"));
    m_name->setTextFormat(Qt::PlainText);
    viewLayout->addWidget(m_name);
    m_editName = new QToolButton(m_viewRow);
    m_editName->setObjectName(QStringLiteral("accountEditName"));
    m_editName->setProperty("variant", QStringLiteral("ghost"));
    m_editName->setProperty("buttonSize", QStringLiteral("icon"));
    m_editName->setIconSize(QSize(14, 14));
    m_editName->setFocusPolicy(Qt::StrongFocus);
    connect(m_editName, &QToolButton::clicked, this, [this] { setEditing(true); });
    viewLayout->addWidget(m_editName);
    viewLayout->addStretch(1);
    identity->addWidget(m_viewRow);

    m_editRow = new QWidget(m_signedIn);
    auto *editLayout = new QHBoxLayout(m_editRow);
    editLayout->setContentsMargins(0, 0, 0, 0);
    editLayout->setSpacing(8);
    m_nameField = new QLineEdit(m_editRow);
    m_nameField->setObjectName(QStringLiteral("accountNameField"));
    editLayout->addWidget(m_nameField, 1);
    m_saveName = new QPushButton(m_editRow);
    m_saveName->setObjectName(QStringLiteral("accountNameSave"));
    m_saveName->setProperty("variant", QStringLiteral("primary"));
    m_saveName->setProperty("buttonSize", QStringLiteral("sm"));
    connect(m_saveName, &QPushButton::clicked, this, [this] {
        runDetached(saveName(), m_context.log, QStringLiteral("[Account] save name"));
    });
    // Enter in the field goes through the Save button's click, so it meets the same m_saving guard
    // as a mouse click.
    connect(m_nameField, &QLineEdit::returnPressed, m_saveName, &QPushButton::click);
    editLayout->addWidget(m_saveName);
    m_cancelName = new QPushButton(m_editRow);
    m_cancelName->setObjectName(QStringLiteral("accountNameCancel"));
    m_cancelName->setProperty("variant", QStringLiteral("outline"));
    m_cancelName->setProperty("buttonSize", QStringLiteral("sm"));
    connect(m_cancelName, &QPushButton::clicked, this, [this] { setEditing(false); });
    editLayout->addWidget(m_cancelName);
    m_editRow->hide();
    identity->addWidget(m_editRow);

    m_email = new QLabel(m_signedIn);
    m_email->setObjectName(QStringLiteral("accountEmail"));
    m_email->setProperty("role", QStringLiteral("muted"));
    m_email->setTextFormat(Qt::PlainText);
    m_email->setTextInteractionFlags(Qt::TextSelectableByMouse);
    identity->addWidget(m_email);
    identity->addStretch(1);
    profileRow->addLayout(identity, 1);
    layout->addLayout(profileRow);

    auto *stats = new QFrame(m_signedIn);
    stats->setObjectName(QStringLiteral("accountStats"));
    stats->setProperty("role", QStringLiteral("group"));
    auto *statsLayout = new QVBoxLayout(stats);
    statsLayout->setContentsMargins(16, 14, 16, 14);
    statsLayout->setSpacing(10);
    m_statsTitle = new QLabel(stats);
    m_statsTitle->setProperty("role", QStringLiteral("title"));
    statsLayout->addWidget(m_statsTitle);
    // The lambda takes the member pointers by reference, so each call stores the two new labels
    // straight into the members it is given. Only the value label gets an object name.
    auto addStat = [&](QLabel *&label, QLabel *&value, const QString &name) {
        auto *row = new QHBoxLayout;
        label = new QLabel(stats);
        label->setProperty("role", QStringLiteral("muted"));
        row->addWidget(label, 1);
        value = new QLabel(stats);
        value->setObjectName(name);
        value->setProperty("role", QStringLiteral("title"));
        row->addWidget(value);
        statsLayout->addLayout(row);
    };
    addStat(m_generationsLabel, m_generations, QStringLiteral("accountTotalGenerations"));
    addStat(m_durationLabel, m_duration, QStringLiteral("accountTotalDuration"));
    layout->addWidget(stats);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_logout = new QPushButton(m_signedIn);
    m_logout->setObjectName(QStringLiteral("accountLogout"));
    m_logout->setProperty("variant", QStringLiteral("destructive"));
    // Sign-out runs detached; this handler does not switch panels itself.
    connect(m_logout, &QPushButton::clicked, this, [this] {
        runDetached(m_context.auth.signOut(false), m_context.log,
                    QStringLiteral("[Account] sign out"));
    });
    actions->addWidget(m_logout);
    actions->addStretch(1);
    m_delete = new QPushButton(m_signedIn);
    m_delete->setObjectName(QStringLiteral("accountDelete"));
    m_delete->setProperty("variant", QStringLiteral("ghost"));
    m_delete->setProperty("buttonSize", QStringLiteral("sm"));
    connect(m_delete, &QPushButton::clicked, this, &AccountTab::openDeletionDialog);
    actions->addWidget(m_delete);
    layout->addLayout(actions);
}

// Shown while no user is signed in: an icon, a heading and a button that routes to the login page.
void AccountTab::buildSignedOut()
{
    m_signedOut = new QWidget(this);
    m_signedOut->setObjectName(QStringLiteral("accountSignedOut"));
    auto *layout = new QVBoxLayout(m_signedOut);
    layout->setContentsMargins(0, 32, 0, 32);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignHCenter);
    m_signedOutIcon = new QLabel(m_signedOut);
    m_signedOutIcon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_signedOutIcon, 0, Qt::AlignHCenter);
    m_signedOutHeading = new QLabel(m_signedOut);
    m_signedOutHeading->setProperty("role", QStringLiteral("heading"));
    m_signedOutHeading->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_signedOutHeading, 0, Qt::AlignHCenter);
    m_login = new QPushButton(m_signedOut);
    m_login->setObjectName(QStringLiteral("accountLogin"));
    m_login->setProperty("variant", QStringLiteral("primary"));
    connect(m_login, &QPushButton::clicked, this,
            [this] { m_context.router.navigate(QStringLiteral("/auth/login")); });
    layout->addWidget(m_login, 0, Qt::AlignHCenter);
}

// Sets every fixed text in both panels. Tooltips copy the accessible names, so both follow the
// locale. It runs once from the constructor and again on each localeChanged. The name, e-mail and
// statistics values are written by refresh, not here.
void AccountTab::retranslate()
{
    I18n &i18n = m_context.i18n;
    m_loading->setText(i18n.t(QStringLiteral("settings.loading")));
    m_avatar->setAccessibleName(i18n.t(QStringLiteral("settings.changeAvatar")));
    m_avatar->setToolTip(m_avatar->accessibleName());
    m_editName->setAccessibleName(i18n.t(QStringLiteral("settings.editDisplayName")));
    m_editName->setToolTip(m_editName->accessibleName());
    m_nameField->setPlaceholderText(i18n.t(QStringLiteral("settings.displayName")));
    m_nameField->setAccessibleName(m_nameField->placeholderText());
    m_saveName->setText(i18n.t(QStringLiteral("common.save")));
    m_cancelName->setText(i18n.t(QStringLiteral("common.cancel")));
    m_statsTitle->setText(i18n.t(QStringLiteral("settings.usageStats")));
    m_generationsLabel->setText(i18n.t(QStringLiteral("settings.totalGenerations")));
    m_durationLabel->setText(i18n.t(QStringLiteral("settings.totalDuration")));
    m_logout->setText(i18n.t(QStringLiteral("auth.logout")));
    m_delete->setText(i18n.t(QStringLiteral("settings.deleteAccount")));
    m_signedOutHeading->setText(i18n.t(QStringLiteral("settings.account")));
    m_login->setText(i18n.t(QStringLiteral("auth.login")));
}

// Icons are tinted with the palette's muted text colour and rebuilt on each themeChanged. The
// 48-pixel pixmap is rendered at the widget's device pixel ratio.
void AccountTab::refreshIcons()
{
    const Palette &palette = m_context.theme.palette();
    m_editName->setIcon(IconSet::icon(QStringLiteral("pencil"), palette.mutedText));
    m_signedOutIcon->setPixmap(IconSet::icon(QStringLiteral("user-round"), palette.mutedText)
                                   .pixmap(QSize(48, 48), devicePixelRatioF()));
}

// Only a change of user identity leaves edit mode and fetches the profile. A sign-out gives an
// empty id, so it leaves edit mode without a fetch. Every store change then ends in refresh.
void AccountTab::onStoreChanged()
{
    const auto &user = m_context.auth.user();
    const QString userId = user ? user->id() : QString();
    if (userId != m_shownUserId) {
        m_shownUserId = userId;
        setEditing(false);
        if (!userId.isEmpty())
            runDetached(m_context.auth.refreshProfile(), m_context.log,
                        QStringLiteral("[Account] refresh profile"));
    }
    refresh();
}

// The loading label shows only while a signed-in user's profile is loading and none has arrived
// yet. A reload with a profile already present keeps the panel up. Without a profile, the fields
// fall back to an empty display name, 0 generations and 0.0 seconds.
void AccountTab::refresh()
{
    const AuthStore::State &state = m_context.auth.state();
    const bool signedIn = state.user.has_value() && !state.user->isNull();
    const bool loading = signedIn && state.isProfileLoading && !state.profile;
    m_loading->setVisible(loading);
    m_signedIn->setVisible(signedIn && !loading);
    m_signedOut->setVisible(!signedIn);
    if (!signedIn)
        return;

    const QString email = state.user->email();
    const QString displayName = state.profile ? state.profile->display_name : QString();
    m_avatar->setPicture(state.profile ? state.profile->avatar_url : QString(),
                         avatarInitial({displayName, email}));
    m_name->setText(accountDisplayName(displayName, email));
    m_email->setText(email);
    m_generations->setText(
        QString::number(state.profile ? state.profile->total_generations : qint64(0)));
    m_duration->setText(formatUsageDuration(
        state.profile ? state.profile->total_duration_seconds : 0.0, m_context.i18n));
    // Kept off while a deletion is under way. runningChanged is connected to refresh, so the
    // button follows the dialog.
    m_delete->setEnabled(!(m_deletion && m_deletion->isRunning()));
}

void AccountTab::setEditing(bool editing)
{
    m_editing = editing;
    // Opening and cancelling both start from the name shown (the stored one, or what stands in
    // for it), so that editing begins from the current name rather than an empty field.
    const auto &profile = m_context.auth.profile();
    m_nameField->setText(profile && !profile->display_name.isEmpty() ? profile->display_name
                                                                     : m_name->text());
    m_viewRow->setVisible(!editing);
    m_editRow->setVisible(editing);
    // Focus moves into the field only on opening; cancelling leaves focus where it is.
    if (editing)
        m_nameField->setFocus(Qt::OtherFocusReason);
}

// m_saving drops a second submit, from a click or Enter, while the first is pending. The Save
// button is disabled for the same span.
QCoro::Task<> AccountTab::saveName()
{
    if (m_saving)
        co_return;
    QJsonObject changes;
    const QString text = m_nameField->text();
    // An empty field leaves display_name out of the changes, so updateProfile is still called but
    // carries no name.
    if (!text.isEmpty())
        changes.insert(QStringLiteral("display_name"), text);
    m_saving = true;
    m_saveName->setEnabled(false);
    QPointer<AccountTab> self(this);
    const bool saved = co_await m_context.auth.updateProfile(changes);
    // If the tab was destroyed during the await, this returns before any member is touched.
    if (!self)
        co_return;
    m_saving = false;
    m_saveName->setEnabled(true);
    // A refusal keeps the field open with what was typed; the store has put the name back.
    if (saved)
        setEditing(false);
}

// The flag and the avatar's busy look always change together.
void AccountTab::setUploading(bool uploading)
{
    m_uploading = uploading;
    m_avatar->setBusy(uploading);
}

// Returns at once while an upload runs or a picker is already open. The window's event filter is
// moved whenever the tab's window changes, so only the current window clears the mark.
QCoro::Task<> AccountTab::changeAvatar()
{
    if (m_uploading || m_pickerOpen)
        co_return;
    m_pickerOpen = true;
    // The window's next activation clears the mark, in case the dialog never answers.
    if (QWidget *window = this->window(); window != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = window;
        window->installEventFilter(this);
    }

    ShellServices &services = m_context.services;
    QPointer<AccountTab> self(this);
    const OpenDialogOptions options = avatarDialogOptions();
    std::optional<PickedFile> picked;
    bool fallback = false;
    try {
        // Only the first path is used. The media type comes from the file name, and the bytes are
        // read through the shell service.
        const QStringList paths = co_await services.openDialog(options);
        if (!paths.isEmpty()) {
            const QString path = paths.first();
            PickedFile file;
            file.name = AvatarImage::fileNameOf(path);
            file.mediaType = AvatarImage::mediaTypeOf(file.name);
            file.bytes = co_await services.readFile(path);
            picked = std::move(file);
        }
    } catch (const std::exception &error) {
        const QString message = QString::fromUtf8(error.what());
        if (isMissingDialogService(message))
            fallback = true;
        else
            qCritical().noquote() << "Avatar picker error:" << message;
    }
    if (!self)
        co_return;
    // Cleared before the fallback dialog sets the mark again, and before the upload, which has its
    // own m_uploading guard.
    m_pickerOpen = false;
    if (fallback)
        openFallbackPicker();
    else if (picked)
        co_await uploadAvatar(std::move(*picked));
}

// The non-native Qt dialog opens without blocking and deletes itself on close. finished clears the
// mark whether a file was chosen or not.
void AccountTab::openFallbackPicker()
{
    m_pickerOpen = true;
    auto *dialog = new QFileDialog(this);
    dialog->setObjectName(QStringLiteral("accountAvatarFileDialog"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(QStringLiteral("Image Files (*.jpg *.jpeg *.png *.webp)"));
    dialog->setMimeTypeFilters({});
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::finished, this, [this] { m_pickerOpen = false; });
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) {
        QFile file(path);
        // A file that cannot be opened is logged and dropped with no toast, while the mark is
        // still cleared by finished.
        if (!file.open(QIODevice::ReadOnly)) {
            qCritical().noquote() << "Avatar picker error:" << file.errorString();
            return;
        }
        PickedFile picked;
        picked.name = AvatarImage::fileNameOf(path);
        // Like a browser's chooser, the type comes from what the file is, not only its name.
        picked.mediaType = QMimeDatabase().mimeTypeForFile(path).name();
        picked.bytes = file.readAll();
        // This lambda is not a coroutine, so the upload runs detached here, unlike the awaited
        // upload in changeAvatar.
        runDetached(uploadAvatar(std::move(picked)), m_context.log,
                    QStringLiteral("[Account] upload avatar"));
    });
    dialog->open();
}

// Maps the avatar check's verdict to an error toast and returns true only for Accepted. The size
// checked is the byte count of the whole file.
bool AccountTab::passesAvatarRules(const PickedFile &file)
{
    I18n &i18n = m_context.i18n;
    switch (AvatarImage::check(file.name, file.mediaType, file.bytes.size())) {
    case AvatarImage::Verdict::UnsupportedFormat:
        m_context.toasts.error(i18n.t(QStringLiteral("settings.avatarInvalidFormat")));
        return false;
    case AvatarImage::Verdict::TooLarge:
        m_context.toasts.error(i18n.t(QStringLiteral("settings.avatarFileTooLarge")),
                               i18n.t(QStringLiteral("settings.avatarMaxSize"),
                                      {{QStringLiteral("size"), AvatarImage::maxSizeText()}}));
        return false;
    case AvatarImage::Verdict::Accepted:
        break;
    }
    return true;
}

QCoro::Task<> AccountTab::uploadAvatar(PickedFile file)
{
    // The rules are checked before the user. A file that breaks them gets its toast even if nobody
    // is signed in, while a missing user returns silently.
    if (m_uploading)
        co_return;
    I18n &i18n = m_context.i18n;
    ToastService &toasts = m_context.toasts;
    AuthStore &auth = m_context.auth;
    if (!passesAvatarRules(file))
        co_return;
    const auto &user = auth.user();
    if (!user || user->isNull())
        co_return;
    // The id is read before any await, so the storage path stays this user's even if the store
    // changes during the upload.
    const QString userId = user->id();

    setUploading(true);
    AvatarImage::Encoded encoded;
    try {
        encoded = AvatarImage::process(file.bytes);
    } catch (const std::exception &error) {
        qCritical().noquote() << "Failed to process avatar image:" << error.what();
        toasts.error(i18n.t(QStringLiteral("settings.avatarProcessFailed")));
        setUploading(false);
        co_return;
    }

    // toasts, auth and cloud come from the context, which outlives the widget. So the result toast
    // still appears if the tab is destroyed mid-upload; only the tab's own flags wait on the self
    // check.
    const QString uploadFailed = i18n.t(QStringLiteral("settings.avatarUploadFailed"));
    const QString updated = i18n.t(QStringLiteral("settings.avatarUpdated"));
    QPointer<AccountTab> self(this);
    CloudClient &cloud = auth.cloud();
    const QString bucket = QStringLiteral("avatars");
    // For example, user id "abc" and extension "webp" give "abc/avatar.webp", so each user has one
    // avatar path.
    const QString path = userId + QStringLiteral("/avatar.") + encoded.extension;
    try {
        co_await cloud.upload(bucket, path, encoded.data, encoded.contentType, true);
        // The object keeps its path; a new address each time makes every viewer fetch it
        // again instead of showing the old picture from a cache.
        const QString url = cloud.getPublicUrl(bucket, path).toString() + QStringLiteral("?t=") +
                            QString::number(QDateTime::currentMSecsSinceEpoch());
        QJsonObject changes;
        changes.insert(QStringLiteral("avatar_url"), url);
        const bool saved = co_await auth.updateProfile(changes);
        // A refused profile update takes the same error path, log and toast as a failed upload.
        if (!saved)
            throw TavroError(QStringLiteral("The profile did not take the new avatar"));
        toasts.success(updated);
    } catch (const std::exception &error) {
        qCritical().noquote() << "Failed to upload avatar:" << error.what();
        toasts.error(uploadFailed);
    }
    // Runs after both success and failure. The picker mark is cleared too, so a new picker can
    // open.
    if (self) {
        setUploading(false);
        m_pickerOpen = false;
    }
}

// While a deletion runs, the click is ignored and that dialog stays. An idle earlier dialog is
// deleted, so each opening starts from a new one. The host is the tab itself only when the tab is
// its own top-level window.
void AccountTab::openDeletionDialog()
{
    if (m_deletion) {
        if (m_deletion->isRunning())
            return;
        delete m_deletion.data();
    }
    m_deletion = new AccountDeletionDialog(m_context, window() == this ? this : window());
    connect(m_deletion, &AccountDeletionDialog::runningChanged, this, &AccountTab::refresh);
    m_deletion->present();
}

// Only shows caused by the app, not spontaneous ones from the window system, fetch the profile
// again, and only while a user is present.
void AccountTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous() && m_context.auth.user())
        runDetached(m_context.auth.refreshProfile(), m_context.log,
                    QStringLiteral("[Account] refresh profile"));
}

void AccountTab::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Spontaneous hides, such as the window being minimised, keep the visit's state.
    if (event->spontaneous())
        return;
    // What belongs to one visit goes with it.
    if (m_editing)
        setEditing(false);
    // A running deletion is left alone; only an idle dialog is rejected.
    if (m_deletion && !m_deletion->isRunning())
        m_deletion->reject();
    m_pickerOpen = false;
}

// Any activation of the watched window clears the picker mark. The event is always passed on
// unchanged.
bool AccountTab::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watchedWindow && event->type() == QEvent::WindowActivate)
        m_pickerOpen = false;
    return QWidget::eventFilter(watched, event);
}
