#include "pellium/brand/brand.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "pellium/base/numbers.h"

namespace pellium::brand {
namespace {

// What load() found, and where it looks; GUI thread only.
struct LoadState {
  std::optional<bool> loaded;
  QString dir;  // empty: FONT_DIR()
  FontRegistrar registrar = _register_with_qt;
};

LoadState& load_state() {
  static LoadState state;
  return state;
}

bool is_font_file(const QString& name) {
  const QString lower = name.toLower();
  return lower.endsWith(QLatin1String(".ttf")) || lower.endsWith(QLatin1String(".otf"));
}

}  // namespace

QString FONT_DIR() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(FONT_SUBDIR));
}

RegisteredFont _register_with_qt(const QString& path) {
  RegisteredFont r;
  r.id = QFontDatabase::addApplicationFont(path);
  if (r.id >= 0) r.families = QFontDatabase::applicationFontFamilies(r.id);
  return r;
}

bool _register_fonts(const QString& dir, const FontRegistrar& registrar) {
  // Every kind of entry whose name looks like a font file; one that is not a
  // readable font (a folder, a damaged file) simply fails to register.
  const QDir folder(dir);
  QStringList names;
  if (!dir.isEmpty() && folder.exists()) {
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort)) {
      if (is_font_file(name)) names.push_back(name);
    }
  }
  // QString compares by UTF-16 code units; for names sorted in code points the
  // surrogate pairs must not come before the upper part of the BMP.
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    return a.toStdU32String() < b.toStdU32String();
  });

  bool found = false;
  for (const QString& name : names) {
    const RegisteredFont r = registrar(folder.filePath(name));
    if (r.id >= 0 && r.families.contains(QLatin1String(FAMILY), Qt::CaseSensitive)) found = true;
  }
  return found;
}

void _reset_load(const QString& dir, FontRegistrar registrar) {
  LoadState& st = load_state();
  st.loaded.reset();
  st.dir = dir;
  st.registrar = registrar ? std::move(registrar) : FontRegistrar(_register_with_qt);
}

bool load() {
  LoadState& st = load_state();
  if (st.loaded) return *st.loaded;
  // The font database exists only with a QGuiApplication; an answer made
  // without one would be a false "no typeface" kept for the whole run.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    throw std::logic_error("brand::load needs the QGuiApplication");
  st.loaded = false;
  st.loaded = _register_fonts(st.dir.isEmpty() ? FONT_DIR() : st.dir, st.registrar);
  return *st.loaded;
}

QFont font(double pixel_size, int weight, bool wordmark, const QString& fallback) {
  QFont f(load() ? QString::fromLatin1(FAMILY) : fallback);
  const std::int64_t px = trunc_int(pixel_size);
  f.setPixelSize(static_cast<int>(std::clamp<std::int64_t>(px, 1, INT_MAX)));
  if (load()) {
    f.setWeight(static_cast<QFont::Weight>(weight));
    if (wordmark) {
      f.setCapitalization(QFont::AllUppercase);
      f.setLetterSpacing(QFont::PercentageSpacing, WORDMARK_SPACING);
    }
  }
  return f;
}

void narrow_headings(QWidget& panel) {
  if (!load()) return;
  auto narrow = [](QWidget* w) {
    QFont f = w->font();
    f.setStretch(HEADING_STRETCH);
    w->setFont(f);
  };
  narrow(&panel);
  for (QGroupBox* box : panel.findChildren<QGroupBox*>(Qt::FindChildrenRecursively)) narrow(box);
}

}  // namespace pellium::brand
