# cehost_resources(<target> <resource file>): compiles a program's resource text, and the PNG
# files its bitmap and icon lines name (relative to the text's folder), into <target>; the
# program registers them when it starts. The format is described in docs/resources.md.
function(cehost_resources target input)
  get_filename_component(input ${input} ABSOLUTE)
  get_filename_component(dir ${input} DIRECTORY)
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "Resource file missing: ${input}")
  endif()
  file(STRINGS ${input} lines REGEX "^[ \t]*(bitmap|icon)[ \t]")
  set(files "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*(bitmap|icon)[ \t]+[^ \t]+[ \t]+([^ \t#]+).*$" "\\2" name "${line}")
    if(NOT EXISTS ${dir}/${name})
      message(FATAL_ERROR "${input}: image file missing: ${name}")
    endif()
    list(APPEND files ${name})
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(paths "")
  foreach(name ${files})
    list(APPEND paths ${dir}/${name})
  endforeach()
  string(REPLACE ";" "|" names "${files}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DDIR=${dir} -DNAMES=${names} -DOUTPUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/cehost_resources_run.cmake
    DEPENDS ${input} ${paths} ${CMAKE_SOURCE_DIR}/cmake/cehost_resources_run.cmake
    COMMENT "Compiling resources ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # A new image line changes the list of files compiled in.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()
