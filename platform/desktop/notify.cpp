/*
 * Sends one Notify call over the session bus and returns without a result, also when the bus is
 * not connected.
 */
#include "platform/desktop/notify.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace pellium::desktop {

void notify(const QString& app, const QString& title, const QString& text, int ms) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                     QStringLiteral("/org/freedesktop/Notifications"),
                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // Order and types must match the signature susssasa{sv}i; 0u replaces no earlier notification,
  // and the empty string names no icon.
  call << app << 0u << QString() << title << text << QStringList() << QVariantMap() << ms;
  bus.call(call, QDBus::NoBlock);
}

}  // namespace pellium::desktop
