#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "uiregistry.h"

class AppContext;
class DeepLinkHandler;
class DiagnosticHooks;
class QVBoxLayout;

// The top widget of the interface: runs the start-up routine, shows the start-up screen
// while the engine starts, then the route of the current path, and always the model
// dialog and toast areas beside it.
class AppRoot : public QWidget
{
    Q_OBJECT
public:
    AppRoot(AppContext &context, UiRegistry registry, QWidget *parent = nullptr);
    ~AppRoot() override;

    // Makes the interface's context and error hooks live exactly as long as this widget.
    void adopt(std::unique_ptr<AppContext> context, std::unique_ptr<DiagnosticHooks> hooks);

    AppContext &context() const { return m_context; }
    bool engineReady() const { return m_engineReady; }
    QString startError() const { return m_startError; }
    bool isStarting() const { return m_starting; }
    // What the route area shows: the frame, or the bare page; null for an unknown path
    // and while starting.
    QWidget *routeWidget() const { return m_routeWidget; }
    QWidget *page() const { return m_page; }
    QWidget *startupScreen() const { return m_startupScreen; }
    QWidget *modelDialog() const { return m_modelDialog; }
    QWidget *toastArea() const { return m_toastArea; }
    DeepLinkHandler *deepLinks() const { return m_deepLinks; }

Q_SIGNALS:
    // The start-up routine has ended, with engine ready or a start error.
    void startupFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void beginStartup();
    QCoro::Task<> startup();
    void finishStartup();
    void updateWindowTitle();
    void showRoute();
    void clearRoute();
    void updateModelDialog();
    void maybeAutoOpenModelDialog();
    void setEngineReady();
    void showSignInAddress(const QString &address);

    AppContext &m_context;
    UiRegistry m_views;
    // Declared first so that they go last: the widgets below use them.
    std::unique_ptr<AppContext> m_ownedContext;
    std::unique_ptr<DiagnosticHooks> m_hooks;

    QVBoxLayout *m_layout = nullptr;
    bool m_engineReady = false;
    bool m_starting = false;
    bool m_startupBegun = false;
    QString m_startError;
    QPointer<QWidget> m_startupScreen;
    QPointer<QWidget> m_routeWidget;
    QPointer<QWidget> m_page;
    int m_frameKind = -1;
    std::function<void(QWidget *)> m_setPage;
    QPointer<QWidget> m_modelDialog;
    QPointer<QWidget> m_toastArea;
    DeepLinkHandler *m_deepLinks = nullptr;

    struct CatalogueSnapshot
    {
        bool hasReadyModel = false;
        bool isLoading = false;
        bool engineReady = false;
        bool hasModels = false;
        bool operator==(const CatalogueSnapshot &) const = default;
    };
    std::optional<CatalogueSnapshot> m_lastCatalogue;
};
