#pragma once
// The brand typeface "Orvane Display": made known to the application from the
// font files beside the program, and handed out as fonts for the picture's
// wordmark and the side panel's headings. Without the font files nothing
// breaks: fonts fall back to a named family and the headings stay as they are.
//
// Everything here runs on the GUI thread, after the application object exists.

#include <QFont>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace pellium::brand {

inline constexpr char FAMILY[] = "Orvane Display";  // matched exactly
inline constexpr int HEADING_WEIGHT = 500;          // medium: headings, wordmark, default of font()
inline constexpr double WORDMARK_SPACING = 134.0;   // percentage letter spacing of the wordmark
inline constexpr int HEADING_STRETCH = 80;          // stretch of the panel's headings, in percent
// Where the font files lie, relative to the folder that holds the program.
inline constexpr char FONT_SUBDIR[] = "assets/fonts";

// Style-sheet rules giving group box and dock widget titles the brand family
// and weight; the application appends it to its own sheet after load().
inline const QString QSS =
    QStringLiteral("\nQGroupBox { font-family: \"%1\"; font-weight: %2; }\n"
                   "QDockWidget { font-family: \"%1\"; font-weight: %2; }\n")
        .arg(QLatin1String(FAMILY), QString::number(HEADING_WEIGHT));

// The font folder: FONT_SUBDIR in the application folder.
QString FONT_DIR();

// Makes the typeface known to the font database, once per process: true when
// the family FAMILY is there to be used. The first call does the work; every
// later call gives the first call's answer without looking again. Needs the
// QGuiApplication; called before it exists, it raises std::logic_error and
// remembers nothing.
bool load();

// The brand font at a pixel size (cut toward zero, at least 1); with wordmark,
// in capitals and spaced as the name is set. Without the typeface: a font of
// the family `fallback` at that pixel size and nothing more.
QFont font(double pixel_size, int weight = HEADING_WEIGHT, bool wordmark = false,
           const QString& fallback = QStringLiteral("Arial"));

// Narrows the headings of a dock panel: its own title and the titles of every
// group box inside it, at any depth. Changes nothing without the typeface.
void narrow_headings(QWidget& panel);

// --- internals, open to tests ----------------------------------------------

// What registering one font file gave: the font database's id (below 0 when
// the file could not be read) and the families it provides.
struct RegisteredFont {
  int id = -1;
  QStringList families;
};
using FontRegistrar = std::function<RegisteredFont(const QString& path)>;

// Registers with QFontDatabase::addApplicationFont.
RegisteredFont _register_with_qt(const QString& path);

// Registers every ".ttf"/".otf" file (any letter case) of `dir`, in code-point
// order of the names, and tells whether any of them provides FAMILY. A folder
// that cannot be listed holds no files. Not cached: load() caches it.
bool _register_fonts(const QString& dir, const FontRegistrar& registrar);

// Forgets load()'s answer so that the next load() looks again, in `dir`
// (FONT_DIR() when empty) through `registrar`. Fonts already registered stay.
void _reset_load(const QString& dir = QString(), FontRegistrar registrar = _register_with_qt);

}  // namespace pellium::brand
