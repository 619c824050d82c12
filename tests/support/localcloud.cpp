/*
 * Runs the local cloud service binary through ReadyProcess and gives tests helpers that act like a
 * browser against it. start passes port 0 and a temporary data folder, then takes the port from
 * waitReady; url and the browser helpers rely on that port. The mail helpers read the outbox
 * folder inside the data directory. The browser helpers issue single GETs with redirects off, so
 * each step's Location can be followed by hand.
 */
#include "localcloud.h"

#include "readyprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>

LocalCloud::LocalCloud() : m_program(defaultProgram()) {}

LocalCloud::~LocalCloud()
{
    stop();
}

QString LocalCloud::defaultProgram()
{
#ifdef TAVRO_CLOUD_BINARY
    return QStringLiteral(TAVRO_CLOUD_BINARY);
#else
    return {};
#endif
}

bool LocalCloud::start(const QStringList &extraArguments, int timeoutMs)
{
    // Any earlier child is stopped first, so calling start twice leaves one service running.
    stop();
    // Without a runnable binary or both temporary folders, start gives up before spawning; tests
    // can use the false result to skip.
    if (m_program.isEmpty() || !QFileInfo(m_program).isExecutable() || !m_dataDir.isValid() ||
        !m_logDir.isValid())
        return false;

    tavro::testing::ReadyProcess::Options options;
    options.program = m_program.toStdString();
    // Port 0 lets the service pick a free port, which waitReady then reports.
    options.args = {"--port", "0", "--data", m_dataDir.path().toStdString()};
    for (const QString &argument : extraArguments)
        options.args.push_back(argument.toStdString());
    options.env = {{"TAVRO_CLOUD_ANON_KEY", AnonKey}};
    // Standard error goes to the log folder, kept apart from the data folder, where output() reads
    // it back.
    options.stderrPath = QString(m_logDir.path() + QStringLiteral("/service.log")).toStdString();
    m_process = std::make_unique<tavro::testing::ReadyProcess>(std::move(options));
    // The result of waitReady is the port; 0 means no ready report within timeoutMs, and the child
    // is stopped.
    m_port = quint16(m_process->waitReady(std::chrono::milliseconds(timeoutMs)));
    if (m_port == 0) {
        stop();
        return false;
    }
    return true;
}

void LocalCloud::stop()
{
    if (m_process)
        m_process->stop(std::chrono::seconds(5));
    // m_process is kept after stopping, so output() can still show what the service printed.
    m_port = 0;
}

bool LocalCloud::isRunning() const
{
    return m_process && m_process->running();
}

QString LocalCloud::output() const
{
    QFile log(m_logDir.path() + QStringLiteral("/service.log"));
    // A log that cannot be opened contributes nothing rather than failing.
    const QByteArray errors = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    const std::string printed = m_process ? m_process->output() : std::string();
    // Printed output comes first, then the error log; the two are not interleaved.
    return QString::fromStdString(printed) + QString::fromUtf8(errors);
}

QUrl LocalCloud::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QStringList LocalCloud::outbox() const
{
    QDir dir(m_dataDir.path() + QStringLiteral("/outbox"));
    QStringList mails;
    // QDir::Time sorts newest first, and Reversed flips it, so index 0 is the oldest mail.
    const auto entries = dir.entryInfoList(QDir::Files, QDir::Time | QDir::Reversed);
    for (const QFileInfo &entry : entries) {
        QFile file(entry.absoluteFilePath());
        if (file.open(QIODevice::ReadOnly))
            mails.append(QString::fromUtf8(file.readAll()));
    }
    return mails;
}

QUrl LocalCloud::followMailLink(int index) const
{
    const QStringList mails = outbox();
    // An index outside the outbox gives an empty URL.
    if (index < 0 || index >= mails.size())
        return {};
    const auto link = QRegularExpression(QStringLiteral(R"(http://\S+/auth/v1/verify\?\S+)"))
                          .match(mails.at(index));
    // The verify link is fetched once and its redirect target is returned without being fetched.
    return link.hasMatch() ? browserGet(QUrl(link.captured(0))).location : QUrl();
}

LocalCloud::Page LocalCloud::browserGet(const QUrl &url)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // Manual redirects keep a 3xx reply's Location in the Page instead of following it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    // Spins the event loop for up to 10 seconds; on timeout an empty Page with status 0 is
    // returned.
    if (!finished.wait(10000))
        return {};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
            QUrl(QString::fromUtf8(reply->rawHeader("Location")))};
}

QUrl LocalCloud::continueLink(const Page &page, const QUrl &pageUrl)
{
    static const QRegularExpression link(QStringLiteral(R"re(id="continue"[^>]*href="([^"]+)")re"));
    const auto match = link.match(QString::fromUtf8(page.body));
    if (!match.hasMatch())
        return {};
    QString href = match.captured(1);
    // Undoes HTML escaping in the href; &amp; is replaced last, so "&amp;quot;" becomes "&quot;"
    // rather than a quote.
    href.replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&#39;"), QLatin1String("'"))
        .replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
    return pageUrl.resolved(QUrl(href));
}

QUrl LocalCloud::completeBrowserSignIn(const QUrl &authorizeUrl)
{
    const Page page = browserGet(authorizeUrl);
    const QUrl next = continueLink(page, authorizeUrl);
    if (next.isEmpty())
        return {};
    const Page returned = browserGet(next);
    // Only a 303 reply counts as the return step; any other status gives an empty URL.
    return returned.status == 303 ? returned.location : QUrl();
}
