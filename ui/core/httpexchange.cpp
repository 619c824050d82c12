/*
 * Sends one request through a QNetworkAccessManager and turns its reply into an HttpAnswer.
 * exchange sets a manual redirect policy unless one is given, sends through sendOut, and wraps the
 * reply in a PendingReply that arms the deadline and emits done once. It then classifies the end
 * as timed out, failed or answered. sendAndForget runs exchange on its own and swallows whatever
 * it throws. tokenWithin races fetchInto, over a shared TokenRace, against a cap and maps the
 * race's state to a TokenOutcome.
 */
#include "httpexchange.h"

#include "accesstokensource.h"
#include "networkaccess.h"
#include "taskabandoned.h"

#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <chrono>
#include <memory>

bool isTransportError(QNetworkReply::NetworkError error)
{
    // Relies on the order of QNetworkReply::NetworkError: connection and proxy errors lie below
    // ContentAccessDenied. Content and protocol errors lie above it, so a 404, which comes with
    // ContentNotFoundError, is still an answer.
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

bool HttpAnswer::hasHeader(const QByteArray &name) const
{
    return std::any_of(headers.cbegin(), headers.cend(), [&name](const auto &pair) {
        return pair.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

// First case-insensitive match wins; an absent header and an empty value both give an empty array,
// hence hasHeader.
QByteArray HttpAnswer::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QJsonObject HttpAnswer::json() const
{
    // A body that is not JSON, or is a JSON array, gives an empty object.
    return QJsonDocument::fromJson(body).object();
}

namespace {

// One request in flight. It is done when the reply finished, or when the reply went away
// with its network access point; the deadline aborts the reply.
class PendingReply : public QObject
{
    Q_OBJECT
public:
    PendingReply(QNetworkReply *reply, int deadlineMs) : m_reply(reply)
    {
        // Both finished and destroyed end the wait; finish ignores the second one.
        connect(reply, &QNetworkReply::finished, this, &PendingReply::finish);
        connect(reply, &QObject::destroyed, this, &PendingReply::finish);
        // A zero deadline still arms the timer; only a negative one means none.
        if (deadlineMs >= 0) {
            // A coarse timer may fire 5 % early: 28.5 s is not the 30 s a message names.
            m_timer.setTimerType(Qt::PreciseTimer);
            m_timer.setSingleShot(true);
            connect(&m_timer, &QTimer::timeout, this, [this] {
                // Set before abort, since abort can emit finished at once and exchange reads
                // timedOut together with OperationCanceledError.
                m_timedOut = true;
                if (m_reply)
                    m_reply->abort();
            });
            m_timer.start(deadlineMs);
        }
        // A reply already finished will not emit finished again, so the wait ends here.
        if (reply->isFinished())
            finish();
    }
    ~PendingReply() override { letGoOfReply(m_reply, this); }

    bool isDone() const { return m_done; }
    bool timedOut() const { return m_timedOut; }
    QNetworkReply *reply() const { return m_reply; }

Q_SIGNALS:
    void done();

private:
    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        // Stopping the timer keeps a late timeout from aborting or marking a reply that already
        // ended.
        m_timer.stop();
        Q_EMIT done();
    }

    // Guarded so that reply() turns null once the reply is destroyed, which exchange reads as the
    // interface closing.
    QPointer<QNetworkReply> m_reply;
    QTimer m_timer;
    bool m_timedOut = false;
    bool m_done = false;
};

QNetworkReply *sendOut(QNetworkAccessManager &network, HttpCall &call)
{
    // A form wins over a body; it is built only now and parented to the reply, so it lives as long
    // as the reply.
    if (call.form) {
        QHttpMultiPart *form = call.form();
        QNetworkReply *reply = network.sendCustomRequest(call.request, call.verb, form);
        form->setParent(reply);
        return reply;
    }
    if (call.body)
        return network.sendCustomRequest(call.request, call.verb, *call.body);
    // These verbs go out with no body at all.
    if (call.verb == "GET" || call.verb == "DELETE" || call.verb == "HEAD")
        return network.sendCustomRequest(call.request, call.verb);
    // An empty body still states its length, as browsers do for a bodiless POST.
    return network.sendCustomRequest(call.request, call.verb, QByteArray());
}

// A one-shot event a coroutine can wait for.
class TokenRace : public QObject
{
    Q_OBJECT
public:
    bool isOpen() const { return m_open; }
    void open()
    {
        m_open = true;
        Q_EMIT opened();
    }
    std::optional<QString> token;
    std::exception_ptr error;
Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

QCoro::Task<> fetchInto(AccessTokenSource *source, std::shared_ptr<TokenRace> race)
{
    try {
        // Any exception is kept in the race, and open() follows either way, so the waiter always
        // wakes.
        race->token = co_await source->currentAccessToken();
    } catch (...) {
        race->error = std::current_exception();
    }
    race->open();
}

} // namespace

QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager &network, HttpCall call)
{
    // Only when the caller set no policy; a redirect then comes back as an answer with its 3xx
    // status.
    if (!call.request.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid())
        call.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                  QNetworkRequest::ManualRedirectPolicy);
    const std::unique_ptr<PendingReply, LaterDeleter> pending(
        new PendingReply(sendOut(network, call), call.deadlineMs));
    // done was already emitted if the reply finished during construction, so waiting would never
    // end.
    if (!pending->isDone())
        co_await qCoro(pending.get(), &PendingReply::done);

    QNetworkReply *finished = pending->reply();
    // A reply goes away only with its network access point, that is with the interface.
    if (!finished)
        throw TaskAbandoned{};
    HttpAnswer answer;
    // Only a cancellation the deadline caused counts as a time-out; any other cancellation ends as
    // Failed.
    if (pending->timedOut() && finished->error() == QNetworkReply::OperationCanceledError) {
        answer.end = HttpAnswer::End::TimedOut;
        co_return answer;
    }
    const QVariant status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP answer arrived; a transport error after a status still counts as
    // Failed.
    if (!status.isValid() || isTransportError(finished->error())) {
        answer.error = finished->errorString();
        co_return answer;
    }
    answer.end = HttpAnswer::End::Answered;
    answer.status = status.toInt();
    answer.reason = finished->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    answer.headers = finished->rawHeaderPairs();
    answer.body = finished->readAll();
    co_return answer;
}

void sendAndForget(QNetworkAccessManager &network, HttpCall call)
{
    // Left to run on; what it ends with, the interface closing included, is nobody's concern.
    [](QNetworkAccessManager &to, HttpCall out) -> QCoro::Task<> {
        try {
            co_await exchange(to, std::move(out));
        } catch (...) {
        }
    }(network, std::move(call));
}

QCoro::Task<TokenOutcome> tokenWithin(AccessTokenSource &source, int capMs)
{
    const std::shared_ptr<TokenRace> race(new TokenRace, LaterDeleter{});
    // The shared race outlives this frame, so the lookup can still write into it after the cap
    // wins.
    fetchInto(&source, race); // left to run on: a lookup cannot be cancelled
    if (!race->isOpen())
        co_await qCoro(race.get(), &TokenRace::opened,
                       std::chrono::milliseconds(std::max(capMs, 0)));
    // Abandonment is rethrown rather than reported as the lookup's error.
    if (isAbandoned(race->error))
        std::rethrow_exception(race->error);
    TokenOutcome outcome;
    // Order matters: not open means timed out even if the lookup later fails; an empty token
    // leaves all three fields unset.
    if (!race->isOpen())
        outcome.timedOut = true;
    else if (race->error)
        outcome.error = race->error;
    else if (race->token && !race->token->isEmpty())
        outcome.token = race->token;
    co_return outcome;
}

QString messageOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        // what() is read as UTF-8; exceptions not derived from std::exception give a fixed text.
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

#include "httpexchange.moc"
