/*
 * Shows or hides the banner according to the model store's state, and keeps its warning icon in
 * the theme's colour. The constructor builds the icon, text and button row, then connects store
 * changes to refresh and theme changes to refreshIcon. It calls both once so the first state is
 * right without waiting for a signal. isDue holds the showing rule and is static, so it can be
 * asked without a banner.
 */
#include "nomodelbanner.h"

#include "iconset.h"
#include "modelstoreview.h"
#include "settingsstore.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

NoModelBanner::NoModelBanner(ModelStoreView &models, SettingsStore &settings, Theme &theme,
                             QWidget *parent)
    : QFrame(parent), m_models(models), m_settings(settings), m_theme(theme)
{
    setObjectName(QStringLiteral("noModelBanner"));
    setProperty("role", QStringLiteral("banner"));
    setAccessibleName(QStringLiteral("No AI Speech Model loaded"));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(10);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(18, 18);
    layout->addWidget(m_icon);
    // Both texts are English in every locale.
    auto *text = new QLabel(
        QStringLiteral(
            "No AI Speech Model loaded. Please download a model to start generating speech."),
        this);
    text->setObjectName(QStringLiteral("noModelText"));
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    m_button = new QPushButton(QStringLiteral("Download Model"), this);
    m_button->setObjectName(QStringLiteral("downloadModelButton"));
    m_button->setProperty("variant", QStringLiteral("outline"));
    m_button->setProperty("buttonSize", QStringLiteral("sm"));
    m_button->setAccessibleName(QStringLiteral("Download Model"));
    // The button only asks the settings store to open the settings on the model tab; the banner
    // holds no dialog itself.
    connect(m_button, &QPushButton::clicked, this,
            [this] { m_settings.openSettings(SettingsStore::ModelTab); });
    layout->addWidget(m_button);

    connect(&m_models, &ModelStoreView::changed, this, &NoModelBanner::refresh);
    connect(&m_theme, &Theme::themeChanged, this, &NoModelBanner::refreshIcon);
    refreshIcon();
    refresh();
}

bool NoModelBanner::isDue(const ModelStoreView &models)
{
    // A loading store always makes the banner not due, whatever the active model.
    return !models.isLoading() && !models.activeModel();
}

void NoModelBanner::refresh()
{
    // Without a parent, showing would open the banner as a window of its own.
    if (!isDue(m_models))
        hide();
    else if (parentWidget())
        show();
}

void NoModelBanner::refreshIcon()
{
    // Re-rendered in the palette's warning colour at the widget's device pixel ratio: 18 logical
    // pixels square, so 36×36 device pixels at ratio 2.
    m_icon->setPixmap(IconSet::icon(QStringLiteral("triangle-alert"), m_theme.palette().warningText)
                          .pixmap(QSize(18, 18), devicePixelRatioF()));
}
