// The profile manager and XML document objects of the platform.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "profile_ce.h"
#include "test_support.h"
#include "windows.h"
#include "xmldom_ce.h"

namespace {

using cehost::to_utf8;

// COM for the test's thread.
class ComObjects : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { CoUninitialize(); }
};

std::string profile(const char16_t* value) {
  WCHAR text[64];
  if (RegistryGetString(HKEY_CURRENT_USER, u"ControlPanel\\Profiles", value, text, 64) != S_OK) return "(none)";
  return to_utf8(text);
}

TEST_F(ComObjects, TheProfileManagerSwitchesAndGoesBack) {
  IProfileSwitch* manager = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ProfileManager, nullptr, CLSCTX_INPROC_SERVER, IID_IProfileSwitch,
                             reinterpret_cast<void**>(&manager)),
            S_OK);
  // Back with nothing kept goes to Normal.
  EXPECT_EQ(manager->SwitchBack(u"Silent", 0, 0), S_OK);
  EXPECT_EQ(profile(u"ActiveProfile"), "Normal");
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, u"ControlPanel\\Profiles", u"ActiveProfile", u"Meeting"), S_OK);
  EXPECT_EQ(manager->SwitchTo(u"Silent", 0, 0), S_OK);
  EXPECT_EQ(profile(u"ActiveProfile"), "Silent");
  EXPECT_EQ(profile(u"PreviousProfile"), "Meeting");
  EXPECT_EQ(manager->SwitchBack(u"Silent", 0, 0), S_OK);
  EXPECT_EQ(profile(u"ActiveProfile"), "Meeting");
  EXPECT_TRUE(cehost::device::journal_contains("Profile SwitchTo \"Silent\" (was \"Meeting\")"));
  EXPECT_TRUE(cehost::device::journal_contains("Profile SwitchBack \"Silent\" to \"Meeting\""));
  EXPECT_EQ(manager->SwitchTo(nullptr, 0, 0), E_INVALIDARG);
  EXPECT_EQ(manager->SwitchTo(u"", 0, 0), E_INVALIDARG);
  std::u16string longName(261, u'x');
  EXPECT_EQ(manager->SwitchTo(longName.c_str(), 0, 0), E_INVALIDARG);
  EXPECT_EQ(profile(u"ActiveProfile"), "Meeting");
  manager->Release();
}

// Writes `text` to a CE file of the device.
void write_ce(const char* cePath, const std::string& text) {
  const std::string file = cehost::device_path(std::string_view(cePath));
  cehost::device_dir(file.substr(cehost::root().size() + 1, file.rfind('/') - cehost::root().size() - 1));
  std::ofstream(file, std::ios::binary) << text;
}

std::string text_of(BSTR b) {
  std::string out = b ? to_utf8(std::u16string_view(b, SysStringLen(b))) : "(null)";
  SysFreeString(b);
  return out;
}

IXMLDOMDocument* new_document() {
  IXMLDOMDocument* doc = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                             reinterpret_cast<void**>(&doc)),
            S_OK);
  return doc;
}

// The first child of `node`, released by the caller (null when none).
IXMLDOMNode* first(IXMLDOMNode* node) {
  IXMLDOMNode* child = nullptr;
  node->get_firstChild(&child);
  return child;
}

TEST_F(ComObjects, ADocumentIsWalkedByFirstChildAndAttributesByPosition) {
  // The shape the headset profile's delay is read from: the second attribute of the first
  // child of the first child of the first child of the document element.
  write_ce("\\Application Data\\Profiles\\Headset.prof.xml",
           "<?xml version=\"1.0\"?>\n<profiles>\n  <!-- kept -->\n  <profile name=\"headset\">\n"
           "    <answer>\n      <auto enabled=\"1\" delay=\"3\"/>\n    </answer>\n  </profile>\n</profiles>\n");
  IXMLDOMDocument* doc = new_document();
  ASSERT_NE(doc, nullptr);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  ASSERT_EQ(doc->load(u"\\application data\\profiles\\headset.prof.xml", &loaded), S_OK);
  EXPECT_EQ(loaded, VARIANT_TRUE);
  IXMLDOMNode* root = nullptr;
  ASSERT_EQ(doc->get_documentElement(&root), S_OK);
  BSTR name = nullptr;
  root->get_nodeName(&name);
  EXPECT_EQ(text_of(name), "profiles");
  IXMLDOMNode* comment = first(root);  // the white space before it is passed over
  ASSERT_NE(comment, nullptr);
  comment->get_nodeName(&name);
  EXPECT_EQ(text_of(name), "#comment");
  IXMLDOMNode* profileNode = nullptr;
  ASSERT_EQ(comment->get_nextSibling(&profileNode), S_OK);
  IXMLDOMNode* answer = first(profileNode);
  IXMLDOMNode* autoNode = first(answer);
  ASSERT_NE(autoNode, nullptr);
  IXMLDOMNamedNodeMap* attributes = nullptr;
  ASSERT_EQ(autoNode->get_attributes(&attributes), S_OK);
  LONG count = 0;
  attributes->get_length(&count);
  EXPECT_EQ(count, 2);
  IXMLDOMNode* second = nullptr;
  ASSERT_EQ(attributes->get_item(1, &second), S_OK);
  second->get_nodeName(&name);
  EXPECT_EQ(text_of(name), "delay");
  BSTR value = nullptr;
  second->get_text(&value);
  EXPECT_EQ(text_of(value), "3");
  IXMLDOMNode* none = reinterpret_cast<IXMLDOMNode*>(1);
  EXPECT_EQ(attributes->get_item(2, &none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(attributes->get_item(-1, &none), S_FALSE);
  EXPECT_EQ(first(autoNode), nullptr) << "an empty element has no child";
  IXMLDOMNamedNodeMap* noAttributes = nullptr;
  EXPECT_EQ(comment->get_attributes(&noAttributes), S_FALSE);
  // Nodes keep their document: the document object goes first.
  doc->Release();
  second->get_text(&value);
  EXPECT_EQ(text_of(value), "3");
  BSTR all = nullptr;
  profileNode->get_text(&all);
  EXPECT_EQ(text_of(all).find_first_not_of(" \n"), std::string::npos) << "only white space below it";
  for (IUnknown* u : std::initializer_list<IUnknown*>{second, attributes, autoNode, answer, profileNode, comment, root})
    u->Release();
}

TEST_F(ComObjects, HostileOrBrokenDocumentsAreRefused) {
  std::string deep;
  for (int i = 0; i < 33; ++i) deep += "<e>";
  for (int i = 0; i < 33; ++i) deep += "</e>";
  std::string deepEnough = deep.substr(3, deep.size() - 7);  // 32 levels
  const struct {
    const char* what;
    std::string text;
    bool loads;
  } cases[] = {
      {"plain", "<a x='1'/>", true},
      {"a DOCTYPE", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", false},
      {"a DOCTYPE without a subset", "<!DOCTYPE a SYSTEM 'http://192.0.2.1/a.dtd'><a/>", false},
      {"an undeclared entity", "<a>&ext;</a>", false},
      {"entity amplification", "<!DOCTYPE a [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;'>]><a>&b;</a>", false},
      {"an external reference by XInclude is only text", "<a xmlns:xi='http://www.w3.org/2001/XInclude'><xi:include href='file:///etc/passwd'/></a>", true},
      {"33 levels", deep, false},
      {"32 levels", deepEnough, true},
      {"not well formed", "<a><b></a>", false},
      {"empty", "", false},
      {"only white space", "   \n", false},
      {"over 64 KiB", "<a>" + std::string(65536, 'x') + "</a>", false},
      {"exactly 64 KiB", "<a>" + std::string(65536 - 7, 'x') + "</a>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_ce("\\temp\\doc.xml", c.text);
    IXMLDOMDocument* doc = new_document();
    VARIANT_BOOL loaded = VARIANT_TRUE;
    EXPECT_EQ(doc->load(u"\\temp\\doc.xml", &loaded), c.loads ? S_OK : S_FALSE);
    EXPECT_EQ(loaded, c.loads ? VARIANT_TRUE : VARIANT_FALSE);
    IXMLDOMNode* root = nullptr;
    EXPECT_EQ(doc->get_documentElement(&root), c.loads ? S_OK : S_FALSE);
    if (root) root->Release();
    doc->Release();
  }
  EXPECT_TRUE(cehost::device::journal_contains("refused: has a DOCTYPE"));
  EXPECT_TRUE(cehost::device::journal_contains("refused: nests too deep"));
  EXPECT_TRUE(cehost::device::journal_contains("refused: larger than 64 KiB"));
  IXMLDOMDocument* doc = new_document();
  VARIANT_BOOL loaded = VARIANT_TRUE;
  EXPECT_EQ(doc->load(u"\\temp\\missing.xml", &loaded), S_FALSE);
  EXPECT_EQ(loaded, VARIANT_FALSE);
  EXPECT_EQ(doc->load(nullptr, &loaded), E_INVALIDARG);
  EXPECT_EQ(doc->load(u"\\temp\\doc.xml", nullptr), E_POINTER);
  cehost::device_dir("fs/temp/folder.xml");
  EXPECT_EQ(doc->load(u"\\temp\\folder.xml", &loaded), S_FALSE) << "a folder is no document";
  doc->Release();
}

bool libxml2_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libxml2.so") != std::string::npos) return true;
  return false;
}

// libxml2 (with the ICU libraries it brings) is mapped only once the process makes its first
// document, so that a process that never reads one never carries it. Seen in a fresh process
// (the child of the death test), as the other tests here make documents.
TEST(ComObjectsDeathTest, LibxmlIsMappedOnlyWithTheFirstDocument) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (libxml2_mapped()) {
          fprintf(stderr, "libxml2 is mapped before any document\n");
          _exit(1);
        }
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IXMLDOMDocument* doc = nullptr;
        if (CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                             reinterpret_cast<void**>(&doc)) != S_OK) {
          fprintf(stderr, "no document\n");
          _exit(2);
        }
        doc->Release();
        CoUninitialize();
        if (!libxml2_mapped()) {
          fprintf(stderr, "a document was made without libxml2\n");
          _exit(3);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
