# The parts of a Linux desktop program beside the programs: manual pages generated from --help
# with help2man, and the software centre's releases taken from the package's changelog.

option(VELLIMAR_MAN_PAGES "Generate the manual pages of the programs with help2man" OFF)
if(VELLIMAR_MAN_PAGES)
  find_program(HELP2MAN help2man REQUIRED)
endif()

# vellimar_man_page(TARGET "what it does"): TARGET.1 from `TARGET --help` and `--version`, with
# the sections of TARGET.h2m beside the calling CMakeLists.txt (or in its data/), installed into
# section 1.
function(vellimar_man_page target summary)
  if(NOT VELLIMAR_MAN_PAGES)
    return()
  endif()
  set(page "${CMAKE_CURRENT_BINARY_DIR}/${target}.1")
  set(include "${CMAKE_CURRENT_SOURCE_DIR}/${target}.h2m")
  if(NOT EXISTS "${include}")
    set(include "${CMAKE_CURRENT_SOURCE_DIR}/data/${target}.h2m")
  endif()
  add_custom_command(
    OUTPUT "${page}"
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${HELP2MAN} --no-info --section=1 --name=${summary} --version-string=${PROJECT_VERSION}
            --include=${include} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} "${include}"
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS "${page}")
  install(FILES "${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# The item gathered so far, escaped for XML, as the next <li> of the release notes.
macro(_vellimar_release_item)
  if(NOT item STREQUAL "")
    string(REPLACE "&" "&amp;" item "${item}")
    string(REPLACE "<" "&lt;" item "${item}")
    string(REPLACE ">" "&gt;" item "${item}")
    string(APPEND items "          <li>${item}</li>\n")
  endif()
endmacro()

# vellimar_releases_from_changelog(CHANGELOG VARIABLE): the <release> elements of a metainfo file,
# one for each entry of a Debian changelog, newest first, with the entry's date and its items as
# release notes. The newest entry must be the project's version.
function(vellimar_releases_from_changelog changelog variable)
  file(STRINGS "${changelog}" lines)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")
  set(xml "")
  set(version "")
  set(items "")
  set(item "")
  set(first_version "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
      set(version "${CMAKE_MATCH_1}")
      if(first_version STREQUAL "")
        set(first_version "${version}")
      endif()
      set(items "")
      set(item "")
    elseif(line MATCHES "^  \\* (.*)$")
      _vellimar_release_item()
      set(item "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^    (.*)$" AND NOT item STREQUAL "")
      string(APPEND item " ${CMAKE_MATCH_1}")
    elseif(line MATCHES "^ -- .*>  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
      set(day "${CMAKE_MATCH_1}")
      set(month_name "${CMAKE_MATCH_2}")
      set(year "${CMAKE_MATCH_3}")
      set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
      list(FIND months "${month_name}" month)
      if(month LESS 0)
        message(FATAL_ERROR "${changelog}: unknown month in '${line}'")
      endif()
      math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
      if(month LESS 10)
        set(month "0${month}")
      endif()
      if(day LESS 10)
        set(day "0${day}")
      endif()
      _vellimar_release_item()
      string(APPEND xml "    <release version=\"${version}\" date=\"${year}-${month}-${day}\">\n"
                        "      <description>\n        <ul>\n${items}        </ul>\n      </description>\n"
                        "    </release>\n")
      set(item "")
      set(items "")
    endif()
  endforeach()
  if(NOT first_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${changelog}: the newest entry is ${first_version}, the project is ${PROJECT_VERSION}")
  endif()
  string(REGEX REPLACE "\n$" "" xml "${xml}")
  set(${variable} "${xml}" PARENT_SCOPE)
endfunction()
