// libxml2's functions that the XML document object and the SIP stack's registration-state
// parser call, found at the first use (cehost/lazy_library.h): a process that never reads an XML
// document never maps libxml2 and the ICU libraries it brings. Its users compile with libxml2's
// headers but do not link it.
#pragma once
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace cehost {

struct Libxml2Calls {
  decltype(&::xmlInitParser) initParser;
  decltype(&::xmlNewParserCtxt) newParserCtxt;
  decltype(&::xmlCtxtReadMemory) ctxtReadMemory;
  decltype(&::xmlReadMemory) readMemory;
  decltype(&::xmlFreeParserCtxt) freeParserCtxt;
  decltype(&::xmlStopParser) stopParser;
  decltype(&::xmlFreeDoc) freeDoc;
  decltype(&::xmlDocGetRootElement) docGetRootElement;
  decltype(&::xmlIsBlankNode) isBlankNode;
  decltype(&::xmlNodeGetContent) nodeGetContent;
  decltype(&::xmlNodeGetLang) nodeGetLang;
  decltype(&::xmlGetProp) getProp;
  // The library's deallocator is a variable of the library: this is its address.
  decltype(&::xmlFree) free;
};

// The functions, the library loaded (and its parser set up) at the first call; null when it
// cannot be loaded.
const Libxml2Calls* libxml2();

}  // namespace cehost
