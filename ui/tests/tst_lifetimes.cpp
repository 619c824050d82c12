/*
 * Drives the whole interface, built by buildInterfaceWith inside a shown window, against loopback
 * HTTP servers that answer scripted routes and can hold one chosen request. Each overtaking row
 * signs in where needed, sets a held predicate, starts one action from its control and waits until
 * the server holds that request. It then reloads the interface, leaves the page or signs out,
 * flips the server to failing if the row asks, and releases the request. Afterwards it waits for
 * all connections to close, flushes posted and deferred-delete events, and requires a working page
 * and no unhandled promise rejection in the persistent log ring. init and cleanup create and
 * destroy the engine server, shell and window for each row; the local cloud is started once for
 * the whole case.
 */
#include "accountdeletiondialog.h"
#include "accounttab.h"
#include "appcontext.h"
#include "approot.h"
#include "authstore.h"
#include "clonepage.h"
#include "cloudclient.h"
#include "interface.h"
#include "keyvaluesecretstore.h"
#include "localcloud.h"
#include "loopbackhttpserver.h"
#include "router.h"
#include "settingsstore.h"
#include "testclips.h"
#include "testshell.h"
#include "waveformtrimmer.h"

#include "awaittask.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <tuple>

// Every awaiting action of the interface, started against an engine that holds its answer,
// then overtaken by what happens to an interface while it waits: Reload Interface, the
// dialog closed or the page left, a sign-out. Then the answer comes, as a success or a
// failure. Whatever the action touches after its wait must still exist, or the task must end
// quietly; the address sanitizer reports the rest.

namespace {

// Shared by sign-up, sign-in and the account-deletion dialog, so the same account can be deleted
// later in a row.
const QString Password = QStringLiteral("correct-horse-1");

// One entry of the engine's model list, always enabled; status tells the model cards whether to
// offer activate or download.
QJsonObject model(const char *id, const char *name, const char *status)
{
    return {{"id", id}, {"display_name", name}, {"status", status}, {"is_enabled", true}};
}

// The engine, answering what the interface asks at start and on each page, and holding the
// request the row is about until the test lets it go.
struct HeldEngine
{
    // Every request reaches answer; the lambda captures this, and the server is a member, so it
    // can't call back after the engine is gone.
    HeldEngine()
    {
        server.onAny([this](const RecordedRequest &request) { return answer(request); });
    }

    ScriptedResponse answer(const RecordedRequest &request) const
    {
        const QByteArray route = request.method + ' ' + request.path;
        // Only requests matching held are failed, and failing is read when answer runs; the rows
        // set it just before releasing the held request, so earlier requests still succeed.
        if (failing && held && held(request))
            return ScriptedResponse::json(500, QJsonObject{{"detail", "The engine failed"}});
        if (route == "GET /status")
            return ScriptedResponse::json(
                200, QJsonObject{{"status", "ready"}, {"active_model", "tavro-turbo"}});
        if (route == "GET /models" || route == "GET /model-list")
            return ScriptedResponse::json(
                200,
                QJsonObject{{"models", QJsonArray{model("tavro-turbo", "Flash", "ready"),
                                                  model("tavro-global", "Global", "ready"),
                                                  model("tavro-extra", "Extra", "not_downloaded")}},
                            {"active_model_id", "tavro-turbo"}});
        if (route == "PUT /models/active")
            return ScriptedResponse::json(200, QJsonObject{{"active_model_id", "tavro-global"}});
        // Matches any model's download, e.g. "POST /models/tavro-extra/download" from the download
        // model action.
        if (request.method == "POST" && request.path.endsWith("/download"))
            return ScriptedResponse::json(200, QJsonObject{{"status", "downloading"}});
        if (route == "GET /voices")
            return ScriptedResponse::json(
                200, QJsonObject{{"voices", QJsonArray{QJsonObject{{"id", "sky"},
                                                                   {"name", "Sky"},
                                                                   {"type", "preset"},
                                                                   {"language", "en"}},
                                                       QJsonObject{{"id", "mine"},
                                                                   {"name", "Mine"},
                                                                   {"type", "cloned"},
                                                                   {"language", "en"}}}}});
        if (route == "DELETE /voices/mine")
            return ScriptedResponse::json(200, QJsonObject{{"deleted", true}});
        if (route == "GET /config" || route == "POST /config")
            return ScriptedResponse::json(200, QJsonObject{{"play_sound_on_complete", true},
                                                           {"default_output_path", "/tmp/out"}});
        // DELETE answers as deleted; any other method echoes the JSON body merged over a base
        // profile, so a PUT with display_name "Countess" returns that name.
        if (request.path == "/profile") {
            if (request.method == "DELETE")
                return ScriptedResponse::json(200, QJsonObject{{"deleted", true}});
            QJsonObject profile{{"id", "user"}, {"display_name", "Ada"}};
            const QJsonObject changes = QJsonDocument::fromJson(request.body).object();
            for (auto it = changes.begin(); it != changes.end(); ++it)
                profile.insert(it.key(), it.value());
            return ScriptedResponse::json(200, profile);
        }
        // Checked before the plain POST /generate route further down, so with runningJob set the
        // cancel action gets a job that starts and stays open instead of completing.
        if (route == "POST /generate" && runningJob) {
            // Started, then still at work until the test ends.
            ScriptedResponse running = ScriptedResponse::eventStream(
                {ScriptedResponse::event({{"type", "start"}, {"job_id", "job-1"}})});
            running.pieces.append({600000, QByteArray()});
            return running;
        }
        if (route == "POST /cancel/job-1")
            return ScriptedResponse::json(200, QJsonObject{{"cancelled", true}});
        if (route == "POST /voices/clone")
            return ScriptedResponse::json(
                200, QJsonObject{{"id", "new"}, {"name", "Mine 2"}, {"type", "cloned"}});
        if (route == "POST /tools/trim")
            return ScriptedResponse::json(200,
                                          QJsonObject{{"audio_path", "/tools/temp/trim1.wav"}});
        if (route == "GET /tools/temp/trim1.wav")
            return ScriptedResponse::text(200, toneWav(10000), "audio/wav");
        if (route == "POST /tools/cleanup")
            return ScriptedResponse::json(200, QJsonObject{{"deleted", 0}});
        // The ordinary generation: a start event then a complete event with an audio path and a
        // 1.5-second duration.
        if (route == "POST /generate")
            return ScriptedResponse::eventStream(
                {ScriptedResponse::event({{"type", "start"}, {"job_id", "job-1"}}),
                 ScriptedResponse::event({{"type", "complete"},
                                          {"job_id", "job-1"},
                                          {"audio_path", "/tmp/out/job-1.wav"},
                                          {"duration", 1.5}})});
        // Any unlisted route answers 404 with a detail message.
        return ScriptedResponse::json(404, QJsonObject{{"detail", "Not Found"}});
    }

    LoopbackHttpServer server;
    // Empty until a row sets it; while empty, failing has no effect.
    std::function<bool(const RecordedRequest &)> held;
    bool failing = false;
    bool runningJob = false; // a generation that starts and goes on
};

// A 64 by 64 single-color PNG encoded in memory, served as the picked avatar file.
QByteArray png()
{
    QImage image(QSize(64, 64), QImage::Format_RGB32);
    image.fill(QColor(0x33, 0x66, 0x99));
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

template <typename T> T *find(QWidget *root, const QString &name)
{
    // A null root gives null, so lookups chained from a tab that never appeared stay null instead
    // of crashing.
    return root ? root->findChild<T *>(name) : nullptr;
}

// The cloud service for the sign-in pages' rows: a session for any password, a sign-up that
// waits for the mail, a reset mail sent; the row's request is held like the engine's.
struct HeldCloud
{
    HeldCloud()
    {
        server.onAny([this](const RecordedRequest &request) {
            const QByteArray route = request.method + ' ' + request.path;
            // With failing set, only the held request gets the 400 invalid-credentials answer; the
            // rest keep succeeding.
            if (failing && held && held(request))
                return ScriptedResponse::json(
                    400, QJsonObject{{"error", "invalid_grant"},
                                     {"error_description", "Invalid login credentials"}});
            const QJsonObject user{{"id", "user-1"}, {"email", "held@example.com"}};
            // Any password gets a session: the token call always succeeds and returns the built
            // token and the fixed user.
            if (route == "POST /auth/v1/token")
                return ScriptedResponse::json(200, QJsonObject{{"access_token", token()},
                                                               {"refresh_token", "refresh-1"},
                                                               {"token_type", "bearer"},
                                                               {"expires_in", 3600},
                                                               {"user", user}});
            if (route == "POST /auth/v1/signup")
                return ScriptedResponse::json(200, user);
            if (route == "GET /auth/v1/user")
                return ScriptedResponse::json(200, user);
            // Every other route, the reset mail's POST /auth/v1/recover among them, gets an empty
            // 200 object.
            return ScriptedResponse::json(200, QJsonObject{});
        });
    }

    // An unsigned token whose claims the client reads; nothing here checks its signature.
    static QString token()
    {
        // Each part is compact JSON in base64url without padding, joined by dots into header,
        // claims and a literal third part; exp is one hour from now, so the session isn't expired
        // when read.
        const auto part = [](const QJsonObject &object) {
            return QJsonDocument(object)
                .toJson(QJsonDocument::Compact)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        };
        const qint64 expiry = QDateTime::currentSecsSinceEpoch() + 3600;
        return QString::fromLatin1(
            part({{"alg", "HS256"}}) + '.' +
            part({{"sub", "user-1"}, {"email", "held@example.com"}, {"exp", expiry}}) +
            ".signature");
    }

    LoopbackHttpServer server;
    std::function<bool(const RecordedRequest &)> held;
    bool failing = false;
};

// Kept in test data as an int and converted back with Overtaken(int).
enum class Overtaken { Reload, Leave, SignOut };

} // namespace

class TestLifetimes : public QObject
{
    Q_OBJECT

    LocalCloud m_cloud;
    // Recreated by init and reset by cleanup, so no held request or flag carries over between
    // rows.
    std::unique_ptr<HeldEngine> m_engine;
    // Set only by signInPagesOvertaken; when present, build points the interface at it instead of
    // the local cloud.
    std::unique_ptr<HeldCloud> m_heldCloud; // the sign-in pages' rows only
    std::unique_ptr<TestShell> m_shell;
    std::unique_ptr<QWidget> m_window;
    // QPointer, so it reads null once reload deletes the root or the window destroys it.
    QPointer<AppRoot> m_root;
    // Numbers each sign-up email, since the local cloud keeps its accounts for the whole test
    // case.
    int m_accounts = 0;

    // Valid only while m_root exists; a row that lost its root must not call this.
    AppContext &context() { return m_root->context(); }

    // Builds a new interface on the same shell, so storage and services persist across reloads
    // while everything under AppRoot is new.
    void build()
    {
        AppContext::Options options;
        if (m_heldCloud)
            options.cloud =
                CloudConfig{m_heldCloud->server.url(QStringLiteral("/")).toString().chopped(1),
                            QStringLiteral("held-anon-key")};
        options.systemLanguage = QStringLiteral("en-US");
        options.analytics = Analytics::Config{};
        // The engine address is read from the environment variable that init sets to the
        // HeldEngine server.
        options.engine = AppContext::EngineMode::FromEnvironment;
        if (!m_heldCloud)
            options.cloud = CloudConfig{m_cloud.url(), m_cloud.anonKey()};
        KeyValueStore *persistent = &m_shell->persistent;
        // The factory makes each built interface keep its secrets in the shell's persistent store,
        // which a reload doesn't replace.
        options.secrets = [persistent] {
            return std::make_unique<KeyValueSecretStore>(*persistent);
        };
        // Fails the test and leaves m_root null if the built widget is not an AppRoot; callers
        // check currentTestFailed after build.
        m_root = qobject_cast<AppRoot *>(buildInterfaceWith(m_shell->context, options));
        QVERIFY(m_root);
        // addWidget reparents the root into the window, so destroying the window in cleanup also
        // deletes the root.
        m_window->layout()->addWidget(m_root);
        // Waits until the root shows a page, so actions can look up their controls.
        QTRY_VERIFY(m_root->page());
    }

    // What the shell does on Ctrl+Shift+R.
    void reload()
    {
        // Deleting through the QPointer nulls it; build then sets it to the new root.
        delete m_root.data();
        build();
    }

    QWidget *settingsTab(const QString &tab)
    {
        // Opens the dialog through the settings store, then waits for the tab's widget to be
        // visible.
        context().settingsStore().openSettings(tab);
        QWidget *found = nullptr;
        const bool shown = QTest::qWaitFor([&] {
            // The General tab has no object name of its own here, so any other tab waits on the
            // settings dialog itself.
            const QString name = tab == SettingsStore::ModelTab     ? QStringLiteral("modelsTab")
                                 : tab == SettingsStore::AccountTab ? QStringLiteral("accountTab")
                                                                    : QStringLiteral("");
            found = name.isEmpty() ? find<QWidget>(m_root, QStringLiteral("settingsDialog"))
                                   : find<QWidget>(m_root, name);
            return found && found->isVisible();
        });
        // nullptr on timeout, which find turns into null controls and the actions into false.
        return shown ? found : nullptr;
    }

    // Whether the control is there and comes into view (a tab or page still being built).
    static bool shows(QWidget *control)
    {
        // Checks for null first, then waits up to qWaitFor's default timeout for visibility.
        return control && QTest::qWaitFor([control] { return control->isVisible(); });
    }

    // Types a script and presses Generate; false when Generate is never offered.
    bool startGenerating()
    {
        auto *input = find<QTextEdit>(m_root, QStringLiteral("scriptEditorInput"));
        auto *generate = find<QAbstractButton>(m_root, QStringLiteral("generateButton"));
        if (!input || !generate)
            return false;
        input->setPlainText(QStringLiteral("Hello there, this is a short script."));
        // Generate may stay disabled while the page is not ready; this waits for it rather than
        // clicking a disabled button.
        if (!QTest::qWaitFor([generate] { return generate->isEnabled(); }))
            return false;
        generate->click();
        return true;
    }

    // Opens the clone page and picks a 12-second recording through the file dialog.
    bool pickRecording()
    {
        context().router().navigate(QStringLiteral("/clone"));
        auto *select = find<QAbstractButton>(m_root, QStringLiteral("cloneSelectFile"));
        if (!shows(select))
            return false;
        // The fake file and its dialog answer are set up before the first click, so whichever
        // click opens the dialog receives them.
        m_shell->services.files.insert(QStringLiteral("/recordings/me.wav"), toneWav(12000));
        m_shell->services.dialogAnswers.enqueue({QStringLiteral("/recordings/me.wav")});
        // A dialog that just closed lets the page open the next one a turn later.
        const qsizetype asked = m_shell->services.dialogRequests.size();
        // Clicks until a new dialog request is recorded, counted against the number seen before.
        return QTest::qWaitFor([&] {
            select->click();
            return m_shell->services.dialogRequests.size() > asked;
        });
    }

    // The actions, each started from its control; false when the control never came.
    using Action = std::function<bool()>;

    // Keyed by the same names as heldRequestOf and the test data; each entry returns true once it
    // clicked the control that sends the held request.
    QHash<QString, Action> actions()
    {
        QHash<QString, Action> all;
        all.insert(QStringLiteral("activate model"), [this] {
            QWidget *tab = settingsTab(SettingsStore::ModelTab);
            auto *card = find<QWidget>(tab, QStringLiteral("modelCard:tavro-global"));
            auto *activate = find<QAbstractButton>(card, QStringLiteral("modelActivate"));
            if (!activate)
                return false;
            activate->click();
            return true;
        });
        all.insert(QStringLiteral("download model"), [this] {
            QWidget *tab = settingsTab(SettingsStore::ModelTab);
            auto *card = find<QWidget>(tab, QStringLiteral("modelCard:tavro-extra"));
            auto *download = find<QAbstractButton>(card, QStringLiteral("modelAction"));
            if (!download)
                return false;
            download->click();
            return true;
        });
        all.insert(QStringLiteral("save display name"), [this] {
            QWidget *tab = settingsTab(SettingsStore::AccountTab);
            // Edit, type the new name, save: the save sends PUT /profile.
            auto *edit = find<QAbstractButton>(tab, QStringLiteral("accountEditName"));
            if (!shows(edit))
                return false;
            edit->click();
            find<QLineEdit>(tab, QStringLiteral("accountNameField"))->setText(u"Countess"_qs);
            find<QAbstractButton>(tab, QStringLiteral("accountNameSave"))->click();
            return true;
        });
        all.insert(QStringLiteral("change avatar"), [this] {
            QWidget *tab = settingsTab(SettingsStore::AccountTab);
            auto *avatar = find<QAbstractButton>(tab, QStringLiteral("accountAvatar"));
            if (!shows(avatar))
                return false;
            // The picture and its dialog answer are queued before the click that opens the file
            // dialog.
            m_shell->services.files.insert(QStringLiteral("/pictures/me.png"), png());
            m_shell->services.dialogAnswers.enqueue({QStringLiteral("/pictures/me.png")});
            avatar->click();
            return true;
        });
        all.insert(QStringLiteral("delete account"), [this] {
            auto *tab = qobject_cast<AccountTab *>(settingsTab(SettingsStore::AccountTab));
            auto *remove = find<QAbstractButton>(tab, QStringLiteral("accountDelete"));
            if (!shows(remove))
                return false;
            remove->click();
            // The dialog is fetched from the tab right after the click; null means it didn't open.
            AccountDeletionDialog *dialog = tab->deletionDialog();
            if (!dialog)
                return false;
            // Types the email stored under "test-email" by noTaskOutlivesWhatItUses, or nothing
            // when it is absent.
            QTest::keyClicks(find<QLineEdit>(dialog, QStringLiteral("deleteAccountEmail")),
                             m_shell->persistent.getItem(u"test-email"_qs).value_or(QString()));
            // The password field is filled only when the dialog offers one.
            if (auto *password = find<QLineEdit>(dialog, QStringLiteral("deleteAccountPassword")))
                QTest::keyClicks(password, Password);
            auto *confirm = find<QAbstractButton>(dialog, QStringLiteral("deleteAccountConfirm"));
            // Confirm stays disabled until the typed fields satisfy the dialog; then the action
            // reports it was not offered.
            if (!confirm->isEnabled())
                return false;
            confirm->click();
            return true;
        });
        all.insert(QStringLiteral("delete cloned voice"), [this] {
            context().router().navigate(QStringLiteral("/voices"));
            QWidget *card = nullptr;
            if (!QTest::qWaitFor([&] {
                    // "mine" is the cloned voice in the engine's GET /voices answer.
                    card = find<QWidget>(m_root, QStringLiteral("voiceCard:mine"));
                    return card && card->isVisible();
                }))
                return false;
            // Shown on hover or focus; clicked as the keyboard would.
            find<QToolButton>(card, QStringLiteral("voiceMore"))->click();
            auto *menu = card->findChild<QMenu *>(QStringLiteral("voiceMenu"));
            auto *entry =
                menu ? menu->findChild<QAction *>(QStringLiteral("voiceDelete")) : nullptr;
            if (!entry)
                return false;
            // The popup is closed before its entry is triggered, as picking an entry would close
            // it.
            menu->hide();
            entry->trigger();
            // The delete entry asks for confirmation, and only the confirm button sends DELETE
            // /voices/mine.
            auto *confirm =
                find<QAbstractButton>(m_root, QStringLiteral("voiceDeleteConfirmButton"));
            if (!shows(confirm))
                return false;
            confirm->click();
            return true;
        });
        all.insert(QStringLiteral("generate"), [this] { return startGenerating(); });
        all.insert(QStringLiteral("cancel a job"), [this] {
            // Set before Generate is pressed, so the engine answers with the job that keeps
            // running.
            m_engine->runningJob = true;
            // Looked up before starting, so a missing cancel control fails the action without a
            // job left running.
            auto *cancel = find<QAbstractButton>(m_root, QStringLiteral("generateCancel"));
            if (!cancel || !startGenerating())
                return false;
            // The job has its id once the engine said it started.
            if (!QTest::qWaitFor([this] {
                    // current_job_id is read from the shell's persistent store, where the page
                    // records the started job.
                    return m_shell->persistent.getItem(QStringLiteral("current_job_id"))
                        .has_value();
                }))
                return false;
            cancel->click();
            return true;
        });
        all.insert(QStringLiteral("clone a voice"), [this] {
            if (!pickRecording())
                return false;
            auto *save = find<QAbstractButton>(m_root, QStringLiteral("cloneSave"));
            auto *name = find<QLineEdit>(m_root, QStringLiteral("cloneName"));
            if (!name || !QTest::qWaitFor([name] { return name->isEnabled(); }))
                return false;
            name->setText(QStringLiteral("Mine 2"));
            if (!save || !QTest::qWaitFor([save] { return save->isEnabled(); }))
                return false;
            save->click();
            return true;
        });
        all.insert(QStringLiteral("trim a clip"), [this] {
            if (!pickRecording())
                return false;
            // The trimmer exists once the recording is loaded; the action waits until it reports
            // ready.
            auto *page = find<ClonePage>(m_root, QStringLiteral("clonePage"));
            if (!page ||
                !QTest::qWaitFor([page] { return page->trimmer() && page->trimmer()->isReady(); }))
                return false;
            // What the trimmer's Apply asks of the page.
            Q_EMIT page->trimmer()->trimRequested(1.0, 11.0);
            return true;
        });
        all.insert(QStringLiteral("choose the output folder"), [this] {
            QWidget *tab = settingsTab(SettingsStore::GeneralTab);
            auto *pick = find<QAbstractButton>(tab, QStringLiteral("pickFolderButton"));
            if (!shows(pick))
                return false;
            // The folder answer is queued before the click; the chosen folder is saved through
            // POST /config.
            m_shell->services.dialogAnswers.enqueue({QStringLiteral("/tmp/elsewhere")});
            pick->click();
            return true;
        });
        all.insert(QStringLiteral("completion sound switch"), [this] {
            QWidget *tab = settingsTab(SettingsStore::GeneralTab);
            // The sound switch also saves through POST /config, the same route the folder choice
            // holds.
            auto *sound = find<QAbstractButton>(tab, QStringLiteral("soundOnCompleteSwitch"));
            if (!shows(sound))
                return false;
            sound->click();
            return true;
        });
        return all;
    }

    // The request each action waits on.
    static std::function<bool(const RecordedRequest &)> heldRequestOf(const QString &action)
    {
        // Two routes are shared: PUT /profile by name and avatar, POST /config by the switch and
        // the folder, so each row holds only the first such request.
        static const QHash<QString, QByteArray> routes{
            {QStringLiteral("activate model"), "PUT /models/active"},
            {QStringLiteral("download model"), "POST /models/tavro-extra/download"},
            {QStringLiteral("save display name"), "PUT /profile"},
            {QStringLiteral("change avatar"), "PUT /profile"},
            {QStringLiteral("delete account"), "DELETE /profile"},
            {QStringLiteral("delete cloned voice"), "DELETE /voices/mine"},
            {QStringLiteral("generate"), "POST /generate"},
            {QStringLiteral("completion sound switch"), "POST /config"},
            {QStringLiteral("choose the output folder"), "POST /config"},
            {QStringLiteral("trim a clip"), "POST /tools/trim"},
            {QStringLiteral("cancel a job"), "POST /cancel/job-1"},
            {QStringLiteral("clone a voice"), "POST /voices/clone"},
        };
        const QByteArray route = routes.value(action);
        return [route](const RecordedRequest &request) {
            return request.method + ' ' + request.path == route;
        };
    }

    void overtake(Overtaken how)
    {
        switch (how) {
        case Overtaken::Reload:
            reload();
            break;
        case Overtaken::Leave:
            // The settings close with their tab, and the page goes for another.
            context().settingsStore().setDialogOpen(false);
            // Goes to "/" from the clone page and to "/clone" from anywhere else, so the route
            // always changes.
            context().router().navigate(context().router().currentPath() == u"/clone"
                                            ? QStringLiteral("/")
                                            : QStringLiteral("/clone"));
            break;
        case Overtaken::SignOut:
            // Waits for the sign-out task to finish before the held request is released.
            awaitTask(context().authStore().signOut(false));
            break;
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Started once for the whole case; its output is the failure message if it doesn't start.
        QVERIFY2(m_cloud.start(LocalCloud::quickAccounts()), qPrintable(m_cloud.output()));
    }

    void init()
    {
        m_engine = std::make_unique<HeldEngine>();
        // Set before any build, so the FromEnvironment engine mode finds this row's server.
        qputenv("TAVRO_ENGINE_URL",
                m_engine->server.url(QStringLiteral("/")).toString().chopped(1).toUtf8());
        m_shell = std::make_unique<TestShell>();
        m_window = std::make_unique<QWidget>();
        // The layout is owned by the window and receives each built root.
        new QVBoxLayout(m_window.get());
        // Shown at a fixed size, so visibility waits can succeed.
        m_window->resize(1200, 800);
        m_window->show();
    }

    void cleanup()
    {
        // The window goes first, deleting the root it holds while the shell and servers it uses
        // still exist.
        m_window.reset();
        m_shell.reset();
        m_engine.reset();
        m_heldCloud.reset();
        // Unset so a later row can't reach a server that is gone.
        qunsetenv("TAVRO_ENGINE_URL");
    }

    // The sidebar's user menu, picked with the mouse as a user does: an entry that changes
    // the route takes the menu away while it is still handling the click.
    void userMenuEntriesPickedWithTheMouse_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("path");
        // A signed-out login entry goes to the sign-in page; settings opens the dialog over "/";
        // logout ends on "/" with no user.
        QTest::newRow("signed out, login") << false << "userMenu:login"
                                           << "/auth/login";
        QTest::newRow("signed out, settings") << false << "userMenu:settings"
                                              << "/";
        QTest::newRow("signed in, settings") << true << "userMenu:settings"
                                             << "/";
        QTest::newRow("signed in, logout") << true << "userMenu:logout"
                                           << "/";
    }

    void userMenuEntriesPickedWithTheMouse()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, entry);
        QFETCH(QString, path);

        build();
        if (QTest::currentTestFailed())
            return;
        if (signedIn) {
            // A fresh account per signed-in row: sign-up then password sign-in, waiting until the
            // auth store reports the user.
            const QString email = QStringLiteral("menu%1@example.com").arg(++m_accounts);
            awaitTask(
                context().cloudClient().signUp(email, Password, QUrl(AuthStore::RedirectUrl)));
            awaitTask(context().cloudClient().signInWithPassword(email, Password));
            QTRY_VERIFY(context().authStore().user().has_value());
        }
        auto *trigger = find<QAbstractButton>(m_root, QStringLiteral("userMenu"));
        QVERIFY(trigger);
        // The popup is a child of the trigger, found once the click has opened it.
        QTest::mouseClick(trigger, Qt::LeftButton);
        auto *menu = trigger->findChild<QMenu *>(QStringLiteral("userMenuPopup"));
        QTRY_VERIFY(menu && menu->isVisible());
        auto *action = menu->findChild<QAction *>(entry);
        QVERIFY(action && action->isVisible());
        const QRect at = menu->actionGeometry(action);
        QVERIFY(!at.isEmpty());
        // The pointer moves over the entry before clicking, so the menu sees the hover the click
        // follows.
        QTest::mouseMove(menu, at.center());
        QTest::mouseClick(menu, Qt::LeftButton, {}, at.center());

        QTRY_COMPARE(context().router().currentPath(), path);
        if (entry == u"userMenu:logout")
            QTRY_VERIFY(!context().authStore().user().has_value());
        if (entry == u"userMenu:settings")
            QTRY_VERIFY(find<QWidget>(m_root, QStringLiteral("settingsDialog")));
        // The window goes on painting and handling input with what replaced the menu.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Painting the window now touches whatever replaced the menu.
        m_window->grab();
        QTRY_VERIFY(m_root->page() && m_root->page()->isVisible());
    }

    // Signed out, the Account tab's Login leaves for the sign-in page while the settings are
    // open; once signed in, the settings open again and the page keys work.
    void settingsOpenAgainAfterLeavingForTheSignIn()
    {
        build();
        if (QTest::currentTestFailed())
            return;
        // Opened while signed out, so the tab offers Login.
        QWidget *tab = settingsTab(SettingsStore::AccountTab);
        auto *login = find<QAbstractButton>(tab, QStringLiteral("accountLogin"));
        QVERIFY(login);
        QTRY_VERIFY(login->isVisible());
        login->click();
        QTRY_COMPARE(context().router().currentPath(), QStringLiteral("/auth/login"));

        const QString email = QStringLiteral("again%1@example.com").arg(++m_accounts);
        awaitTask(context().cloudClient().signUp(email, Password, QUrl(AuthStore::RedirectUrl)));
        awaitTask(context().cloudClient().signInWithPassword(email, Password));
        // Signing in through the cloud client is enough for the interface to leave the sign-in
        // page for "/".
        QTRY_COMPARE(context().router().currentPath(), QStringLiteral("/"));

        // Reopening the tab after the round trip through the sign-in page must still work.
        QVERIFY(settingsTab(SettingsStore::AccountTab));
        QVERIFY(context().settingsStore().isDialogOpen());
        // Escape on the dialog closes it through the settings store.
        QTest::keyClick(find<QWidget>(m_root, QStringLiteral("settingsDialog")), Qt::Key_Escape);
        QTRY_VERIFY(!context().settingsStore().isDialogOpen());
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        // Ctrl+2 is the page key for the voice library at "/voices".
        QTest::keyClick(m_window.get(), Qt::Key_2, Qt::ControlModifier);
        QTRY_COMPARE(context().router().currentPath(), QStringLiteral("/voices"));
        // The keyboard lands on the page it went to, not nowhere.
        QTRY_VERIFY(QApplication::focusWidget() &&
                    m_root->page()->isAncestorOf(QApplication::focusWidget()));
    }

    // The sign-in pages' own actions, with the cloud service holding its answer.
    void signInPagesOvertaken_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("overtaken");
        QTest::addColumn<bool>("failing");
        // Each entry: the row's name, the page's route, and the cloud request that page sends on
        // submit.
        const QList<std::tuple<const char *, const char *, const char *>> actions{
            {"sign in", "/auth/login", "POST /auth/v1/token"},
            {"sign up", "/auth/register", "POST /auth/v1/signup"},
            {"reset mail", "/auth/forgot-password", "POST /auth/v1/recover"},
        };
        // Three pages, reload or leave, success or failure: 12 rows; sign-out is not among the
        // ways here.
        for (const auto &[name, page, route] : actions) {
            for (const auto &[way, wayName] : QList<QPair<Overtaken, const char *>>{
                     {Overtaken::Reload, "reload"}, {Overtaken::Leave, "leave"}}) {
                for (const bool failing : {false, true})
                    QTest::addRow("%s, %s, %s", name, wayName, failing ? "fails" : "succeeds")
                        << QString::fromLatin1(page) << QString::fromLatin1(route) << int(way)
                        << failing;
            }
        }
    }

    void signInPagesOvertaken()
    {
        QFETCH(QString, page);
        QFETCH(QString, route);
        QFETCH(int, overtaken);
        QFETCH(bool, failing);
        m_heldCloud = std::make_unique<HeldCloud>();
        // The route from the row becomes the held predicate, reused both for holding and for
        // failing.
        const QByteArray held = route.toLatin1();
        m_heldCloud->held = [held](const RecordedRequest &request) {
            return request.method + ' ' + request.path == held;
        };
        // Holding is set before build, so the request is held from its first sending.
        m_heldCloud->server.holdWhere(m_heldCloud->held);
        build();
        if (QTest::currentTestFailed())
            return;

        context().router().navigate(page);
        // Control names are the prefix plus a suffix, e.g. "/auth/login" gives loginEmail,
        // loginPassword and loginSubmit.
        const QString prefix = page == u"/auth/login"      ? QStringLiteral("login")
                               : page == u"/auth/register" ? QStringLiteral("register")
                                                           : QStringLiteral("forgot");
        auto *email = find<QLineEdit>(m_root, prefix + QStringLiteral("Email"));
        // Assigns inside the wait until the email field exists on the newly shown page.
        QTRY_VERIFY(email = find<QLineEdit>(m_root, prefix + QStringLiteral("Email")));
        email->setText(QStringLiteral("held@example.com"));
        // A field the page lacks, such as a confirm field on the login page, is skipped.
        for (const QString &name : QStringList{prefix + QStringLiteral("Password"),
                                               prefix + QStringLiteral("ConfirmPassword")}) {
            if (auto *field = find<QLineEdit>(m_root, name))
                field->setText(QStringLiteral("abcdefg1"));
        }
        auto *submit = find<QAbstractButton>(m_root, prefix + QStringLiteral("Submit"));
        QVERIFY(submit);
        submit->click();
        // The request must be held before the interface is overtaken, or the row would not test a
        // wait at all.
        QTRY_COMPARE(m_heldCloud->server.heldCount(), 1);

        if (Overtaken(overtaken) == Overtaken::Reload)
            reload();
        else
            context().router().navigate(QStringLiteral("/"));
        // A failed build in reload ends the row before the release.
        if (QTest::currentTestFailed())
            return;
        // Set before release, so the held request gets the failure answer when the row asks for
        // one.
        m_heldCloud->failing = failing;
        m_heldCloud->server.releaseHeld();
        // Every connection closed means each answer was delivered or its connection dropped with
        // the old interface.
        QTRY_COMPARE(m_heldCloud->server.openConnections(), 0);
        // Events, then deferred deletions, then events again, so continuations queued by the
        // deletions also run before the checks.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();

        QVERIFY(m_root && m_root->page());
        // The ring in the shell's persistent store collects log entries; any unhandled promise
        // rejection fails the row with its text.
        for (const QString &entry : ringEntries(m_shell->persistent))
            QVERIFY2(!entry.contains(u"unhandled promise rejection"), qPrintable(entry));
    }

    void noTaskOutlivesWhatItUses_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("overtaken");
        QTest::addColumn<bool>("failing");
        const QStringList actions{
            QStringLiteral("activate model"),
            QStringLiteral("download model"),
            QStringLiteral("save display name"),
            QStringLiteral("change avatar"),
            QStringLiteral("delete account"),
            QStringLiteral("delete cloned voice"),
            QStringLiteral("generate"),
            QStringLiteral("completion sound switch"),
            QStringLiteral("cancel a job"),
            QStringLiteral("clone a voice"),
            QStringLiteral("choose the output folder"),
            QStringLiteral("trim a clip"),
        };
        // Twelve actions, three ways and two outcomes give 72 rows, each named "action, way,
        // outcome".
        const QList<QPair<Overtaken, const char *>> ways{{Overtaken::Reload, "reload"},
                                                         {Overtaken::Leave, "leave"},
                                                         {Overtaken::SignOut, "sign out"}};
        for (const QString &action : actions) {
            for (const auto &[way, wayName] : ways) {
                for (const bool failing : {false, true}) {
                    QTest::addRow("%s, %s, %s", qPrintable(action), wayName,
                                  failing ? "fails" : "succeeds")
                        << action << int(way) << failing;
                }
            }
        }
    }

    void noTaskOutlivesWhatItUses()
    {
        QFETCH(QString, action);
        QFETCH(int, overtaken);
        QFETCH(bool, failing);

        build();
        if (QTest::currentTestFailed())
            return;
        // A fresh signed-in account per row, so account actions are offered and deleting one
        // account doesn't affect the next row.
        const QString email = QStringLiteral("life%1@example.com").arg(++m_accounts);
        awaitTask(context().cloudClient().signUp(email, Password, QUrl(AuthStore::RedirectUrl)));
        awaitTask(context().cloudClient().signInWithPassword(email, Password));
        QTRY_VERIFY(context().authStore().user().has_value());
        // Read back by the delete account action to fill the confirmation field.
        m_shell->persistent.setItem(QStringLiteral("test-email"), email);

        m_engine->held = heldRequestOf(action);
        m_engine->server.holdWhere(m_engine->held);
        // A missing control fails the row with a message rather than holding nothing.
        QVERIFY2(actions().value(action)(), "the action's control was not offered");
        // Exactly one held request proves the action is waiting before it is overtaken.
        QTRY_COMPARE(m_engine->server.heldCount(), 1);

        // A failed reload stops the row here, before any release.
        overtake(Overtaken(overtaken));
        if (QTest::currentTestFailed())
            return;

        m_engine->failing = failing;
        m_engine->server.releaseHeld();
        // The answer reaches the client (or its connection was closed with the old interface),
        // then whatever the action does after its wait runs.
        QTRY_COMPARE(m_engine->server.openConnections(), 0);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();

        // The interface the user has now still works, and nothing escaped a task unhandled.
        QVERIFY(m_root && m_root->page());
        // Navigating proves the current interface still routes and builds a page after the
        // released answers.
        context().router().navigate(QStringLiteral("/voices"));
        QTRY_VERIFY(find<QWidget>(m_root, QStringLiteral("voiceLibraryPage")));
        for (const QString &entry : ringEntries(m_shell->persistent))
            QVERIFY2(!entry.contains(u"unhandled promise rejection"), qPrintable(entry));
    }
};

QTEST_MAIN(TestLifetimes)
#include "tst_lifetimes.moc"
