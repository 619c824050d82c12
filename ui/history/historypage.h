#pragma once

#include <QWidget>

class I18n;
class QLabel;
class TitleStore;

// The "/history" page: names itself in the title bar and, until the list of generated audio
// lands, says in a line what will be there.
class HistoryPage : public QWidget
{
    Q_OBJECT
public:
    HistoryPage(TitleStore &titles, I18n &i18n, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void setTitle();

    TitleStore &m_titles;
    I18n &m_i18n;
    QLabel *m_empty = nullptr;
};
