#include "cehost/libxml2_calls.h"

#include "cehost/lazy_library.h"

namespace cehost {

namespace {
bool fill(LazyLibrary& l, Libxml2Calls& c) {
  if (!(CEHOST_LAZY_SET(l, c.initParser, xmlInitParser) && CEHOST_LAZY_SET(l, c.newParserCtxt, xmlNewParserCtxt) &&
        CEHOST_LAZY_SET(l, c.ctxtReadMemory, xmlCtxtReadMemory) &&
        CEHOST_LAZY_SET(l, c.freeParserCtxt, xmlFreeParserCtxt) && CEHOST_LAZY_SET(l, c.stopParser, xmlStopParser) &&
        CEHOST_LAZY_SET(l, c.freeDoc, xmlFreeDoc) && CEHOST_LAZY_SET(l, c.docGetRootElement, xmlDocGetRootElement) &&
        CEHOST_LAZY_SET(l, c.isBlankNode, xmlIsBlankNode) && CEHOST_LAZY_SET(l, c.nodeGetContent, xmlNodeGetContent) &&
        CEHOST_LAZY_SET(l, c.readMemory, xmlReadMemory) && CEHOST_LAZY_SET(l, c.nodeGetLang, xmlNodeGetLang) &&
        CEHOST_LAZY_SET(l, c.getProp, xmlGetProp) && CEHOST_LAZY_SET(l, c.free, xmlFree)))
    return false;
  // Once, before the first parse, as the library asks of a program with threads.
  c.initParser();
  return true;
}
}  // namespace

const Libxml2Calls* libxml2() { return lazy_table<Libxml2Calls>(CEHOST_SONAME_LIBXML2, fill); }

}  // namespace cehost
