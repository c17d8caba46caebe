// Shows the recordings root as a row of its folder components; clicking one reveals that folder, selected
// in its enclosing folder, in the desktop's file manager. A row too long for the control keeps its innermost
// components, each whole, and gathers the outer ones in a menu behind a leading button; an innermost name
// too long on its own is elided in the middle.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>

class QToolButton;

class cCaptureFolderPathControl : public QWidget
{
    Q_OBJECT
public:
    cCaptureFolderPathControl(int left, int top, int width, int height, QWidget* parent = nullptr);

    // The folder shown; the owner sets it.
    void SetFile(const QString& folder);
    const QString& File() const { return file_; }
    // The shown components, outermost first, and the folder each stands for.
    QStringList Components() const;
    QString ComponentFile(int index) const;

    // A click on component `index`: reveals its folder; an index with no component does nothing.
    void Event_Action(int index);

    // How a folder is revealed (file manager over D-Bus, else the parent folder opened); tests replace it.
    static std::function<bool(const QString&)> Reveal;
    static bool RevealInFileManager(const QString& item);
    // Opens a folder with the desktop's file opener (Globals::OpenWithDesktop); where nothing could open it,
    // the log says so, with the opener's exit status once it has ended. False when nothing could be started.
    static bool OpenFolder(const std::filesystem::path& folder);
    // Reveals the folder a stream's movies are in (its safe name under the recordings root) when it exists
    // there, and opens the recordings root when it does not; false when neither could be done.
    static bool RevealStreamFolder(const QString& streamName);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Places the components in the room the control has, from the innermost outwards.
    void layoutComponents();
    QString name(int index) const;
    QString caption(int index) const;

    QString file_;
    QStringList paths_;
    QList<QToolButton*> buttons_;
    QToolButton* outer_ = nullptr; // the components that do not fit, made only once a path needs it
};
