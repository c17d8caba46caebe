// What an RTSP session writes: one line an outage, in the camera's words. Libraries quote the URL (whole, or
// the pieces of its credentials as they parsed them) and start their texts with where they were raised (a
// source file, a function, an element path), which tells the camera's owner nothing and may tell a stranger
// the password; so every text a session tells passes here first. A packet the depayloader refuses is a loss,
// not an outage: it never ends the session.
#pragma once

#include <gst/gst.h>

#include <QString>
#include <QStringList>

class cCameraWords
{
public:
    explicit cCameraWords(const QString& url);

    // A library's text without the URL's secrets.
    QString InOwnWords(const QString& text) const;

    // What a message on the session's bus means for it.
    struct Told
    {
        enum What
        {
            Nothing, // not the session's concern
            Loss,    // a packet the depayloader refused: the next unit follows a loss
            End,     // the session is over, for `why`
            Played,  // the client's PLAY request has had its whole answer
        } what = Nothing;
        QString why;
    };
    // noVideo: the server described the stream and offered no video stream the session takes. On the thread
    // that posts the message.
    static Told Read(GstMessage* message, bool noVideo);

    // The client's log function: it keeps the client's latest "failed to connect" line on the calling thread,
    // which a failure it then reports on the same thread met.
    static void ClientLog(GstDebugCategory*, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                          GstDebugMessage* message, gpointer) noexcept;

private:
    const QStringList secrets_; // of the URL, as a library's text may quote them on their own
};
