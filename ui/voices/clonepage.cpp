/*
 * The page for cloning a new voice or editing an existing one. A drop zone or file picker brings
 * in a recording, a waveform trimmer shows and cuts it, and a details form names it before it is
 * sent to the engine. Every form value lives in the shared CloneFormStore: widgets write to it,
 * and each changed signal or route change runs syncWithRoute and then refresh, which rebuilds the
 * widgets from the store. The route's edit query decides between cloning and editing, and
 * syncWithRoute loads the edited voice into the form once per route. Picking, loading, trimming
 * and saving run as detached coroutines that check a QPointer to the page after each await.
 */
#include "clonepage.h"

#include "accessiblerole.h"
#include "analytics.h"
#include "asynctask.h"
#include "clonefiles.h"
#include "diagnosticslog.h"
#include "engineservice.h"
#include "i18n.h"
#include "iconset.h"
#include "loadingindicator.h"
#include "mediafetch.h"
#include "router.h"
#include "shellservices.h"
#include "taskabandoned.h"
#include "tavroerror.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"
#include "voicestore.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <chrono>

namespace {

// Slack in seconds: a region starting within 0.01 s of 0 and ending within 0.01 s of the duration
// counts as uncut, so save sends the file as is.
constexpr double RegionTolerance = 0.01;

QString messageOf(const std::exception &error)
{
    // The message is read as UTF-8 and may be empty; applyTrim replaces an empty message with a
    // translated one.
    return QString::fromUtf8(error.what());
}

// Engine clean-up runs on its own; a failure there is the client's to log.
QCoro::Task<> cleanUp(QPointer<EngineService> client, QStringList names)
{
    // If the engine client has been destroyed, nothing is removed. The names are held by value, so
    // they outlive the caller's list.
    if (client)
        co_await client->cleanupTempFiles(std::move(names));
}

} // namespace

ClonePage::ClonePage(Services services, QWidget *parent) : QWidget(parent), m_s(services)
{
    setObjectName(QStringLiteral("clonePage"));
    // The edit id is read before any widget exists, so the first syncWithRoute and refresh at the
    // end of the constructor already know the mode.
    readRoute();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // refresh shows this indicator in place of the scroll area while a voice is loading.
    m_loading = new LoadingIndicator(m_s.theme, {}, this);
    m_loading->setObjectName(QStringLiteral("cloneLoading"));
    m_loading->hide();
    outer->addWidget(m_loading, 1, Qt::AlignCenter);

    m_scroll = new QScrollArea(this);
    // Its controls take the focus and scroll into view; the area itself is no Tab stop.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setObjectName(QStringLiteral("cloneScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(m_scroll, 1);
    m_content = new QWidget(m_scroll);
    m_content->setObjectName(QStringLiteral("cloneContent"));
    m_scroll->setWidget(m_content);
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);

    m_uploadLabel = new QLabel(m_content);
    m_uploadLabel->setProperty("role", QStringLiteral("heading"));
    layout->addWidget(m_uploadLabel);

    m_dropZone = new QFrame(m_content);
    m_dropZone->setObjectName(QStringLiteral("cloneDropZone"));
    m_dropZone->setAcceptDrops(true);
    m_dropZone->setCursor(Qt::PointingHandCursor);
    // The zone's drag, drop and click events are handled in eventFilter.
    m_dropZone->installEventFilter(this);
    auto *zoneLayout = new QVBoxLayout(m_dropZone);
    zoneLayout->setContentsMargins(24, 24, 24, 24);

    m_emptyZone = new QWidget(m_dropZone);
    auto *emptyLayout = new QVBoxLayout(m_emptyZone);
    emptyLayout->setSpacing(8);
    m_uploadIcon = new QLabel(m_emptyZone);
    emptyLayout->addWidget(m_uploadIcon, 0, Qt::AlignHCenter);
    m_selectFile = new QPushButton(m_emptyZone);
    m_selectFile->setObjectName(QStringLiteral("cloneSelectFile"));
    m_selectFile->setProperty("variant", QStringLiteral("outline"));
    m_selectFile->setAutoDefault(false);
    emptyLayout->addWidget(m_selectFile, 0, Qt::AlignHCenter);
    m_hint = new QLabel(m_emptyZone);
    m_hint->setProperty("role", QStringLiteral("muted"));
    emptyLayout->addWidget(m_hint, 0, Qt::AlignHCenter);
    m_formats = new QLabel(m_emptyZone);
    m_formats->setProperty("role", QStringLiteral("muted"));
    emptyLayout->addWidget(m_formats, 0, Qt::AlignHCenter);
    zoneLayout->addWidget(m_emptyZone);

    m_fileZone = new QWidget(m_dropZone);
    auto *fileLayout = new QHBoxLayout(m_fileZone);
    fileLayout->setSpacing(12);
    m_fileIcon = new QLabel(m_fileZone);
    fileLayout->addWidget(m_fileIcon);
    auto *fileText = new QVBoxLayout;
    m_fileName = new QLabel(m_fileZone);
    m_fileName->setObjectName(QStringLiteral("cloneFileName"));
    m_fileName->setTextFormat(Qt::PlainText);
    fileText->addWidget(m_fileName);
    m_fileSize = new QLabel(m_fileZone);
    m_fileSize->setObjectName(QStringLiteral("cloneFileSize"));
    m_fileSize->setProperty("role", QStringLiteral("muted"));
    fileText->addWidget(m_fileSize);
    fileLayout->addLayout(fileText, 1);
    m_changeFile = new QPushButton(m_fileZone);
    m_changeFile->setObjectName(QStringLiteral("cloneChangeFile"));
    m_changeFile->setProperty("variant", QStringLiteral("outline"));
    m_changeFile->setAutoDefault(false);
    fileLayout->addWidget(m_changeFile);
    zoneLayout->addWidget(m_fileZone);
    m_dropWrap = new QVBoxLayout;
    m_dropWrap->addWidget(m_dropZone);
    layout->addLayout(m_dropWrap);

    m_trimmerBox = new QVBoxLayout;
    m_trimmerBox->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_trimmerBox);
    m_warning = new QLabel(m_content);
    m_warning->setObjectName(QStringLiteral("cloneDurationWarning"));
    m_warning->setWordWrap(true);
    m_warning->hide();
    layout->addWidget(m_warning);

    m_details = new QWidget(m_content);
    m_details->setObjectName(QStringLiteral("cloneDetails"));
    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 12, 0, 0);
    details->setSpacing(8);
    m_detailsLabel = new QLabel(m_details);
    m_detailsLabel->setProperty("role", QStringLiteral("heading"));
    details->addWidget(m_detailsLabel);
    m_nameLabel = new QLabel(m_details);
    details->addWidget(m_nameLabel);
    m_name = new QLineEdit(m_details);
    m_name->setObjectName(QStringLiteral("cloneName"));
    m_nameLabel->setBuddy(m_name);
    details->addWidget(m_name);
    m_languageLabel = new QLabel(m_details);
    details->addWidget(m_languageLabel);
    m_language = new QComboBox(m_details);
    m_language->setObjectName(QStringLiteral("cloneLanguage"));
    m_languageLabel->setBuddy(m_language);
    details->addWidget(m_language);
    m_genderLabel = new QLabel(m_details);
    details->addWidget(m_genderLabel);
    auto *genders = new QHBoxLayout;
    genders->setSpacing(4);
    m_gender = new QButtonGroup(this);
    m_gender->setExclusive(true);
    // Each button carries its value in the "gender" property, which the click handler, refresh and
    // retranslate read back.
    for (const char *gender : {"female", "male", "other"}) {
        auto *button = new QPushButton(m_details);
        button->setObjectName(QStringLiteral("cloneGender:") + QLatin1String(gender));
        button->setProperty("variant", QStringLiteral("outline"));
        button->setProperty("gender", QLatin1String(gender));
        button->setCheckable(true);
        // The radio button role lets assistive tools treat the three buttons as one exclusive
        // choice.
        AccessibleRole::set(button, QAccessible::RadioButton);
        button->setAutoDefault(false);
        m_gender->addButton(button);
        genders->addWidget(button);
    }
    genders->addStretch(1);
    details->addLayout(genders);
    layout->addWidget(m_details);

    m_actions = new QWidget(m_content);
    auto *actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 12, 0, 0);
    actions->addStretch(1);
    m_cancel = new QPushButton(m_actions);
    m_cancel->setObjectName(QStringLiteral("cloneCancel"));
    m_cancel->setProperty("variant", QStringLiteral("outline"));
    m_cancel->setAutoDefault(false);
    actions->addWidget(m_cancel);
    m_save = new QPushButton(m_actions);
    m_save->setObjectName(QStringLiteral("cloneSave"));
    m_save->setProperty("variant", QStringLiteral("primary"));
    m_save->setAutoDefault(false);
    actions->addWidget(m_save);
    layout->addWidget(m_actions);
    layout->addStretch(1);

    // Both buttons use the same action; pickFile itself refuses to start while a dialog is already
    // open.
    const auto pick = [this] {
        runDetached(pickFile(), m_s.log, QStringLiteral("[ClonePage] pick file"));
    };
    connect(m_selectFile, &QPushButton::clicked, this, pick);
    connect(m_changeFile, &QPushButton::clicked, this, pick);
    // textEdited fires only on user edits, so refresh's own setText does not write back into the
    // store.
    connect(m_name, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_s.form.setName(text); });
    // activated fires only on a user choice; the item data holds the language code, not the label.
    connect(m_language, &QComboBox::activated, this,
            [this](int index) { m_s.form.setLanguage(m_language->itemData(index).toString()); });
    connect(m_gender, &QButtonGroup::buttonClicked, this, [this](QAbstractButton *button) {
        m_s.form.setGender(button->property("gender").toString());
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // Cancel is ignored during a save, so a save in flight is never followed by a reset of its
        // form.
        if (!m_saving)
            finishAndLeave();
    });
    connect(m_save, &QPushButton::clicked, this, [this] {
        // m_saving is set at the start of save, so a second click before the button is disabled
        // cannot start a second save.
        if (!m_save->isEnabled() || m_saving)
            return;
        runDetached(save(), m_s.log, QStringLiteral("[ClonePage] save"));
    });
    // Return in the name submits the form, as it does in every form on the web.
    connect(m_name, &QLineEdit::returnPressed, m_save, [this] {
        if (m_save->isEnabled())
            m_save->click();
    });

    // syncWithRoute runs first because it may reset the form or start a load; refresh then shows
    // the result.
    connect(&m_s.form, &CloneFormStore::changed, this, [this] {
        syncWithRoute();
        refresh();
    });
    connect(&m_s.router, &Router::pathChanged, this, [this] {
        // The edit id must be re-read before syncWithRoute compares it with the form.
        readRoute();
        syncWithRoute();
        refresh();
    });
    connect(&m_s.i18n, &I18n::localeChanged, this, &ClonePage::retranslate);
    connect(&m_s.theme, &Theme::themeChanged, this, &ClonePage::restyle);

    retranslate();
    restyle();
    // On a route with an edit id, this first sync can already start loading the voice.
    syncWithRoute();
    refresh();
}

ClonePage::~ClonePage() = default;

void ClonePage::readRoute()
{
    const QString path = m_s.router.currentPath();
    const qsizetype mark = path.indexOf(u'?');
    // Cleared first, so any path other than "/clone?edit=<id>" with a non-empty id means cloning;
    // "/clone?edit=a%20b" gives "a b".
    m_editId.reset();
    if (mark >= 0 && path.left(mark) == u"/clone") {
        const QString id = QUrlQuery(path.mid(mark + 1))
                               .queryItemValue(QStringLiteral("edit"), QUrl::FullyDecoded);
        if (!id.isEmpty())
            m_editId = id;
    }
}

void ClonePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window; the title is set only when the app itself shows the page.
    if (!event->spontaneous())
        m_s.titles.setTitleKey(m_editId ? QStringLiteral("createVoice.editTitle")
                                        : QStringLiteral("nav.clone"));
}

void ClonePage::navigateLater(const QString &path, bool replace, const QString &onlyFrom)
{
    // The app root replaces the page the moment the path changes, so never from inside one
    // of its own handlers.
    QPointer<Router> router(&m_s.router);
    // With the router as context, the call is dropped if the router is destroyed before it runs;
    // the QPointer covers the same case inside the lambda.
    QTimer::singleShot(0, &m_s.router, [router, path, replace, onlyFrom] {
        // A non-empty onlyFrom cancels the move once the user is on another path; save passes the
        // path it started from.
        if (!router || (!onlyFrom.isEmpty() && router->currentPath() != onlyFrom))
            return;
        if (replace)
            router->replace(path);
        else
            router->navigate(path);
    });
}

void ClonePage::syncWithRoute()
{
    // m_syncing stops re-entry, because form.reset below emits changed, which calls this again.
    // m_loadingVoice keeps the load's own setters from triggering a sync.
    if (m_syncing || m_loadingVoice)
        return;
    const CloneFormState &s = m_s.form.state();
    // Only these three inputs matter, so changes such as typing a name, which also emit changed,
    // return at the next test.
    const auto seen = std::make_tuple(m_editId, s.loadedEditId, s.audioUrl);
    if (m_seen && *m_seen == seen)
        return;
    m_seen = seen;
    m_syncing = true;
    const auto done = qScopeGuard([this] { m_syncing = false; });

    if (!m_editId) {
        // Coming back to the plain clone page resumes an unfinished edit; an edit whose
        // voice had no clip has nothing worth resuming.
        if (s.loadedEditId && s.audioUrl)
            navigateLater(QStringLiteral("/clone?edit=") + *s.loadedEditId, true);
        else if (s.loadedEditId)
            m_s.form.reset();
        return;
    }
    // The form already holds this voice, for example after returning to the page, so its unsaved
    // edits are kept and nothing is loaded.
    if (s.loadedEditId == m_editId)
        return;
    m_s.form.reset();
    // After finishAndLeave or a save has finished, a route change no longer starts a load.
    if (!m_finished)
        runDetached(loadVoice(*m_editId), m_s.log, QStringLiteral("[ClonePage] load voice"));
}

QCoro::Task<> ClonePage::loadVoice(QString voiceId)
{
    QPointer<ClonePage> self(this);
    // The flag is set before refresh so the indicator shows, and so the setters below do not
    // re-enter syncWithRoute.
    m_loadingVoice = true;
    refresh();
    std::optional<Voice> voice;
    QString failure;
    try {
        voice = co_await m_s.client.getVoice(voiceId);
    } catch (const std::exception &error) {
        failure = messageOf(error);
    }
    // If the page is gone, the form is left alone and the flags are never touched.
    if (!self)
        co_return;
    if (voice) {
        CloneFormStore &form = m_s.form;
        form.setName(voice->name);
        // A missing language or gender becomes empty: the language box shows its placeholder and
        // no gender button is checked.
        form.setLanguage(voice->language.value_or(QString()));
        form.setGender(voice->gender.value_or(QString()));
        // A voice without a preview keeps audioUrl unset, and syncWithRoute then treats leaving
        // the page as leaving nothing to resume.
        if (voice->preview_url)
            form.setAudioUrl(*voice->preview_url);
        // This is set last, so the form claims the voice only after all its fields are in.
        form.setLoadedEditId(voiceId);
    } else {
        m_s.toasts.error(m_s.i18n.t(QStringLiteral("common.error")), failure);
        // A failed load shows the error and goes back to the library rather than an empty edit
        // form.
        navigateLater(QStringLiteral("/voices"), false);
    }
    // Whichever way it went, the same route and form do not load the voice again.
    m_loadingVoice = false;
    refresh();
}

bool ClonePage::acceptFile(const CloneAudioFile &file)
{
    // The check is repeated here because picked files never pass through the drop zone's check.
    switch (CloneFiles::check(file.name, file.size)) {
    case CloneFiles::Verdict::TooLarge:
        m_s.toasts.error(m_s.i18n.t(QStringLiteral("createVoice.upload.fileTooLarge")),
                         m_s.i18n.t(QStringLiteral("createVoice.upload.maxSize")));
        return false;
    case CloneFiles::Verdict::UnsupportedFormat:
        m_s.toasts.error(m_s.i18n.t(QStringLiteral("createVoice.upload.invalidFormat")),
                         m_s.i18n.t(QStringLiteral("createVoice.upload.formats")));
        return false;
    case CloneFiles::Verdict::Accepted:
        break;
    }
    CloneFormStore &form = m_s.form;
    // Both stay cleared until the new trimmer's ready signal sets them.
    m_duration = 0;
    m_tooLong = false;
    // The region of the clip shown before means nothing for this one.
    form.setTrimStart(0);
    form.setTrimEnd(0);
    form.setFile(file);
    // A fresh address every time makes refreshTrimmer rebuild, even when the same file is chosen
    // again.
    form.setAudioUrl(CloneFormStore::newObjectUrl());
    // The file's name fills only an empty name field: "interview.mp3" gives "interview".
    if (form.state().name.isEmpty())
        form.setName(CloneFiles::withoutExtension(file.name));
    return true;
}

QCoro::Task<> ClonePage::pickFile()
{
    // A second click while the system dialog is up is ignored rather than opening another dialog.
    if (m_pickerOpen) {
        qInfo().noquote() << "[ClonePage] File picker already open, ignoring";
        co_return;
    }
    QPointer<ClonePage> self(this);
    ShellServices &shell = m_s.shell;
    m_pickerOpen = true;
    std::optional<CloneAudioFile> picked;
    try {
        OpenDialogOptions options;
        options.filters = {
            DialogFilter{QStringLiteral("Audio Files"), CloneFiles::acceptedExtensions()}};
        const QStringList paths = co_await shell.openDialog(options);
        // A cancelled dialog returns no paths, and the page is checked for being gone before the
        // file is read.
        if (self && !paths.isEmpty()) {
            const QString path = paths.first();
            const QByteArray bytes = co_await shell.readFile(path);
            const QString name = CloneFiles::fileNameOfPath(path);
            // The picked file is read whole; acceptFile then applies the size and format rules to
            // this byte count.
            picked = CloneAudioFile{name, bytes.size(), bytes, CloneFiles::mediaType(name)};
        }
    } catch (const std::exception &error) {
        // Errors are only logged: picked stays empty and the form is unchanged.
        qWarning().noquote() << "[ClonePage] File picker error:" << messageOf(error);
    }
    if (!self)
        co_return;
    m_pickerOpen = false;
    if (picked)
        acceptFile(*picked);
    // The system's dialog leaves the window without the keyboard: it comes back to the form,
    // at the name once a file is in.
    if (isVisible()) {
        // Focus goes to the name field if the form is shown, otherwise to the change button, and
        // otherwise to the select button.
        QWidget *next = m_name->isVisibleTo(this)         ? static_cast<QWidget *>(m_name)
                        : m_changeFile->isVisibleTo(this) ? m_changeFile
                                                          : m_selectFile;
        activateWindow();
        next->setFocus(Qt::OtherFocusReason);
    }
}

bool ClonePage::eventFilter(QObject *watched, QEvent *event)
{
    // Events of other watched objects go to the default handling.
    if (watched != m_dropZone)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto *drag = static_cast<QDragEnterEvent *>(event);
        // Only drags that carry URLs are accepted and highlighted; returning true still keeps
        // other drags from the zone's default handling.
        if (drag->mimeData()->hasUrls()) {
            drag->acceptProposedAction();
            setDropHighlight(true);
        }
        return true;
    }
    case QEvent::DragMove:
        // The proposed action is accepted again on every move.
        static_cast<QDragMoveEvent *>(event)->acceptProposedAction();
        return true;
    case QEvent::DragLeave:
        setDropHighlight(false);
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        setDropHighlight(false);
        const QList<QUrl> urls = drop->mimeData()->urls();
        // Only the first URL is used, and only when it is a local file; anything else is dropped
        // without a message.
        if (urls.isEmpty() || !urls.first().isLocalFile())
            return true;
        drop->acceptProposedAction();
        const QString path = urls.first().toLocalFile();
        const QFileInfo info(path);
        // The size comes from the file system, so an oversized drop is refused without reading it.
        CloneAudioFile file{info.fileName(), info.size(), {}, CloneFiles::mediaType(path)};
        // Refused by size before a byte is read.
        if (CloneFiles::check(file.name, file.size) == CloneFiles::Verdict::Accepted) {
            QFile source(path);
            // An unreadable file is only logged; no toast appears.
            if (!source.open(QIODevice::ReadOnly)) {
                qWarning().noquote() << "[ClonePage] Dropped file unreadable:" << path;
                return true;
            }
            file.data = source.readAll();
            // The size is replaced by the byte count actually read.
            file.size = file.data.size();
        }
        // A refused file arrives here with no bytes, so acceptFile shows the matching error toast.
        acceptFile(file);
        return true;
    }
    case QEvent::MouseButtonPress:
        // Taken here so the release comes back to the zone: a click anywhere on it picks.
        event->accept();
        return true;
    case QEvent::MouseButtonRelease:
        // A left-button release opens the picker unless a save is running.
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton && !m_saving)
            runDetached(pickFile(), m_s.log, QStringLiteral("[ClonePage] pick file"));
        return true;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void ClonePage::setDropHighlight(bool on)
{
    // The same state needs no restyle.
    if (m_dropHighlight == on)
        return;
    m_dropHighlight = on;
    restyle();
}

void ClonePage::refreshTrimmer()
{
    const CloneFormState &s = m_s.form.state();
    // A trimmer is shown for a file in memory, or when editing a voice with an audio address. On
    // plain /clone without a file, a leftover address shows nothing.
    const bool show = s.file.has_value() || (m_editId && s.audioUrl);
    const std::optional<QString> url = show ? s.audioUrl : std::nullopt;
    // The same address keeps the existing trimmer and its state. acceptFile and applyTrim set new
    // addresses, which forces a rebuild.
    if (m_trimmer && m_trimmerUrl == url && url)
        return;
    if (m_trimmer) {
        // Its clip is gone from the form: nothing it still reports may land there.
        m_trimmer->disconnect(this);
        m_trimmer->hide();
        // deleteLater leaves destruction to the event loop, so any of the trimmer's calls still on
        // the stack finish first.
        m_trimmer->deleteLater();
        m_trimmer = nullptr;
    }
    m_trimmerUrl = url;
    if (!show)
        return;
    WaveformTrimmer::Source source;
    if (s.file)
        source.data = s.file->data;
    else
        source.url = QUrl(*s.audioUrl);
    WaveformTrimmer::Options options;
    options.enableTrimming = true;
    // The region comes from the form, so it survives leaving the page and an interface reload.
    options.initialStart = s.trimStart;
    options.initialEnd = s.trimEnd;
    options.trimOffered = true;
    m_duration = 0;
    m_tooLong = false;
    m_trimmer = new WaveformTrimmer(std::move(source), options, m_s.i18n, m_s.theme, m_s.media,
                                    m_s.log, m_content);
    m_trimmerBox->addWidget(m_trimmer);
    connect(m_trimmer, &WaveformTrimmer::ready, this, [this](double duration) {
        m_duration = duration;
        // Example: a 45 s clip is over the 30 recommended seconds, so the warning shows.
        m_tooLong = duration > CloneFiles::RecommendedSeconds;
        // An end of 0 means unset and becomes the whole clip; an end restored from the form is
        // kept.
        if (m_s.form.state().trimEnd == 0)
            m_s.form.setTrimEnd(duration);
        refresh();
    });
    connect(m_trimmer, &WaveformTrimmer::regionChanged, this, [this](double start, double end) {
        // The two setters each persist and may each signal; the region is held only in the store.
        m_s.form.setTrimStart(start);
        m_s.form.setTrimEnd(end);
    });
    connect(m_trimmer, &WaveformTrimmer::trimRequested, this, [this](double start, double end) {
        runDetached(applyTrim(start, end), m_s.log, QStringLiteral("[ClonePage] trim"));
    });
}

void ClonePage::refresh()
{
    const CloneFormState &s = m_s.form.state();
    const bool editing = m_editId.has_value();
    m_loading->setVisible(m_loadingVoice);
    m_scroll->setVisible(!m_loadingVoice);

    // This matches refreshTrimmer's condition, so the file row and the trimmer appear together.
    const bool hasAudio = s.file.has_value() || (editing && s.audioUrl);
    m_emptyZone->setVisible(!hasAudio);
    m_fileZone->setVisible(hasAudio);
    if (s.file) {
        m_fileName->setText(s.file->name);
        // The size is shown in binary megabytes: 3,145,728 bytes shows "3.00 MB".
        m_fileSize->setText(QString::number(double(s.file->size) / (1024.0 * 1024.0), 'f', 2) +
                            QStringLiteral(" MB"));
        m_fileSize->show();
    } else {
        // Without a file, an edited voice shows its name, or a generic label when the name is
        // blank.
        m_fileName->setText(
            s.name.isEmpty() ? m_s.i18n.t(QStringLiteral("createVoice.existingAudio")) : s.name);
        m_fileSize->hide();
    }

    refreshTrimmer();
    // The warning shows only while a trimmer exists and its clip runs over the recommended length.
    m_warning->setVisible(m_trimmer && m_tooLong);

    // When editing, the details show even without a clip, since the voice can be renamed alone.
    const bool formShown = s.file.has_value() || editing;
    m_details->setVisible(formShown);
    m_actions->setVisible(formShown);
    // The text is set only when it differs, so the cursor is not reset while the user types.
    if (m_name->text() != s.name)
        m_name->setText(s.name);
    refreshLanguages();
    // No button is checked for a voice without a gender.
    m_gender->setExclusive(false);
    for (QAbstractButton *button : m_gender->buttons())
        button->setChecked(button->property("gender").toString() == s.gender);
    m_gender->setExclusive(true);

    // Saving needs a non-blank trimmed name and, when cloning, a file; an edit may save without
    // new audio.
    m_save->setEnabled(!m_saving && !s.name.trimmed().isEmpty() && (editing || s.file.has_value()));
    m_cancel->setEnabled(!m_saving);
    m_selectFile->setEnabled(!m_saving);
    m_changeFile->setEnabled(!m_saving);
}

void ClonePage::refreshLanguages()
{
    const QString current = m_s.form.state().language;
    // Rebuilt only when the choice or the interface's language changes, not per keystroke
    // in the name field.
    const QString key = m_s.i18n.locale() + u'/' + current;
    // Example key: "en/fr" for an English interface with French chosen.
    if (key == m_languagesFor)
        return;
    m_languagesFor = key;
    // The blocker keeps the clear, the adds and setCurrentIndex from emitting the box's change
    // signals.
    const QSignalBlocker blocker(m_language);
    m_language->clear();
    for (const auto &[code, label] : CloneFiles::cloneLanguageChoices(m_s.i18n))
        m_language->addItem(label, code);
    m_language->setPlaceholderText(m_s.i18n.t(QStringLiteral("common.select")));
    if (current.isEmpty()) {
        // An index of -1 shows the placeholder text.
        m_language->setCurrentIndex(-1);
        return;
    }
    int index = m_language->findData(current);
    if (index < 0) {
        // A voice in a language it could not be cloned in keeps it; shown as its code.
        m_language->addItem(current, current);
        index = m_language->count() - 1;
    }
    m_language->setCurrentIndex(index);
}

void ClonePage::retranslate()
{
    const I18n &i18n = m_s.i18n;
    m_uploadLabel->setText(i18n.t(QStringLiteral("createVoice.upload.label")));
    m_dropZone->setAccessibleName(i18n.t(QStringLiteral("createVoice.upload.dropZone")));
    m_selectFile->setText(i18n.t(QStringLiteral("createVoice.upload.button")));
    m_hint->setText(i18n.t(QStringLiteral("createVoice.upload.hint")));
    m_formats->setText(i18n.t(QStringLiteral("createVoice.upload.formats")));
    m_changeFile->setText(i18n.t(QStringLiteral("createVoice.upload.change")));
    m_warning->setText(i18n.t(QStringLiteral("createVoice.upload.durationWarning")));
    m_detailsLabel->setText(i18n.t(QStringLiteral("createVoice.metadata.label")));
    m_nameLabel->setText(i18n.t(QStringLiteral("createVoice.name.label")));
    m_name->setPlaceholderText(i18n.t(QStringLiteral("createVoice.name.placeholder")));
    m_languageLabel->setText(i18n.t(QStringLiteral("voice.language._label")));
    m_genderLabel->setText(i18n.t(QStringLiteral("voice.gender._label")));
    for (QAbstractButton *button : m_gender->buttons())
        button->setText(
            i18n.t(QStringLiteral("voice.gender.") + button->property("gender").toString()));
    m_cancel->setText(i18n.t(QStringLiteral("common.cancel")));
    m_save->setText(i18n.t(QStringLiteral("createVoice.save")));
    m_loading->setText(i18n.t(QStringLiteral("common.loading")));
    // The title is set only while the page is visible; otherwise showEvent sets it on the next
    // show.
    if (isVisible())
        m_s.titles.setTitle(i18n.t(m_editId ? QStringLiteral("createVoice.editTitle")
                                            : QStringLiteral("nav.clone")));
    // refresh updates the text that depends on the state, such as the existing-audio label and the
    // language list, which is keyed by locale.
    refresh();
}

void ClonePage::restyle()
{
    const Palette &palette = m_s.theme.palette();
    m_uploadIcon->setPixmap(
        IconSet::icon(QStringLiteral("upload"), palette.mutedText).pixmap(QSize(32, 32)));
    m_fileIcon->setPixmap(
        IconSet::icon(QStringLiteral("file-audio"), palette.accent).pixmap(QSize(28, 28)));
    QColor tint = palette.accent;
    // The drop highlight uses the accent colour at 6% opacity.
    tint.setAlphaF(0.06f);
    // Dragging a file over the zone outlines it in the primary colour and grows it a little.
    const int inset = m_dropHighlight ? 0 : 4;
    // The zone normally sits 4 px inside its wrapper; during a drag the margin drops to 0, so it
    // grows by 4 px on each side.
    m_dropWrap->setContentsMargins(inset, inset, inset, inset);
    m_dropZone->setStyleSheet(
        QStringLiteral("QFrame#cloneDropZone { border: 2px dashed %1; border-radius: 12px; "
                       "background: %2; }")
            .arg(m_dropHighlight ? palette.accent.name() : palette.border.name(),
                 m_dropHighlight ? tint.name(QColor::HexArgb) : QStringLiteral("transparent")));
    m_warning->setStyleSheet(QStringLiteral("QLabel#cloneDurationWarning { color: %1; }")
                                 .arg(palette.warningText.name()));
}

void ClonePage::finishAndLeave()
{
    // Set first, so the sync run by the reset below starts no voice load.
    m_finished = true;
    CloneFormStore &form = m_s.form;
    // The temp names are taken before the reset, which would otherwise discard them.
    const QStringList temp = form.clearTempFiles();
    if (!temp.isEmpty())
        runDetached(cleanUp(&m_s.client, temp), m_s.log, QStringLiteral("[ClonePage] cleanup"));
    form.reset();
    // This must follow the reset, because reset's persist writes the entry again.
    form.removeStoredState();
    navigateLater(QStringLiteral("/voices"), false);
}

QCoro::Task<> ClonePage::applyTrim(double start, double end)
{
    QPointer<ClonePage> self(this);
    // The trimmer is captured at the start; if it is replaced meanwhile, this pointer becomes null
    // once it is deleted, and its busy state is not touched.
    QPointer<WaveformTrimmer> trimmer(m_trimmer);
    if (trimmer)
        trimmer->setTrimBusy(true);
    EngineService &client = m_s.client;
    MediaFetch &media = m_s.media;
    // A copy, so form changes during the awaits do not change what is trimmed.
    const CloneFormState state = m_s.form.state();
    QString failure;
    try {
        AudioUpload source;
        if (state.file) {
            source = {state.file->name, state.file->data, state.file->type};
        } else {
            // When editing without a new file, the voice's own audio is fetched from its address
            // and named after the voice: "My voice" gives "My voice.wav", and a blank name gives
            // "voice.wav".
            const QString base = state.name.trimmed();
            const QString prefix = QStringLiteral("Failed to fetch audio");
            const QByteArray body = co_await media.fetch(QUrl(state.audioUrl.value_or(QString())),
                                                         prefix, std::chrono::minutes(2));
            source = {(base.isEmpty() ? QStringLiteral("voice") : base) + QStringLiteral(".wav"),
                      body, QStringLiteral("audio/wav")};
        }
        // The page is checked after every await; once it is gone, nothing more is done.
        if (!self)
            co_return;
        const TrimResult result = co_await client.trimAudio(source, start, end);
        if (!self)
            co_return;
        // The engine returns a path that is appended to its API base.
        const QUrl trimmedUrl(client.getApiBase() + result.audio_path);
        const QString prefix = QStringLiteral("Failed to fetch trimmed audio");
        const QByteArray trimmed =
            co_await media.fetch(trimmedUrl, prefix, std::chrono::minutes(2));
        if (!self)
            co_return;
        CloneFormStore &form = m_s.form;
        // The trimmed clip starts with an unset region, which the new trimmer's ready signal fills
        // with its full length.
        form.setTrimStart(0);
        form.setTrimEnd(0);
        // Example: "take.mp3" becomes "take_trim.wav".
        form.setFile(CloneAudioFile{CloneFiles::withoutExtension(source.fileName) +
                                        QStringLiteral("_trim.wav"),
                                    trimmed.size(), trimmed, QStringLiteral("audio/wav")});
        // A new address makes refreshTrimmer rebuild with the trimmed clip.
        form.setAudioUrl(CloneFormStore::newObjectUrl());
        // The last path segment is the engine's name for the clip, such as "clip.wav" from
        // "a/b/clip.wav"; it is kept for removal when the form finishes.
        const QString temp = result.audio_path.section(u'/', -1);
        if (!temp.isEmpty())
            form.addTempFile(temp);
    } catch (const std::exception &error) {
        failure = messageOf(error);
        // An empty exception message is replaced by a translated generic one.
        if (failure.isEmpty())
            failure = m_s.i18n.t(QStringLiteral("createVoice.unknownError"));
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        qWarning().noquote() << "[ClonePage] Trim failed:" << failure;
        m_s.toasts.error(m_s.i18n.t(QStringLiteral("common.error")),
                         m_s.i18n.t(QStringLiteral("createVoice.trimFailed")) + failure);
    }
    // The busy state is cleared whether the trim worked or not, provided the trimmer still exists.
    if (trimmer)
        trimmer->setTrimBusy(false);
}

QCoro::Task<> ClonePage::save()
{
    QPointer<ClonePage> self(this);
    // The save outlives the page if the user moves on: it still lands, and the form, the
    // library and the route follow; only the page's own state needs the page.
    QPointer<CloneFormStore> form(&m_s.form);
    QPointer<VoiceStore> voices(&m_s.voices);
    QPointer<ToastService> toasts(&m_s.toasts);
    QPointer<Analytics> analytics(&m_s.analytics);
    QPointer<EngineService> client(&m_s.client);
    QPointer<DiagnosticsLog> log(&m_s.log);
    I18n *i18n = &m_s.i18n; // lives as long as the toast service
    MediaFetch &media = m_s.media;

    // The state is snapshotted, so edits made while the save runs are not sent.
    const CloneFormState state = m_s.form.state();
    const std::optional<QString> editId = m_editId;
    const bool isEdit = editId.has_value();
    // The starting path is kept so the move back to the library happens only if the user is still
    // here.
    const QString savedFrom = m_s.router.currentPath();
    // A duration of 0, meaning the trimmer never became ready, disables the cut below.
    const double duration = m_duration;
    // An edit's form holds a file only when the user brought one (the voice's own audio is
    // shown from its address), so a file in the form is always sent, even after the page
    // was left and opened again.
    const bool sendFile = state.file.has_value();
    // Setting m_saving and then calling refresh disables the save, cancel and file buttons for the
    // length of the save.
    m_saving = true;
    refresh();
    analytics->capture(QStringLiteral("voice_clone_started"),
                       {{QStringLiteral("is_edit"), isEdit},
                        {QStringLiteral("language"), state.language},
                        {QStringLiteral("gender"), state.gender}});

    QString failure;
    QString success;
    try {
        std::optional<AudioUpload> audio;
        if (sendFile) {
            audio = AudioUpload{state.file->name, state.file->data, state.file->type};
            // Example: with a 40 s clip, a region of 0.005 to 39.995 s is sent whole, while an end
            // of 30 s is cut first.
            const bool cut = duration > 0 && (state.trimStart > RegionTolerance ||
                                              state.trimEnd < duration - RegionTolerance);
            if (cut) {
                const TrimResult result =
                    co_await client->trimAudio(*audio, state.trimStart, state.trimEnd);
                // The client may be destroyed while the trim is awaited.
                if (!client)
                    throw TavroError(QStringLiteral("The engine client is gone"));
                const QUrl trimmedUrl(client->getApiBase() + result.audio_path);
                const QString prefix = QStringLiteral("Failed to fetch trimmed audio");
                const QByteArray trimmed =
                    co_await media.fetch(trimmedUrl, prefix, std::chrono::minutes(2));
                // The cut clip is sent as WAV under the original name with a "trimmed_" prefix.
                audio = AudioUpload{QStringLiteral("trimmed_") + state.file->name, trimmed,
                                    QStringLiteral("audio/wav")};
            }
        }
        if (!client)
            throw TavroError(QStringLiteral("The engine client is gone"));
        if (isEdit) {
            VoiceChanges changes;
            changes.name = state.name.trimmed();
            changes.language = state.language;
            changes.gender = state.gender;
            // With no audio, the edit changes only the name, language and gender.
            changes.file = audio;
            co_await client->updateVoice(*editId, changes);
            success = QStringLiteral("createVoice.updated");
        } else {
            // A new clone without audio goes to the failure path.
            if (!audio)
                throw TavroError(QStringLiteral("Cloning failed"));
            co_await client->cloneVoice(state.name.trimmed(), *audio, state.language, state.gender);
            success = QStringLiteral("createVoice.created");
        }
    } catch (const std::exception &error) {
        failure = messageOf(error);
    }

    // An empty success key means the save failed; the failure text may itself be empty.
    if (success.isEmpty()) {
        if (analytics)
            analytics->capture(
                QStringLiteral("voice_clone_failed"),
                {{QStringLiteral("is_edit"), isEdit}, {QStringLiteral("error"), failure}});
        if (toasts)
            toasts->error(i18n->t(QStringLiteral("common.error")), failure);
        // The page's own state is reset only while the page exists.
        if (self) {
            m_saving = false;
            refresh();
        }
        co_return;
    }

    if (toasts)
        toasts->success(i18n->t(QStringLiteral("common.success")), i18n->t(success));
    if (analytics)
        analytics->capture(QStringLiteral("voice_clone_completed"),
                           {{QStringLiteral("is_edit"), isEdit},
                            {QStringLiteral("language"), state.language},
                            {QStringLiteral("gender"), state.gender}});
    // Set before the form reset below, so the sync it triggers starts no voice load.
    if (self)
        m_finished = true;
    if (form) {
        const QStringList temp = form->clearTempFiles();
        // The clean-up is skipped if the log is gone, since runDetached needs it.
        if (!temp.isEmpty() && log)
            runDetached(cleanUp(client, temp), *log, QStringLiteral("[ClonePage] cleanup"));
        form->reset();
        // Removed after the reset, whose persist would otherwise write the entry again.
        form->removeStoredState();
    }
    // The library fetch is awaited, so the route changes only after it ends.
    if (voices)
        co_await voices->fetchVoices(true);
    // A user who has moved on meanwhile (to another page, or to this page for another voice)
    // is not taken back to the library.
    if (!self)
        co_return;
    m_saving = false;
    // Passing savedFrom means that if the route changed during the save, no navigation happens.
    navigateLater(QStringLiteral("/voices"), false, savedFrom);
}
