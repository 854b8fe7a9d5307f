# quillmere_wayland_protocols(<target> [SERVER] [HEADERS_ONLY] XML <files...>)
# Generates the wayland-scanner glue of each protocol file into the build
# tree and adds it to <target>: the client header (or with SERVER the server
# header) and, unless HEADERS_ONLY (a library linked in already has it), the
# interface code. The headers come in as SYSTEM includes.
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
function(quillmere_wayland_protocols target)
  cmake_parse_arguments(ARG "SERVER;HEADERS_ONLY" "" "XML" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/wayland/${target})
  file(MAKE_DIRECTORY ${out_dir})
  set(side client)
  if(ARG_SERVER)
    set(side server)
  endif()
  foreach(xml ${ARG_XML})
    get_filename_component(base ${xml} NAME_WE)
    set(header ${out_dir}/${base}-${side}-protocol.h)
    add_custom_command(OUTPUT ${header}
      COMMAND ${WAYLAND_SCANNER} ${side}-header ${xml} ${header}
      DEPENDS ${xml}
      COMMENT "wayland-scanner ${base} (${side} header)")
    target_sources(${target} PRIVATE ${header})
    if(NOT ARG_HEADERS_ONLY)
      set(code ${out_dir}/${base}-protocol.c)
      add_custom_command(OUTPUT ${code}
        COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
        DEPENDS ${xml}
        COMMENT "wayland-scanner ${base} (code)")
      target_sources(${target} PRIVATE ${code})
      set_source_files_properties(${code} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_include_directories(${target} SYSTEM PUBLIC ${out_dir})
endfunction()
