#pragma once
// Small pieces the side panel's builders and the window's controls share:
// texts from the tables and the program's status lines. GUI thread only.

#include <QLabel>
#include <QString>
#include <QVariant>
#include <string_view>

#include "pellium/base/json.h"
#include "pellium/settings/tables.h"

namespace pellium::app {

inline QString qs(std::string_view t) { return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())); }

// A line the program writes: word-wrapped, quiet grey ("#888"), or quieter
// still ("#666") for notes and hints. Its text is shown as it is, never read
// as markup, since sources, songs and reasons come from outside.
inline QLabel* status_line(const char* colour = "#888", const QString& text = QString()) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
  return label;
}

// The help text of a key, or nullptr when INFO has none.
inline const std::string_view* info_of(std::string_view key) {
  for (const auto& [k, text] : INFO)
    if (k == key) return &text;
  return nullptr;
}

// A list item's data as the settings store it.
inline Json json_of(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
      return Json(v.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return Json(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
      return Json(v.toDouble());
    case QMetaType::QString:
      return Json(v.toString().toStdString());
    default:
      return Json();
  }
}

}  // namespace pellium::app
