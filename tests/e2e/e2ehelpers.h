#pragma once

// What the end-to-end tests share: finding widgets in the real window, an account made at the
// local cloud service, and a fresh engine home's model downloaded and activated through the
// application's own dialog.

#include "appcontext.h"
#include "approot.h"
#include "interface.h"
#include "localcloud.h"
#include "mainwindow.h"
#include "modelcard.h"
#include "modelstoreview.h"
#include "shell.h"
#include "testclips.h"

#include <QAbstractButton>
#include <QAction>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <vector>

namespace e2e {

// The widget of that name on screen: a page the route just replaced is hidden at once but
// deleted a turn later, so for a moment two of a name can exist.
template <typename T = QWidget> T *find(QWidget *window, const char *name)
{
    const QList<T *> found = window->findChildren<T *>(QLatin1String(name));
    for (T *candidate : found) {
        if (candidate->isVisible())
            return candidate;
    }
    return found.isEmpty() ? nullptr : found.first();
}

inline AppRoot *root(QWidget *window)
{
    return window->findChild<AppRoot *>();
}

// Whether a toast with this text, or with this description under its title, is on screen.
inline bool toastShown(QWidget *window, const QString &text)
{
    const auto labels = window->findChildren<QLabel *>();
    return std::any_of(labels.cbegin(), labels.cend(), [&text](const QLabel *label) {
        const QString name = label->objectName();
        return (name == u"toastText" || name == u"toastDescription") && label->text() == text;
    });
}

// Everything the application and its engine write goes to the temporary folder.
inline void useTemporaryHome(const QTemporaryDir &home)
{
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8());
    qputenv("LOCALAPPDATA", home.filePath(QStringLiteral("logs")).toUtf8());
    qputenv("TAVRO_ENGINE_HOME", home.filePath(QStringLiteral("engine")).toUtf8());
}

// Starts the service with accounts confirmed at once and points the application, and the
// engines it starts, at it.
inline bool startCloudForApplication(LocalCloud &cloud)
{
    if (!cloud.start({QStringLiteral("--hash-iterations"), QStringLiteral("1000"),
                      QStringLiteral("--autoconfirm")}))
        return false;
    qputenv("TAVRO_CLOUD_URL", cloud.url().toString().toUtf8());
    qputenv("TAVRO_CLOUD_ANON_KEY", cloud.anonKey().toUtf8());
    return true;
}

// Starts the real application in the shell and waits until its engine is ready.
inline void startApplication(Shell &shell)
{
    QVERIFY(shell.claimSingleInstance());
    shell.setInterfaceFactory(buildInterface);
    shell.start();
    QTRY_VERIFY_WITH_TIMEOUT(root(shell.window()) && root(shell.window())->engineReady(), 60000);
}

// An account made directly at the cloud service, confirmed at once (--autoconfirm).
inline bool signUp(const LocalCloud &cloud, const QString &email, const QString &password)
{
    QNetworkAccessManager network;
    QNetworkRequest request(cloud.url().resolved(QUrl(QStringLiteral("/auth/v1/signup"))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("apikey", cloud.anonKey().toUtf8());
    const QJsonObject body{{"email", email}, {"password", password}};
    QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson());
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 15000)) {
        delete reply;
        return false;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status == 200;
}

// Signs in through the user menu and the login page, and waits for the generate page. An
// earlier test's session, kept in the same storage, is left first.
inline void signInThroughMenu(QWidget *window, const QString &email, const QString &password)
{
    auto action = [window](const char *name) {
        return window->findChild<QAction *>(QLatin1String(name));
    };
    auto offered = [&action](const char *name) {
        return action(name) && action(name)->isVisible();
    };
    QTRY_VERIFY(offered("userMenu:login") || offered("userMenu:logout"));
    if (offered("userMenu:logout")) {
        action("userMenu:logout")->trigger();
        QTRY_VERIFY(offered("userMenu:login"));
    }
    action("userMenu:login")->trigger();
    QTRY_VERIFY(find(window, "loginPage"));
    find<QLineEdit>(window, "loginEmail")->setText(email);
    find<QLineEdit>(window, "loginPassword")->setText(password);
    find<QAbstractButton>(window, "loginSubmit")->click();
    QTRY_VERIFY_WITH_TIMEOUT(offered("userMenu:logout"), 15000);
    QTRY_VERIFY(find(window, "generatePage"));
}

// In an empty engine home the model dialog opens by itself: the model is downloaded from the
// packs beside the engine and activates without anyone asking.
inline void downloadModel(QWidget *window, const QString &modelId)
{
    QTRY_VERIFY_WITH_TIMEOUT(
        root(window)->modelDialog() && root(window)->modelDialog()->isVisible(), 30000);
    QWidget *dialog = root(window)->modelDialog();
    const QString cardName = QStringLiteral("modelCard:") + modelId;
    QTRY_VERIFY(dialog->findChild<ModelCard *>(cardName));
    auto *card = dialog->findChild<ModelCard *>(cardName);
    card->findChild<QPushButton *>(QStringLiteral("modelAction"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 120000);
}

// Generate needs an active model, and at start-up the engine's model may still be being
// activated (a busy machine takes longer): a press before that only says "download a model".
inline void waitForActiveModel(QWidget *window)
{
    QTRY_VERIFY_WITH_TIMEOUT(root(window) && root(window)->context().modelStore().activeModel(),
                             60000);
}

// The application's own file dialog (the shell's fallback chooser), answered with a path.
inline bool answerFileDialog(QWidget *window, const QString &path)
{
    QFileDialog *dialog = nullptr;
    const bool shown = QTest::qWaitFor([&] {
        const auto dialogs = window->findChildren<QFileDialog *>();
        for (QFileDialog *d : dialogs) {
            if (d->isVisible())
                dialog = d;
        }
        return dialog != nullptr;
    });
    if (!shown)
        return false;
    dialog->selectFile(path);
    QMetaObject::invokeMethod(dialog, "accept");
    return true;
}

// The rate of the voice-like recordings below.
inline constexpr int VoiceRate = 22050;

// A voice-like recording: a buzz at the given pitch with falling harmonics, a slow vibrato,
// and syllables of about a quarter of a second with short pauses between words.
inline std::vector<float> voiceLike(double seconds, double pitch)
{
    std::vector<float> out(std::size_t(seconds * VoiceRate));
    double phase = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / VoiceRate;
        phase += 2 * M_PI * pitch * (1 + 0.02 * std::sin(2 * M_PI * 5 * t)) / VoiceRate;
        double buzz = 0;
        for (int k = 1; k <= 12; ++k)
            buzz += std::sin(k * phase) / k;
        const double syllable = std::pow(std::sin(M_PI * std::fmod(t * 4, 1.0)), 2);
        const bool pause = std::fmod(t, 2.0) > 1.75;
        out[i] = float(pause ? 0 : 0.25 * syllable * buzz);
    }
    return out;
}

inline QByteArray wavOf(const std::vector<float> &samples)
{
    QByteArray pcm(qsizetype(samples.size()) * 2, Qt::Uninitialized);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = qint16(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
        qToLittleEndian(value, pcm.data() + 2 * i);
    }
    return pcm16Wav(pcm, VoiceRate);
}

} // namespace e2e
