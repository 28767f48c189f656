// The resource text: what it holds, and the lines it refuses with their line number.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cehost/resources.h"

namespace {

using cehost::res::Module;

TEST(ResourceText, StringsMenusAndDialogs) {
  const char* text =
      "# a program\n"
      "string 1 \"VOIP 설정\"   # title\n"
      "string 2 \"a \\\"quoted\\\" word\\r\\n\"\n"
      "icon 101 app.png\n"
      "bitmap 0x8a back.png\n"
      "menu 103\n"
      "  item 32771 \"Save\"\n"
      "  popup \"Menu\"\n"
      "    item 32809 \"Mute\"\n"
      "    item 32828 \"Contacts\"\n"
      "  end\n"
      "end\n"
      "dialog 129 0 0 153 603\n"
      "  font \"MS Shell Dlg\" 8\n"
      "  title \"Edit\"\n"
      "  control STATIC 1001 \"Last name:\" 5 5 140 10\n"
      "  control EDIT 1000 \"\" 5 16 140 12 0x2080\n"
      "end\n";
  Module m;
  std::string error;
  ASSERT_TRUE(cehost::res::parse(text, &m, &error)) << error;
  ASSERT_EQ(m.strings.size(), 2u);
  EXPECT_EQ(m.strings[0].text, u"VOIP 설정");
  EXPECT_EQ(m.strings[1].text, u"a \"quoted\" word\r\n");
  ASSERT_EQ(m.images.size(), 2u);
  EXPECT_TRUE(m.images[0].icon);
  EXPECT_EQ(m.images[1].id, 138);
  EXPECT_EQ(m.images[1].file, "back.png");
  ASSERT_EQ(m.menus.size(), 1u);
  ASSERT_EQ(m.menus[0].items.size(), 2u);
  EXPECT_EQ(m.menus[0].items[0].command, 32771);
  ASSERT_EQ(m.menus[0].items[1].popup.size(), 2u);
  EXPECT_EQ(m.menus[0].items[1].popup[1].text, u"Contacts");
  ASSERT_EQ(m.dialogs.size(), 1u);
  const auto& d = m.dialogs[0];
  EXPECT_EQ(d.cx, 153);
  EXPECT_EQ(d.cy, 603);
  EXPECT_EQ(d.face, u"MS Shell Dlg");
  EXPECT_EQ(d.pointSize, 8);
  ASSERT_EQ(d.controls.size(), 2u);
  EXPECT_EQ(d.controls[1].className, u"EDIT");
  EXPECT_EQ(d.controls[1].style, 0x2080u);
}

TEST(ResourceText, RefusedLinesNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"string 1 \"open\n", "line 1: text without its closing quote"},
      {"\n\nstring x \"a\"\n", "line 3: expected a resource id"},
      {"string 70000 \"a\"\n", "line 1: expected a resource id"},
      {"string 1 \"a\"\nstring 1 \"b\"\n", "line 2: string 1 given twice"},
      {"string 1 word\n", "line 1: string: expected"},
      {"menu 5\n  item 1 \"a\"\n", "line 2: a block without its end"},
      {"menu 5\n popup \"a\"\n  popup \"b\"\n", "line 3: a pop-up inside a pop-up"},
      {"dialog 1 0 0 10\n", "line 1: dialog: expected"},
      {"dialog 1 0 0 10 10\n control EDIT 5 \"\" 1 2 3\nend\n", "line 2: control: expected"},
      {"string 1 \"bad \\q\"\n", "line 1: unknown escape"},
      {"sound 1 a.wav\n", "line 1: unknown statement sound"},
      {"bitmap 1\n", "line 1: bitmap: expected"},
  };
  for (const Case& c : cases) {
    Module m;
    std::string error;
    EXPECT_FALSE(cehost::res::parse(c.text, &m, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave " << error;
  }
  std::u16string longText(1025, u'x');
  Module m;
  std::string error;
  EXPECT_FALSE(cehost::res::parse("string 1 \"" + std::string(1025, 'x') + "\"\n", &m, &error));
}

TEST(ResourceImages, PngDecodedWithCoverage) {
  std::ifstream in(std::string(TEST_IMAGE_DIR) + "/dot.png", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  cehost::res::Image image;
  ASSERT_TRUE(cehost::res::decode_png(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &image));
  EXPECT_EQ(image.cx, 4);
  EXPECT_EQ(image.cy, 4);
  EXPECT_EQ(image.alpha[0], 0);
  EXPECT_EQ(image.alpha[5], 255);
  EXPECT_EQ(image.pixels[5], 0x0000A000u);
  EXPECT_FALSE(cehost::res::decode_png(reinterpret_cast<const unsigned char*>(bytes.data()), 20, &image));
  EXPECT_FALSE(cehost::res::decode_png(reinterpret_cast<const unsigned char*>("not a png"), 9, &image));
}

}  // namespace
