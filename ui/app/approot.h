#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "routeviews.h"

class AppContext;
class QStackedLayout;

// The top widget of the interface: runs the start-up routine, shows the start-up screen
// while the engine starts, then the route of the current path, and always the model
// dialog and toast areas beside it.
class AppRoot : public QWidget
{
    Q_OBJECT
public:
    AppRoot(AppContext &context, RouteViews views, QWidget *parent = nullptr);
    ~AppRoot() override;

    bool engineReady() const { return m_engineReady; }
    QString startError() const { return m_startError; }
    // The widget shown for the current route (null for an unknown path or while starting).
    QWidget *routeWidget() const { return m_routeWidget; }

Q_SIGNALS:
    // The start-up routine has ended, with engine ready or a start error.
    void startupFinished();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<> startup();
    void updateWindowTitle();
    void showRoute();
    void updateModelDialog();
    void maybeAutoOpenModelDialog();

    AppContext &m_context;
    RouteViews m_views;
    bool m_engineReady = false;
    bool m_starting = true;
    QString m_startError;
    QPointer<QWidget> m_startupScreen;
    QPointer<QWidget> m_routeWidget;
    QPointer<QWidget> m_routeArea;
    QPointer<QWidget> m_modelDialog;
    QPointer<QWidget> m_toastArea;
    bool m_firstPaintSeen = false;
};
