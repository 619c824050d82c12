/*
 * Shared base of the sign-in pages. It builds a centred column and keeps the fields, whose check
 * closures run on focus loss, on every keystroke while any message is shown, and on submit through
 * validateAll. Texts set through translate are remembered in m_texts and applied again when the
 * locale changes. While the page's own busy flag or the store's isLoading is set, every line edit
 * and button under the page is disabled; the submit spinner follows only the store. Subclasses
 * supply submit and may extend updateEnabled and retranslate.
 */
#include "authpage.h"

#include "autherrors.h"
#include "authstore.h"
#include "buttonspinner.h"
#include "i18n.h"
#include "router.h"
#include "theme.h"
#include "toastservice.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int ColumnWidth = 380;
} // namespace

AuthPage::AuthPage(const AuthViewsContext &context, const QString &objectName, QWidget *parent)
    : QWidget(parent), m_context(context)
{
    setObjectName(objectName);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    auto *holder = new QWidget(this);
    holder->setMaximumWidth(ColumnWidth);
    // qMin(380, 300) is 300, so the column stays between 300 and 380 pixels wide.
    holder->setMinimumWidth(qMin(ColumnWidth, 300));
    // As wide as allowed, centred by stretches rather than by alignment: an aligned widget
    // gets only its own hint, which wraps the title and then leaves the column short.
    holder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_column = new QVBoxLayout(holder);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(12);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(holder);
    row->addStretch(1);
    outer->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);

    connect(&m_context.auth, &AuthStore::changed, this, &AuthPage::updateEnabled);
    connect(&m_context.i18n, &I18n::localeChanged, this, &AuthPage::retranslate);
    connect(&m_context.theme, &Theme::themeChanged, this, &AuthPage::refreshColors);
}

QString AuthPage::t(const QString &key) const
{
    return m_context.i18n.t(key);
}

namespace {

// Labels and buttons show the text; anything else (a field) is named by it.
void showText(QWidget *widget, const QString &text)
{
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        label->setText(text);
    } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        button->setText(text);
        button->setAccessibleName(text);
    } else {
        widget->setAccessibleName(text);
    }
}

} // namespace

void AuthPage::translate(QWidget *widget, const QString &key)
{
    m_texts.append({widget, key});
    showText(widget, t(key));
}

void AuthPage::retranslate()
{
    // Entries are only ever appended. A widget translated twice is therefore set twice on each
    // change, and the key registered later wins.
    for (const auto &[widget, key] : std::as_const(m_texts))
        showText(widget, t(key));
    // Messages already shown follow the language too.
    for (Field &field : m_fields) {
        // Only fields already showing a message are checked again, so a change of language never
        // brings up a message in a field the user has not yet left.
        if (!field.error->isHidden())
            validate(field);
    }
}

QLabel *AuthPage::addTitle(const QString &objectName)
{
    auto *label = new QLabel(this);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPixelSize(24);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    // The sheet's QWidget font size would win over setFont.
    label->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 600;"));
    m_column->addWidget(label);
    return label;
}

QLabel *AuthPage::addSubtitle(const QString &objectName)
{
    auto *label = new QLabel(this);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setProperty("role", QStringLiteral("muted"));
    m_column->addWidget(label);
    m_column->addSpacing(8);
    return label;
}

AuthPage::Field *AuthPage::addField(const QString &name, const QString &labelKey, QLineEdit *input,
                                    std::function<std::optional<AuthForms::Problem>()> check)
{
    // std::list keeps every element's address stable, so the returned Field pointer stays valid as
    // more fields are added.
    Field &field = m_fields.emplace_back();
    field.labelKey = labelKey;
    field.input = input;
    field.check = std::move(check);
    field.label = new QLabel(this);
    field.label->setObjectName(name + QStringLiteral("Label"));
    field.label->setTextFormat(Qt::PlainText);
    field.label->setProperty("role", QStringLiteral("title"));
    // The buddy lets the label's shortcut move the keyboard focus to the input.
    field.label->setBuddy(input);
    translate(field.label, labelKey);
    // Reparenting makes the input a child of the page, which the findChildren call in
    // updateEnabled relies on.
    input->setParent(this);
    input->setObjectName(name);
    // An input has no visible text of its own, so through showText's last branch the label's text
    // becomes its accessible name.
    translate(input, labelKey);
    field.error = new QLabel(this);
    field.error->setObjectName(name + QStringLiteral("Error"));
    field.error->setTextFormat(Qt::PlainText);
    field.error->setWordWrap(true);
    // The message's line is kept while it is hidden, so that a message appearing does not
    // move the fields under the pointer.
    QSizePolicy keepLine = field.error->sizePolicy();
    keepLine.setRetainSizeWhenHidden(true);
    field.error->setSizePolicy(keepLine);
    field.error->hide();
    auto *box = new QVBoxLayout;
    box->setSpacing(6);
    box->addWidget(field.label);
    box->addWidget(input);
    box->addWidget(field.error);
    m_column->addLayout(box);
    // The filter is this page's eventFilter, which checks the field again when it loses focus.
    input->installEventFilter(this);
    // A message on screen follows each keystroke (in any field: the confirmation depends on
    // the password), so no stale verdict stays beside what the user now typed.
    connect(input, &QLineEdit::textChanged, this, [this] {
        for (Field &shown : m_fields) {
            if (!shown.error->isHidden())
                validate(shown);
        }
    });
    connect(input, &QLineEdit::returnPressed, this, [this] {
        // Enter is ignored while isBlocked is true, just as a click on the submit button is.
        if (!isBlocked())
            submit();
    });
    // Colours are set again for all fields, including the error label just created.
    refreshColors();
    return &field;
}

QLineEdit *AuthPage::emailInput(const QString &name)
{
    auto *input = new QLineEdit(this);
    input->setObjectName(name);
    input->setPlaceholderText(QStringLiteral("name@example.com"));
    input->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    return input;
}

QPushButton *AuthPage::addSubmitButton(const QString &name)
{
    m_submit = new QPushButton(this);
    m_submit->setObjectName(name);
    m_submit->setProperty("variant", QStringLiteral("primary"));
    m_submit->setCursor(Qt::PointingHandCursor);
    // The spinner starts with the theme's current text colour; refreshColors updates it when the
    // theme changes.
    m_submitSpinner = new ButtonSpinner(m_submit);
    m_submitSpinner->setColor(m_context.theme.palette().accentText);
    connect(m_submit, &QPushButton::clicked, this, [this] {
        if (!isBlocked())
            submit();
    });
    m_column->addSpacing(4);
    m_column->addWidget(m_submit);
    return m_submit;
}

QPushButton *AuthPage::linkButton(const QString &name)
{
    auto *button = new QPushButton(this);
    button->setObjectName(name);
    button->setProperty("variant", QStringLiteral("ghost"));
    button->setProperty("buttonSize", QStringLiteral("sm"));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

bool AuthPage::validate(Field &field)
{
    const std::optional<AuthForms::Problem> problem = field.check();
    if (problem) {
        // The message is taken from i18n each time, so checking again after a change of language
        // gives the new wording.
        field.error->setText(AuthForms::message(*problem, m_context.i18n));
        field.error->show();
        // The accessible description carries the message so assistive tools can report it with the
        // field; it is cleared when the field is fine.
        field.input->setAccessibleDescription(field.error->text());
    } else {
        field.error->clear();
        field.error->hide();
        field.input->setAccessibleDescription({});
    }
    return !problem;
}

bool AuthPage::validateAll()
{
    QWidget *firstInvalid = nullptr;
    for (Field &field : m_fields) {
        // Every field is checked even after one fails, so all messages appear at once. Focus goes
        // to the earliest failing field in the order the fields were added.
        if (!validate(field) && !firstInvalid)
            firstInvalid = field.input;
    }
    // The keyboard goes where the first message is, not nowhere.
    if (firstInvalid)
        firstInvalid->setFocus(Qt::OtherFocusReason);
    return !firstInvalid;
}

bool AuthPage::eventFilter(QObject *watched, QEvent *event)
{
    // The page reacts only to FocusOut and then passes every event on.
    if (event->type() == QEvent::FocusOut) {
        for (Field &field : m_fields) {
            if (field.input == watched) {
                validate(field);
                break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AuthPage::setBusy(bool busy)
{
    m_busy = busy;
    updateEnabled();
}

bool AuthPage::isBlocked() const
{
    // Either condition alone is enough to block the page.
    return m_busy || m_context.auth.isLoading();
}

void AuthPage::updateEnabled()
{
    const bool enabled = !isBlocked();
    // findChildren searches the whole subtree, so link buttons and any controls a subclass adds
    // are switched too.
    for (QLineEdit *input : findChildren<QLineEdit *>())
        input->setEnabled(enabled);
    for (QAbstractButton *button : findChildren<QAbstractButton *>())
        button->setEnabled(enabled);
    if (m_submitSpinner)
        m_submitSpinner->setSpinning(m_context.auth.isLoading());
}

void AuthPage::refreshColors()
{
    // QColor::name gives "#rrggbb", so every error label gets a "color: #rrggbb;" sheet.
    const QString css = QStringLiteral("color: %1;").arg(m_context.theme.palette().danger.name());
    for (Field &field : m_fields)
        field.error->setStyleSheet(css);
    if (m_submitSpinner)
        m_submitSpinner->setColor(m_context.theme.palette().accentText);
}

void AuthPage::navigateSoon(Router &router, const QString &path, bool replace)
{
    // The call is posted to the router's event loop. The router is captured by reference, so it
    // must still exist when the call runs.
    QMetaObject::invokeMethod(
        &router,
        [&router, path, replace] {
            if (replace)
                router.replace(path);
            else
                router.navigate(path);
        },
        Qt::QueuedConnection);
}

void AuthPage::showFailure(const AuthViewsContext &context, const std::exception_ptr &error)
{
    // The key chosen by AuthErrors is translated and shown as an error notification.
    context.toasts.error(context.i18n.t(AuthErrors::keyFor(error)));
}
