// The XML document object over libxml2: a strict load of a small CE file (no DOCTYPE, no
// network, bounded size and depth) and read-only nodes that keep their document alive.
// libxml2 is loaded when the first document is made (cehost/libxml2_calls.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../contacts/com_base.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/libxml2_calls.h"
#include "xmldom_ce.h"

using namespace cehost;

const CLSID CLSID_DOMDocument = {0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMDocument = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMNode = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID IID_IXMLDOMNamedNodeMap = {0x2933BF83, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

namespace {

using Tree = std::shared_ptr<xmlDoc>;

BSTR bstr_of(const std::string& utf8) {
  const std::u16string text = to_utf16(utf8);
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Walking passes over text nodes that hold only white space.
xmlNodePtr skip_blanks(xmlNodePtr n) {
  while (n && n->type == XML_TEXT_NODE && libxml2()->isBlankNode(n)) n = n->next;
  return n;
}

template <typename T>
HRESULT hand_out(T* made, T** out) {
  *out = made;
  return made ? S_OK : E_OUTOFMEMORY;
}

HRESULT none(void** out) {
  *out = nullptr;
  return S_FALSE;
}

HRESULT node_name(xmlNodePtr n, BSTR* name);
HRESULT node_text(xmlNodePtr n, BSTR* text);

class Node;
HRESULT wrap(const Tree& tree, xmlNodePtr n, IXMLDOMNode** out);

class Attributes : public IXMLDOMNamedNodeMap, public com::RefCounted {
 public:
  Attributes(Tree tree, xmlNodePtr element) : tree_(std::move(tree)), element_(element) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return com::query<IXMLDOMNamedNodeMap>(this, iid, object, {&IID_IXMLDOMNamedNodeMap});
  }
  CEHOST_COM_REFCOUNT
  HRESULT get_length(LONG* length) override {
    if (!length) return E_POINTER;
    *length = 0;
    for (xmlAttrPtr a = element_->properties; a; a = a->next) ++*length;
    return S_OK;
  }
  HRESULT get_item(LONG index, IXMLDOMNode** item) override {
    if (!item) return E_POINTER;
    xmlAttrPtr a = element_->properties;
    for (LONG i = 0; a && i < index; ++i) a = a->next;
    if (index < 0 || !a) return none(reinterpret_cast<void**>(item));
    return wrap(tree_, reinterpret_cast<xmlNodePtr>(a), item);
  }

 private:
  Tree tree_;
  xmlNodePtr element_;
};

// The node methods, for a node of a tree or for the document itself.
template <typename Base>
class NodeMethods : public Base, public com::RefCounted {
 public:
  CEHOST_COM_REFCOUNT
  HRESULT get_nodeName(BSTR* name) override { return name ? node_name(self(), name) : E_POINTER; }
  HRESULT get_text(BSTR* text) override { return text ? node_text(self(), text) : E_POINTER; }
  HRESULT get_firstChild(IXMLDOMNode** child) override {
    if (!child) return E_POINTER;
    xmlNodePtr n = self();
    xmlNodePtr first = n && n->type != XML_ATTRIBUTE_NODE ? skip_blanks(n->children) : nullptr;
    return first ? wrap(tree(), first, child) : none(reinterpret_cast<void**>(child));
  }
  HRESULT get_nextSibling(IXMLDOMNode** sibling) override {
    if (!sibling) return E_POINTER;
    xmlNodePtr n = self();
    xmlNodePtr next = n && n->type != XML_ATTRIBUTE_NODE && n->type != XML_DOCUMENT_NODE ? skip_blanks(n->next) : nullptr;
    return next ? wrap(tree(), next, sibling) : none(reinterpret_cast<void**>(sibling));
  }
  HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override {
    if (!attributes) return E_POINTER;
    xmlNodePtr n = self();
    if (!n || n->type != XML_ELEMENT_NODE) return none(reinterpret_cast<void**>(attributes));
    return hand_out<IXMLDOMNamedNodeMap>(new Attributes(tree(), n), attributes);
  }

 protected:
  virtual xmlNodePtr self() = 0;
  virtual Tree tree() = 0;
};

class Node : public NodeMethods<IXMLDOMNode> {
 public:
  Node(Tree tree, xmlNodePtr node) : tree_(std::move(tree)), node_(node) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return com::query<IXMLDOMNode>(this, iid, object, {&IID_IXMLDOMNode});
  }

 protected:
  xmlNodePtr self() override { return node_; }
  Tree tree() override { return tree_; }

 private:
  Tree tree_;
  xmlNodePtr node_;
};

HRESULT wrap(const Tree& tree, xmlNodePtr n, IXMLDOMNode** out) { return hand_out<IXMLDOMNode>(new Node(tree, n), out); }

HRESULT node_name(xmlNodePtr n, BSTR* name) {
  std::string text;
  switch (n ? n->type : XML_DOCUMENT_NODE) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
      if (n->ns && n->ns->prefix) text = std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":";
      text += reinterpret_cast<const char*>(n->name);
      break;
    case XML_TEXT_NODE: text = "#text"; break;
    case XML_CDATA_SECTION_NODE: text = "#cdata-section"; break;
    case XML_COMMENT_NODE: text = "#comment"; break;
    case XML_PI_NODE: text = reinterpret_cast<const char*>(n->name); break;
    default: text = "#document"; break;
  }
  *name = bstr_of(text);
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT node_text(xmlNodePtr n, BSTR* text) {
  xmlChar* content = n ? libxml2()->nodeGetContent(n) : nullptr;
  *text = bstr_of(content ? reinterpret_cast<const char*>(content) : "");
  if (content) (*libxml2()->free)(content);
  return *text ? S_OK : E_OUTOFMEMORY;
}

// Whether the elements nest deeper than `limit` levels.
bool too_deep(xmlNodePtr root, unsigned limit) {
  std::vector<std::pair<xmlNodePtr, unsigned>> todo{{root, 1}};
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    if (depth > limit) return true;
    for (xmlNodePtr c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) todo.emplace_back(c, depth + 1);
  }
  return false;
}

// A DOCTYPE stops the parse before its declarations are read.
void refuse_doctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
  ctxt->_private = ctxt;
  libxml2()->stopParser(ctxt);
}

// The file's bytes when it is a regular file of at most kXmlMaxFileBytes.
bool read_small_file(const std::string& path, std::string* bytes, const char** why) {
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    *why = "cannot be read";
    return false;
  }
  if (st.st_size > static_cast<off_t>(kXmlMaxFileBytes)) {
    close(fd);
    *why = "larger than 64 KiB";
    return false;
  }
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = read(fd, &(*bytes)[done], bytes->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes->resize(done);
  return true;
}

// Parses the bytes as a document the object takes; null with the reason otherwise.
xmlDocPtr parse(const std::string& bytes, const char** why) {
  const Libxml2Calls& xml = *libxml2();
  xmlParserCtxtPtr ctxt = xml.newParserCtxt();
  if (!ctxt) {
    *why = "out of memory";
    return nullptr;
  }
  ctxt->sax->internalSubset = refuse_doctype;
  xmlDocPtr doc = xml.ctxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const bool doctype = ctxt->_private != nullptr;
  xml.freeParserCtxt(ctxt);
  xmlNodePtr root = doc ? xml.docGetRootElement(doc) : nullptr;
  *why = doctype ? "has a DOCTYPE" : !root ? "is not a document" : too_deep(root, kXmlMaxDepth) ? "nests too deep" : nullptr;
  if (*why) {
    xml.freeDoc(doc);
    return nullptr;
  }
  return doc;
}

class Document : public NodeMethods<IXMLDOMDocument> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return com::query<IXMLDOMDocument>(this, iid, object, {&IID_IXMLDOMDocument, &IID_IXMLDOMNode});
  }

  HRESULT load(LPCWSTR cePath, VARIANT_BOOL* ok) override {
    if (!ok) return E_POINTER;
    *ok = VARIANT_FALSE;
    if (!cePath) return E_INVALIDARG;
    tree_.reset();
    std::string bytes;
    const char* why = nullptr;
    xmlDocPtr doc = nullptr;
    if (read_small_file(device_path(std::u16string_view(cePath)), &bytes, &why)) doc = parse(bytes, &why);
    if (!doc) {
      device::journal("XML document %s refused: %s", to_utf8(cePath).c_str(), why);
      return S_FALSE;
    }
    tree_ = Tree(doc, libxml2()->freeDoc);
    *ok = VARIANT_TRUE;
    return S_OK;
  }

  HRESULT get_documentElement(IXMLDOMNode** element) override {
    if (!element) return E_POINTER;
    xmlNodePtr root = tree_ ? libxml2()->docGetRootElement(tree_.get()) : nullptr;
    return root ? wrap(tree_, root, element) : none(reinterpret_cast<void**>(element));
  }

 protected:
  xmlNodePtr self() override { return reinterpret_cast<xmlNodePtr>(tree_.get()); }
  Tree tree() override { return tree_; }

 private:
  Tree tree_;
};

}  // namespace

namespace cehost::com {
// A document is made only when libxml2 can be had, so every document's calls find it.
HRESULT create_xml_document(REFIID iid, void** object) {
  if (!libxml2()) return E_FAIL;
  return create_object<Document>(iid, object);
}
}  // namespace cehost::com
