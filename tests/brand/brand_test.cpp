#include "pellium/brand/brand.h"

#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pellium::brand {
namespace {

// The typeface file the build puts beside the test programs.
QString built_font_file() {
  const QStringList fonts = QDir(FONT_DIR()).entryList({"*.otf", "*.ttf"}, QDir::Files);
  return fonts.size() == 1 ? QDir(FONT_DIR()).filePath(fonts.front()) : QString();
}

void write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(bytes);
}

// Every test starts with load() not yet called, looking in the build's folder.
class Brand : public ::testing::Test {
 protected:
  void SetUp() override { _reset_load(); }
  void TearDown() override { _reset_load(); }
};

TEST_F(Brand, StyleSheetText) {
  EXPECT_EQ(QSS.toStdString(),
            "\n"
            "QGroupBox { font-family: \"Orvane Display\"; font-weight: 500; }\n"
            "QDockWidget { font-family: \"Orvane Display\"; font-weight: 500; }\n");
}

// The build's font folder: the renamed typeface provides the family and
// nothing else, the database really matches it at the heading weight, and
// its licence lies beside it.
TEST_F(Brand, BuiltTypefaceLoadsUnderItsOwnName) {
  const QString file = built_font_file();
  ASSERT_FALSE(file.isEmpty()) << "expected one font file in " << FONT_DIR().toStdString();
  const RegisteredFont r = _register_with_qt(file);
  ASSERT_GE(r.id, 0);
  EXPECT_EQ(r.families, QStringList{FAMILY});

  EXPECT_TRUE(load());
  const QFontInfo used(font(22));
  EXPECT_EQ(used.family(), FAMILY);
  EXPECT_EQ(used.weight(), HEADING_WEIGHT);

  QFile licence(QDir(FONT_DIR()).filePath("OFL.txt"));
  ASSERT_TRUE(licence.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(licence.readAll());
  EXPECT_TRUE(text.startsWith("Copyright "));
  EXPECT_TRUE(text.contains("SIL OPEN FONT LICENSE Version 1.1"));
  EXPECT_TRUE(text.contains("PERMISSION & CONDITIONS"));
  EXPECT_TRUE(text.contains("Reserved Font Name"));  // the licence's own definition
}

// A registrar that records the files it is given and answers from a table of
// file name -> (id, families).
struct FakeRegistrar {
  std::map<std::string, RegisteredFont> answers;
  std::vector<std::string> calls;
  FontRegistrar fn() {
    return [this](const QString& path) {
      const std::string name = QFileInfo(path).fileName().toStdString();
      calls.push_back(name);
      auto it = answers.find(name);
      return it == answers.end() ? RegisteredFont{0, {"Other"}} : it->second;
    };
  }
};

TEST_F(Brand, RegistersEveryFontFileInCodePointOrder) {
  QTemporaryDir dir;
  for (const char* name : {"b.otf", "OFL.txt", "A.TTF", "a.ttf", "Z.Otf", "notes.ttf.txt", "c.woff"})
    write_file(dir.filePath(name), "x");
  ASSERT_TRUE(QDir(dir.path()).mkdir("sub.otf"));  // a folder, not a file

  // The first file already provides the family; the rest are still registered.
  FakeRegistrar reg;
  reg.answers["A.TTF"] = {3, {FAMILY}};
  EXPECT_TRUE(_register_fonts(dir.path(), reg.fn()));
  EXPECT_EQ(reg.calls, (std::vector<std::string>{"A.TTF", "Z.Otf", "a.ttf", "b.otf"}));
}

TEST_F(Brand, FamilyMustComeFromARegisteredFileExactly) {
  struct Case {
    const char* what;
    RegisteredFont first, second;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"neither provides it", {0, {"Other"}}, {1, {}}, false},
      {"the second provides it", {0, {"Other"}}, {1, {"Other", FAMILY}}, true},
      {"the file failed to register", {-1, {FAMILY}}, {1, {"Other"}}, false},
      {"a failed file is passed over", {-1, {}}, {0, {FAMILY}}, true},
      {"letter case differs", {0, {"orvane display"}}, {1, {}}, false},
      {"a longer name", {0, {"Orvane Display Medium"}}, {1, {}}, false},
  };
  QTemporaryDir dir;
  write_file(dir.filePath("a.ttf"), "x");
  write_file(dir.filePath("b.otf"), "x");
  for (const Case& c : cases) {
    FakeRegistrar reg;
    reg.answers["a.ttf"] = c.first;
    reg.answers["b.otf"] = c.second;
    EXPECT_EQ(_register_fonts(dir.path(), reg.fn()), c.expected) << c.what;
    EXPECT_EQ(reg.calls.size(), 2u) << c.what;
  }
}

TEST_F(Brand, MissingFolderHasNoFonts) {
  QTemporaryDir dir;
  FakeRegistrar reg;
  EXPECT_FALSE(_register_fonts(dir.filePath("missing"), reg.fn()));
  EXPECT_FALSE(_register_fonts(QString(), reg.fn()));
  EXPECT_TRUE(reg.calls.empty());

  _reset_load(dir.filePath("missing"));
  EXPECT_FALSE(load());
}

// With the real font database: a damaged font file is passed over and the
// good one still found; damaged files alone give no typeface.
TEST_F(Brand, DamagedFontFileIsPassedOver) {
  const QString good = built_font_file();
  ASSERT_FALSE(good.isEmpty());
  QTemporaryDir dir;
  write_file(dir.filePath("A-broken.ttf"), QByteArray(4096, '\x5a'));
  EXPECT_FALSE(_register_fonts(dir.path(), _register_with_qt));
  ASSERT_TRUE(QFile::copy(good, dir.filePath("b.otf")));
  EXPECT_TRUE(_register_fonts(dir.path(), _register_with_qt));
}

// load() looks once: later calls neither register again nor see a changed
// folder, whichever way the first answer went.
TEST_F(Brand, LoadLooksOnlyOnce) {
  const QString good = built_font_file();
  ASSERT_FALSE(good.isEmpty());
  int calls = 0;
  auto counting = [&calls](const QString& path) {
    ++calls;
    return _register_with_qt(path);
  };

  QTemporaryDir with;
  ASSERT_TRUE(QFile::copy(good, with.filePath("brand.otf")));
  _reset_load(with.path(), counting);
  EXPECT_TRUE(load());
  ASSERT_TRUE(QFile::remove(with.filePath("brand.otf")));
  EXPECT_TRUE(load());
  EXPECT_EQ(calls, 1);

  QTemporaryDir without;
  _reset_load(without.path(), counting);
  EXPECT_FALSE(load());
  ASSERT_TRUE(QFile::copy(good, without.filePath("brand.otf")));
  EXPECT_FALSE(load());
  EXPECT_EQ(calls, 1);
}

TEST_F(Brand, PixelSizeIsCutToAWholePixel) {
  QTemporaryDir empty;
  for (const QString& dir : {QString(), empty.path()}) {
    _reset_load(dir);
    EXPECT_EQ(font(12.9).pixelSize(), 12);
    EXPECT_EQ(font(0.4).pixelSize(), 1);
    EXPECT_EQ(font(-3.0).pixelSize(), 1);
    EXPECT_EQ(font(22.0).pixelSize(), 22);
  }
}

TEST_F(Brand, FontsWithTheTypeface) {
  ASSERT_TRUE(load());
  const QFont mark = font(22, HEADING_WEIGHT, true);
  EXPECT_EQ(mark.family(), FAMILY);
  EXPECT_EQ(mark.weight(), 500);
  EXPECT_EQ(mark.capitalization(), QFont::AllUppercase);
  EXPECT_EQ(mark.letterSpacingType(), QFont::PercentageSpacing);
  EXPECT_DOUBLE_EQ(mark.letterSpacing(), 134.0);

  const QFont plain = font(22);
  EXPECT_EQ(plain.family(), FAMILY);
  EXPECT_EQ(plain.weight(), 500);
  EXPECT_EQ(plain.capitalization(), QFont::MixedCase);
  EXPECT_FALSE(plain.resolveMask() & QFont::LetterSpacingResolved);

  EXPECT_EQ(font(22, 700).weight(), 700);
}

TEST_F(Brand, FontsWithoutTheTypefaceAreThePlainFallback) {
  QTemporaryDir empty;
  _reset_load(empty.path());
  ASSERT_FALSE(load());
  QFont arial("Arial");
  arial.setPixelSize(22);
  EXPECT_EQ(font(22, HEADING_WEIGHT, true), arial);  // no weight, capitals or spacing
  EXPECT_EQ(font(22, HEADING_WEIGHT, true).resolveMask(), arial.resolveMask());

  QFont other("DejaVu Serif");
  other.setPixelSize(22);
  EXPECT_EQ(font(22.5, HEADING_WEIGHT, true, "DejaVu Serif"), other);
}

// A dock panel with three group boxes, one inside another, and a label.
struct Panel {
  QDockWidget dock{"Panel"};
  QWidget* body = new QWidget(&dock);
  QGroupBox* outer = new QGroupBox("Outer", body);
  QGroupBox* inner = new QGroupBox("Inner", outer);
  QGroupBox* side = new QGroupBox("Side", body);
  QLabel* label = new QLabel("Level", inner);
  Panel() {
    QFont own = side->font();
    own.setItalic(true);
    own.setPixelSize(15);
    side->setFont(own);
    dock.setWidget(body);
  }
  std::vector<QWidget*> headings() { return {&dock, outer, inner, side}; }
  std::vector<QFont> fonts() {
    std::vector<QFont> out;
    for (QWidget* w : headings()) out.push_back(w->font());
    return out;
  }
};

TEST_F(Brand, NarrowHeadingsNarrowsThePanelAndEveryGroupBox) {
  ASSERT_TRUE(load());
  Panel panel;
  const std::vector<QFont> before = panel.fonts();

  narrow_headings(panel.dock);
  const auto headings = panel.headings();
  for (std::size_t i = 0; i < headings.size(); ++i) {
    QFont expected = before[i];
    expected.setStretch(HEADING_STRETCH);
    EXPECT_EQ(headings[i]->font(), expected) << "#" << i;
    // Set on the box itself: a style sheet's font on group boxes would
    // otherwise hide what the box inherits from the panel.
    EXPECT_TRUE(headings[i]->testAttribute(Qt::WA_SetFont)) << "#" << i;
  }
  EXPECT_TRUE(panel.side->font().italic());
  EXPECT_EQ(panel.side->font().pixelSize(), 15);
  // The label only inherits the inner box's font: it is not a heading.
  EXPECT_FALSE(panel.label->testAttribute(Qt::WA_SetFont));
}

TEST_F(Brand, NarrowHeadingsChangesNothingWithoutTheTypeface) {
  QTemporaryDir empty;
  _reset_load(empty.path());
  Panel panel;
  const std::vector<QFont> before = panel.fonts();
  narrow_headings(panel.dock);
  const auto headings = panel.headings();
  for (std::size_t i = 0; i < headings.size(); ++i) {
    EXPECT_EQ(headings[i]->font(), before[i]) << "#" << i;
    EXPECT_FALSE(headings[i]->font().resolveMask() & QFont::StretchResolved) << "#" << i;
  }
}

}  // namespace
}  // namespace pellium::brand
