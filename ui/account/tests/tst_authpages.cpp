/*
 * Drives the account sign-in pages end to end. Error-key and form-rule checks run without any
 * service, while the widget tests use QTest against a LocalCloud process that initTestCase starts
 * once with two seeded accounts. The Screen helper builds a ViewsHarness context, records each
 * toast it raises and initializes the auth store. It then mounts a page in the auth frame and
 * swaps in a new page whenever the router path changes. Tests type into named widgets, click or
 * press keys, and use QTRY_* to wait for toasts, router paths and store state. A few tests start
 * their own LocalCloud without --autoconfirm to reach the mail-confirmation paths.
 */
#include "autherrors.h"
#include "authforms.h"
#include "authlayout.h"
#include "authstore.h"
#include "authviews.h"
#include "awaittask.h"
#include "cloudclient.h"
#include "clouderror.h"
#include "forgotpasswordpage.h"
#include "i18n.h"
#include "localcloud.h"
#include "passwordinput.h"
#include "router.h"
#include "toastservice.h"
#include "viewsharness.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <memory>

namespace {

// Seeded into the shared service by initTestCase as an email:password argument, so tests can sign
// in with it without registering first.
const QString Ada = QStringLiteral("ada@example.com");
const QString AdaPassword = QStringLiteral("correct-horse-1");
// Changes its password in one test, so no other test signs in with it.
const QString Grace = QStringLiteral("grace@example.com");
const QString GracePassword = QStringLiteral("correct-horse-2");

// True when any UTF-16 code unit lies in the CJK Unified Ideographs block U+4E00 to U+9FFF. An
// empty string gives false. The accessibility test uses it to show that a Chinese-locale name was
// really translated and did not fall back to English.
bool hasCjk(const QString &text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff; });
}

// One interface context against the service, with a page in its frame on screen and the
// toasts it raised.
struct Screen
{
    // A null cloud gives the harness no CloudConfig, so the store has no service to call. The
    // tests use that for pure widget checks and for the failure paths. The toast connection is
    // made before initialize, so toasts raised during initialization are recorded too.
    explicit Screen(const LocalCloud *cloud, const QString &language = QStringLiteral("en-US"))
        : harness(language,
                  cloud ? std::optional<CloudConfig>(CloudConfig{cloud->url(), cloud->anonKey()})
                        : std::nullopt)
    {
        QObject::connect(&toastService(), &ToastService::toastAdded,
                         [this](const Toast &toast) { toasts << toast; });
        // Blocks until the store's initialization has finished, so each test starts with a settled
        // store rather than racing its first session check.
        awaitTask(auth().initialize());
    }

    // Shortcuts into the harness's AppContext, so the store, router, toast service and i18n seen
    // by the test are the ones the pages use.
    AuthStore &auth() { return harness.context->authStore(); }
    Router &router() { return harness.context->router(); }
    ToastService &toastService() { return harness.context->toasts(); }
    I18n &i18n() { return harness.context->i18n(); }

    // Built fresh on each call, but each reference points into the same AppContext. Pages made at
    // different times therefore share one store, router and toast list.
    AuthViewsContext context()
    {
        AppContext &c = *harness.context;
        return {c.authStore(), c.router(),   c.toasts(),     c.i18n(),
                c.theme(),     c.services(), c.diagnostics()};
    }

    // Navigates there and shows the page in the auth frame; from then on the page follows
    // the path at once, as in the app root, so a flow can lose its page half-way.
    QWidget *open(const QString &path, int width = 1200)
    {
        // Cut before navigating, so the navigate call below does not make the previous frame's
        // follower build a page for the new path as well.
        QObject::disconnect(following);
        router().navigate(path);
        page = createAuthPage(path, context(), nullptr);
        // The frame receives the page together with a setPage callback, which the follower below
        // uses to swap in later pages.
        RouteFrame made = createAuthFrame(page, context(), nullptr);
        // Replacing the unique_ptr destroys the frame from any earlier open on this Screen.
        frame.reset(made.widget);
        // The frame is the connection's context object, so the follower also stops when that frame
        // is destroyed. setPage is captured by value out of the RouteFrame.
        following = QObject::connect(&router(), &Router::pathChanged, frame.get(),
                                     [this, setPage = made.setPage](const QString &next) {
                                         QWidget *shown = createAuthPage(next, context(), nullptr);
                                         // Paths with no auth page, such as "/" after a successful
                                         // sign-in, get a blank widget. That keeps the frame
                                         // filled and page non-null, and the blank page's empty
                                         // objectName lets links() tell it apart from a real page.
                                         page = shown ? shown : new QWidget;
                                         setPage(page);
                                     });
        // The default width of 1200 is above AuthLayout::TwoColumnWidth so the hero column shows.
        // frame() passes 1100 and later resizes across that boundary.
        frame->resize(width, 860);
        frame->show();
        return page;
    }

    // Searches the whole frame tree by objectName, so it finds widgets inside the current page as
    // well as the frame's own controls. On a miss it logs the name before returning null, which
    // shows which lookup failed.
    template <typename T = QWidget> T *find(const QString &name) const
    {
        T *widget = frame->findChild<T *>(name);
        if (!widget)
            qWarning() << "no widget named" << name;
        return widget;
    }

    // Clears first so the text replaces rather than extends the field. keyClicks sends real key
    // events, so the checklist and the live message updates react as they would to a user.
    void type(const QString &name, const QString &text)
    {
        auto *input = find<QLineEdit>(name);
        input->clear();
        QTest::keyClicks(input, text);
    }

    // Keeps arrival order and filters by kind. Tests compare the whole list, so an extra or
    // duplicated toast of that kind fails them.
    QStringList toastTexts(Toast::Kind kind) const
    {
        QStringList texts;
        for (const Toast &toast : toasts) {
            if (toast.kind == kind)
                texts << toast.text;
        }
        return texts;
    }

    // Declared first, so it is built before the toast connection in the constructor body and
    // outlives the frame and pages that reference its context.
    ViewsHarness harness;
    // Every toast since construction or since the test last cleared it, of any kind.
    QList<Toast> toasts;
    // The page currently shown. open sets it, and the follower replaces it on every path change,
    // so a flow can leave it pointing at a different page than the one it began on.
    QWidget *page = nullptr;
    // Declared after harness so it is destroyed first, while the context its pages hold references
    // into still exists.
    std::unique_ptr<QWidget> frame;
    // The router-to-frame follower from the last open, kept so the next open can cut it.
    QMetaObject::Connection following;
};

// Chooses which AuthForms check formRules applies. The Q_DECLARE_METATYPE below lets it be a QTest
// data column.
enum class Check { Email, Password, NewPassword, Confirmation };

} // namespace

Q_DECLARE_METATYPE(Check)

class TestAuthPages : public QObject
{
    Q_OBJECT

private:
    // Shared by every test that passes &m_cloud. Accounts created and failed sign-ins in one test
    // stay in this service for later tests, so tests use addresses of their own.
    LocalCloud m_cloud;
    // Created lazily by formRules and used only for translating messages; the expected messages
    // are English. cleanupTestCase drops it.
    std::unique_ptr<ViewsHarness> m_english;

private Q_SLOTS:
    void initTestCase()
    {
        // QSKIP in initTestCase skips the whole test case, including the tests that need no
        // service.
        if (LocalCloud::defaultProgram().isEmpty())
            QSKIP("this build has no local cloud service");
        // --autoconfirm makes new accounts usable at once, which registrationSignedInAtOnce relies
        // on. On failure the service's own output becomes the test message.
        QVERIFY2(m_cloud.start({QStringLiteral("--autoconfirm"), QStringLiteral("--seed-user"),
                                Ada + u':' + AdaPassword, QStringLiteral("--seed-user"),
                                Grace + u':' + GracePassword, QStringLiteral("--hash-iterations"),
                                QStringLiteral("1000")}),
                 qPrintable(m_cloud.output()));
    }

    void cleanupTestCase() { m_english.reset(); }

    // kind picks the exception handed to keyFor: "none" gives an empty exception_ptr, "cloud"
    // gives a CloudError with the status, and "std" gives a std::runtime_error with no status. The
    // rows pin the rule order. For example, "invalid_grant" maps to invalid credentials with 400
    // but to the default with 401, and the text "429 Too Many Requests" alone maps to the default.
    void errorKeys_data()
    {
        QTest::addColumn<QString>("kind"); // "none", "cloud", "std"
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("key");

        QTest::newRow("no failure") << "none"
                                    << "" << 0 << "errors.unknown";
        QTest::newRow("invalid credentials")
            << "cloud"
            << "Invalid login credentials" << 400 << "errors.auth.invalidCredentials";
        QTest::newRow("invalid email or password")
            << "cloud"
            << "Invalid email or password" << 400 << "errors.auth.invalidCredentials";
        // The message rules come before the status rules.
        QTest::newRow("credentials beat 429")
            << "cloud"
            << "Invalid login credentials" << 429 << "errors.auth.invalidCredentials";
        QTest::newRow("address not confirmed")
            << "cloud"
            << "Email not confirmed" << 400 << "errors.auth.emailNotConfirmed";
        QTest::newRow("user exists")
            << "cloud"
            << "User already registered" << 422 << "errors.auth.userExists";
        QTest::newRow("weak password")
            << "cloud"
            << "Password should be at least 6 characters" << 422 << "errors.auth.weakPassword";
        QTest::newRow("invalid_grant 400")
            << "cloud"
            << "invalid_grant: refresh token not found" << 400 << "errors.auth.invalidCredentials";
        QTest::newRow("invalid_grant 401") << "cloud"
                                           << "invalid_grant" << 401 << "errors.auth.default";
        QTest::newRow("429") << "cloud"
                             << "Rate limit exceeded" << 429 << "errors.auth.tooManyRequests";
        QTest::newRow("failed to fetch")
            << "cloud"
            << "TypeError: Failed to fetch" << 0 << "errors.auth.network";
        QTest::newRow("load failed") << "cloud"
                                     << "Load failed" << 0 << "errors.auth.network";
        QTest::newRow("network, any case") << "std"
                                           << "NETWORK unreachable" << 0 << "errors.auth.network";
        QTest::newRow("429 only from a status")
            << "std"
            << "429 Too Many Requests" << 0 << "errors.auth.default";
        QTest::newRow("anything else") << "cloud"
                                       << "Auth session missing!" << 401 << "errors.auth.default";
    }

    // Checks the mapped key, then that the key resolves to a string in both the en and zh
    // dictionaries. For example, "errors.auth.network" is looked up as
    // dictionary["errors"]["auth"]["network"].
    void errorKeys()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(QString, key);

        // Stays null for the "none" row, and keyFor must answer "errors.unknown" for it.
        std::exception_ptr failure;
        if (kind == u"cloud")
            failure = std::make_exception_ptr(CloudError(message, status));
        else if (kind == u"std")
            failure = std::make_exception_ptr(std::runtime_error(message.toStdString()));
        QCOMPARE(AuthErrors::keyFor(failure), key);

        // Keys chosen at run time escape the dictionary scan of t("...") calls.
        static const QHash<QString, QJsonObject> dictionaries = I18n::loadDictionaries();
        for (const QString &locale : {QStringLiteral("en"), QStringLiteral("zh")}) {
            // A missing part yields an undefined value, and toObject turns that into an empty
            // object. The walk then ends on a non-string and the QVERIFY2 names the locale and
            // key.
            QJsonValue entry = dictionaries.value(locale);
            for (const QString &part : key.split(u'.'))
                entry = entry.toObject().value(part);
            QVERIFY2(entry.isString(), qPrintable(locale + u' ' + key));
        }
    }

    // An expected message of ok, a null QString, means the check must report no problem. The rows
    // pin that sign-in passwords only need to be non-empty. New passwords need at least 8
    // characters first, then an ASCII letter and a digit. "abc1234" has both but only 7
    // characters, so the length message wins.
    void formRules_data()
    {
        QTest::addColumn<Check>("check");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("other"); // the password, for a confirmation
        QTest::addColumn<QString>("message");

        // Null QString, matching the QString() that formRules produces when there is no problem.
        const QString ok;
        QTest::newRow("email empty") << Check::Email << ""
                                     << ""
                                     << "Email is required";
        QTest::newRow("email no @") << Check::Email << "ada"
                                    << ""
                                    << "Invalid email address";
        QTest::newRow("email no domain dot") << Check::Email << "ada@example"
                                             << ""
                                             << "Invalid email address";
        QTest::newRow("email with space") << Check::Email << "a da@example.com"
                                          << ""
                                          << "Invalid email address";
        QTest::newRow("email fine") << Check::Email << "ada.l+x@mail.example.co"
                                    << "" << ok;
        QTest::newRow("sign-in password empty") << Check::Password << ""
                                                << ""
                                                << "Password is required";
        QTest::newRow("sign-in password short is fine") << Check::Password << "x"
                                                        << "" << ok;
        QTest::newRow("new password empty") << Check::NewPassword << ""
                                            << ""
                                            << "Password must be at least 8 characters";
        QTest::newRow("seven characters") << Check::NewPassword << "abc1234"
                                          << ""
                                          << "Password must be at least 8 characters";
        QTest::newRow("eight letters")
            << Check::NewPassword << "abcdefgh"
            << ""
            << "Password must contain at least one letter and one number";
        QTest::newRow("eight digits") << Check::NewPassword << "12345678"
                                      << ""
                                      << "Password must contain at least one letter and one number";
        // Ten characters, six of them non-ASCII and four of them digits. Length and digit pass, so
        // only the letter-and-number message can appear.
        QTest::newRow("non-ASCII letters are not letters")
            << Check::NewPassword << QString::fromUtf8("密码密码密码1234") << ""
            << "Password must contain at least one letter and one number";
        QTest::newRow("seven letters and a digit") << Check::NewPassword << "abcdefg1"
                                                   << "" << ok;
        QTest::newRow("mismatch") << Check::Confirmation << "abcdefg2"
                                  << "abcdefg1"
                                  << "Passwords do not match";
        QTest::newRow("match") << Check::Confirmation << "abcdefg1"
                               << "abcdefg1" << ok;
    }

    // Runs one AuthForms check and turns any Problem into its English message, so the table's
    // literal strings also cover translation.
    void formRules()
    {
        QFETCH(Check, check);
        QFETCH(QString, value);
        QFETCH(QString, other);
        QFETCH(QString, message);

        std::optional<AuthForms::Problem> problem;
        switch (check) {
        case Check::Email:
            problem = AuthForms::checkEmail(value);
            break;
        case Check::Password:
            problem = AuthForms::checkPassword(value);
            break;
        case Check::NewPassword:
            problem = AuthForms::checkNewPassword(value);
            break;
        case Check::Confirmation:
            // The password (other) comes first and the confirmation (value) second, matching the
            // mismatch row where "abcdefg2" is checked against "abcdefg1".
            problem = AuthForms::checkConfirmation(other, value);
            break;
        }
        if (!m_english)
            m_english = std::make_unique<ViewsHarness>();
        QCOMPARE(problem ? AuthForms::message(*problem, m_english->context->i18n()) : QString(),
                 message);
    }

    // Runs without a service because the checklist is purely local. Each rule label exposes its
    // state as a boolean "met" property. The sequence is: 7 letters meets only the letter rule,
    // one more digit makes 8 characters and meets all three, "1234567" meets only the number rule,
    // and clearing hides the list again.
    void checklistFollowsEachKeystroke()
    {
        Screen s(nullptr);
        s.open(QStringLiteral("/auth/register"));
        auto *checklist = s.find(QStringLiteral("passwordChecklist"));
        auto met = [&](const QString &rule) {
            return s.find<QLabel>(QStringLiteral("passwordRule:") + rule)->property("met").toBool();
        };
        // Hidden while the password is empty.
        QVERIFY(!checklist->isVisible());

        auto *password = s.find<QLineEdit>(QStringLiteral("registerPassword"));
        QTest::keyClicks(password, QStringLiteral("abcdefg"));
        QVERIFY(checklist->isVisible());
        QVERIFY(!met(QStringLiteral("length")));
        QVERIFY(met(QStringLiteral("letter")));
        QVERIFY(!met(QStringLiteral("number")));
        QCOMPARE(s.find<QLabel>(QStringLiteral("passwordRule:length"))->text(),
                 QStringLiteral("At least 8 characters"));

        QTest::keyClick(password, Qt::Key_1);
        QVERIFY(met(QStringLiteral("length")));
        QVERIFY(met(QStringLiteral("letter")));
        QVERIFY(met(QStringLiteral("number")));

        password->clear();
        QTest::keyClicks(password, QStringLiteral("1234567"));
        QVERIFY(!met(QStringLiteral("length")));
        QVERIFY(!met(QStringLiteral("letter")));
        QVERIFY(met(QStringLiteral("number")));

        password->clear();
        QVERIFY(!checklist->isVisible());
    }

    // Broken rules show under their own fields, on leaving a field and on submit, and a
    // broken form sends nothing.
    void fieldMessages()
    {
        // Uses the shared service so that a submit which did reach it would show up as loading, a
        // toast or navigation. The final checks show that none happened.
        Screen s(&m_cloud);
        s.open(QStringLiteral("/auth/register"));
        auto *emailError = s.find<QLabel>(QStringLiteral("registerEmailError"));
        auto *passwordError = s.find<QLabel>(QStringLiteral("registerPasswordError"));
        auto *confirmError = s.find<QLabel>(QStringLiteral("registerConfirmPasswordError"));

        // Typing alone does not show the message; it appears only after the field is left.
        s.type(QStringLiteral("registerEmail"), QStringLiteral("ada"));
        QVERIFY(emailError->isHidden());
        // The focus-out event is sent directly, so the check does not depend on the test window
        // holding real keyboard focus.
        QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(s.find(QStringLiteral("registerEmail")), &leave);
        QVERIFY(emailError->isVisible());
        QCOMPARE(emailError->text(), QStringLiteral("Invalid email address"));

        // Email and password are now valid and only the confirmation differs. The submit should
        // report just that one field.
        s.type(QStringLiteral("registerEmail"), QStringLiteral("new-person@example.com"));
        s.type(QStringLiteral("registerPassword"), QStringLiteral("abcdefg1"));
        s.type(QStringLiteral("registerConfirmPassword"), QStringLiteral("abcdefg2"));
        QTest::mouseClick(s.find<QPushButton>(QStringLiteral("registerSubmit")), Qt::LeftButton);
        QVERIFY(emailError->isHidden());
        QVERIFY(passwordError->isHidden());
        QVERIFY(confirmError->isVisible());
        QCOMPARE(confirmError->text(), QStringLiteral("Passwords do not match"));
        // The keyboard is taken to the field the message is about.
        QCOMPARE(s.page->window()->focusWidget(),
                 s.find(QStringLiteral("registerConfirmPassword")));
        // Still not loading, so the invalid submit never started a request.
        QVERIFY(!s.auth().isLoading());

        // A message on screen follows the typing: equal passwords clear "do not match" at once.
        s.type(QStringLiteral("registerConfirmPassword"), QStringLiteral("abcdefg1"));
        QVERIFY(confirmError->isHidden());

        // Eight letters and no digit. Return in the confirmation field submits the form, which
        // shows the letter-and-number message under the password.
        s.type(QStringLiteral("registerPassword"), QStringLiteral("abcdefgh"));
        QTest::keyClick(s.find(QStringLiteral("registerConfirmPassword")), Qt::Key_Return);
        QCOMPARE(passwordError->text(),
                 QStringLiteral("Password must contain at least one letter and one number"));
        // Fixing the password clears its message while typing, without leaving the field.
        QTest::keyClicks(s.find(QStringLiteral("registerPassword")), QStringLiteral("1"));
        QVERIFY(passwordError->isHidden());
        QVERIFY(!s.auth().isLoading());
        // Lets any queued work run before the checks that nothing was toasted and the page did not
        // move.
        QCoreApplication::processEvents();
        QVERIFY(s.toasts.isEmpty());
        QCOMPARE(s.router().currentPath(), QStringLiteral("/auth/register"));
    }

    // Return in the password field submits the form. Exactly one success toast and a move to "/"
    // show the sign-in went through the store.
    void signInWithEnter()
    {
        Screen s(&m_cloud);
        s.open(QStringLiteral("/auth/login"));
        s.type(QStringLiteral("loginEmail"), Ada);
        s.type(QStringLiteral("loginPassword"), AdaPassword);
        QTest::keyClick(s.find(QStringLiteral("loginPassword")), Qt::Key_Return);

        QTRY_COMPARE(s.toastTexts(Toast::Kind::Success),
                     QStringList{QStringLiteral("Logged in successfully")});
        QTRY_COMPARE(s.router().currentPath(), QStringLiteral("/"));
        QVERIFY(s.auth().user());
        QCOMPARE(s.auth().user()->email(), Ada);
        QVERIFY(s.toastTexts(Toast::Kind::Error).isEmpty());
    }

    // Five wrong passwords for one address within five minutes, and the service refuses
    // even to check the sixth.
    void wrongPasswordThenTooManyRequests()
    {
        // The address is not seeded and no other test uses it, so its failure count starts at zero
        // in the shared service.
        Screen s(&m_cloud);
        s.open(QStringLiteral("/auth/login"));
        const QString email = QStringLiteral("mallory@example.com");
        s.type(QStringLiteral("loginEmail"), email);
        s.type(QStringLiteral("loginPassword"), QStringLiteral("guess-1"));
        QTest::mouseClick(s.find<QPushButton>(QStringLiteral("loginSubmit")), Qt::LeftButton);
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Error),
                     QStringList{QStringLiteral("Invalid email or password. Please try again.")});
        // Waits for the store to clear its busy flag before checking that the form kept its fields
        // and handed the keyboard back.
        QTRY_VERIFY(!s.auth().isLoading());
        // The form keeps what was typed.
        QCOMPARE(s.find<QLineEdit>(QStringLiteral("loginEmail"))->text(), email);
        QCOMPARE(s.find<QLineEdit>(QStringLiteral("loginPassword"))->text(),
                 QStringLiteral("guess-1"));
        QCOMPARE(s.router().currentPath(), QStringLiteral("/auth/login"));
        // The keyboard is back in the password, ready to type it again.
        QTRY_COMPARE(s.page->window()->focusWidget(), s.find(QStringLiteral("loginPassword")));
        // The password's text is selected, so typing again replaces the failed guess.
        QVERIFY(s.find<QLineEdit>(QStringLiteral("loginPassword"))->hasSelectedText());

        // Attempts 2 to 5 go straight through the cloud client to reach the limit quickly. Each
        // must be refused with status 400, which errorKeys maps to invalid credentials.
        for (int i = 2; i <= 5; ++i) {
            try {
                awaitTask(s.harness.context->cloudClient().signInWithPassword(
                    email, QStringLiteral("guess-%1").arg(i)));
                QFAIL("a wrong password was accepted");
            } catch (const CloudError &error) {
                QCOMPARE(error.status(), 400);
            }
        }

        // Cleared so the list holds only the sixth attempt's toast, which now maps from status
        // 429.
        s.toasts.clear();
        QTest::mouseClick(s.find<QPushButton>(QStringLiteral("loginSubmit")), Qt::LeftButton);
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Error),
                     QStringList{QStringLiteral("Too many requests. Please try again later.")});
        QVERIFY(!s.auth().user());
    }

    // A service that asks for the address to be confirmed says so, and the page says what to
    // do rather than that something failed.
    // A service that confirms addresses at once signs the new account in, and says so.
    void registrationSignedInAtOnce()
    {
        // The shared service auto-confirms, so sign-up returns a session and the page moves on to
        // home.
        Screen s(&m_cloud);
        s.open(QStringLiteral("/auth/register"));
        s.type(QStringLiteral("registerEmail"), QStringLiteral("at-once@example.com"));
        s.type(QStringLiteral("registerPassword"), QStringLiteral("abcdefg1"));
        s.type(QStringLiteral("registerConfirmPassword"), QStringLiteral("abcdefg1"));
        QTest::keyClick(s.find(QStringLiteral("registerConfirmPassword")), Qt::Key_Return);
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Success),
                     QStringList{QStringLiteral("Account created. You are signed in.")});
        QTRY_COMPARE(s.router().currentPath(), QStringLiteral("/"));
        QVERIFY(s.auth().user());
    }

    void anUnconfirmedAddressIsAskedToBeConfirmed()
    {
        // A service of its own without --autoconfirm, so new accounts stay unconfirmed. Declared
        // before the Screen, so the Screen is destroyed first.
        LocalCloud strict;
        QVERIFY2(strict.start({QStringLiteral("--hash-iterations"), QStringLiteral("1000")}),
                 qPrintable(strict.output()));
        Screen s(&strict);
        const QString email = QStringLiteral("unconfirmed@example.com");
        // The account is created through the client, not the register page, so only the sign-in
        // page's handling is under test.
        awaitTask(s.harness.context->cloudClient().signUp(email, AdaPassword,
                                                          QUrl(AuthStore::RedirectUrl)));
        s.open(QStringLiteral("/auth/login"));
        s.type(QStringLiteral("loginEmail"), email);
        s.type(QStringLiteral("loginPassword"), AdaPassword);
        QTest::mouseClick(s.find<QPushButton>(QStringLiteral("loginSubmit")), Qt::LeftButton);
        // The expected text comes from i18n rather than a literal, so the test checks that the key
        // is used whatever the English wording.
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Error),
                     QStringList{s.harness.context->i18n().t(
                         QStringLiteral("errors.auth.emailNotConfirmed"))});
        QVERIFY(!s.auth().user());
    }

    void loginPageLeavesWhenSignedIn()
    {
        Screen s(&m_cloud);
        // Signed in before the page exists, so the login page sees a user as soon as it is shown.
        awaitTask(s.auth().signInWithEmail(Ada, AdaPassword));
        QTRY_VERIFY(s.auth().user());

        // Declared before open because the page logs this line while it is being shown.
        QTest::ignoreMessage(QtInfoMsg, "[LoginPage] User detected, navigating to home");
        s.open(QStringLiteral("/auth/login"));
        QTRY_COMPARE(s.router().currentPath(), QStringLiteral("/"));
        // A redirect: going back must not land on the sign-in page again.
        QVERIFY(!s.router().history().contains(QStringLiteral("/auth/login")));
    }

    // replaces is true when the link swaps out the current history entry instead of adding one.
    // links checks that by whether the from path is still in the history.
    void links_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("replaces");
        QTest::newRow("sign up") << "/auth/login"
                                 << "loginSignUp"
                                 << "/auth/register" << true;
        QTest::newRow("forgot password") << "/auth/login"
                                         << "loginForgotPassword"
                                         << "/auth/forgot-password" << false;
        QTest::newRow("login") << "/auth/register"
                               << "registerLogin"
                               << "/auth/login" << true;
        QTest::newRow("back to login") << "/auth/forgot-password"
                                       << "forgotBackToLogin"
                                       << "/auth/login" << false;
    }

    // Runs without a service; each link only needs the router.
    void links()
    {
        QFETCH(QString, from);
        QFETCH(QString, button);
        QFETCH(QString, to);
        QFETCH(bool, replaces);

        Screen s(nullptr);
        s.open(from);
        QTest::mouseClick(s.find<QPushButton>(button), Qt::LeftButton);
        QTRY_COMPARE(s.router().currentPath(), to);
        QCOMPARE(s.router().history().contains(from), !replaces);
        // The blank fallback widget has no objectName, so a non-empty name shows that the follower
        // mounted a real auth page for the target path.
        QVERIFY(s.page->objectName() != QString());
    }

    void providerFailureClearsItsBusyFlag_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("label");
        QTest::newRow("google") << "googleSignIn"
                                << "Sign in with Google";
        QTest::newRow("apple") << "appleSignIn"
                               << "Sign in with Apple";
    }

    // Expects exactly one error toast. After it, the button label is restored and the button and
    // form are enabled again. Nothing is opened in a browser.
    void providerFailureClearsItsBusyFlag()
    {
        QFETCH(QString, button);
        QFETCH(QString, label);

        // No cloud service configured: the store cannot produce the sign-in address.
        Screen s(nullptr);
        s.open(QStringLiteral("/auth/login"));
        auto *provider = s.find<QPushButton>(button);
        QCOMPARE(provider->text(), label);
        QTest::mouseClick(provider, Qt::LeftButton);

        QTRY_COMPARE(s.toastTexts(Toast::Kind::Error).size(), 1);
        QCOMPARE(s.toastTexts(Toast::Kind::Error).first(),
                 QStringLiteral("Failed to authenticate. Please try again."));
        QTRY_COMPARE(provider->text(), label);
        QTRY_VERIFY(provider->isEnabled());
        QVERIFY(s.find<QLineEdit>(QStringLiteral("loginEmail"))->isEnabled());
        QVERIFY(s.harness.services.openedUrls.isEmpty());
    }

    void providerSuccessStaysBusy_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QString>("provider");
        QTest::newRow("google") << "googleSignIn"
                                << "appleSignIn"
                                << "google";
        QTest::newRow("apple") << "appleSignIn"
                               << "googleSignIn"
                               << "apple";
    }

    // Both providers are started from the register page against the shared service. The opened
    // address must point at that service's host and name the provider in its query.
    void providerSuccessStaysBusy()
    {
        QFETCH(QString, button);
        QFETCH(QString, other);
        QFETCH(QString, provider);

        Screen s(&m_cloud);
        s.open(QStringLiteral("/auth/register"));
        QTest::mouseClick(s.find<QPushButton>(button), Qt::LeftButton);

        QTRY_COMPARE(s.harness.services.openedUrls.size(), 1);
        const QUrl opened(s.harness.services.openedUrls.first());
        QCOMPARE(opened.host(), m_cloud.url().host());
        QVERIFY2(opened.query().contains(QStringLiteral("provider=") + provider),
                 qPrintable(opened.toString()));
        // The store's busy flag clears once the address is handed off, but the page itself stays
        // locked, as checked below.
        QTRY_VERIFY(!s.auth().isLoading());
        // The browser carries the sign-in on; the page stays put until its link returns.
        QCOMPARE(s.find<QPushButton>(button)->text(), QStringLiteral("Signing in..."));
        QVERIFY(!s.find<QPushButton>(button)->isEnabled());
        QVERIFY(!s.find<QPushButton>(other)->isEnabled());
        QVERIFY(!s.find<QLineEdit>(QStringLiteral("registerEmail"))->isEnabled());
        QVERIFY(!s.find<QPushButton>(QStringLiteral("registerSubmit"))->isEnabled());
        QVERIFY(s.toasts.isEmpty());
    }

    void registration()
    {
        // A service that confirms by mail: the new account is not signed in, so the sign-in
        // page it leads to stays (with a user it would go on home by itself).
        LocalCloud confirming;
        // No --autoconfirm, so sign-up returns no session and the page leads to sign-in instead of
        // home.
        QVERIFY2(confirming.start({QStringLiteral("--hash-iterations"), QStringLiteral("1000")}),
                 qPrintable(confirming.output()));
        Screen s(&confirming);
        s.open(QStringLiteral("/auth/register"));
        s.type(QStringLiteral("registerEmail"), QStringLiteral("newcomer@example.com"));
        s.type(QStringLiteral("registerPassword"), QStringLiteral("abcdefg1"));
        s.type(QStringLiteral("registerConfirmPassword"), QStringLiteral("abcdefg1"));
        QTest::keyClick(s.find(QStringLiteral("registerConfirmPassword")), Qt::Key_Return);

        QTRY_COMPARE(s.toastTexts(Toast::Kind::Success),
                     QStringList{QStringLiteral(
                         "Account created! Please check your email for confirmation.")});
        QTRY_COMPARE(s.router().currentPath(), QStringLiteral("/auth/login"));
        QVERIFY(!s.auth().user());
        // The sign-in form starts with the address just registered.
        QTRY_VERIFY(s.find<QLineEdit>(QStringLiteral("loginEmail")));
        QCOMPARE(s.find<QLineEdit>(QStringLiteral("loginEmail"))->text(),
                 QStringLiteral("newcomer@example.com"));
        // The follower has replaced page with the login page built for "/auth/login".
        QCOMPARE(s.page->objectName(), QStringLiteral("loginPage"));

        // The same address again is refused with the service's own reason, mapped.
        s.toasts.clear();
        // A fresh open rebuilds the register page and frame. The service already holds this
        // address, so its refusal is mapped to the "already exists" text.
        s.open(QStringLiteral("/auth/register"));
        s.type(QStringLiteral("registerEmail"), QStringLiteral("newcomer@example.com"));
        s.type(QStringLiteral("registerPassword"), QStringLiteral("abcdefg1"));
        s.type(QStringLiteral("registerConfirmPassword"), QStringLiteral("abcdefg1"));
        QTest::mouseClick(s.find<QPushButton>(QStringLiteral("registerSubmit")), Qt::LeftButton);
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Error),
                     QStringList{QStringLiteral(
                         "An account with this email already exists. Please log in.")});
    }

    void resetLinkCooldown()
    {
        Screen s(&m_cloud);
        // The cast fails, and the QVERIFY below stops the test, if the path builds anything other
        // than a ForgotPasswordPage.
        auto *page =
            qobject_cast<ForgotPasswordPage *>(s.open(QStringLiteral("/auth/forgot-password")));
        QVERIFY(page);
        // Time is the test's: a second lasts as long as the test says.
        page->setTickInterval(24 * 60 * 60 * 1000);
        // Records each cooldownChanged value; the first argument is the seconds left.
        QSignalSpy ticks(page, &ForgotPasswordPage::cooldownChanged);
        auto *action = s.find<QPushButton>(QStringLiteral("forgotSubmit"));
        QCOMPARE(action->text(), QStringLiteral("Send Reset Link"));

        s.type(QStringLiteral("forgotEmail"), Ada);
        QTest::mouseClick(action, Qt::LeftButton);
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Success),
                     QStringList{QStringLiteral("Password reset link sent to your email")});
        QTRY_COMPARE(action->text(), QStringLiteral("Resend in 60s"));
        QTRY_VERIFY(!s.auth().isLoading());
        QVERIFY(!action->isEnabled());
        // During the cooldown the button is disabled and switches to the outline variant. The
        // email field stays editable.
        QCOMPARE(action->property("variant").toString(), QStringLiteral("outline"));
        QVERIFY(s.find<QLineEdit>(QStringLiteral("forgotEmail"))->isEnabled());
        // A resend during the cooldown does nothing.
        QTest::keyClick(s.find(QStringLiteral("forgotEmail")), Qt::Key_Return);
        QCoreApplication::processEvents();
        QCOMPARE(s.toasts.size(), 1);

        // A 1 ms tick runs the countdown out quickly.
        page->setTickInterval(1);
        QTRY_COMPARE(action->text(), QStringLiteral("Resend Reset Link"));
        QVERIFY(action->isEnabled());
        QList<int> seen;
        for (const QList<QVariant> &tick : std::as_const(ticks))
            seen << tick.first().toInt();
        QList<int> expected;
        for (int second = 60; second >= 0; --second)
            expected << second;
        // Exactly 61 values, 60 down to 0 with none skipped or repeated. The start of the cooldown
        // emits 60 and its end emits 0.
        QCOMPARE(seen, expected);

        // Resend takes the field as it stands and starts a new cooldown.
        page->setTickInterval(24 * 60 * 60 * 1000);
        QTest::mouseClick(action, Qt::LeftButton);
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Success).size(), 2);
        QTRY_COMPARE(action->text(), QStringLiteral("Resend in 60s"));
        QVERIFY(s.toastTexts(Toast::Kind::Error).isEmpty());
    }

    void updatePassword()
    {
        Screen s(&m_cloud);
        // 11 characters with letters and a digit, so it passes the new-password rules. Only the
        // service decides each outcome.
        const QString fresh = QStringLiteral("brand-new-9");
        // Reopens the page each time, because a successful update leaves the path.
        auto fill = [&] {
            s.open(QStringLiteral("/auth/update-password"));
            s.type(QStringLiteral("updatePassword"), fresh);
            s.type(QStringLiteral("updateConfirmPassword"), fresh);
            QTest::keyClick(s.find(QStringLiteral("updateConfirmPassword")), Qt::Key_Return);
        };

        // Without a session the service refuses.
        fill();
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Error),
                     QStringList{QStringLiteral("Failed to authenticate. Please try again.")});
        QCOMPARE(s.router().currentPath(), QStringLiteral("/auth/update-password"));

        // This account's password is changed here, which is why the comment on its constant keeps
        // other tests away from it.
        awaitTask(s.auth().signInWithEmail(Grace, GracePassword));
        QTRY_VERIFY(s.auth().user());
        s.toasts.clear();
        fill();
        QTRY_COMPARE(s.toastTexts(Toast::Kind::Success),
                     QStringList{QStringLiteral("Password updated successfully")});
        QTRY_COMPARE(s.router().currentPath(), QStringLiteral("/"));
        // The service took it: the new password signs in.
        const CloudSession session =
            awaitTask(s.harness.context->cloudClient().signInWithPassword(Grace, fresh));
        QCOMPARE(session.user.email(), Grace);
    }

    void callbackPage_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("target");
        QTest::newRow("session") << true << "/";
        QTest::newRow("no session") << false << "/auth/login";
    }

    // The indicator text is checked before any wait, so it must be there as soon as the page is
    // shown. The redirect must replace the callback entry in history, so going back does not run
    // the callback again.
    void callbackPage()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, target);

        Screen s(&m_cloud);
        if (signedIn)
            awaitTask(s.auth().signInWithEmail(Ada, AdaPassword));
        s.open(QStringLiteral("/auth/callback"));
        QCOMPARE(
            s.find<QWidget>(QStringLiteral("authCallbackIndicator"))->findChild<QLabel *>()->text(),
            QStringLiteral("Completing login..."));
        QTRY_COMPARE(s.router().currentPath(), target);
        QVERIFY(!s.router().history().contains(QStringLiteral("/auth/callback")));
    }

    void frame_data()
    {
        QTest::addColumn<QString>("website");
        QTest::newRow("site configured") << "https://tavro.example/";
        QTest::newRow("no site") << "";
    }

    void frame()
    {
        QFETCH(QString, website);
        // Set only around construction and open, so setup sees it and later tests do not inherit
        // it. The empty row leaves no site configured.
        qputenv("TAVRO_WEBSITE_URL", website.toUtf8());
        Screen s(nullptr);
        s.open(QStringLiteral("/auth/forgot-password"), 1100);
        qunsetenv("TAVRO_WEBSITE_URL");

        auto *hero = s.find(QStringLiteral("authHero"));
        QTRY_VERIFY(hero->isVisible());
        QCOMPARE(s.find<QLabel>(QStringLiteral("authProductName"))->text(),
                 QStringLiteral("Tavro Speech"));
        QCOMPARE(s.find<QLabel>(QStringLiteral("authLogo"))->pixmap().deviceIndependentSize(),
                 QSizeF(AuthLayout::LogoSize, AuthLayout::LogoSize));
        // One pixel under AuthLayout::TwoColumnWidth hides the hero, and exactly that width shows
        // it, so the boundary is inclusive.
        s.frame->resize(AuthLayout::TwoColumnWidth - 1, 700);
        QTRY_VERIFY(!hero->isVisible());
        s.frame->resize(AuthLayout::TwoColumnWidth, 700);
        QTRY_VERIFY(hero->isVisible());

        QWidget *terms = s.find(QStringLiteral("authTerms"));
        QWidget *privacy = s.find(QStringLiteral("authPrivacy"));
        // Without a site, terms is plain text and privacy is not a button. With one, both are
        // buttons. The configured address ends in a slash, yet the expected links have a single
        // slash before terms and privacy.
        if (website.isEmpty()) {
            QCOMPARE(qobject_cast<QLabel *>(terms)->text(), QStringLiteral("Terms of Service"));
            QVERIFY(!qobject_cast<QAbstractButton *>(privacy));
        } else {
            QTest::mouseClick(qobject_cast<QPushButton *>(terms), Qt::LeftButton);
            QTest::mouseClick(qobject_cast<QPushButton *>(privacy), Qt::LeftButton);
            QCOMPARE(s.harness.services.openedUrls,
                     (QStringList{QStringLiteral("https://tavro.example/terms"),
                                  QStringLiteral("https://tavro.example/privacy")}));
        }

        // Cancel leaves the auth frame for home.
        QTest::mouseClick(s.find<QPushButton>(QStringLiteral("authCancel")), Qt::LeftButton);
        QTRY_COMPARE(s.router().currentPath(), QStringLiteral("/"));
    }

    void passwordToggle()
    {
        // The eye button's accessible name follows both the echo mode and the live locale. The
        // Space key toggles it like a click.
        Screen s(nullptr);
        s.open(QStringLiteral("/auth/login"));
        auto *input = s.find<PasswordInput>(QStringLiteral("loginPassword"));
        QToolButton *eye = input->toggleButton();
        QCOMPARE(input->echoMode(), QLineEdit::Password);
        QCOMPARE(eye->accessibleName(), QStringLiteral("Show password"));
        QTest::mouseClick(eye, Qt::LeftButton);
        QCOMPARE(input->echoMode(), QLineEdit::Normal);
        QCOMPARE(eye->accessibleName(), QStringLiteral("Hide password"));
        // Switching locale while the page is open must rename the button at once, without
        // reopening the page.
        s.i18n().setLocale(QStringLiteral("zh"));
        QCOMPARE(eye->accessibleName(), QString::fromUtf8("隐藏密码"));
        QTest::keyClick(eye, Qt::Key_Space);
        QCOMPARE(input->echoMode(), QLineEdit::Password);
        QCOMPARE(eye->accessibleName(), QString::fromUtf8("显示密码"));
    }

    // Everything the keyboard reaches carries a name in the interface's language and gets
    // the room it asks for (a wrapped title once squeezed the provider buttons flat).
    void controlsNamedAndWhole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("path");
        // Two languages times four paths gives eight rows.
        for (const char *language : {"en-US", "zh-CN"}) {
            for (const char *path : {"/auth/login", "/auth/register", "/auth/forgot-password",
                                     "/auth/update-password"})
                QTest::addRow("%s %s", language, path) << language << path;
        }
    }

    // Checks every visible widget that takes Tab focus and does not hand focus to a proxy. Each
    // must have a non-blank accessible name, which must contain Chinese characters in zh-CN. Each
    // must also be at least as tall as its size hint.
    void controlsNamedAndWhole()
    {
        QFETCH(QString, language);
        QFETCH(QString, path);
        // Set so the frame shows terms and privacy as buttons, adding them to the controls
        // checked.
        qputenv("TAVRO_WEBSITE_URL", "https://tavro.example");
        Screen s(nullptr, language);
        s.open(path);
        qunsetenv("TAVRO_WEBSITE_URL");
        const bool chinese = language.startsWith(u"zh");
        int named = 0;
        for (QWidget *w : s.frame->findChildren<QWidget *>()) {
            if (!w->isVisible() || !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy())
                continue;
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
            QVERIFY(iface);
            const QString name = iface->text(QAccessible::Name);
            const QString who = w->objectName() + QStringLiteral(" (") +
                                QString::fromUtf8(w->metaObject()->className()) + u')';
            QVERIFY2(!name.trimmed().isEmpty(), qPrintable(who + QStringLiteral(" has no name")));
            if (chinese)
                QVERIFY2(hasCjk(name), qPrintable(who + QStringLiteral(" is named ") + name));
            QVERIFY2(w->height() >= w->sizeHint().height(),
                     qPrintable(who + QStringLiteral(" is %1 px high of %2")
                                          .arg(w->height())
                                          .arg(w->sizeHint().height())));
            ++named;
        }
        // At least four checked controls, so a page that failed to build cannot pass with nothing
        // to inspect.
        QVERIFY(named >= 4);
    }
};

QTEST_MAIN(TestAuthPages)
#include "tst_authpages.moc"
