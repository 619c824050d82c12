#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class I18n;
class QLabel;
class QVariantAnimation;
class Theme;

// The short name of a model id: the dictionary's name for its family ("Flash", "Global"),
// else a built-in fallback, else the id itself.
QString modelShortName(const I18n &i18n, const QString &modelId);

// The title bar's engine status: a coloured dot, the active model's short name when the
// engine is ready, and a tooltip with the state's text or the last error. Who polls the
// engine sets the state; the badge only draws it.
class EngineBadge : public QWidget
{
    Q_OBJECT
public:
    enum class State { Connecting, Ready, Loading, Error, Offline };

    EngineBadge(I18n &i18n, Theme &theme, QWidget *parent = nullptr);

    void setStatus(State state, std::optional<QString> model = {},
                   std::optional<QString> error = {});
    State state() const { return m_state; }
    QColor dotColor() const;
    static QString stateName(State state);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    I18n &m_i18n;
    Theme &m_theme;
    State m_state = State::Connecting;
    std::optional<QString> m_model;
    std::optional<QString> m_error;
    QLabel *m_name = nullptr;
    QVariantAnimation *m_pulse = nullptr;
    qreal m_dotOpacity = 1.0;
};
