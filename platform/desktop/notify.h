#pragma once
// A desktop notification through the session's notification service
// (org.freedesktop.Notifications on the D-Bus session bus), for notices a
// tray icon would show where there is one. The call is sent without waiting
// for an answer: a desktop without the service shows nothing and the
// program goes on. GUI thread.

#include <QString>

namespace pellium::desktop {

// Asks the notification service to show `text` under `title` for about
// `ms` milliseconds, as the program named `app`.
void notify(const QString& app, const QString& title, const QString& text, int ms);

}  // namespace pellium::desktop
