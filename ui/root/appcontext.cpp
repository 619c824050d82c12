/*
 * Builds and wires the application's stores and services in a fixed order: buildAccount creates
 * the secret store, cloud client and token source, then buildEngine creates the engine client that
 * uses that token source, and only then are the generation, voice, history, export, authentication
 * and generation-controller objects made from them. Authentication callbacks reset the generation
 * job, correct the chosen voice and refetch voices when the account changes, and a connection
 * keeps the history store pointed at the signed-in user's id. Test options can replace the secret
 * store, cloud config, engine starter, model store, engine config and view registry. The
 * destructor deletes the QObject children while the token source and secret store members still
 * exist.
 */
#include "appcontext.h"

#include "asynctask.h"
#include "authstore.h"
#include "buildsettings.h"
#include "cloneformstore.h"
#include "cloudclient.h"
#include "cloudtokensource.h"
#include "engineclient.h"
#include "enginesettingsstore.h"
#include "enginestarter.h"
#include "enginesupervisor.h"
#include "exportflow.h"
#include "fallbacksecretstore.h"
#include "generationcontroller.h"
#include "generationstore.h"
#include "i18n.h"
#include "keychainsecretstore.h"
#include "keyvaluesecretstore.h"
#include "keyvaluestore.h"
#include "modelsetup.h"
#include "modelstore.h"
#include "modelstoreview.h"
#include "shellservices.h"
#include "sidecarenginestarter.h"
#include "sqlitehistory.h"
#include "toastservice.h"
#include "updategate.h"
#include "updateheaders.h"
#include "updatestore.h"
#include "voicestore.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QtDebug>

namespace {

// Starts (or finds running) the sidecar engine and points the client at it. A free
// function: a coroutine lambda would outlive its captures.
QCoro::Task<> ensureSidecar(QPointer<EngineSupervisor> supervisor, QPointer<EngineClient> client)
{
    // Both objects are held as QPointer and checked again after the co_await, because either can
    // be destroyed while the coroutine is suspended.
    if (!supervisor)
        co_return;
    co_await supervisor->startEngine();
    if (supervisor && client)
        client->setApiBase(supervisor->engineBaseUrl());
}

} // namespace

AppContext::AppContext(ShellContext shell, Options options, QObject *parent)
    : AppServices(shell, options, parent)
{
    buildAccount(options);
    buildEngine(options);
    m_generation = new GenerationStore(persistentStorage(), this);
    m_voices = new VoiceStore(*m_engineClient, this);
    m_cloneForm = new CloneFormStore(sessionStorage(), this);
    // Beside the persistent storage; a storage in memory (tests) keeps its history in a
    // folder that goes with the context.
    const QString storageFile = persistentStorage().filePath();
    QString historyFolder;
    // An empty file path means the persistent storage lives in memory; the temporary directory is
    // owned by the context and removed along with it.
    if (storageFile.isEmpty()) {
        m_historyDir = std::make_unique<QTemporaryDir>();
        historyFolder = m_historyDir->filePath(QStringLiteral("history"));
    } else {
        // For a storage file at /data/app/settings.json the history folder is /data/app/history.
        historyFolder = QFileInfo(storageFile).absolutePath() + u"/history";
    }
    // The history store starts with no account; followAccount below gives it one.
    m_history = new SqliteHistory(historyFolder, this);
    m_export = new ExportFlow(services(), persistentStorage(), i18n(), toasts(), this);
    AuthStore::Options auth;
    auth.sessionRetryMs = options.sessionRetryMs;
    // Signing out drops the job and the result, which belong to the account.
    QPointer<GenerationStore> generation(m_generation);
    // The callback holds a QPointer, so it does nothing if the generation store is destroyed
    // before authentication calls it.
    auth.resetForSignOut = [generation] {
        if (generation)
            generation->resetForSignOut();
    };
    // A cloned voice is its account's: another account starts from the default voice and
    // the list of its own.
    QPointer<VoiceStore> voices(m_voices);
    DiagnosticsLog *log = &diagnostics();
    auth.accountChanged = [generation, voices, log] {
        if (!generation || !voices)
            return;
        const std::optional<Voice> chosen =
            voices->getVoiceById(generation->state().selectedVoiceId);
        // If the selected voice is not in the list or is a cloned voice, selection falls back to
        // "sky" before the account's own voices are fetched.
        if (!chosen || chosen->isCloned())
            generation->setSelectedVoice(QStringLiteral("sky"));
        runDetached(voices->fetchVoices(true), *log,
                    QStringLiteral("[Auth] voices of the account"));
    };
    // Both web URLs are set only when the build has a website URL; otherwise they keep their
    // defaults.
    if (const QString site = BuildSettings::websiteUrl(); !site.isEmpty()) {
        auth.webCallbackUrl = QUrl(site + QStringLiteral("/auth/callback"));
        auth.webUpdatePasswordUrl = QUrl(site + QStringLiteral("/auth/update-password"));
    }
    m_auth = new AuthStore(*m_cloud, *m_engineClient, persistentStorage(), services(), analytics(),
                           diagnostics(), auth, this);
    QPointer<AuthStore> account(m_auth);
    // Each account has its own history.
    const auto followAccount = [this] {
        // An empty id signs the history store out, so reads return nothing and records are refused
        // while nobody is signed in.
        m_history->setAccount(m_auth->user() ? m_auth->user()->id() : QString());
    };
    // Using m_history as the connection's context object ends the connection when the history
    // store is destroyed.
    connect(m_auth, &AuthStore::changed, m_history, followAccount);
    // Called once at once, so the history matches the account already known at construction,
    // before any changed signal arrives.
    followAccount();
    connect(m_auth, &AuthStore::serviceUnreachableAtStart, this,
            [this] { toasts().error(i18n().t(QStringLiteral("auth.offlineSignedOut"))); });
    // An injected engine config takes precedence; otherwise the engine client itself serves as the
    // config client. The signed-in check uses a QPointer so it reports false once the auth store
    // is gone.
    m_generationFlow = new GenerationController(
        {*m_generation, *m_voices, *m_engineClient,
         options.engineConfig ? *options.engineConfig
                              : static_cast<EngineConfigClient &>(*m_engineClient),
         *m_modelView, settingsStore(), toasts(), i18n(), analytics(), persistentStorage(),
         sessionStorage(), diagnostics(), [account] { return account && account->user(); },
         m_history},
        this);
    // Must follow the creation of m_auth, which buildUpdates reads.
    buildUpdates();
    // A views factory in the options replaces the default registry.
    m_registry = options.views ? options.views(*this) : registerViews(*this);
}

AppContext::~AppContext()
{
    // The children, as the base would, but while the token source and the secret store
    // they use still exist.
    while (!children().isEmpty())
        delete children().constFirst();
}

void AppContext::buildUpdates()
{
    UpdateStore::Options updates;
    updates.network = &network();
    updates.feedUrl = QUrl(BuildSettings::releaseFeedUrl());
    // Read only when the update headers are built, so the auth store must exist before this call.
    AccountState *account = m_auth;
    // The account store lives as long as the update store: the context owns both.
    m_updates = new UpdateStore(
        UpdateGate::isOpenHere(services().appVersion()), services(), toasts(), i18n(),
        diagnostics(), [account] { return buildUpdateHeaders(*account); }, updates, this);
}

void AppContext::buildAccount(const Options &options)
{
    // An injected factory takes precedence; otherwise the keychain store and a key-value store
    // over persistent storage are combined, passed in that order.
    m_secrets = options.secrets ? options.secrets()
                                : std::make_unique<FallbackSecretStore>(
                                      std::make_unique<KeychainSecretStore>(),
                                      std::make_unique<KeyValueSecretStore>(persistentStorage()));
    m_cloud = new CloudClient(options.cloud ? *options.cloud : CloudConfig::fromEnvironment(),
                              *m_secrets, network(), this);
    m_tokens = std::make_unique<CloudTokenSource>(*m_cloud);
}

void AppContext::buildEngine(const Options &options)
{
    // Receives the raw token source pointer, so buildAccount must have run first.
    m_engineClient =
        new EngineClient(network(), persistentStorage(), diagnostics(), m_tokens.get(), this);

    std::unique_ptr<EngineStarter> starter;
    if (options.engineStarter) {
        starter = options.engineStarter();
    } else if (options.engine == EngineMode::FromEnvironment) {
        const QString external = qEnvironmentVariable("TAVRO_ENGINE_URL").trimmed();
        if (!external.isEmpty()) {
            m_engineClient->setApiBase(external);
        } else {
            m_supervisor =
                new EngineSupervisor(commands(), services(), diagnostics(), network(), this);
            QPointer<EngineClient> client(m_engineClient);
            starter = std::make_unique<SidecarEngineStarter>(
                *m_supervisor, diagnostics(), [client](const QString &baseUrl, quint16) {
                    if (client)
                        client->setApiBase(baseUrl);
                });
        }
    }
    // When there is no starter, as with an external URL or another engine mode, the engine counts
    // as started at once.
    m_engineStarter = starter ? std::move(starter) : std::make_unique<ImmediateEngineStarter>();

    if (options.modelStore) {
        m_modelView = options.modelStore();
    } else {
        // Built without a parent and then parented below together with an injected store, so the
        // context owns either kind.
        m_engineModels = new ModelStore(*m_engineClient, diagnostics());
        m_modelView = m_engineModels;
        ModelSetup::EnsureEngine ensureEngine;
        ModelSetup::EngineReady engineReady;
        // Without a supervisor both callbacks stay empty, so model setup never tries to start an
        // engine.
        if (m_supervisor) {
            QPointer<EngineSupervisor> supervisor(m_supervisor);
            QPointer<EngineClient> client(m_engineClient);
            ensureEngine = [supervisor, client] { return ensureSidecar(supervisor, client); };
            engineReady = [supervisor] {
                return supervisor &&
                       supervisor->getEngineState().status == EngineRunState::Status::Ready;
            };
        }
        m_modelSetup = new ModelSetup(*m_engineModels, settingsStore(), toasts(), analytics(),
                                      i18n(), diagnostics(), ensureEngine, engineReady, this);
    }
    m_modelView->setParent(this);

    m_engineSettings =
        new EngineSettingsStore(options.engineConfig ? options.engineConfig : m_engineClient, this);

    // The account's preferred language follows the interface's; signed out, the engine
    // refuses and nothing else happens.
    EngineClient *client = m_engineClient;
    DiagnosticsLog *log = &diagnostics();
    // Every language change sends a profile update whose failure goes only to the diagnostics log
    // under "[I18n] profile language".
    i18n().setProfileLanguageHandler([client, log](const QString &locale) {
        runDetached(
            client->updateProfile(QJsonObject{{QStringLiteral("preferred_language"), locale}}),
            *log, QStringLiteral("[I18n] profile language"));
    });
}
