#pragma once

#include "soundtags.h"

#include <QFrame>
#include <QPointer>
#include <QStringList>
#include <optional>

class I18n;
class QTextEdit;
class ScriptHighlighter;
class ScriptTextEdit;
class SlashCommandList;
class Theme;

// The script field of the generate page. The document is a plain sequence of paragraphs;
// the script is exchanged as plain text with one line feed per paragraph or hard break, and
// inline formatting is display only. Sound tags show as chips, text matching the caller's
// patterns gets a wavy warning underline, and with the slash command on, "/" at the start of
// a line or after a space opens a menu of sound tags.
class ScriptEditor : public QFrame
{
    Q_OBJECT
public:
    struct Options
    {
        QString value;
        QString placeholder;
        // In UTF-16 code units; an edit that would go beyond it is refused whole.
        std::optional<int> maxLength;
        // QRegularExpression patterns of text the active model cannot speak. They are compiled
        // here once; to change them, build a new editor.
        QStringList highlightPatternSources;
        bool slashCommandEnabled = false;
    };

    ScriptEditor(I18n &i18n, Theme &theme, Options options, QWidget *parent = nullptr);
    ~ScriptEditor() override;

    // The text last reported by textChanged() or taken by setText().
    QString text() const { return m_text; }
    // A value from outside: replaces the document when it differs from text(), moves the caret
    // to the end and focuses the editor, without textChanged().
    void setText(const QString &value);
    // Inserts text at the selection, replacing it, and focuses the editor.
    void insertContent(const QString &text);

    QTextEdit *textEdit() const;
    // The document's plain text as the owner receives it.
    QString documentText() const;

Q_SIGNALS:
    // After each accepted edit that changed the plain text.
    void textChanged(const QString &text);
    // A paste turned away by the length limit: the length the script would have had.
    void pasteRefused(qsizetype length);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    bool handleKey(QKeyEvent *event);
    qsizetype lengthAfter(qsizetype inserted) const;
    bool fits(qsizetype inserted) const;
    void onContentsChanged();
    void refuseEdit();
    void stepHistory(bool undo);
    void replaceDocument(const QString &value);
    void toggleFormat(int key);
    void updateSlashCommand();
    void showMenu(bool visible);
    void pick(const SoundTag &tag);
    void applyColours();

    I18n &m_i18n;
    Theme &m_theme;
    Options m_options;
    ScriptTextEdit *m_edit = nullptr;
    ScriptHighlighter *m_highlighter = nullptr;
    // Lives in the window so it shows above everything; owned here.
    QPointer<SlashCommandList> m_menu;
    QString m_text;
    bool m_replacing = false;
    bool m_refusing = false;
    // Document position of the "/" the caret stands after, or -1.
    int m_trigger = -1;
    QList<SoundTag> m_entries;
    bool m_menuDismissed = false;
};
