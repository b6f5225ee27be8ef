// Every text the program can show a user: the tables of the panel and the
// shell, and every string literal of the program's sources (messages,
// tooltips, status lines, failure reasons), read from the sources themselves
// so that a new message is covered the day it is written. None of them may
// speak of Windows or use its words for what Linux calls otherwise (the
// Start menu for the applications menu, administrator rights for root's, a
// PC for the computer, Explorer for the file manager):
// this program runs on Linux, and a text that tells the user to look at
// Windows sends them nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pellium/recorder/paths.h"
#include "pellium/settings/tables.h"
#include "pellium/spectrum/hue.h"
#include "pellium/stems/stems.h"

namespace pellium::app {
namespace {

namespace fs = std::filesystem;

struct Text {
  std::string where;
  std::string text;
};

// Whether the text names Windows (the system, not a program's windows) or
// speaks in its idioms (any letter case).
bool speaks_of_windows(const std::string& text) {
  if (text.find("Windows") != std::string::npos || text.find("Explorer") != std::string::npos) return true;
  // "PC" for the computer, as a word of its own (not the start of "PCM").
  auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t at = text.find("PC"); at != std::string::npos; at = text.find("PC", at + 1))
    if ((at == 0 || !letter(text[at - 1])) && (at + 2 >= text.size() || !letter(text[at + 2]))) return true;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* idiom : {"start menu", "start-menu", "administrator"})
    if (lower.find(idiom) != std::string::npos) return true;
  return false;
}

// Whether `code`, the code between two literals, leaves them one text: only
// white space and the encoding prefix of the second literal (u8, u, U, L,
// each optionally with R) stand between them.
bool joins(std::string code) {
  code.erase(std::remove_if(code.begin(), code.end(), [](unsigned char c) { return std::isspace(c); }), code.end());
  static const char* const PREFIXES[] = {"", "R", "u8", "u8R", "u", "uR", "U", "UR", "L", "LR"};
  return std::find(std::begin(PREFIXES), std::end(PREFIXES), code) != std::end(PREFIXES);
}

// The string literals of one C++ source, comments left out, adjacent
// literals joined as the compiler joins them (a message split over lines is
// one text). Escapes stay as written.
std::vector<Text> literals_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  std::vector<Text> out;
  std::string between;  // code since the last literal ended
  bool after_literal = false;
  int line = 1;
  auto where = [&](int at) { return file.string() + ":" + std::to_string(at); };
  std::size_t i = 0;
  auto take = [&](std::size_t n) {
    for (std::size_t k = 0; k < n && i < s.size(); ++k, ++i)
      if (s[i] == '\n') ++line;
  };
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '/' && next == '/') {
      while (i < s.size() && s[i] != '\n') take(1);
      continue;
    }
    if (c == '/' && next == '*') {
      take(2);
      while (i < s.size() && !(s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/')) take(1);
      take(2);
      continue;
    }
    if (c == '\'') {
      // A character literal, unless the quote separates digits (1'000).
      const bool separator = i > 0 && std::isalnum(static_cast<unsigned char>(s[i - 1]));
      take(1);
      if (!separator) {
        while (i < s.size() && s[i] != '\'') take(s[i] == '\\' ? 2 : 1);
        take(1);
      }
      between += 'x';  // code, not white space
      continue;
    }
    if (c == '"') {
      const int first_line = line;
      std::string text;
      const bool raw = i > 0 && s[i - 1] == 'R';
      take(1);
      if (raw) {
        const std::size_t open = s.find('(', i);
        const std::string close = ")" + s.substr(i, open - i) + "\"";
        const std::size_t end = s.find(close, open);
        text = s.substr(open + 1, end - open - 1);
        take(end + close.size() - i);
      } else {
        while (i < s.size() && s[i] != '"') {
          const std::size_t n = s[i] == '\\' ? 2 : 1;
          text += s.substr(i, n);
          take(n);
        }
        take(1);
      }
      if (after_literal && joins(between))
        out.back().text += text;
      else
        out.push_back({where(first_line), text});
      after_literal = true;
      between.clear();
      continue;
    }
    between += c;
    take(1);
  }
  return out;
}

// The key paths of the registry-shaped store of the installer are the
// Windows names it keeps its entries under, never shown to anyone.
bool is_store_key(const std::string& literal) {
  return literal.rfind("Software\\\\Microsoft\\\\Windows\\\\", 0) == 0;
}

std::vector<Text> source_texts() {
  std::vector<Text> out;
  for (const char* folder : {"pellium", "platform", "installer"})
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(PELLIUM_SOURCE_DIR) / folder)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h"))
        for (auto& t : literals_of(entry.path()))
          if (!is_store_key(t.text)) out.push_back(std::move(t));
    }
  return out;
}

std::vector<Text> table_texts() {
  std::vector<Text> out;
  auto add = [&](const std::string& where, std::string_view text) { out.push_back({where, std::string(text)}); };
  for (const auto& p : PARAMS) {
    add("PARAMS " + std::string(p.key), p.label);
    for (double at : {0.0, 0.5, 1.0}) add("PARAMS " + std::string(p.key) + " value", p.text(at));
  }
  for (const auto& c : CHECKS) add("CHECKS " + std::string(c.key), c.label);
  for (const auto& g : GROUPS) add("GROUPS", g.title);
  for (const auto& [key, text] : INFO) add("INFO " + std::string(key), text);
  for (const auto& [key, text] : PASS_TEXTS) add("PASS_TEXTS " + std::string(key), text);
  for (const auto& [key, text] : stems::LABELS) add("stems LABELS " + std::string(key), text);
  for (const auto& [key, text] : stems::NAMES) add("stems NAMES " + std::string(key), text);
  for (const auto& m : MODELS) add("MODELS " + std::string(m.key), m.label);
  for (const auto& r : recorder::RESOLUTIONS) add("RESOLUTIONS", r.label);
  add("AUDIO_FILTER", AUDIO_FILTER);
  add("SONG_FILTER", SONG_FILTER);
  add("REC_HDR_TIP", REC_HDR_TIP);
  return out;
}

// The words the scan looks for, in the letter cases a text may use.
TEST(UserTexts, TheIdiomsOfWindowsAreFound) {
  for (const char* text : {"Look in Windows Settings.", "It adds Orvane to the Start menu.", "the Start-menu entry",
                           "Open it from the start menu.", "needs administrator rights", "Administrator: run it",
                           "more than this PC can record live", "PC", "Shown in File Explorer."})
    EXPECT_TRUE(speaks_of_windows(text)) << text;
  for (const char* text : {"It adds Orvane to the applications menu.", "Run it as root.", "other windows show through",
                           "more than this computer can record live", "16-bit PCM", "EPCOT", "Open your file manager."})
    EXPECT_FALSE(speaks_of_windows(text)) << text;
}

TEST(UserTexts, NoneSpeaksOfWindows) {
  const auto tables = table_texts();
  const auto sources = source_texts();
  // The scan really reads the program: its messages are there to be found.
  auto has = [&](const std::vector<Text>& texts, const std::string& want) {
    return std::any_of(texts.begin(), texts.end(), [&](const Text& t) { return t.text == want; });
  };
  ASSERT_GT(sources.size(), 2000u);
  EXPECT_TRUE(has(sources, "No source"));
  EXPECT_TRUE(has(sources, "HDR could not be shown: "));
  // Split over two lines in its source, joined here as the compiler joins it.
  EXPECT_TRUE(has(sources, "This computer has no 10-bit video encoder that works for an HDR video. Untick HDR "
                           "video to record in 8 bits."));
  EXPECT_TRUE(has(tables, "Off (only listen)"));

  std::ifstream agreement(fs::path(PELLIUM_SOURCE_DIR) / "installer" / "agreement.txt");
  std::stringstream shown;
  shown << agreement.rdbuf();
  ASSERT_FALSE(shown.str().empty());

  std::vector<Text> all = tables;
  all.insert(all.end(), sources.begin(), sources.end());
  all.push_back({"installer/agreement.txt", shown.str()});
  for (const auto& t : all) EXPECT_FALSE(speaks_of_windows(t.text)) << t.where << ": " << t.text;
}

// The scanner itself, on a source written for it.
TEST(UserTexts, TheScannerReadsLiteralsAsTheCompilerDoes) {
  const fs::path file = fs::temp_directory_path() / "pellium_texts_scan.cpp";
  {
    std::ofstream out(file, std::ios::binary);
    out << "// \"a comment\" is no text\n"
           "/* nor \"this\" */ int n = 1'000'000; char q = '\"';\n"
           "auto a = \"one \"\n"
           "    \"text\";  // joined\n"
           "auto b = f(\"two\", \"texts\");\n"
           "auto c = u8\"with \" \"prefix\";\n"
           "auto d = R\"x(raw \"quoted\")x\";\n"
           "auto e = \"esc \\\"N\\\" ok\";\n";
  }
  std::vector<std::string> got;
  for (const auto& t : literals_of(file)) got.push_back(t.text);
  fs::remove(file);
  EXPECT_EQ(got, (std::vector<std::string>{"one text", "two", "texts", "with prefix", "raw \"quoted\"",
                                           "esc \\\"N\\\" ok"}));
}

}  // namespace
}  // namespace pellium::app
