#pragma once

#include <QLineEdit>

class I18n;
class QToolButton;
class Theme;

// A text field that hides what is typed, with an eye button at its right end that shows
// and hides it again. The button is reachable with Tab and says what it will do.
class PasswordInput : public QLineEdit
{
    Q_OBJECT
public:
    PasswordInput(I18n &i18n, Theme &theme, QWidget *parent = nullptr);

    bool isRevealed() const { return echoMode() == QLineEdit::Normal; }
    void setRevealed(bool revealed);
    QToolButton *toggleButton() const { return m_toggle; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    I18n &m_i18n;
    Theme &m_theme;
    QToolButton *m_toggle = nullptr;
};
