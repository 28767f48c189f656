# ims_embed_file(<target> <input file> <symbol>): compiles the bytes of a data file
# into <target> as `extern "C" const unsigned char <symbol>[]` and `<symbol>_size`.
# Works from any folder: the generated source gets a target of its own that <target> depends on.
function(ims_embed_file target input symbol)
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "Embedded data file missing: ${input}")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.c)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${input}")
  add_custom_target(embed_${symbol} DEPENDS ${out})
  add_dependencies(${target} embed_${symbol})
  target_sources(${target} PRIVATE ${out})
endfunction()
