#pragma once

#include "authforms.h"
#include "authviews.h"

#include <QList>
#include <QPair>
#include <QWidget>
#include <exception>
#include <functional>
#include <list>
#include <optional>

class ButtonSpinner;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// What the five sign-in pages share: a centred column with a title, fields with their
// error line, the rule that nothing can be touched while an account action runs, and the
// way a failure becomes a notification.
class AuthPage : public QWidget
{
    Q_OBJECT
public:
    AuthPage(const AuthViewsContext &context, const QString &objectName, QWidget *parent);

    // A provider button or another flow of the page is under way: everything is disabled.
    bool isBusy() const { return m_busy; }

    // Navigation from one of the page's own controls, on the next turn of the event loop:
    // the app root deletes the page as soon as the path changes, and the control that asked
    // is still inside its click then.
    static void navigateSoon(Router &router, const QString &path, bool replace = false);

protected:
    struct Field
    {
        QString labelKey;
        QLabel *label = nullptr;
        QLineEdit *input = nullptr;
        QLabel *error = nullptr;
        // The field's first broken rule, from its current text.
        std::function<std::optional<AuthForms::Problem>()> check;
    };

    QVBoxLayout *column() const { return m_column; }
    QLabel *addTitle(const QString &objectName);
    QLabel *addSubtitle(const QString &objectName);
    // The label above, the error line below; the field is checked whenever it loses focus
    // and Enter in it submits the form.
    Field *addField(const QString &name, const QString &labelKey, QLineEdit *input,
                    std::function<std::optional<AuthForms::Problem>()> check);
    QLineEdit *emailInput(const QString &name);
    QPushButton *addSubmitButton(const QString &name);
    // A text button that looks like a link.
    QPushButton *linkButton(const QString &name);

    // Shows each field's first broken rule (or clears it); true when all are fine.
    bool validateAll();
    bool validate(Field &field);

    // The widget shows the key's text in the current language from now on (a label's text,
    // a button's text and name, a field's name).
    void translate(QWidget *widget, const QString &key);

    void setBusy(bool busy);
    // Called for Enter in any field.
    virtual void submit() = 0;
    virtual void retranslate();
    // Every field and button off while the store or the page is busy; pages add their own
    // conditions after calling this.
    virtual void updateEnabled();
    bool isBlocked() const;

    // The notification for a failure the store passed on.
    static void showFailure(const AuthViewsContext &context, const std::exception_ptr &error);
    QString t(const QString &key) const;

    bool eventFilter(QObject *watched, QEvent *event) override;

    AuthViewsContext m_context;
    std::list<Field> m_fields;
    QPushButton *m_submit = nullptr;
    ButtonSpinner *m_submitSpinner = nullptr;
    QString m_submitKey;

private:
    void refreshColors();

    QVBoxLayout *m_column = nullptr;
    QList<QPair<QWidget *, QString>> m_texts;
    bool m_busy = false;
};
