// libxml2's functions that the XML document object calls, found at its first load
// (cehost/lazy_library.h): a process that never loads an XML document never maps libxml2
// and the ICU libraries it brings.
#pragma once
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace cehost {

struct Libxml2Calls {
  decltype(&::xmlInitParser) initParser;
  decltype(&::xmlNewParserCtxt) newParserCtxt;
  decltype(&::xmlCtxtReadMemory) ctxtReadMemory;
  decltype(&::xmlFreeParserCtxt) freeParserCtxt;
  decltype(&::xmlStopParser) stopParser;
  decltype(&::xmlFreeDoc) freeDoc;
  decltype(&::xmlDocGetRootElement) docGetRootElement;
  decltype(&::xmlIsBlankNode) isBlankNode;
  decltype(&::xmlNodeGetContent) nodeGetContent;
  // The library's deallocator is a variable of the library: this is its address.
  decltype(&::xmlFree) free;
};

// The functions, the library loaded (and its parser set up) at the first call; null when it
// cannot be loaded.
const Libxml2Calls* libxml2();

}  // namespace cehost
