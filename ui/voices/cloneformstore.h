#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class KeyValueStore;

// An audio file the user brought, held in memory; it is never written to storage.
struct CloneAudioFile
{
    QString name;
    qint64 size = 0;
    QByteArray data;
    QString type; // media type, "audio/wav" and the like

    // The bytes of a file are shared, not copied, as the form changes; the same buffer is
    // the same file without reading up to 50 MiB to say so.
    friend bool operator==(const CloneAudioFile &a, const CloneAudioFile &b)
    {
        return a.name == b.name && a.size == b.size && a.type == b.type &&
               ((a.data.constData() == b.data.constData() && a.data.size() == b.data.size()) ||
                a.data == b.data);
    }
};

struct CloneFormState
{
    QString name;
    QString language = QStringLiteral("en");
    QString gender = QStringLiteral("other"); // "female", "male", "other" or empty
    double trimStart = 0;
    double trimEnd = 0; // 0: not set yet
    std::optional<CloneAudioFile> file;
    // What the waveform shows: the in-memory address of the file, or the engine's preview
    // address of the voice being edited.
    std::optional<QString> audioUrl;
    std::optional<QString> loadedEditId;
    QStringList tempFiles; // the engine's trimmed clips to remove once the form is done

    friend bool operator==(const CloneFormState &, const CloneFormState &) = default;
};

// The clone page's unsaved form. It outlives the page, so leaving the page and coming back
// finds the form as it was; everything but the file is kept in the session storage under
// "mirel-clone-storage", so an interface reload keeps it too, a restart does not.
class CloneFormStore : public QObject
{
    Q_OBJECT
public:
    static inline const QString StorageKey = QStringLiteral("mirel-clone-storage");

    explicit CloneFormStore(KeyValueStore &session, QObject *parent = nullptr);

    const CloneFormState &state() const { return m_state; }

    void setName(const QString &name);
    void setLanguage(const QString &language);
    void setGender(const QString &gender);
    void setTrimStart(double seconds);
    void setTrimEnd(double seconds);
    void setFile(const std::optional<CloneAudioFile> &file);
    void setAudioUrl(const std::optional<QString> &url);
    void setLoadedEditId(const std::optional<QString> &id);
    void addTempFile(const QString &name);
    // Empties the list and hands back what it held.
    QStringList clearTempFiles();
    void reset();
    // Drops the stored entry; the next action writes it again.
    void removeStoredState();

    // A fresh address for an in-memory file; two files never share one.
    static QString newObjectUrl();

Q_SIGNALS:
    void changed();

private:
    template <typename Change> void apply(Change change);
    void persist();
    void restore();

    KeyValueStore &m_storage;
    CloneFormState m_state;
};
