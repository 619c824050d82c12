#pragma once

#include <QFrame>
#include <QList>

class I18n;
class QLabel;
class Theme;

// The three rules of a new password under its field, each ticked off in green as it is
// met. Hidden while the password is empty.
class PasswordChecklist : public QFrame
{
    Q_OBJECT
public:
    PasswordChecklist(I18n &i18n, Theme &theme, QWidget *parent = nullptr);

    void setPassword(const QString &password);

private:
    struct Row
    {
        QString key;
        QLabel *mark = nullptr;
        QLabel *text = nullptr;
        bool met = false;
    };
    void refresh();

    I18n &m_i18n;
    Theme &m_theme;
    QList<Row> m_rows;
};
