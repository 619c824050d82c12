#include "approot.h"
#include "enginebadge.h"
#include "interface.h"
#include "mainwindow.h"
#include "modelcard.h"
#include "nomodelbanner.h"
#include "settingsstore.h"
#include "shell.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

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
        // Everything the application and its engine write goes to the temporary folder.
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_STATE_HOME", m_home.filePath(QStringLiteral("state")).toUtf8());
        qputenv("LOCALAPPDATA", m_home.filePath(QStringLiteral("logs")).toUtf8());
        qputenv("TAVRO_ENGINE_HOME", m_home.filePath(QStringLiteral("engine")).toUtf8());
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
};

QTEST_MAIN(AppEndToEndTest)
#include "tst_app_endtoend.moc"
