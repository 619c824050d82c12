#include "approot.h"
#include "audioplayer.h"
#include "avatarview.h"
#include "enginebadge.h"
#include "interface.h"
#include "mainwindow.h"
#include "modelcard.h"
#include "nomodelbanner.h"
#include "progresscard.h"
#include "settingsstore.h"
#include "shell.h"

#include "e2ehelpers.h"
#include "localcloud.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QtEndian>

namespace {

using e2e::find;
using e2e::signInThroughMenu;
using e2e::signUp;
using e2e::toastShown;
using e2e::waitForActiveModel;

// Counts how often a widget is shown: a running job's progress card may be on screen for less
// time than a poll takes.
class ShowCounter : public QObject
{
public:
    using QObject::QObject;
    int shows = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// A fresh installation started for real: the window paints before the engine is up, the
// engine starts through the launcher, the download dialog offers the models of an empty
// engine home, the Flash model downloads from the packs beside the engine and activates by
// itself, and the frame shows it.
class AppEndToEndTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        e2e::useTemporaryHome(m_home);
    }

    void freshInstallationDownloadsAndActivatesAModel()
    {
        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance")));
        QVERIFY(shell.claimSingleInstance());
        shell.setInterfaceFactory(buildInterface);
        shell.start();

        auto root = [&shell] { return shell.window()->findChild<AppRoot *>(); };
        QVERIFY(root());
        // The start-up screen is there before the engine answers.
        QVERIFY(root()->isStarting());
        QVERIFY(root()->startupScreen());

        QTRY_VERIFY_WITH_TIMEOUT(root()->engineReady(), 60000);
        QVERIFY(root()->startError().isEmpty());

        // An empty engine home has no model: the dialog opens by itself.
        QTRY_VERIFY_WITH_TIMEOUT(root()->modelDialog() && root()->modelDialog()->isVisible(),
                                 30000);
        QWidget *dialog = root()->modelDialog();
        QTRY_VERIFY(dialog->findChild<ModelCard *>(QStringLiteral("modelCard:tavro-turbo")));
        ModelCard *flash = dialog->findChild<ModelCard *>(QStringLiteral("modelCard:tavro-turbo"));
        auto *download = flash->findChild<QPushButton *>(QStringLiteral("modelAction"));
        QVERIFY(download->isVisible());
        QCOMPARE(download->text(), QStringLiteral("Download Engine"));
        download->click();

        // Activation follows the download without anyone asking, and closes the dialog.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 120000);
        auto *banner = shell.window()->findChild<NoModelBanner *>();
        QVERIFY(banner);
        QTRY_VERIFY(!banner->isVisible());
        auto *badge = shell.window()->findChild<EngineBadge *>();
        QVERIFY(badge);
        QTRY_COMPARE_WITH_TIMEOUT(badge->state(), EngineBadge::State::Ready, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(badge->toolTip().contains(QStringLiteral("Flash")), 15000);

        // An interface reload adopts the running engine: ready again without a new start.
        shell.reloadInterface();
        QTRY_VERIFY_WITH_TIMEOUT(root() && root()->engineReady(), 30000);
        QTRY_VERIFY(shell.window()->findChild<NoModelBanner *>() &&
                    !shell.window()->findChild<NoModelBanner *>()->isVisible());
    }

    // An account's whole life in the real application against the local cloud service and
    // the reference engine: registration, the confirmation link delivered by a second launch,
    // sign-out and sign-in with the password, the profile, a new name and avatar, deletion.
    void accountLifecycle()
    {
        LocalCloud cloud;
        QVERIFY2(cloud.start({QStringLiteral("--hash-iterations"), QStringLiteral("1000")}),
                 qPrintable(cloud.output()));
        // The application and the engine it starts both talk to this service.
        qputenv("TAVRO_CLOUD_URL", cloud.url().toString().toUtf8());
        qputenv("TAVRO_CLOUD_ANON_KEY", cloud.anonKey().toUtf8());
        const QString email = QStringLiteral("grace@example.com");
        const QString password = QStringLiteral("hopper-1906");

        const QString instance = m_home.filePath(QStringLiteral("instance-accounts"));
        Shell shell(QApplication::arguments(), instance);
        QVERIFY(shell.claimSingleInstance());
        shell.setInterfaceFactory(buildInterface);
        shell.start();
        QWidget *window = shell.window();
        auto root = [window] { return window->findChild<AppRoot *>(); };
        QTRY_VERIFY_WITH_TIMEOUT(root() && root()->engineReady(), 60000);
        auto action = [window](const char *name) {
            return window->findChild<QAction *>(QLatin1String(name));
        };
        // The user menu lives in the main frame, which the sign-in pages replace.
        auto offered = [&action](const char *name) {
            return action(name) && action(name)->isVisible();
        };

        // Signed out, the user menu offers the sign-in; from there the registration.
        QTRY_VERIFY(offered("userMenu:login"));
        action("userMenu:login")->trigger();
        QTRY_VERIFY(find(window, "loginPage"));
        find<QAbstractButton>(window, "loginSignUp")->click();
        QTRY_VERIFY(find(window, "registerPage"));
        find<QLineEdit>(window, "registerEmail")->setText(email);
        find<QLineEdit>(window, "registerPassword")->setText(password);
        find<QLineEdit>(window, "registerConfirmPassword")->setText(password);
        find<QAbstractButton>(window, "registerSubmit")->click();
        QTRY_VERIFY_WITH_TIMEOUT(find(window, "loginPage"), 15000);
        QVERIFY(toastShown(
            window, QStringLiteral("Account created! Please check your email for confirmation.")));

        // The confirmation mail's link reaches the running application through a second
        // launch, and signs the new account in without asking: this installation started it.
        QTRY_COMPARE(cloud.outbox().size(), 1);
        const QUrl link = cloud.followMailLink(0);
        QCOMPARE(link.scheme(), QStringLiteral("tavrospeech"));
        {
            Shell second({QApplication::applicationFilePath(), link.toString(QUrl::FullyEncoded)},
                         instance);
            QVERIFY(!second.claimSingleInstance());
        }
        QTRY_VERIFY_WITH_TIMEOUT(offered("userMenu:logout"), 20000);
        QVERIFY(!find(window, "signInLinkConfirm"));
        QTRY_VERIFY(toastShown(window, QStringLiteral("Logged in successfully")));
        QTRY_COMPARE(root()->page()->objectName(), QStringLiteral("generatePage"));

        // Out, and in again with the password.
        signInThroughMenu(window, email, password);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(root()->page()->objectName(), QStringLiteral("generatePage"));

        // The profile the engine keeps for the account, in the Account tab.
        action("userMenu:settings")->trigger();
        QTRY_VERIFY(find(window, "accountTab") && find(window, "accountTab")->isVisible());
        QTRY_COMPARE(find<QLabel>(window, "accountName")->text(), QStringLiteral("grace"));
        const auto stats = find(window, "accountStats")->findChildren<QLabel *>();
        QVERIFY(std::any_of(stats.cbegin(), stats.cend(),
                            [](const QLabel *l) { return l->text() == QLatin1String("0.0s"); }));

        // A new name.
        find<QAbstractButton>(window, "accountEditName")->click();
        QTRY_VERIFY(find(window, "accountNameField") &&
                    find(window, "accountNameField")->isVisible());
        find<QLineEdit>(window, "accountNameField")->setText(QStringLiteral("Grace H."));
        find<QAbstractButton>(window, "accountNameSave")->click();
        QTRY_COMPARE(find<QLabel>(window, "accountName")->text(), QStringLiteral("Grace H."));

        // A new avatar, picked in the application's own file dialog.
        const QString picture = m_home.filePath(QStringLiteral("portrait.png"));
        QImage image(1200, 900, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(picture));
        find<QAbstractButton>(window, "accountAvatar")->click();
        QVERIFY(e2e::answerFileDialog(window, picture));
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, QStringLiteral("Avatar updated.")), 15000);
        auto *avatar = find<AvatarView>(window, "accountAvatar");
        QVERIFY2(avatar->pictureUrl().contains(QLatin1String("/avatars/")) &&
                     avatar->pictureUrl().contains(QLatin1String("?t=")),
                 qPrintable(avatar->pictureUrl()));

        // Deletion, confirmed with the address in another case and the password.
        find<QAbstractButton>(window, "accountDelete")->click();
        QTRY_VERIFY(find(window, "deleteAccountDialog") &&
                    find(window, "deleteAccountDialog")->isVisible());
        auto *confirm = find<QAbstractButton>(window, "deleteAccountConfirm");
        find<QLineEdit>(window, "deleteAccountEmail")
            ->setText(QStringLiteral(" GRACE@example.com "));
        QVERIFY(!confirm->isEnabled());
        find<QLineEdit>(window, "deleteAccountPassword")->setText(password);
        QTRY_VERIFY(confirm->isEnabled());
        confirm->click();
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, QStringLiteral("Account deleted.")), 15000);
        QTRY_VERIFY(find(window, "loginPage"));

        // The account is gone from the cloud service.
        find<QLineEdit>(window, "loginEmail")->setText(email);
        find<QLineEdit>(window, "loginPassword")->setText(password);
        find<QAbstractButton>(window, "loginSubmit")->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            toastShown(window, QStringLiteral("Invalid email or password. Please try again.")),
            15000);
    }

    // The application's reason to exist, for real: signed in, with the model the first test
    // activated, a typed script is spoken by the reference engine, the progress shows, the
    // WAV lands on disk, the player plays it to the end, and the engine counts the job in
    // the account's profile.
    void mainPathGeneratesSpeechAndPlaysIt()
    {
        LocalCloud cloud;
        QVERIFY2(e2e::startCloudForApplication(cloud), qPrintable(cloud.output()));
        const QString email = QStringLiteral("ada@example.com");
        const QString password = QStringLiteral("lovelace-1815");
        QVERIFY(signUp(cloud, email, password));

        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-main")));
        e2e::startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        signInThroughMenu(window, email, password);
        if (QTest::currentTestFailed())
            return;

        // The voices come from the engine; with the script typed, Generate is offered.
        waitForActiveModel(window);
        auto *generate = find<QPushButton>(window, "generateButton");
        auto *input = find<QTextEdit>(window, "scriptEditorInput");
        QVERIFY(generate && input);
        input->selectAll();
        QTest::keyClick(input, Qt::Key_Delete);
        QTest::keyClicks(input, QStringLiteral("Hello from Tavro Speech. This is the main path."));
        QTRY_VERIFY_WITH_TIMEOUT(generate->isEnabled(), 15000);

        auto *card = find<ProgressCard>(window, "progressCard");
        ShowCounter progressShown;
        card->installEventFilter(&progressShown);
        generate->click();
        auto *player = find<AudioPlayer>(window, "audioPlayer");
        QTRY_VERIFY_WITH_TIMEOUT(
            progressShown.shows > 0 && player->isVisible() && !player->filePath().isEmpty(), 60000);
        QVERIFY(!toastShown(window, QStringLiteral("Generation failed. Please try again.")));

        // The engine's file, a real WAV, and the player's address of it.
        QFile wav(player->filePath());
        QVERIFY2(wav.open(QIODevice::ReadOnly), qPrintable(player->filePath()));
        const QByteArray header = wav.read(12);
        QVERIFY(header.startsWith("RIFF") && header.endsWith("WAVE"));
        QVERIFY(wav.size() > 1000);
        QVERIFY(player->source().toString().contains(QLatin1String("/audio/")));

        // Played to the end.
        find<QAbstractButton>(window, "audioPlay")->click();
        QTRY_VERIFY_WITH_TIMEOUT(player->isPlaying(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!player->isPlaying(), 30000);
        QVERIFY(player->length() > 0.5);
        QVERIFY2(
            player->position() >= player->length() - 0.25,
            qPrintable(QStringLiteral("%1 of %2").arg(player->position()).arg(player->length())));

        // The engine counted the job for this account: the Account tab reads its profile.
        window->findChild<QAction *>(QStringLiteral("userMenu:settings"))->trigger();
        QTRY_VERIFY(find(window, "accountTab") && find(window, "accountTab")->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>(window, "accountTotalGenerations")->text(),
                                  QStringLiteral("1"), 15000);
    }

    // A long job cut off by closing the application: the engine dies with it, keeps the job,
    // and at the next start the generate page finds the saved job still running, follows it to
    // the end and offers its audio, without the user asking again.
    void aJobInterruptedByClosingIsResumedAtTheNextStart()
    {
        LocalCloud cloud;
        QVERIFY2(e2e::startCloudForApplication(cloud), qPrintable(cloud.output()));
        const QString email = QStringLiteral("alan@example.com");
        const QString password = QStringLiteral("turing-1912");
        QVERIFY(signUp(cloud, email, password));
        const QString instance = m_home.filePath(QStringLiteral("instance-resume"));
        QString script;
        for (int i = 1; script.size() < 4000; ++i)
            script +=
                QStringLiteral("Sentence number %1 keeps the engine busy for a while. ").arg(i);

        {
            Shell shell(QApplication::arguments(), instance);
            e2e::startApplication(shell);
            if (QTest::currentTestFailed())
                return;
            QWidget *window = shell.window();
            signInThroughMenu(window, email, password);
            if (QTest::currentTestFailed())
                return;
            waitForActiveModel(window);
            auto *generate = find<QPushButton>(window, "generateButton");
            auto *input = find<QTextEdit>(window, "scriptEditorInput");
            input->selectAll();
            input->insertPlainText(script);
            QTRY_VERIFY_WITH_TIMEOUT(generate->isEnabled(), 15000);
            generate->click();
            // The engine's first progress event replaces the whole script with its chunk.
            auto *card = find<ProgressCard>(window, "progressCard");
            QTRY_VERIFY_WITH_TIMEOUT(card->isVisible() && card->shownText().size() < 200, 30000);
        } // closed mid-job: the engine goes with the application

        Shell shell(QApplication::arguments(), instance);
        e2e::startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        QTRY_VERIFY_WITH_TIMEOUT(find(window, "generatePage"), 15000);
        auto *player = find<AudioPlayer>(window, "audioPlayer");
        QTRY_VERIFY_WITH_TIMEOUT(!player->filePath().isEmpty() && player->isVisible(), 120000);
        // The whole script was spoken, not the part before the close: well over a minute.
        QFile wav(player->filePath());
        QVERIFY(wav.open(QIODevice::ReadOnly));
        const QByteArray header = wav.read(44);
        QVERIFY(header.startsWith("RIFF"));
        const quint32 byteRate = qFromLittleEndian<quint32>(header.constData() + 28);
        QVERIFY2(wav.size() > qint64(byteRate) * 60, qPrintable(QString::number(wav.size())));
        QVERIFY(find<QLabel>(window, "generateError")->text().isEmpty());
    }
};

QTEST_MAIN(AppEndToEndTest)
#include "tst_app_endtoend.moc"
