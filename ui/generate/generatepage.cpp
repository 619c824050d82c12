/*
 * Generate page: a column with the script editor, an unsupported-text banner, the character count
 * and action buttons, an error line, and a result area holding the progress card and the audio
 * player, plus a fixed-width scrolling side panel with the voice picker and model-dependent
 * settings. Widgets mirror GenerationStore state through refresh(), which runs on store, voice,
 * model, locale and auto-split changes; user edits are sent to the store or controller rather than
 * kept here. The editor and the panel are rebuilt only when what they depend on changes, and the
 * Tab order is reset after each rebuild. Pieces streamed during a job feed the player, and
 * refresh() hands playback over to the finished file.
 */
#include "generatepage.h"

#include "accessiblename.h"
#include "accessiblerole.h"
#include "analytics.h"
#include "asynctask.h"
#include "audioplayer.h"
#include "engineservice.h"
#include "exportflow.h"
#include "generationcontroller.h"
#include "generationstore.h"
#include "i18n.h"
#include "iconset.h"
#include "modelstoreview.h"
#include "openfolder.h"
#include "progresscard.h"
#include "router.h"
#include "scripteditor.h"
#include "shellservices.h"
#include "soundtags.h"
#include "taskabandoned.h"
#include "textimport.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"
#include "voicelabels.h"
#include "voicepicker.h"
#include "voicestore.h"

#include <QApplication>
#include <QClipboard>
#include <QCollator>
#include <QComboBox>
#include <QDateTime>
#include <QDebug>
#include <QDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The widgets inside root that Tab stops at, in the window's present order.
QList<QWidget *> tabStopsIn(QWidget *root)
{
    QList<QWidget *> stops;
    if (!root)
        return stops;
    // Walks the window's focus chain from the widget after root until it wraps back to root or
    // ends, keeping root's descendants that accept Tab focus; a null root gives an empty list.
    for (QWidget *w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (root->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus))
            stops << w;
    }
    return stops;
}

// Script limit in QString units: it is the editor's maxLength, it is quoted in the paste-refused
// toast, and imported text is cut to it.
constexpr int MaxScriptLength = 5000;
// Not a modified Enter: every one of those is the editor's (and some platforms match Shift
// combinations loosely, so Ctrl+Shift+Enter would take the editor's Ctrl+Enter).
const QKeySequence GenerateKeys(Qt::CTRL | Qt::Key_G);

constexpr int ColumnMaxWidth = 896; // 56rem
constexpr int PanelWidth = 320;     // 20rem
constexpr int SectionGap = 32;      // 2rem
// While a job has a start time, the elapsed label is updated at this interval.
constexpr int ElapsedStepMs = 100;

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// The "muted" property is matched by the panel's style sheet in restyle(), which gives these notes
// the muted text colour.
QLabel *hint(const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setProperty("muted", true);
    return label;
}

// Fills a choice with delivery tags, labelled from the dictionary, showing the stored one.
void fillTags(QComboBox *box, const QList<ScriptRules::DeliveryTag> &tags, const I18n &i18n)
{
    // Each item's data is the tag string itself; the activated handlers read it back and send it
    // to the store.
    for (const ScriptRules::DeliveryTag &tag : tags)
        box->addItem(i18n.t(tag.labelKey), tag.tag);
}

void showTag(QComboBox *box, const QList<ScriptRules::DeliveryTag> &tags, const QString &value)
{
    if (!box)
        return;
    // Syncing from state must not look like a user choice, so the box's signals are held while its
    // index is set.
    const QSignalBlocker blocker(box);
    // The entry shown is the one whose data equals the tag that ScriptRules::shownTag picks for
    // the stored value; if no entry matches, findData gives -1 and the box shows no selection.
    box->setCurrentIndex(box->findData(ScriptRules::shownTag(tags, value).tag));
}

} // namespace

GeneratePage::GeneratePage(Services services, QWidget *parent) : QWidget(parent), m_s(services)
{
    setObjectName(QStringLiteral("generatePage"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *mainArea = new QWidget(this);
    auto *mainLayout = new QHBoxLayout(mainArea);
    mainLayout->setContentsMargins(24, 24, 24, 24);
    m_column = new QWidget(mainArea);
    // The column grows with the window up to this width; beyond it the main area's extra space
    // stays empty.
    m_column->setMaximumWidth(ColumnMaxWidth);
    mainLayout->addWidget(m_column, 1);
    layout->addWidget(mainArea, 1);

    auto *panelScroll = new QScrollArea(this);
    panelScroll->setObjectName(QStringLiteral("generatePanel"));
    // The panel's controls take the focus; the scroll area itself is no Tab stop.
    panelScroll->setFocusPolicy(Qt::NoFocus);
    // The panel keeps its fixed width; the main area, added with stretch 1, takes the remaining
    // width.
    panelScroll->setFixedWidth(PanelWidth);
    panelScroll->setWidgetResizable(true);
    panelScroll->setFrameShape(QFrame::NoFrame);
    panelScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_panel = panelScroll;
    layout->addWidget(panelScroll);

    // The order matters: buildMain creates the column layout that rebuildEditor inserts into and
    // the player that orderTabStops reads, and rebuildPanel creates the picker that refresh()
    // reaches through refreshPanelValues().
    buildMain();
    rebuildEditor();
    rebuildPanel();
    orderTabStops();

    connect(&m_s.generation, &GenerationStore::changed, this, &GeneratePage::refresh);
    connect(&m_s.voices, &VoiceStore::changed, this, [this] {
        refreshVoices();
        refresh();
    });
    // Both rebuilds return early when nothing they depend on has changed, so on an unrelated model
    // change only refresh() does any work.
    connect(&m_s.models, &ModelStoreView::changed, this, [this] {
        rebuildEditor();
        rebuildPanel();
        orderTabStops();
        refresh();
    });
    connect(&m_s.i18n, &I18n::localeChanged, this, [this] {
        rebuildEditor();
        rebuildPanel();
        orderTabStops();
        refresh();
    });
    connect(&m_s.theme, &Theme::themeChanged, this, &GeneratePage::restyle);
    connect(&m_s.controller, &GenerationController::signInRequested, this,
            &GeneratePage::showSignIn);
    connect(&m_s.controller, &GenerationController::autoSplitChanged, this, &GeneratePage::refresh);

    m_elapsedTimer.setInterval(ElapsedStepMs);
    connect(&m_elapsedTimer, &QTimer::timeout, this, &GeneratePage::refreshElapsed);

    // Ctrl+Enter is the editor's hard break; generation takes a combination it leaves alone.
    auto *shortcut = new QShortcut(GenerateKeys, this);
    // The shortcut fires only while the focus is on this page or one of its children.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
        // The shortcut obeys the button's own rules, so it cannot start a job while Cancel is
        // showing or while the button is disabled for a blank script or an unlisted voice.
        if (m_generate->isVisible() && m_generate->isEnabled())
            m_s.controller.generate();
    });

    // The first styling and state sync; after this, the signals connected above drive both.
    restyle();
    refresh();
}

GeneratePage::~GeneratePage() = default;

void GeneratePage::buildMain()
{
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(0, 0, 0, 0);
    m_columnLayout->setSpacing(12);

    // Shown or hidden by refreshWarning(); restyle() colours it through this object name.
    m_warning = new QFrame(m_column);
    m_warning->setObjectName(QStringLiteral("unsupportedWarning"));
    auto *warningRow = new QHBoxLayout(m_warning);
    warningRow->setContentsMargins(12, 8, 12, 8);
    m_warningIcon = new QLabel(m_warning);
    m_warningIcon->setFixedSize(16, 16);
    warningRow->addWidget(m_warningIcon, 0, Qt::AlignTop);
    m_warningText = new QLabel(m_warning);
    m_warningText->setObjectName(QStringLiteral("unsupportedWarningText"));
    m_warningText->setWordWrap(true);
    warningRow->addWidget(m_warningText, 1);
    m_columnLayout->addWidget(m_warning);

    auto *bar = new QHBoxLayout;
    m_count = new QLabel(m_column);
    m_count->setObjectName(QStringLiteral("characterCount"));
    bar->addWidget(m_count);
    bar->addStretch(1);
    m_openText = new QPushButton(m_column);
    m_openText->setObjectName(QStringLiteral("openTextButton"));
    m_openText->setProperty("variant", QStringLiteral("outline"));
    m_openText->setAutoDefault(false);
    connect(m_openText, &QPushButton::clicked, this, [this] {
        // The coroutine is handed to runDetached together with the log and a tag for this action,
        // so the click handler returns at once.
        runDetached(openTextFile(), m_s.log, QStringLiteral("[GeneratePage] open text file"));
    });
    bar->addWidget(m_openText);
    m_autoSplit = new QToolButton(m_column);
    m_autoSplit->setObjectName(QStringLiteral("autoSplitButton"));
    m_autoSplit->setAutoRaise(false);
    // Whether a split is running reaches the page through autoSplitChanged, which calls refresh()
    // to enable or disable this button.
    connect(m_autoSplit, &QToolButton::clicked, this, [this] { m_s.controller.autoSplit(); });
    bar->addWidget(m_autoSplit);
    m_generate = new QPushButton(m_column);
    m_generate->setObjectName(QStringLiteral("generateButton"));
    m_generate->setProperty("variant", QStringLiteral("primary"));
    connect(m_generate, &QPushButton::clicked, this, [this] { m_s.controller.generate(); });
    bar->addWidget(m_generate);
    m_cancel = new QPushButton(m_column);
    m_cancel->setObjectName(QStringLiteral("generateCancel"));
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_s.controller.cancel(); });
    bar->addWidget(m_cancel);
    m_columnLayout->addLayout(bar);

    m_error = new QLabel(m_column);
    m_error->setObjectName(QStringLiteral("generateError"));
    m_error->setWordWrap(true);
    // Plain text, so an error message from the store is shown exactly as written and not read as
    // markup.
    m_error->setTextFormat(Qt::PlainText);
    m_columnLayout->addWidget(m_error);

    // The progress card while a job runs, the player with its result; both while the job's
    // first pieces are already heard.
    m_resultArea = new QWidget(m_column);
    auto *resultLayout = new QVBoxLayout(m_resultArea);
    resultLayout->setContentsMargins(0, 0, 0, 0);
    resultLayout->setSpacing(8);
    m_columnLayout->addWidget(m_resultArea);
    m_progress = new ProgressCard(m_s.i18n, m_s.theme, m_resultArea);
    resultLayout->addWidget(m_progress);
    m_player = new AudioPlayer(m_s.i18n, m_s.theme, m_s.analytics, m_resultArea);
    // The player's actions hold a QPointer instead of this and do nothing once the page has been
    // destroyed.
    QPointer<GeneratePage> self(this);
    m_player->setOpenFolderAction([self] {
        if (!self)
            return;
        const auto &path = self->m_s.generation.state().audioPath;
        // Without a result file on record the action does nothing.
        if (path && !path->isEmpty())
            runDetached(openFolderOrSay(self->m_s.engine, self->m_s.toasts, self->m_s.i18n, *path),
                        self->m_s.log, QStringLiteral("[GeneratePage] open folder"));
    });
    m_player->setExportAction([self] {
        if (!self)
            return;
        const auto &path = self->m_s.generation.state().audioPath;
        if (path && !path->isEmpty())
            runDetached(self->m_s.exporter.run(*path, QFileInfo(*path).completeBaseName()),
                        self->m_s.log, QStringLiteral("[GeneratePage] export"));
    });
    resultLayout->addWidget(m_player);
    connect(&m_s.controller, &GenerationController::pieceReady, this, &GeneratePage::hearPiece);
}

void GeneratePage::hearPiece(const GenerationProgress &piece)
{
    // Kept so the end of this method can tell whether the player started or stopped streaming.
    const bool wasStreaming = m_player->isStreaming();
    // Piece 1 opens a new stream and records the store's generation count, which refresh() later
    // compares to see whether this job saved a result.
    if (piece.current == 1) {
        m_player->startStream();
        m_nextPiece = 1;
        m_countAtStream = m_s.generation.state().generationCount;
    }
    // 0 means no stream has been opened for this job, or refresh() reset it when the job ended; -1
    // means an earlier piece was missed or refused. Either way, further pieces are ignored.
    if (m_nextPiece <= 0)
        return;
    // Pieces must arrive in order and be accepted: piece 1 moves the expected number to 2, but if
    // piece 3 arrives next, the stream stops taking pieces (-1).
    if (piece.current == m_nextPiece && m_player->appendStreamPiece(piece.chunkAudioPath))
        ++m_nextPiece;
    else
        m_nextPiece = -1;
    // The store's change for this chunk has refreshed the page already; only the player
    // showing up or going again needs another.
    if (m_player->isStreaming() != wasStreaming)
        refresh();
}

void GeneratePage::rebuildEditor()
{
    const ModelFamily family = m_s.controller.family();
    const QString locale = m_s.i18n.locale();
    // The placeholder, the highlight patterns and the slash command depend only on the model
    // family and the locale, so the editor is kept when both are unchanged.
    if (m_editor && family == m_editorFamily && locale == m_editorLocale)
        return;
    m_editorFamily = family;
    m_editorLocale = locale;
    ScriptEditor::Options options;
    // The new editor starts from the store's draft, so the text survives a rebuild.
    options.value = m_s.generation.state().draftText;
    // Only the Flash family has the slash command, so the placeholder that mentions it is used
    // there alone.
    options.placeholder = m_s.i18n.t(family == ModelFamily::Flash
                                         ? QStringLiteral("generate.textPlaceholder")
                                         : QStringLiteral("generate.textPlaceholderNoSlash"));
    options.maxLength = MaxScriptLength;
    options.highlightPatternSources = ScriptRules::unsupportedPatterns(family);
    options.slashCommandEnabled = family == ModelFamily::Flash;
    auto *editor = new ScriptEditor(m_s.i18n, m_s.theme, options, m_column);
    connect(editor, &ScriptEditor::textChanged, this,
            [this](const QString &text) { m_s.generation.setDraftText(text); });
    connect(editor, &ScriptEditor::pasteRefused, this, [this](qsizetype length) {
        m_s.toasts.error(m_s.i18n.t(
            QStringLiteral("generate.pasteTooLong"),
            {{QStringLiteral("max"), MaxScriptLength}, {QStringLiteral("length"), length}}));
    });
    if (m_editor) {
        // replaceWidget returns the layout item that held the old editor; the item and the old
        // editor are both deleted, and the new editor takes their place in the layout.
        delete m_columnLayout->replaceWidget(m_editor, editor);
        delete m_editor;
    } else {
        // First build: the editor goes at the top with stretch 1, so it takes the column's spare
        // height.
        m_columnLayout->insertWidget(0, editor, 1);
    }
    m_editor = editor;
}

// The Tab order reads the page as the eye does: the script, its buttons and the player, then
// the voice and its settings. The editor and the panel are rebuilt when the model or the
// language changes, and Qt puts new widgets at the end of the window's chain, so the order
// is set again after each rebuild.
void GeneratePage::orderTabStops()
{
    QList<QWidget *> order = tabStopsIn(m_editor);
    order << m_openText << m_autoSplit << m_generate << m_cancel;
    order << tabStopsIn(m_player) << tabStopsIn(m_panelBody);
    // Each neighbouring pair is linked in turn, so the list becomes one unbroken run: for [a, b,
    // c] the calls are (a, b) and then (b, c).
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
}

QWidget *GeneratePage::section(const QString &title, QWidget *body)
{
    // The section is parented to the current panel body, so it is destroyed with that body on the
    // next rebuild.
    auto *box = new QWidget(m_panelBody);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // With an empty title no heading is added, and the body stands alone.
    if (!title.isEmpty())
        layout->addWidget(heading(title, box));
    body->setParent(box);
    layout->addWidget(body);
    return box;
}

void GeneratePage::rebuildPanel()
{
    const std::optional<QString> model = m_s.controller.activeModelId();
    const QJsonObject caps = m_s.controller.capabilities();
    const QString locale = m_s.i18n.locale();
    // The rebuild is skipped when the model id, the capabilities object and the locale all match
    // the last build.
    if (m_panelBody && model == m_panelModel && caps == m_panelCaps && locale == m_panelLocale)
        return;
    m_panelModel = model;
    m_panelCaps = caps;
    m_panelLocale = locale;
    const I18n &i18n = m_s.i18n;

    auto *scroll = static_cast<QScrollArea *>(m_panel);
    // Deleting the old body destroys every widget inside it, so each member that points into it is
    // cleared; refreshPanelValues(), restyle() and showTag() test these for null when a section is
    // absent.
    delete scroll->takeWidget();
    m_language = m_emotion = m_style = nullptr;
    m_experimental = nullptr;
    m_experimentalBody = nullptr;
    m_exaggeration = nullptr;
    m_exaggerationValue = nullptr;

    // No parent for now; setWidget below makes the scroll area its owner.
    m_panelBody = new QWidget;
    m_panelBody->setObjectName(QStringLiteral("generatePanelBody"));
    auto *layout = new QVBoxLayout(m_panelBody);
    layout->setContentsMargins(20, 24, 20, 24);
    layout->setSpacing(SectionGap);

    // Created without a parent; section() reparents it into the panel body.
    m_picker = new VoicePicker(m_s.i18n, m_s.theme, m_s.toasts, m_s.media);
    connect(m_picker, &VoicePicker::voiceSelected, this, [this](const QString &voiceId) {
        m_s.generation.setSelectedVoice(voiceId);
        m_s.analytics.capture(QStringLiteral("voice_selected"),
                              {{QStringLiteral("voice_id"), voiceId}});
    });
    layout->addWidget(section(i18n.t(QStringLiteral("generate.selectVoice")), m_picker));

    // Shown only when the capabilities set this flag.
    if (caps.value(QLatin1String("supports_language_tags")).toBool()) {
        auto *body = new QWidget;
        auto *column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        m_language = new QComboBox(body);
        m_language->setObjectName(QStringLiteral("languageChoice"));
        AccessibleRole::setHiddenLabel(m_language,
                                       i18n.t(QStringLiteral("generate.language._label")));
        // "auto" stays first; the supported languages follow it, sorted by label.
        m_language->addItem(i18n.t(QStringLiteral("generate.language.auto")),
                            QStringLiteral("auto"));
        QList<QPair<QString, QString>> entries;
        for (const QJsonValue &code : caps.value(QLatin1String("supported_languages")).toArray()) {
            const QString value = code.toString();
            // Without a known label the code is shown in upper case: "xx" appears as "XX".
            entries.append(
                {VoiceLabels::languageLabel(i18n, value).value_or(value.toUpper()), value});
        }
        // Sorting follows the alphabet rules of the UI locale, not raw character codes.
        QCollator collator{QLocale(locale)};
        std::sort(entries.begin(), entries.end(), [&collator](const auto &a, const auto &b) {
            return collator.compare(a.first, b.first) < 0;
        });
        for (const auto &[label, value] : entries)
            m_language->addItem(label, value);
        // activated comes only from user choices, so the index set by refreshPanelValues() is not
        // written back; an entry with empty data is ignored.
        connect(m_language, &QComboBox::activated, this, [this](int index) {
            const QString value = m_language->itemData(index).toString();
            if (value.isEmpty())
                return;
            m_s.generation.setLanguage(value);
            m_s.analytics.capture(QStringLiteral("language_changed"),
                                  {{QStringLiteral("language"), value}});
        });
        column->addWidget(m_language);
        column->addWidget(hint(i18n.t(QStringLiteral("generate.languageHint")),
                               QStringLiteral("languageHint"), body));
        layout->addWidget(section(i18n.t(QStringLiteral("generate.language._label")), body));
    }

    // The sound buttons and the experimental settings exist only for this one model id.
    if (model == u"tavro-turbo") {
        auto *sounds = new QWidget;
        sounds->setObjectName(QStringLiteral("soundButtons"));
        auto *grid = new QGridLayout(sounds);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setSpacing(6);
        int placed = 0;
        for (const SoundTag &tag : soundTags()) {
            auto *button = new QPushButton(i18n.t(tag.labelKey), sounds);
            button->setObjectName(u"soundButton:" + tag.tag);
            button->setProperty("pill", true);
            const QString value = tag.tag;
            connect(button, &QPushButton::clicked, this, [this, value] {
                insertSound(value);
                m_s.analytics.capture(QStringLiteral("non_verbal_sound_inserted"),
                                      {{QStringLiteral("tag"), value}});
            });
            // Three buttons per row: the fifth tag (placed 4) goes to row 1, column 1.
            grid->addWidget(button, placed / 3, placed % 3);
            ++placed;
        }
        layout->addWidget(section(i18n.t(QStringLiteral("generate.nonVerbal._label")), sounds));

        auto *experimental = new QWidget;
        auto *column = new QVBoxLayout(experimental);
        column->setContentsMargins(0, 0, 0, 0);
        m_experimental = new QToolButton(experimental);
        m_experimental->setObjectName(QStringLiteral("experimentalToggle"));
        m_experimental->setText(i18n.t(QStringLiteral("generate.experimentalSettings")));
        m_experimental->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        m_experimental->setCheckable(true);
        // The open state lives in m_experimentalOpen, so it survives panel rebuilds.
        m_experimental->setChecked(m_experimentalOpen);
        AccessibleRole::setExpanded(m_experimental, m_experimentalOpen);
        m_experimental->setAutoRaise(true);
        column->addWidget(m_experimental);
        m_experimentalBody = new QWidget(experimental);
        m_experimentalBody->setObjectName(QStringLiteral("experimentalBody"));
        auto *inner = new QVBoxLayout(m_experimentalBody);
        inner->setContentsMargins(0, 8, 0, 0);
        inner->addWidget(
            heading(i18n.t(QStringLiteral("generate.emotion._label")), m_experimentalBody));
        m_emotion = new QComboBox(m_experimentalBody);
        m_emotion->setObjectName(QStringLiteral("emotionChoice"));
        AccessibleRole::setHiddenLabel(m_emotion,
                                       i18n.t(QStringLiteral("generate.emotion._label")));
        fillTags(m_emotion, ScriptRules::emotions(), i18n);
        connect(m_emotion, &QComboBox::activated, this, [this](int index) {
            const QString value = m_emotion->itemData(index).toString();
            if (value.isEmpty())
                return;
            m_s.generation.setEmotion(value);
            m_s.analytics.capture(QStringLiteral("emotion_changed"),
                                  {{QStringLiteral("emotion"), value}});
        });
        inner->addWidget(m_emotion);
        inner->addWidget(
            heading(i18n.t(QStringLiteral("generate.speakingStyle._label")), m_experimentalBody));
        m_style = new QComboBox(m_experimentalBody);
        m_style->setObjectName(QStringLiteral("speakingStyleChoice"));
        AccessibleRole::setHiddenLabel(m_style,
                                       i18n.t(QStringLiteral("generate.speakingStyle._label")));
        fillTags(m_style, ScriptRules::speakingStyles(), i18n);
        connect(m_style, &QComboBox::activated, this, [this](int index) {
            const QString value = m_style->itemData(index).toString();
            if (value.isEmpty())
                return;
            m_s.generation.setSpeakingStyle(value);
            m_s.analytics.capture(QStringLiteral("speaking_style_changed"),
                                  {{QStringLiteral("speaking_style"), value}});
        });
        inner->addWidget(m_style);
        inner->addWidget(hint(i18n.t(QStringLiteral("generate.experimentalHint")),
                              QStringLiteral("experimentalHint"), m_experimentalBody));
        column->addWidget(m_experimentalBody);
        m_experimentalBody->setVisible(m_experimentalOpen);
        connect(m_experimental, &QToolButton::toggled, this, [this](bool open) {
            m_experimentalOpen = open;
            m_experimentalBody->setVisible(open);
            AccessibleRole::setExpanded(m_experimental, open);
            // restyle() swaps the chevron between the open and the closed state.
            restyle();
        });
        // An empty title: the toggle button serves as this section's heading.
        layout->addWidget(section(QString(), experimental));
    }

    if (caps.value(QLatin1String("supports_exaggeration")).toBool()) {
        auto *body = new QWidget;
        auto *column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto *titleRow = new QHBoxLayout;
        titleRow->addWidget(heading(i18n.t(QStringLiteral("generate.exaggeration")), body));
        titleRow->addStretch(1);
        m_exaggerationValue = new QLabel(body);
        m_exaggerationValue->setObjectName(QStringLiteral("exaggerationValue"));
        titleRow->addWidget(m_exaggerationValue);
        column->addLayout(titleRow);
        m_exaggeration = new QSlider(Qt::Horizontal, body);
        m_exaggeration->setObjectName(QStringLiteral("exaggerationSlider"));
        m_exaggeration->setAccessibleName(i18n.t(QStringLiteral("generate.exaggeration")));
        // The slider works in whole steps; valueChanged divides by 10, so position 7 is stored as
        // an exaggeration of 0.7.
        m_exaggeration->setRange(0, 10);
        AccessibleRole::setValueScale(m_exaggeration, 0.1, 1);
        m_exaggeration->setSingleStep(1);
        m_exaggeration->setPageStep(1);
        column->addWidget(m_exaggeration);
        // One mark under the middle of the track: the neutral setting.
        auto *tickRow = new QHBoxLayout;
        tickRow->addStretch(1);
        auto *tick = new QFrame(body);
        tick->setObjectName(QStringLiteral("exaggerationTick"));
        tick->setFixedSize(1, 4);
        tickRow->addWidget(tick);
        tickRow->addStretch(1);
        column->addLayout(tickRow);
        connect(m_exaggeration, &QSlider::valueChanged, this,
                [this](int value) { m_s.generation.setExaggeration(value / 10.0); });
        // Analytics records only the value on release, read back from the store, not each step of
        // a drag.
        connect(m_exaggeration, &QSlider::sliderReleased, this, [this] {
            m_s.analytics.capture(QStringLiteral("exaggeration_changed"),
                                  {{QStringLiteral("value"), m_s.generation.state().exaggeration}});
        });
        column->addWidget(hint(i18n.t(QStringLiteral("generate.exaggerationHint")),
                               QStringLiteral("exaggerationHint"), body));
        layout->addWidget(section(QString(), body));
    }
    // The stretch keeps the sections packed at the top of the panel.
    layout->addStretch(1);
    scroll->setWidget(m_panelBody);
    // The new widgets need styling, the voice list and the current values, which the old body had.
    restyle();
    refreshVoices();
    refreshPanelValues();
}

void GeneratePage::refreshVoices()
{
    // The picker rebuilds its list on every call, so only a new voice list reaches it.
    m_picker->setVoices(m_s.voices.voices());
    // The picker stays disabled while the voice list is loading.
    m_picker->setEnabled(!m_s.voices.isLoading());
}

void GeneratePage::refreshPanelValues()
{
    const GenerationState &state = m_s.generation.state();
    // The picker is told only when its selection differs from the store's.
    if (m_picker->selectedVoiceId() != state.selectedVoiceId)
        m_picker->setSelectedVoiceId(state.selectedVoiceId);

    if (m_language) {
        const QSignalBlocker blocker(m_language);
        const int index = m_language->findData(state.language);
        m_language->setCurrentIndex(index);
        // A stored language missing from the list gives index -1 and an empty box, whose
        // placeholder then shows the code in upper case: "pt" becomes "PT".
        m_language->setPlaceholderText(index < 0 ? state.language.toUpper() : QString());
    }
    showTag(m_emotion, ScriptRules::emotions(), state.emotion);
    showTag(m_style, ScriptRules::speakingStyles(), state.speakingStyle);
    if (m_exaggeration) {
        const QSignalBlocker blocker(m_exaggeration);
        // The stored value is scaled back to a slider position, so 0.7 becomes 7, and the label
        // shows one decimal, "0.7".
        m_exaggeration->setValue(qRound(state.exaggeration * 10));
        m_exaggerationValue->setText(QString::number(state.exaggeration, 'f', 1));
    }
}

void GeneratePage::refresh()
{
    const GenerationState &state = m_s.generation.state();
    const I18n &i18n = m_s.i18n;
    // Only text that did not come from the editor itself, such as an inserted sound tag or an
    // imported file, is written back into it.
    if (m_editor && m_editor->text() != state.draftText)
        m_editor->setText(state.draftText);

    refreshWarning();
    // QString::size counts UTF-16 units, so a character outside the Basic Multilingual Plane
    // counts as two.
    m_count->setText(QString::number(state.draftText.size()));
    setAccessibleNameIfChanged(m_count,
                               m_s.i18n.t(QStringLiteral("generate.characterCount"),
                                          {{QStringLiteral("count"), int(state.draftText.size())}}),
                               false);
    const bool blank = ScriptRules::trimmed(state.draftText).isEmpty();
    const bool voiceListed = m_s.voices.getVoiceById(state.selectedVoiceId).has_value();
    // Splitting needs a non-blank script, no job running and no split already in progress.
    m_autoSplit->setEnabled(!blank && !state.isGenerating && !m_s.controller.isAutoSplitting());
    m_openText->setEnabled(!state.isGenerating);
    // Generate and Cancel take turns in one place, and the player comes back with the result:
    // the keyboard's focus moves with them instead of falling to whatever Tab would reach next.
    QWidget *focused = QApplication::focusWidget();
    // Read before the visibility changes below: a visible Cancel means the page last showed a
    // running job. isVisibleTo does not depend on the page being on screen.
    const bool wasGenerating = m_cancel->isVisibleTo(this);
    m_generate->setVisible(!state.isGenerating);
    // Generate also needs the selected voice to be one the voice store knows.
    m_generate->setEnabled(!blank && voiceListed);
    m_cancel->setVisible(state.isGenerating);

    const QString error = state.error.value_or(QString());
    m_error->setText(error);
    m_error->setVisible(!error.isEmpty());

    m_progress->setVisible(state.isGenerating);
    // While a job runs, the player stays visible only if it is streaming that job's pieces.
    m_player->setVisible(!state.isGenerating || m_player->isStreaming());
    // As tall as the taller of the two, so the script above keeps its height when they take
    // turns; only a result heard while it is made shows both.
    m_resultArea->setMinimumHeight(
        std::max(m_progress->sizeHint().height(), m_player->sizeHint().height()));
    if (state.isGenerating) {
        m_progress->setProgressText(state.progress ? std::optional<QString>(state.progress->text)
                                                   : std::nullopt);
    } else {
        const QUrl source(state.audioUrl.value_or(QString()));
        // Tracking of streamed pieces ends with the job, so a late piece is ignored.
        m_nextPiece = 0;
        if (m_player->isStreaming()) {
            // Heard while it was made: the complete file takes over where playback is; a job
            // that ended without one falls silent.
            if (state.generationCount > m_countAtStream && state.audioPath &&
                !state.audioPath->isEmpty())
                m_player->finishStream(source, *state.audioPath, state.audioDuration.value_or(0));
            else
                m_player->stopStream();
        }
        // The source is set only when it changes, so a refresh does not reload the same result.
        if (m_player->source() != source)
            m_player->setSource(source);
        m_player->setFilePath(state.audioPath.value_or(QString()));
        m_player->setDuration(state.audioDuration.value_or(0));
    }
    // The focus moves only if it was on Generate or Cancel and the job has just started or ended.
    if (focused && (focused == m_generate || focused == m_cancel) &&
        wasGenerating != state.isGenerating) {
        const Qt::FocusReason reason =
            focused->property("focusRing").toBool() ? Qt::TabFocusReason : Qt::OtherFocusReason;
        QWidget *next = m_generate;
        if (state.isGenerating)
            next = m_cancel;
        else if (state.audioPath && !state.audioPath->isEmpty())
            next = m_player->findChild<QWidget *>(QStringLiteral("audioPlay"));
        if (!next || !next->isEnabled())
            next = m_generate;
        next->setFocus(reason);
    }

    // The timer runs while the store has a start time; the call below still updates the label
    // once, showing the current time or 0.
    if (state.generationStartTime) {
        if (!m_elapsedTimer.isActive())
            m_elapsedTimer.start();
    } else {
        m_elapsedTimer.stop();
    }
    refreshElapsed();

    // Texts are set again on every refresh, so a locale change, which also calls refresh(),
    // updates them.
    m_autoSplit->setToolTip(i18n.t(QStringLiteral("generate.autoSplitHint")));
    m_autoSplit->setAccessibleName(i18n.t(QStringLiteral("generate.autoSplit")));
    m_generate->setText(i18n.t(QStringLiteral("generate.button")));
    m_openText->setText(i18n.t(QStringLiteral("openText.button")));
    m_generate->setToolTip(
        i18n.t(QStringLiteral("generate.buttonHint"),
               {{QStringLiteral("keys"), GenerateKeys.toString(QKeySequence::NativeText)}}));
    m_cancel->setText(i18n.t(QStringLiteral("generate.generating")));
    refreshPanelValues();
}

void GeneratePage::refreshWarning()
{
    const ScriptRules::Unsupported found =
        ScriptRules::detectUnsupported(m_s.controller.family(), m_s.generation.state().draftText);
    // The banner is shown only when detectUnsupported reports something in the draft.
    m_warning->setVisible(found.present);
    if (!found.present)
        return;
    // Without a list of languages the generic text is shown; otherwise codes such as "ja" and "ko"
    // become their translated names, joined with ", ".
    if (found.languages.isEmpty()) {
        m_warningText->setText(m_s.i18n.t(QStringLiteral("generate.unsupportedText.warning")));
        return;
    }
    QStringList names;
    for (const QString &code : found.languages)
        names << m_s.i18n.t(u"generate.language." + code);
    m_warningText->setText(
        m_s.i18n.t(QStringLiteral("generate.unsupportedText.globalWarning"),
                   {{QStringLiteral("languages"), names.join(QStringLiteral(", "))}}));
}

void GeneratePage::refreshElapsed()
{
    const auto &start = m_s.generation.state().generationStartTime;
    // Seconds with a fraction: a start 2500 ms ago gives 2.5; with no start time it is 0.
    m_elapsed = start ? (QDateTime::currentMSecsSinceEpoch() - *start) / 1000.0 : 0;
    m_progress->setElapsed(m_elapsed);
}

void GeneratePage::restyle()
{
    const Palette &palette = m_s.theme.palette();
    QColor soft = palette.warning;
    // The banner background is the warning colour at 15% opacity; HexArgb keeps that alpha in the
    // style sheet string.
    soft.setAlphaF(0.15f);
    m_warning->setStyleSheet(
        QStringLiteral("QFrame#unsupportedWarning { background: %1; border: 1px solid %2; "
                       "border-radius: 8px; } QLabel { color: %3; }")
            .arg(soft.name(QColor::HexArgb), palette.warning.name(), palette.warningText.name()));
    m_warningIcon->setPixmap(
        IconSet::icon(QStringLiteral("triangle-alert"), palette.warningText).pixmap(16, 16));
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(palette.danger.name()));
    m_count->setStyleSheet(QStringLiteral("color: %1;").arg(palette.mutedText.name()));
    m_autoSplit->setIcon(IconSet::icon(QStringLiteral("scissors"), palette.text));
    m_generate->setIcon(
        IconSet::icon(QStringLiteral("play"), palette.accentText, palette.mutedText));
    m_cancel->setIcon(IconSet::icon(QStringLiteral("square"), palette.text));
    // The panel's style sheet also reaches the muted labels and the tick inside it, so widgets
    // from a later panel rebuild take these colours too.
    m_panel->setStyleSheet(
        QStringLiteral("QScrollArea#generatePanel { border: none; border-left: 1px solid %1; }"
                       " QLabel[muted=\"true\"] { color: %2; }"
                       " QFrame#exaggerationTick { background: %2; }")
            .arg(palette.border.name(), palette.mutedText.name()));
    // m_experimental is null when the current model has no experimental section.
    if (m_experimental) {
        m_experimental->setIcon(IconSet::icon(m_experimentalOpen ? QStringLiteral("chevron-down")
                                                                 : QStringLiteral("chevron-right"),
                                              palette.text));
    }
}

void GeneratePage::insertSound(const QString &tag)
{
    // With an editor, the tag goes to the editor; without one, it is appended to the end of the
    // stored draft.
    if (m_editor) {
        m_editor->insertContent(tag);
        return;
    }
    m_s.generation.setDraftText(m_s.generation.state().draftText + tag);
}

void GeneratePage::showSignIn()
{
    // A second request while the dialog is open brings it to the front instead of opening another.
    if (m_signIn) {
        m_signIn->raise();
        return;
    }
    const I18n &i18n = m_s.i18n;
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("loginRequiredDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(i18n.t(QStringLiteral("auth.loginRequired")));
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    auto *title = heading(i18n.t(QStringLiteral("auth.loginRequired")), dialog);
    title->setObjectName(QStringLiteral("loginRequiredTitle"));
    layout->addWidget(title);
    auto *text = new QLabel(i18n.t(QStringLiteral("auth.loginRequiredMessage")), dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(i18n.t(QStringLiteral("common.cancel")), dialog);
    cancel->setObjectName(QStringLiteral("loginRequiredCancel"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Every way of rejecting the dialog, whether the Cancel button, Escape or closing the window,
    // tells the controller that sign-in was declined.
    connect(dialog, &QDialog::rejected, &m_s.controller, &GenerationController::signInDeclined);
    buttons->addWidget(cancel);
    auto *login = new QPushButton(i18n.t(QStringLiteral("auth.login")), dialog);
    login->setObjectName(QStringLiteral("loginRequiredLogin"));
    login->setProperty("variant", QStringLiteral("primary"));
    login->setDefault(true);
    // The router is held through a QPointer and used only if it still exists when Log in is
    // clicked.
    QPointer<Router> router(&m_s.router);
    connect(login, &QPushButton::clicked, dialog, [dialog, router] {
        dialog->accept();
        if (router)
            router->navigate(QStringLiteral("/auth/login"));
    });
    buttons->addWidget(login);
    layout->addLayout(buttons);
    m_signIn = dialog;
    // open() shows the dialog as window-modal and returns at once; WA_DeleteOnClose frees it when
    // it closes.
    dialog->open();
}

void GeneratePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Shows the system raises, such as restoring a minimized window, are skipped; only the page
    // being shown within the app counts as opening it.
    if (event->spontaneous())
        return;
    m_s.controller.pageOpened();
    m_s.titles.setTitleKey(QStringLiteral("nav.generate"));
}

QCoro::Task<> GeneratePage::openTextFile()
{
    // The coroutine resumes after each await, when the page may be gone, so self is checked before
    // members are used.
    QPointer<GeneratePage> self(this);
    I18n &i18n = m_s.i18n;
    OpenDialogOptions options;
    options.title = i18n.t(QStringLiteral("openText.dialogTitle"));
    options.filters << DialogFilter{
        i18n.t(QStringLiteral("openText.filter")),
        {QStringLiteral("txt"), QStringLiteral("md"), QStringLiteral("markdown")}};
    QStringList chosen;
    QByteArray bytes;
    try {
        chosen = co_await m_s.shell.openDialog(options);
        if (!self || chosen.isEmpty())
            co_return;
        // Refused before it is read whole.
        if (QFileInfo(chosen.constFirst()).size() > TextImportMaxBytes) {
            m_s.toasts.error(i18n.t(QStringLiteral("openText.tooLarge")));
            co_return;
        }
        bytes = co_await m_s.shell.readFile(chosen.constFirst());
    } catch (const TaskAbandoned &) {
        throw;
    } catch (const std::exception &error) {
        qWarning().noquote() << "[GeneratePage] Text file not read:" << error.what();
        if (self)
            m_s.toasts.error(i18n.t(QStringLiteral("openText.unreadable")));
        co_return;
    }
    if (!self)
        co_return;
    // The file's syntax is chosen from its name, such as its .md or .txt extension.
    const TextImportResult result = importText(bytes, textSyntaxForFile(chosen.constFirst()));
    if (!result.ok()) {
        // Each known import error has its own message; any other error is reported as unreadable.
        const QString key =
            result.error == TextImportError::UnsupportedEncoding
                ? QStringLiteral("openText.encoding")
            : result.error == TextImportError::TooLarge ? QStringLiteral("openText.tooLarge")
            : result.error == TextImportError::NotText  ? QStringLiteral("openText.notText")
                                                        : QStringLiteral("openText.unreadable");
        m_s.toasts.error(i18n.t(key));
        co_return;
    }
    QString text = result.text;
    if (text.size() > MaxScriptLength) {
        // Never cut silently: the user is told how much did not fit.
        qsizetype keep = MaxScriptLength;
        // A cut between the two halves of a surrogate pair would leave half a character, so if the
        // last kept unit (index 4999) is a high surrogate, only 4999 units are kept.
        if (text.at(keep - 1).isHighSurrogate())
            --keep;
        const qsizetype total = text.size();
        text.truncate(keep);
        // The toast stays for 15000 ms and gives the full length, the limit and the number of
        // units dropped.
        m_s.toasts.info(
            i18n.t(QStringLiteral("openText.cut"), {{QStringLiteral("total"), total},
                                                    {QStringLiteral("limit"), MaxScriptLength},
                                                    {QStringLiteral("left"), total - keep}}),
            {}, 15000);
    }
    // The store takes the text; its change runs refresh(), which puts it into the editor because
    // the texts now differ.
    m_s.generation.setDraftText(text);
}
