# cehost_lazy_library(MODULE DEFINE): the cehost library uses the pkg-config module MODULE
# (already found, e.g. SPANDSP) without linking it: it takes its headers and compile flags,
# and the library's SONAME in the definition DEFINE (e.g. CEHOST_SONAME_SPANDSP="libspandsp.so.2"),
# so that cehost/lazy_library.h can load it at its first use.
function(cehost_lazy_library module define)
  target_include_directories(cehost SYSTEM PRIVATE ${${module}_INCLUDE_DIRS})
  target_compile_options(cehost PRIVATE ${${module}_CFLAGS_OTHER})
  set(soname "")
  foreach(path ${${module}_LINK_LIBRARIES})
    execute_process(COMMAND objdump -p ${path} OUTPUT_VARIABLE dump ERROR_QUIET)
    string(REGEX MATCH "SONAME +([^\n ]+)" found "${dump}")
    if(found)
      set(soname "${CMAKE_MATCH_1}")
      break()
    endif()
  endforeach()
  if(soname STREQUAL "")
    message(FATAL_ERROR "cannot read the SONAME of ${module} (${${module}_LINK_LIBRARIES})")
  endif()
  target_compile_definitions(cehost PRIVATE ${define}="${soname}")
  target_link_libraries(cehost PRIVATE ${CMAKE_DL_LIBS})
endfunction()
